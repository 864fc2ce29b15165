#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The window speaks UTF-8, the records Windows-1250. Each character becomes
// exactly one byte, so cutting a field at 20 or 15 bytes cuts at characters.

// A character outside the code page, and each malformed UTF-8 sequence,
// becomes "?".
[[nodiscard]] std::string utf8ToWindows1250(std::string_view utf8);
// The same, and `replaced` says how many "?" stand for something else.
[[nodiscard]] std::string utf8ToWindows1250(std::string_view utf8, std::size_t& replaced);

// Total: every byte decodes. The five bytes the code page leaves undefined
// map to the C1 controls of the same value, so any record round-trips.
[[nodiscard]] std::string windows1250ToUtf8(std::string_view bytes);
