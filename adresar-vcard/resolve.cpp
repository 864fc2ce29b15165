#include "resolve.h"

#include "programname.h"

#include "cardconflict.h"
#include "messagetext.h"
#include "syncfolder.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// How long the command waits for a sync of the folder to end.
constexpr std::chrono::seconds syncWait{30};

std::optional<std::string> readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return bytes.str();
}

bool writeWhole(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
}

} // namespace

int runResolve(const ResolveRequest& request, std::ostream& errors)
{
    const std::optional<std::string> here = readWhole(request.folderVersion);
    const std::optional<std::string> there = readWhole(request.serverVersion);
    for (const auto& [bytes, path] : {std::pair{&here, &request.folderVersion}, std::pair{&there, &request.serverVersion}})
        if (!*bytes) {
            errors << messagePrefix << shownName(*path) << ": " << systemErrorText(errno) << '\n';
            return 1;
        }
    try {
        const SyncFolder folder(request.vdir);
        if (!folder.lockAgainstOtherSyncs(syncWait, [] {})) {
            errors << messagePrefix
                   << say("%1: a sync of this folder is still running; the card is left for vdirsyncer's next run",
                          "%1: synchronizace této složky ještě běží; vizitka zůstává pro příští běh vdirsyncer",
                          {shownName(request.vdir)})
                   << '\n';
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
    return 1;
}
