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
        // An update's: the record here it was planned from.
        std::optional<ContactTexts> here;
        bool operator==(const Change&) const = default;
    };
    std::string listHashBefore;
    TAdresar list;  // after
    std::vector<Change> writes, updates, deletes;
    // Cards whose times are renewed (SyncPlan::refreshes): a file and its hash each.
    std::vector<Change> refreshes;
    // Links gone on both sides, and links whose records are gone here while
    // their cards stay (SyncPlan::forgotten, released): a file each.
    std::vector<Change> forgets, releases;
    SyncState state;
    // What the sync does, as it told the user (syncNotes), and its records
    // added, changed and removed: a sync that finishes it reports them.
    std::vector<std::string> notes;
    int recordsAdded = 0, recordsChanged = 0, recordsRemoved = 0;
};

// The plan's changes of the folder, and the state and list it ends in.
[[nodiscard]] PendingSync pendingSyncOf(const SyncPlan& plan, const std::string& listHashBefore);

// Its file: a version line with the list's hash before, then a line for
// each record, card written, card updated and card deleted, each note, and
// the counts (syncformat.h), then the state. nullopt for text that is not such a file, or that names a
// file that is no card of the folder.
[[nodiscard]] std::string formatPendingSync(const PendingSync& pending);
[[nodiscard]] std::optional<PendingSync> parsePendingSync(std::string_view text);

// `state`, the one the pending sync was planned from, with the folder's
// changes of it that were carried out, where the list changed since and the
// rest is dropped: a card written (it holds the pending bytes) takes the link
// the pending state gives it, and a card deleted (no file by its name) loses
// its link, and so does a link the pending sync found gone on both sides,
// whose card is still gone, and one whose record it found gone here (its
// card stays, or comes back as a record of its own). A card updated takes its link too, unless the update merged in
// texts of the folder's that the list never took: then it is linked to the
// record here that the update was planned from, as the card it was before,
// so that the next merge takes those texts from the card as changed there,
// and the list's changes since from the list.
// `summaries`, where there are any, are those of `files` (SyncInput::summaries).
[[nodiscard]] SyncState withCarriedOutChanges(SyncState state, const PendingSync& pending,
                                              const std::vector<VdirFile>& files,
                                              const std::vector<std::string>& unreadable,
                                              const std::vector<CardSummary>& summaries = {});
