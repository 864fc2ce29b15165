#pragma once

#include <string_view>

// What begins each of the program's messages, and its name in usage lines.
inline constexpr std::string_view messagePrefix = "adresar-vcard: ";
inline constexpr std::string_view programName = messagePrefix.substr(0, messagePrefix.size() - 2);
