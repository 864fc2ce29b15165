#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// vCard as a sequence of content lines: [group "."] name *(";" parameter) ":" value.
// Reads versions 2.1, 3.0 and 4.0; writes 3.0 and 4.0. Nothing here knows the
// address book's records.

struct VCardParameter {
    std::string name;                 // upper case
    std::vector<std::string> values;  // as written, quotes and ^-escapes removed
};

struct VCardProperty {
    std::string group;  // as written; empty without one
    std::string name;   // upper case
    std::vector<VCardParameter> parameters;
    // UTF-8, after quoted-printable and the character set are undone; the
    // backslash escapes of text are still in place (see unescapeText).
    std::string value;
    int line = 0;  // where the property begins, from 1

    // Whether a parameter of that name has that value, in any case; TYPE
    // also matches version 2.1's bare parameters (";CELL").
    [[nodiscard]] bool has(std::string_view parameterName, std::string_view value) const;
    // The parameter's first value, or nullptr.
    [[nodiscard]] const std::string* first(std::string_view parameterName) const;
};

struct VCard {
    std::string version;  // as written in VERSION; empty without one
    std::vector<VCardProperty> properties;  // binary values (photos, sounds) left out
    int line = 0;  // of BEGIN:VCARD

    [[nodiscard]] std::vector<const VCardProperty*> all(std::string_view name) const;
};

// A file that is not a sequence of vCards, with the line where that shows.
class VCardError : public std::runtime_error {
public:
    VCardError(int line, const std::string& what) : std::runtime_error(what), line_(line) {}
    [[nodiscard]] int line() const noexcept { return line_; }

private:
    int line_;
};

// Every card of a file: CRLF or LF line ends, an optional byte-order mark,
// folded lines, and quoted-printable with its soft line breaks. Throws
// VCardError.
[[nodiscard]] std::vector<VCard> readVCards(std::string_view bytes);

// A text value's components, split at unescaped `separator` (";" for the
// parts of N), each with its escapes undone for that version: 2.1 knows only
// "\;", later versions also "\\", "\," and "\n".
[[nodiscard]] std::vector<std::string> splitText(std::string_view value, char separator,
                                                 std::string_view version);
[[nodiscard]] std::string unescapeText(std::string_view value, std::string_view version);

// Escapes "\", ",", ";" and line breaks for a text value.
[[nodiscard]] std::string escapeText(std::string_view text);

// One content line, folded at 75 octets without splitting a UTF-8 character,
// and ended with CRLF.
[[nodiscard]] std::string foldLine(std::string_view line);
