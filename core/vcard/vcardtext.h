#pragma once

// The text of vCard values and lines: trimming, ASCII case, escapes, folding.

#include <string>
#include <string_view>
#include <vector>

// Without the spaces, tabs and line breaks around it.
[[nodiscard]] std::string_view trimmedText(std::string_view text);

// A text value's components, split at unescaped `separator` (";" for the
// parts of N), each with its escapes undone for that version: 2.1 knows only
// "\;", later versions also "\\", "\," and "\n".
[[nodiscard]] std::vector<std::string> splitText(std::string_view value, char separator,
                                                 std::string_view version);
[[nodiscard]] std::string unescapeText(std::string_view value, std::string_view version);

// Escapes "\", ",", ";" and a line feed (as "\n") for a text value. A
// carriage return has no escape that reads back as itself ("\n" comes back
// as a line feed), so it passes as it is: callers write it otherwise (the
// export as its control picture).
[[nodiscard]] std::string escapeText(std::string_view text);

// One content line, folded at 75 octets without splitting a UTF-8 character
// (bytes that are not UTF-8 are split where they must be), and ended with CRLF.
[[nodiscard]] std::string foldLine(std::string_view line);

namespace vcard {

// Names, parameters and keywords of vCard compare without ASCII case; other
// letters keep theirs.
[[nodiscard]] std::string upperCase(std::string_view text);
[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace vcard
