#pragma once

#include <cstddef>
#include <string_view>

// One character at the start of a UTF-8 text.
struct Utf8Character {
    // The bytes it takes; for a malformed sequence its longest prefix that a
    // valid sequence could begin with, at least one byte, so that a decoder
    // that substitutes one character per error stays in step with others.
    std::size_t length = 1;
    char32_t codePoint = 0;  // 0 where the sequence is malformed
    bool valid = false;
};

// Decodes the character at the start of `text`, which must not be empty.
// Overlong forms, surrogates and code points above U+10FFFF are malformed.
[[nodiscard]] Utf8Character decodeUtf8(std::string_view text);

// How many malformed sequences `text` holds, each as decodeUtf8 steps over
// it: as many as a conversion that substitutes one character per error puts in.
[[nodiscard]] std::size_t malformedSequences(std::string_view text);

// Whether all of `text` is well-formed UTF-8.
[[nodiscard]] inline bool isUtf8(std::string_view text)
{
    return malformedSequences(text) == 0;
}
