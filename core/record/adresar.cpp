/*
 * Keeps at most ten contacts packed at the front of a fixed array, with a count marking where they
 * end. Callers number positions from 1, while the array counts from 0. Removing or emptying lowers
 * the count without wiping slots, so old records stay behind it until overwritten.
 */
#include "adresar.h"

#include <stdexcept>
#include <utility>

bool TAdresar::Pridat(std::string_view jmeno, std::string_view prijmeni,
                      std::string_view telefon)
{
    if (pocet_ == capacity)
        return false;
    slots_[pocet_] = recordWith(jmeno, prijmeni, telefon);
    ++pocet_;
    return true;
}

RemovalResult TAdresar::Odebrat(std::int32_t position)
{
    if (pocet_ == 0)
        return RemovalResult::SeznamPrazdny;
    if (position < 1 || position > pocet_)
        return RemovalResult::MimoVysec;
    // Closes the gap so the order holds: removing 2 of 4 copies the third and fourth records down
    // one, and the old fourth slot keeps its copy beyond the count.
    for (int i = position; i < pocet_; ++i)
        slots_[i - 1] = slots_[i];
    --pocet_;
    return RemovalResult::Odebrano;
}

std::vector<std::string> TAdresar::Vypis() const
{
    std::vector<std::string> radky;
    radky.reserve(static_cast<std::size_t>(pocet_));
    for (int i = 1; i <= pocet_; ++i) {
        const TKontakt& k = slot(i);
        std::string radek = std::to_string(i);
        radek += ". ";
        radek += k.jmeno.text();
        radek += ' ';
        radek += k.prijmeni.text();
        radek += ": ";
        radek += k.telefon.text();
        radky.push_back(std::move(radek));
    }
    return radky;
}

void TAdresar::setPocet(int pocet)
{
    if (pocet < 0 || pocet > capacity)
        throw std::out_of_range("pocet out of range: " + std::to_string(pocet));
    pocet_ = pocet;
}

TKontakt& TAdresar::slot(int position)
{
    return const_cast<TKontakt&>(std::as_const(*this).slot(position));
}

const TKontakt& TAdresar::slot(int position) const
{
    // Bounded by capacity, not by the count, so slot(7) is valid with three contacts.
    if (position < 1 || position > capacity)
        throw std::out_of_range("slot out of range: " + std::to_string(position));
    return slots_[static_cast<std::size_t>(position - 1)];
}
