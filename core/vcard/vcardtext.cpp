// The text of vCard values and lines: trimming, ASCII case, escapes, folding.
#include "vcardtext.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace {

// Bytes outside a to z, including those of multi-byte UTF-8 characters, pass unchanged, whatever
// the locale.
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Undoes the escapes; with a separator, also splits at the unescaped ones.
std::vector<std::string> unescape(std::string_view value, std::optional<char> separator,
                                  std::string_view version)
{
    const bool version21 = version == "2.1";
    // One part exists from the start, so even an empty value gives one empty part; unescapeText
    // and contactFromCard take the first without checking. "a;;b" gives "a", "" and "b".
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An escaped separator does not get here: the branches below consume it together with its
        // backslash.
        if (separator && c == *separator) {
            parts.emplace_back();
            continue;
        }
        if (c != '\\' || i + 1 == value.size()) {
            parts.back() += c;
            continue;
        }
        const char next = value[i + 1];
        // The version changes where a value splits. In 3.0, "a\\;b" is an escaped backslash and
        // then a separator, giving "a\" and "b". In 2.1 the first backslash is text and "\;" is
        // the escape, giving the single part "a\;b".
        if (next == ';' || (!version21 && (next == '\\' || next == ','))) {
            parts.back() += next;
            ++i;
        } else if (!version21 && (next == 'n' || next == 'N')) {
            parts.back() += '\n';
            ++i;
        } else {
            // The following character is not consumed; it gets its own turn in the loop.
            parts.back() += c;  // not an escape: the backslash is text
        }
    }
    return parts;
}

} // namespace

namespace vcard {

std::string upperCase(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first, since std::equal would otherwise read past a shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

} // namespace vcard

std::string_view trimmedText(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string> splitText(std::string_view value, char separator, std::string_view version)
{
    return unescape(value, separator, version);
}

std::string unescapeText(std::string_view value, std::string_view version)
{
    return std::move(unescape(value, std::nullopt, version).front());
}

std::string escapeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case ',': out += "\\,"; break;
        case ';': out += "\\;"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

std::string foldLine(std::string_view line)
{
    constexpr std::size_t maxOctets = 75;
    std::string out;
    std::size_t room = maxOctets;
    // 200 ASCII bytes become pieces of 75, 74 and 51, the last two after a space. `cut` is at
    // least 1 in each round, so the loop ends.
    while (line.size() > room) {
        // line[cut] is the first byte of the next piece. If a two-byte character starts at index
        // 74, line[75] is its second byte and the cut moves back to 74.
        std::size_t cut = room;
        // Back off to the start of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        // Bytes that are no UTF-8 may hold no character start at all.
        if (cut == 0)
            cut = room;
        out += line.substr(0, cut);
        out += "\r\n ";
        line.remove_prefix(cut);
        room = maxOctets - 1;  // the leading space counts
    }
    out += line;
    out += "\r\n";
    return out;
}
