/*
 * Turns a UTF-8 text into a key for comparing names, in one pass from left to right. Each step
 * decodes one character, drops its bytes from the front of the view and appends its folded form:
 * by arithmetic for ASCII, from a table for accented Latin letters, or the bytes as they stood.
 * White space is not written when it is met but remembered, so that a later character decides
 * whether it shows.
 */
#include "textfold.h"

#include "utf8.h"

#include <array>

namespace {

// U+00C0 to U+017F, each as the letters it folds to; empty for a character
// that is no letter (× and ÷), which stays.
constexpr std::array<std::string_view, 0x180 - 0xC0> latinLetters = {{
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",
    "a", "a", "a", "a", "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",
    "d", "d", "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",
    "g", "g", "g", "g", "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",
    "l", "l", "l", "n", "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",
    "s", "s", "t", "t", "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",
    "u", "u", "u", "u", "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",
}};

bool isSpace(char32_t c)
{
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v' || c == 0xA0;
}

} // namespace

std::string foldedForMatching(std::string_view utf8)
{
    std::string folded;
    bool space = false;
    while (!utf8.empty()) {
        // The loop's condition meets decodeUtf8's demand for a text that is not empty, and a
        // length of at least one makes the loop end.
        const Utf8Character c = decodeUtf8(utf8);
        const std::string_view bytes = utf8.substr(0, c.length);
        utf8.remove_prefix(c.length);
        if (c.valid && isSpace(c.codePoint)) {
            // Nothing is remembered before the first written character, and a space still pending
            // at the end is dropped: " A \t B " gives "a b".
            space = !folded.empty();
            continue;
        }
        if (space)
            folded += ' ';
        space = false;
        if (c.valid && c.codePoint < 0x80)
            folded += static_cast<char>(c.codePoint >= U'A' && c.codePoint <= U'Z' ? c.codePoint - U'A' + U'a' : c.codePoint);
        else if (c.valid && c.codePoint >= 0xC0 && c.codePoint < 0x180 && !latinLetters[c.codePoint - 0xC0].empty())
            folded += latinLetters[c.codePoint - 0xC0];
        else
            folded += bytes;
    }
    return folded;
}
