#pragma once

#include "adresarsoubor.h"
#include "syncfolder.h"
#include "vcardsync.h"

#include <functional>
#include <string>
#include <vector>

// One sync carried out in an order that a kill at any point cannot spoil:
//
// 1. the folder is tidied (SyncFolder::tidy) and, under the data file's
//    lock, the state, the list and the cards are read and the plan made;
// 2. new cards are written, then cards are deleted, each only unchanged;
// 3. the next state is written with the hash of the list it belongs to;
// 4. the list is saved;
// 5. the next state becomes the current one.
//
// A sync stopped before 4 leaves the list as it was: the next one drops the
// next state (its list hash is not the list's) and merges again from the
// current one, finding the cards already written or deleted. Stopped after
// 4, the next one adopts the next state, whose list is the one saved.
// The caller holds SyncFolder::lockAgainstOtherSyncs for the whole sync.

struct SyncRunResult {
    SyncPlan plan;
    int written = 0, deleted = 0;
    // What the steps met: a name taken meanwhile, a card changed meanwhile,
    // a state that could not be read.
    std::vector<std::string> notes;
};

// `checkpoint` is called between steps and may throw to stop the sync there.
[[nodiscard]] SyncRunResult runSyncSteps(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing,
                                         bool force, const std::function<void()>& checkpoint);
