/*
 * Settles a card changed on both sides by putting the server's bytes into the folder's version.
 * Both files are read into memory first; then the folder is locked, leftovers are tidied and the
 * conflict is resolved from the folder's bytes, and only after that is the folder's version
 * overwritten. That order matters, because the overwrite destroys the folder's bytes on disk and
 * the later steps work from the copy in memory. Messages go to the given stream, and status 0 is
 * returned only once the write has succeeded.
 */
#include "resolve.h"

#include "programname.h"

#include "cardconflict.h"
#include "messagetext.h"
#include "syncfolder.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// How long the command waits for a sync of the folder to end.
constexpr std::chrono::seconds syncWait{30};

// The file's bytes; nullopt with errno set where it cannot be opened or a
// read fails, so that a read error is never taken for the file's end.
std::optional<std::string> readWhole(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    std::array<char, 65536> buffer{};
    for (;;) {
        // A read may return fewer bytes than asked for, so only 0 ends the loop; a short count is
        // appended and reading goes on.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got > 0) {
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        // A signal interrupted the read before any byte came, so it is simply tried again.
        if (errno == EINTR)
            continue;
        // close may set errno itself, and the caller prints the errno of the failed read.
        const int error = errno;
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    ::close(fd);
    return bytes;
}

bool writeWhole(const std::string& path, const std::string& bytes)
{
    // Opening already empties the file, so the new bytes must be in memory by then.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes the buffer, so a write that fails only at this point still shows in the
    // state tested below.
    out.close();
    return static_cast<bool>(out);
}

} // namespace

int runResolve(const ResolveRequest& request, std::ostream& errors)
{
    std::optional<std::string> here;
    std::optional<std::string> there;
    // Fills `here` and then `there` through the pointers, and ends at the first file that cannot
    // be read, before the folder is locked or anything is written.
    for (const auto& [bytes, path] : {std::pair{&here, &request.folderVersion}, std::pair{&there, &request.serverVersion}})
        if (*bytes = readWhole(*path); !*bytes) {
            errors << messagePrefix << shownName(*path) << ": " << systemErrorText(errno) << '\n';
            return 1;
        }
    try {
        const SyncFolder folder(request.vdir);
        // The empty callback means nothing here cuts the wait short.
        if (!folder.lockAgainstOtherSyncs(syncWait, [] {})) {
            errors << messagePrefix
                   << say("%1: a sync of this folder is still running; the card is left for vdirsyncer's next run",
                          "%1: synchronizace této složky ještě běží; vizitka zůstává pro příští běh vdirsyncer",
                          {shownName(request.vdir)})
                   << '\n';
            // Differs from the 1 of the other failures; neither version of the card has been
            // written yet.
            return 75;
        }
        // What a stopped run of its own or of a sync left, first.
        std::vector<std::string> notes = folder.tidy();
        const CardConflict resolved = resolveCardConflict(folder, *here);
        notes.insert(notes.end(), resolved.notes.begin(), resolved.notes.end());
        for (const std::string& note : notes)
            errors << messagePrefix << note << '\n';
        if (!writeWhole(request.folderVersion, *there)) {
            errors << messagePrefix << shownName(request.folderVersion) << ": " << systemErrorText(errno) << '\n';
            return 1;
        }
        // Taken from the bytes in memory, since the file now holds the server's card. A card
        // without a UID is named by its path.
        const std::string uid = readCardRecord(*here).uid;
        const std::string card = shownText(uid.empty() ? request.folderVersion : uid);
        errors << messagePrefix
               << (resolved.updateTakenBack
                       ? say("%1: changed here and on the server since vdirsyncer's last sync; the server's card is "
                             "taken, and the next sync merges the change made here into it",
                             "%1: změněna zde i na serveru od poslední synchronizace vdirsyncer; platí vizitka ze "
                             "serveru a příští synchronizace do ní sloučí změnu provedenou zde",
                             {card})
                       : say("%1: changed in the folder and on the server since vdirsyncer's last sync; the server's "
                             "card is taken",
                             "%1: změněna ve složce i na serveru od poslední synchronizace vdirsyncer; platí vizitka "
                             "ze serveru",
                             {card}))
               << '\n';
        return 0;
    } catch (const FolderError& error) {
        errors << messagePrefix << error.what() << '\n';
    }
    // Reached only after a FolderError.
    return 1;
}
