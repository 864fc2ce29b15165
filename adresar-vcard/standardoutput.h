#pragma once

#include <iosfwd>
#include <string_view>

// Writes all of `bytes` to standard output; where it cannot, says why on
// `errors` and returns false.
[[nodiscard]] bool writeStandardOutput(std::string_view bytes, std::ostream& errors);
