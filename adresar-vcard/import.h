#pragma once

#include "options.h"

#include <iosfwd>

// The import command. Messages go to `errors`, each starting with the
// program's name; the result is the exit status: 0 when everything asked
// for was done, 1 when something was left out or failed. A text cut to its
// field or a character replaced by "?" counts as left out.
[[nodiscard]] int runImport(const ImportRequest& request, std::ostream& errors);
