#pragma once

// A content line's head: its group, name and parameters, parsed and asked.

#include "vcard.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcard {

// A content line up to its value.
struct ContentLine {
    std::string group, name;
    std::vector<VCardParameter> parameters;
};

// Parses the part before the value; `end` is where the value begins. Throws
// VCardError at `lineNumber` with what is wrong.
[[nodiscard]] ContentLine parseHead(std::string_view line, int lineNumber, std::size_t& end);

// The head of a line that may still be folded, for deciding how it continues,
// and in `end` where its value begins; nullopt where it cannot be parsed yet.
[[nodiscard]] std::optional<ContentLine> peekHead(std::string_view line, std::size_t& end);

// Whether a parameter of that name has that value, in any case, also as one
// of a list in quotes (TYPE="cell,voice").
[[nodiscard]] bool hasParameter(const std::vector<VCardParameter>& parameters, std::string_view name,
                                std::string_view value);
[[nodiscard]] bool isQuotedPrintable(const std::vector<VCardParameter>& parameters);
// A photo's or a sound's value: skipped, not read.
[[nodiscard]] bool isBinary(const std::vector<VCardParameter>& parameters);

} // namespace vcard
