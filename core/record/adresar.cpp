#include "adresar.h"

#include <stdexcept>
#include <utility>

bool TAdresar::Pridat(std::string_view jmeno, std::string_view prijmeni,
                      std::string_view telefon)
{
    if (pocet_ == kapacita)
        return false;
    TKontakt& kontakt = sloty_[pocet_];
    kontakt.jmeno.assign(jmeno);
    kontakt.prijmeni.assign(prijmeni);
    kontakt.telefon.assign(telefon);
    ++pocet_;
    return true;
}

RemovalResult TAdresar::Odebrat(std::int32_t pozice)
{
    if (pocet_ == 0)
        return RemovalResult::SeznamPrazdny;
    if (pozice < 1 || pozice > pocet_)
        return RemovalResult::MimoVysec;
    for (int i = pozice; i < pocet_; ++i)
        sloty_[i - 1] = sloty_[i];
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
    if (pocet < 0 || pocet > kapacita)
        throw std::out_of_range("pocet out of range: " + std::to_string(pocet));
    pocet_ = pocet;
}

TKontakt& TAdresar::slot(int pozice)
{
    return const_cast<TKontakt&>(std::as_const(*this).slot(pozice));
}

const TKontakt& TAdresar::slot(int pozice) const
{
    if (pozice < 1 || pozice > kapacita)
        throw std::out_of_range("slot out of range: " + std::to_string(pozice));
    return sloty_[static_cast<std::size_t>(pozice - 1)];
}
