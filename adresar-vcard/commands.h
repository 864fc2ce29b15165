#pragma once

#include "options.h"

#include <iosfwd>
#include <string_view>

// The two commands. Messages go to `errors`, each starting with the program's
// name; the result is the exit status: 0 when everything asked for was done,
// 1 when something was left out or failed. A text cut to its field or a
// character replaced by "?" counts as left out.
[[nodiscard]] int runExport(const ExportRequest& request, std::ostream& errors);
[[nodiscard]] int runImport(const ImportRequest& request, std::ostream& errors);

// Writes all of `bytes` to standard output; where it cannot, says why on
// `errors` and returns false.
[[nodiscard]] bool writeStandardOutput(std::string_view bytes, std::ostream& errors);
