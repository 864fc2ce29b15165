#pragma once

#include "options.h"

#include <iosfwd>

// The export command. Messages go to `errors`, each starting with the
// program's name; the result is the exit status: 0 when every contact was
// written, 1 when something was left out or failed.
[[nodiscard]] int runExport(const ExportRequest& request, std::ostream& errors);
