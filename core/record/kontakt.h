#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

// A length byte followed by a fixed number of single-byte characters, as the
// data file stores it. Only the first `length` bytes are text.
template <std::size_t Capacity>
struct ShortString {
    static_assert(Capacity < 256, "the length must fit its byte");

    std::uint8_t length = 0;
    std::array<char, Capacity> bytes{};

    // Cuts silently at the capacity; the rest is zeroed so that nothing of an
    // earlier contact lingers in the record.
    void assign(std::string_view text) noexcept
    {
        const auto n = std::min(text.size(), Capacity);
        length = static_cast<std::uint8_t>(n);
        std::fill(std::copy_n(text.begin(), n, bytes.begin()), bytes.end(), '\0');
    }

    // A length byte loaded from a file may exceed the capacity; never read past
    // the field because of it.
    [[nodiscard]] std::string_view text() const noexcept
    {
        return {bytes.data(), std::min<std::size_t>(length, Capacity)};
    }
};

struct TKontakt {
    ShortString<20> jmeno;
    ShortString<20> prijmeni;
    ShortString<15> telefon;
};

// A record of these three texts, each cut at its field.
[[nodiscard]] inline TKontakt recordWith(std::string_view jmeno, std::string_view prijmeni,
                                         std::string_view telefon) noexcept
{
    TKontakt record;
    record.jmeno.assign(jmeno);
    record.prijmeni.assign(prijmeni);
    record.telefon.assign(telefon);
    return record;
}

// The record is copied and stored whole as these bytes.
static_assert(sizeof(TKontakt) == 58);
static_assert(offsetof(TKontakt, prijmeni) == 21);
static_assert(offsetof(TKontakt, telefon) == 42);
static_assert(std::is_trivially_copyable_v<TKontakt>);
static_assert(std::is_standard_layout_v<TKontakt>);
