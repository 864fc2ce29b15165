#pragma once

#include "options.h"

#include <iosfwd>

// vdirsyncer's conflict_resolution command (see cardconflict.h): the
// server's version of the card becomes the folder's version too, in the
// file vdirsyncer gave for it, and the sync's update of the card, where
// the conflict is one, is left for the next sync to merge into it. Exit
// status 0 when the two files are alike; otherwise vdirsyncer leaves the
// card as it is, and its next run meets the conflict again.
[[nodiscard]] int runResolve(const ResolveRequest& request, std::ostream& errors);
