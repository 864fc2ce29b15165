#pragma once

#include "syncfolder.h"

#include <string>
#include <string_view>
#include <vector>

// A card that vdirsyncer finds changed both in the folder and on the server
// since its own last sync: a conflict, whose two versions it gives to the
// command of its `conflict_resolution`. The server's version is taken on
// both sides, so that nothing of the phone's is lost; and where the folder's
// version is an update the sync made (the state links those very bytes and
// remembers the card before the update), the state takes the card back as it
// was then. The next sync then sees both sides changed since, and merges this
// side's change into the server's card field by field, as it merges any
// other. The caller holds SyncFolder::lockAgainstOtherSyncs.
struct CardConflict {
    // The sync's update of the card is taken back, to be merged again.
    bool updateTakenBack = false;
    // What the state reading met (a link, a FIFO where it is).
    std::vector<std::string> notes;
};

[[nodiscard]] CardConflict resolveCardConflict(const SyncFolder& folder, std::string_view folderVersion);
