/*
 * Turns untrusted or raw values into text that a message can print, and picks the language it is
 * printed in. shownText is the filter for outside text, with shownName as its longer form; their
 * results are what joinedNames and say expect, since those two insert what they get unchanged. The
 * language is read from the environment on every call of say and systemErrorText, so nothing is
 * cached and a changed variable takes effect at once.
 */
#include "messagetext.h"

#include "utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace {

constexpr std::array<char, 16> hexDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Writes exactly `digits` digits, highest first, with leading zeros: 0x9B with 4 digits takes
// shifts 12, 8, 4 and 0 and gives "009B". Higher bits of a larger value would be dropped.
void appendHex(std::string& out, std::uint32_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigits[(value >> static_cast<unsigned>(shift)) & 0xF];
}

bool terminalObeys(std::uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

} // namespace

std::string shownText(std::string_view text, std::size_t maxCharacters)
{
    std::string out;
    std::size_t characters = 0;
    while (!text.empty()) {
        // Tested only while text remains, so a text of exactly `maxCharacters` characters comes
        // back whole, without "…".
        if (characters == maxCharacters) {
            out += "…";
            break;
        }
        const Utf8Character decoded = decodeUtf8(text);
        const std::uint32_t c = decoded.codePoint;
        const std::size_t length = decoded.length;
        // Only one byte is consumed here, even where the malformed prefix is longer, so that each
        // bad byte gets its own escape and counts as one character: E2 82 before "x" becomes
        // \xE2\x82x.
        if (!decoded.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text.front()), 2);
            text.remove_prefix(1);
        } else {
            // Doubling the backslash keeps a literal "\x1B" in the text distinct from an escaped
            // control character.
            if (c == '\\') {
                out += "\\\\";
            } else if (c < 0x80 && terminalObeys(c)) {
                out += "\\x";
                appendHex(out, c, 2);
            } else if (terminalObeys(c)) {
                out += "\\u";
                appendHex(out, c, 4);
            } else {
                out += text.substr(0, length);
            }
            text.remove_prefix(length);
        }
        // An escape counts as one character however many columns it takes, so the result can be
        // longer than the limit.
        ++characters;
    }
    return out;
}

std::string shownName(std::string_view name)
{
    return shownText(name, 200);
}

std::string joinedNames(const std::vector<std::string>& names)
{
    std::string joined;
    // The separator depends on the index, not on whether `joined` is still empty, so an empty
    // first name keeps its place.
    for (std::size_t i = 0; i < names.size(); ++i)
        joined += (i == 0 ? "" : ", ") + names[i];
    return joined;
}

MessageLanguage messageLanguage()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable); // NOLINT(concurrency-mt-unsafe): read before any thread
        // The first non-empty variable decides alone: LC_ALL=C gives English even where LANG is
        // Czech.
        if (value != nullptr && *value != '\0')
            return std::string_view(value).starts_with("cs") ? MessageLanguage::Czech : MessageLanguage::English;
    }
    return MessageLanguage::English;
}

std::string say(std::string_view english, std::string_view czech, std::initializer_list<std::string_view> arguments)
{
    const std::string_view pattern = messageLanguage() == MessageLanguage::Czech ? czech : english;
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        // Wraps to a huge number when `next` is below '1'; the range test on `next` comes first in
        // the condition below, so such an index is not used.
        const auto index = static_cast<std::size_t>(next - '1');
        // A placeholder without an argument, such as "%3" with two arguments, stays as text.
        // Inserted arguments are not scanned again, so a file named "%1" is shown as it is.
        if (pattern[i] == '%' && next >= '1' && next <= '9' && index < arguments.size()) {
            out += *(arguments.begin() + index);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string systemErrorText(int error)
{
    // An error missing from this table falls through to strerror, even in Czech.
    if (messageLanguage() == MessageLanguage::Czech) {
        switch (error) {
        case EPERM: return "Operace není povolena";
        case ENOENT: return "Adresář nebo soubor neexistuje";
        case EIO: return "Chyba vstupu/výstupu";
        case ENXIO: return "Takové zařízení nebo adresa neexistuje";
        case EACCES: return "Přístup odmítnut";
        case EBUSY: return "Zařízení nebo zdroj jsou používány";
        case EEXIST: return "Soubor již existuje";
        case ENOTDIR: return "Není adresářem";
        case EISDIR: return "Je adresářem";
        case EMFILE:
        case ENFILE: return "Příliš mnoho otevřených souborů";
        case EFBIG: return "Soubor je příliš velký";
        case ENOSPC: return "Na zařízení není volné místo";
        case EROFS: return "Systém souborů je pouze pro čtení";
        case ENAMETOOLONG: return "Jméno souboru je příliš dlouhé";
        case ELOOP: return "Příliš mnoho úrovní symbolických odkazů";
        case EDQUOT: return "Překročena disková kvóta";
        default: break;
        }
    }
    return std::strerror(error);  // NOLINT(concurrency-mt-unsafe): one thread
}

std::string shellWord(std::string_view word)
{
    // A list of what may stand bare, so any other character leads to quoting. "~" is left out
    // because a shell would expand it at the start of a word.
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    };
    // all_of accepts an empty word, which would vanish from the command; it must become ''
    // instead.
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain))
        return std::string(word);
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and opens them
    // again: it's becomes 'it'\''s'.
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
