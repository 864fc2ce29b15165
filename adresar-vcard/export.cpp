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
#include <fcntl.h>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

int runExport(const ExportRequest& request, std::ostream& errors)
{
    const bool toStandardOutput = request.output == "-";
    const std::string output = shownName(request.output);
    struct stat outputStatus{};
    struct stat bookStatus{};
    if (!toStandardOutput && ::stat(request.output.c_str(), &outputStatus) == 0 &&
        ::stat(request.dataFile.c_str(), &bookStatus) == 0 && datafile::sameFile(outputStatus, bookStatus)) {
        errors << messagePrefix
               << say("%1: is the address book itself; export never writes it",
                      "%1: je sám adresář; export do něj nikdy nezapisuje", {output})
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
    std::vector<std::string> uids = recordUids(list);
    if (!request.vdir.empty()) {
        try {
            const SyncFolder folder(request.vdir);
            std::optional<SyncState> state;
            for (const char* name : {syncStateFileName, previousSyncStateFileName})
                if (const SyncFolder::FileRead read = folder.read(name); !state && read.found == SyncFolder::FileRead::Found::File)
                    state = parseSyncState(read.bytes);
            if (state)
                uids = syncedUids(list, *state);
            else
                errors << messagePrefix
                       << say("%1: no state of a sync to name the cards by; the contacts' own UIDs are exported",
                              "%1: chybí stav synchronizace, podle kterého by se vizitky jmenovaly; exportována "
                              "vlastní UID kontaktů",
                              {shownName(request.vdir)})
                       << '\n';
        } catch (const FolderError& e) {
            errors << messagePrefix << e.what() << '\n';
            return 1;
        }
    }
    const std::string cards = exportVCards(list, uids, request.version);

    struct stat status{};
    if (toStandardOutput) {
        if (!writeStandardOutput(cards, errors))
            return 1;
    } else if (::stat(request.output.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        // A device or a pipe takes the cards as they come; only files are replaced.
        const int fd = ::open(request.output.c_str(), O_WRONLY | O_CLOEXEC);
        bool written = fd >= 0;
        for (std::string_view rest = cards; written && !rest.empty();) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            written = n >= 0 || errno == EINTR;
            rest.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        const int error = errno;
        if (fd >= 0 && ::close(fd) != 0 && written)
            written = false;
        if (!written) {
            errors << messagePrefix << output << ": " << systemErrorText(error) << '\n';
            return 1;
        }
    } else {
        const bool existed = ::stat(request.output.c_str(), &status) == 0;
        try {
            replaceFileContents(request.output, cards);
        } catch (const ESaveIncomplete& e) {
            errors << messagePrefix << output << ": " << fileMessage(e.code()) << "; "
                   << (e.holds() == ESaveIncomplete::Holds::NewList
                           ? say("it holds the new cards, but they may not be on the disk yet",
                                 "obsahuje nové karty, ale ty ještě nemusí být na disku")
                           : say("it holds the first %1 bytes of the new cards, then what the old file held past them",
                                 "obsahuje prvních %1 bajtů nových karet a za nimi to, co tam měl starý soubor",
                                 {std::to_string(e.newBytes())}))
                   << '\n';
            return 1;
        } catch (const EInOutError& e) {
            errors << messagePrefix << output << ": " << fileError(e) << "; "
                   << (existed ? say("it holds what it held before", "obsahuje totéž co předtím")
                               : say("it was not written", "nebyl zapsán"))
                   << '\n';
            return 1;
        }
    }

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

