#pragma once

#include "options.h"

#include <iosfwd>

// Exit status of a sync that left the address book alone because another
// sync of it is running (EX_TEMPFAIL: try again later).
inline constexpr int exitSyncRunning = 75;

// One two-way merge between the data file and a folder of vCard files.
// Messages go to `errors`; the result is the exit status: 0 when the two
// sides agree, 1 when the sync refused or failed, exitSyncRunning.
[[nodiscard]] int runSync(const SyncRequest& request, std::ostream& errors);
