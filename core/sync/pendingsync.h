#pragma once

#include "vcardsync.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A sync written down before any of it is done (see syncrun.h).
struct PendingSync {
    struct Change {
        std::string file;
        std::string hash;   // the bytes the card must still have; none for a new card
        std::string bytes;  // what it becomes; none for a deletion
        bool operator==(const Change&) const = default;
    };
    std::string listHashBefore;
    TAdresar list;  // after
    std::vector<Change> writes, updates, deletes;
    SyncState state;
};

// The plan's changes of the folder, and the state and list it ends in.
[[nodiscard]] PendingSync pendingSyncOf(const SyncPlan& plan, const std::string& listHashBefore);

// Its file: a version line with the list's hash before, then a line for
// each record, card written, card updated and card deleted (syncformat.h),
// then the state. nullopt for text that is not such a file, or that names a
// file that is no card of the folder.
[[nodiscard]] std::string formatPendingSync(const PendingSync& pending);
[[nodiscard]] std::optional<PendingSync> parsePendingSync(std::string_view text);
