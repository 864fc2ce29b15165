#pragma once

#include "vcardsync.h"

#include <optional>
#include <string>
#include <vector>

// The way back after a book lost, emptied or overwritten: the contacts the
// last sync linked come back into the list, twins included, in the state's
// order, each as its card holds it now (as the list holds it where the card
// is gone from the folder); then the list's other records. Nothing is
// deleted, on either side; what does not fit in ten refuses it whole.
struct RestorePlan {
    std::optional<std::string> refusal;
    TAdresar list;
    int restored = 0;  // records that came back
    // The links whose contact is on neither side any more.
    std::vector<std::string> gone;
};

[[nodiscard]] RestorePlan planRestore(const SyncState& state, const TAdresar& list, const std::vector<VdirFile>& files);
