/*
 * Loads the address book, chooses a UID for each contact and writes the contacts as vCards to
 * standard output, a device or a file. runExport refuses first if the output is the address book
 * itself, then loads the list read-only, gets the UIDs from uidsOf and hands the finished text to
 * writeCards, which picks the way of writing by what the output is. The whole text is built before
 * the output is opened, so a failed load or an unusable folder leaves the output untouched.
 * Helpers print their own message and report failure by their result, which runExport turns into
 * exit status 1.
 */
#include "export.h"

#include "fileerrors.h"
#include "standardoutput.h"

#include "addressbookfile.h"
#include "fileaccess.h"
#include "filereplace.h"
#include "inouterror.h"
#include "messagetext.h"
#include "programname.h"
#include "contactuid.h"
#include "syncfolder.h"
#include "vcard.h"

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the output is the data file itself, under whatever name.
bool isTheBook(const ExportRequest& request)
{
    // stat follows symbolic links, so a link to the book is compared as the book. An output that
    // does not exist yet cannot be the book, so a failed stat answers false.
    struct stat outputStatus{};
    struct stat bookStatus{};
    return request.output != "-" && ::stat(request.output.c_str(), &outputStatus) == 0 &&
           ::stat(request.dataFile.c_str(), &bookStatus) == 0 && datafile::sameFile(outputStatus, bookStatus);
}

// The UIDs the cards are exported with: the contacts' own, or where a
// folder is named, those of their synced cards. Nothing where the folder
// cannot be used.
std::optional<std::vector<std::string>> uidsOf(const TAdresar& list, const ExportRequest& request, std::ostream& errors)
{
    if (request.vdir.empty())
        return recordUids(list);
    try {
        const SyncFolder folder(request.vdir);
        std::optional<SyncState> state;
        // The current state comes before the previous one, and `!state` lets the second name count
        // only while nothing has been taken from the first.
        for (const char* name : {syncStateFileName, previousSyncStateFileName})
            if (const SyncFolder::FileRead read = folder.read(name); !state && read.found == SyncFolder::FileRead::Found::File)
                state = parseSyncState(read.bytes);
        if (state)
            return syncedUids(list, *state);
        // This is a notice and no failure: the export goes on and can still end with status 0.
        errors << messagePrefix
               << say("%1: no state of a sync to name the cards by; the contacts' own UIDs are exported",
                      "%1: chybí stav synchronizace, podle kterého by se vizitky jmenovaly; exportována "
                      "vlastní UID kontaktů",
                      {shownName(request.vdir)})
               << '\n';
        return recordUids(list);
    } catch (const FolderError& e) {
        // There is no falling back to the contacts' own UIDs here: the user named a folder, and
        // the empty result makes runExport stop before it writes.
        errors << messagePrefix << e.what() << '\n';
        return std::nullopt;
    }
}

// A device or a pipe takes the cards as they come.
bool writeInto(const std::string& path, std::string_view cards, std::ostream& errors)
{
    // Neither O_CREAT nor O_TRUNC is given: writeCards comes here only for something that exists
    // and is no regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0;
    // write may take fewer bytes than offered: of 10 bytes it may accept 4, and the next turn
    // offers the other 6. After EINTR nothing is removed and the same bytes are offered again.
    for (std::string_view rest = cards; written && !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        written = n >= 0 || errno == EINTR;
        rest.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    const int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && written)
        written = false;
    if (!written)
        errors << messagePrefix << shownName(path) << ": " << systemErrorText(error) << '\n';
    return written;
}

// A file is replaced whole; a failure says what it holds now.
bool replaceWith(const std::string& path, const std::string& cards, std::ostream& errors)
{
    // Asked before the replacement, since afterwards nothing would tell an old file from a new
    // one; the message below depends on it.
    struct stat status{};
    const bool existed = ::stat(path.c_str(), &status) == 0;
    try {
        replaceFileContents(path, cards);
        return true;
    } catch (const ESaveIncomplete& e) {
        // This case needs its own handler ahead of the EInOutError one, whose message says that
        // the old content is still there.
        errors << messagePrefix << shownName(path) << ": " << fileMessage(e.code()) << "; "
               << (e.holds() == ESaveIncomplete::Holds::NewList
                       ? say("it holds the new cards, but they may not be on the disk yet",
                             "obsahuje nové karty, ale ty ještě nemusí být na disku")
                       : say("it holds the first %1 bytes of the new cards, then what the old file held past them",
                             "obsahuje prvních %1 bajtů nových karet a za nimi to, co tam měl starý soubor",
                             {std::to_string(e.newBytes())}))
               << '\n';
    } catch (const EInOutError& e) {
        errors << messagePrefix << shownName(path) << ": " << fileError(e) << "; "
               << (existed ? say("it holds what it held before", "obsahuje totéž co předtím")
                           : say("it was not written", "nebyl zapsán"))
               << '\n';
    }
    return false;
}

// Standard output, then an existing device or pipe, then a file. A path that does not exist fails
// the stat and so goes to replaceWith, which creates it.
bool writeCards(const std::string& output, const std::string& cards, std::ostream& errors)
{
    if (output == "-")
        return writeStandardOutput(cards, errors);
    struct stat status{};
    if (::stat(output.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return writeInto(output, cards, errors);
    return replaceWith(output, cards, errors);
}

} // namespace

int runExport(const ExportRequest& request, std::ostream& errors)
{
    // Must come before the write: replacing the output would otherwise put vCard text where the
    // contact records were.
    if (isTheBook(request)) {
        errors << messagePrefix
               << say("%1: is the address book itself; export never writes it",
                      "%1: je sám adresář; export do něj nikdy nezapisuje", {shownName(request.output)})
               << '\n';
        return 1;
    }
    TAdresar list;
    LoadResult loaded{};
    try {
        loaded = AddressBookFile(request.dataFile).Nacist(list, Access::ReadOnly);
    } catch (const EInOutError& e) {
        errors << messagePrefix << shownName(request.dataFile) << ": " << fileError(e) << '\n';
        return 1;
    }
    const std::optional<std::vector<std::string>> uids = uidsOf(list, request, errors);
    // The test of `uids` has to stand first, as `*uids` may be read only where there is a value.
    if (!uids || !writeCards(request.output, exportVCards(list, *uids, request.version), errors))
        return 1;
    // The ten cards are already written at this point; status 1 tells a script that the output is
    // not the whole book.
    if (loaded == LoadResult::OnlyFirstTen) {
        errors << messagePrefix
               << say("%1: holds more than ten contacts; only the first ten were exported",
                      "%1: obsahuje víc než deset kontaktů; exportováno bylo jen prvních deset",
                      {shownName(request.dataFile)})
               << '\n';
        return 1;
    }
    return 0;
}
