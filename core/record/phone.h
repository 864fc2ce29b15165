#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A phone as it goes into its 15-character field. Texts are single-byte
// Windows-1250.

inline constexpr std::size_t phoneCapacity = 15;

// The characters a phone is written with for the eye only: spaces (a
// no-break one too), dashes, dots, slashes and parentheses.
[[nodiscard]] bool isPhoneSeparator(char c) noexcept;

// Whether the text is written only with digits, "+" and separators.
[[nodiscard]] bool isWrittenAsPhone(std::string_view text) noexcept;

// A phone too long for its field without its separators; one that fits
// comes back as it is. Nothing is cut here: what still does not fit is cut
// by the field.
[[nodiscard]] std::string squeezedPhone(std::string phone, std::size_t capacity = phoneCapacity);
