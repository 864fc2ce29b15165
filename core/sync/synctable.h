#pragma once

#include "vcardsync.h"

#include <array>

struct SyncTableRow {
    SyncCase which;
    const char* name;
    const char* record;  // the record since the last sync
    const char* card;    // the card since the last sync
    const char* action;
};

extern const std::array<SyncTableRow, 18> syncTable;

[[nodiscard]] const SyncTableRow& syncRow(SyncCase which);
