#pragma once

#include "kontakt.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class RemovalResult {
    Odebrano,
    SeznamPrazdny,
    MimoVysec,
};

// The contacts held in memory, in numbered positions 1 to `pocet`.
// Texts are single-byte Windows-1250.
class TAdresar {
public:
    static constexpr int capacity = 10;

    // Appends a contact. A full list is left unchanged and false comes back.
    [[nodiscard]] bool Pridat(std::string_view jmeno, std::string_view prijmeni,
                              std::string_view telefon);
    RemovalResult Odebrat(std::int32_t position);
    void Vyprazdnit() noexcept { pocet_ = 0; }
    // One line per contact: "<position>. <first name> <surname>: <phone>".
    [[nodiscard]] std::vector<std::string> Vypis() const;

    [[nodiscard]] int pocet() const noexcept { return pocet_; }
    // For the data file: the slots of positions 1 to 10, whatever `pocet` is.
    void setPocet(int pocet);
    [[nodiscard]] TKontakt& slot(int position);
    [[nodiscard]] const TKontakt& slot(int position) const;

private:
    std::array<TKontakt, capacity> slots_{};
    int pocet_ = 0;
};
