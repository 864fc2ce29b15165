#pragma once

#include "adresarsoubor.h"
#include "syncfolder.h"
#include "vcardsync.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One sync carried out so that a kill at any point, and another sync after
// it, ends where one uninterrupted sync ends:
//
// 1. the folder is tidied (SyncFolder::tidy) and, under the data file's
//    lock, the state, the list and the cards are read and the plan made;
// 2. the plan is written whole into the folder as the pending sync
//    (nextSyncStateFileName): the list before and after, the cards to
//    write and delete, and the state to keep;
// 3. new cards are written, then cards are deleted, each only unchanged;
// 4. the list is saved;
// 5. the state becomes the current one (the current one the previous), and
//    the pending sync is removed.
//
// A sync that finds a pending one whose list before or after is the list
// now carries it out to the end first; each of its steps is one that, done
// already, is done again without a change. A pending sync whose list is
// neither (the window changed it since) is dropped: the merge from the
// current state is then the sync, and deletes only unchanged cards.
// The caller holds SyncFolder::lockAgainstOtherSyncs for the whole sync.

// A sync written down before any of it is done.
struct PendingSync {
    std::string listHashBefore;
    TAdresar list;  // after
    std::vector<VdirFile> writes;
    std::vector<SyncStateEntry> deletes;
    SyncState state;
};

[[nodiscard]] std::string formatPendingSync(const PendingSync& pending);
[[nodiscard]] std::optional<PendingSync> parsePendingSync(std::string_view text);

struct SyncRunResult {
    SyncPlan plan;
    int written = 0, deleted = 0;
    // What the steps met: a name taken meanwhile, a card changed meanwhile,
    // a state that could not be read, a pending sync finished or dropped.
    std::vector<std::string> notes;
};

// `checkpoint` is called between steps and may throw to stop the sync there.
[[nodiscard]] SyncRunResult runSyncSteps(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing,
                                         bool force, const std::function<void()>& checkpoint);
