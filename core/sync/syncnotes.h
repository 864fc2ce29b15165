#pragma once

#include "vcardsync.h"

#include <string>
#include <vector>

// What the plan does, a line per card, for the user.
[[nodiscard]] std::vector<std::string> syncNotes(const SyncPlan& plan);
