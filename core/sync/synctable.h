#pragma once

#include "vcardsync.h"

#include <array>

// What an action adds to the counts the sync reports.
enum class SyncCount { None, Added, Changed, Removed, ServerOnly };

// A case of the merge (docs/sync-merge.md shows the table), and the one
// action it gets, with what that action adds to the counts and the line the
// sync tells of it.
struct SyncTableRow {
    SyncCase which;
    const char* name;
    const char* record;  // the record since the last sync
    const char* card;    // the card since the last sync
    const char* action;
    SyncAction::Kind kind;  // the action's kind, where linking left it something to do
    SyncCount count;
    // What the sync tells of the action, %1 the card, %2 its contact as the
    // record names it; none where it tells nothing.
    const char* note;
    const char* noteCzech;
};

extern const std::array<SyncTableRow, 22> syncTable;

[[nodiscard]] const SyncTableRow& syncRow(SyncCase which);

// What `action` adds to the counts: its row's count where it is the row's
// action; a change where the record takes texts from the card.
[[nodiscard]] SyncCount countOf(const SyncAction& action);
