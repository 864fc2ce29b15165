/*
 * Decodes UTF-8 one character at a time and counts malformed sequences by the same steps. Both
 * functions work on the caller's bytes without copying them, and a step is at least one byte long,
 * so loops over decodeUtf8 end.
 */
#include "utf8.h"

Utf8Character decodeUtf8(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Read without a length check, hence the precondition that `text` is not empty.
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {1, lead, true};

    std::size_t trailing = 0;
    char32_t codePoint = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first trailing byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        codePoint = lead & 0x0Fu;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        codePoint = lead & 0x07u;
        if (lead == 0xF0)
            low = 0x90;  // no overlong forms
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        // Trailing bytes, C0, C1 and anything above F4 cannot begin a character: length 1,
        // malformed.
        return {};
    }
    // `length` counts the bytes accepted so far, so on failure it is the valid prefix.
    std::size_t length = 1;
    for (; length <= trailing; ++length) {
        if (length >= text.size())
            return {length, 0, false};
        const unsigned char next = byte(length);
        if (next < low || next > high)
            return {length, 0, false};
        // Only the first trailing byte has a narrowed range.
        low = 0x80;
        high = 0xBF;
        // For "€" (E2 82 AC): 0x2, then 0x82, then 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    return {length, codePoint, true};
}

std::size_t malformedSequences(std::string_view text)
{
    std::size_t count = 0;
    while (!text.empty()) {
        // Plain ASCII, the most of most texts, a byte at a time without decoding.
        if (static_cast<unsigned char>(text.front()) < 0x80) {
            text.remove_prefix(1);
            continue;
        }
        const Utf8Character c = decodeUtf8(text);
        count += c.valid ? 0 : 1;
        text.remove_prefix(c.length);
    }
    return count;
}
