#pragma once

#include "adresar.h"
#include "vcard.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the address book's contacts become vCards and vCards become contacts.

enum class VCardVersion { V3_0, V4_0 };

// Every contact of the list, in order, as UTF-8 vCards with CRLF line ends.
// UID is the record's key (recordUid), the same wherever the file is. N holds surname and first name, FN the displayed name and TEL the phone. A
// contact without names shows its phone as FN, which is how phones show such
// contacts and which the import recognises as no name.
[[nodiscard]] std::string exportVCards(const TAdresar& list, VCardVersion version);

// One record as a vCard with the given UID, as the export writes it.
[[nodiscard]] std::string exportVCard(const TKontakt& kontakt, std::string_view uid, VCardVersion version);

// A card's contact in UTF-8, before it is fitted to a record.
struct CardContact {
    std::string jmeno, prijmeni, telefon;
};

// First name and surname from N, or from FN when N is missing or empty
// (the last word the surname, the rest the first name; one word a first name;
// an FN that only repeats the phone is no name). The phone is the preferred
// TEL, else a cell number, else the first. nullopt for a card with neither.
[[nodiscard]] std::optional<CardContact> contactFromCard(const VCard& card);

// The contact as a message names it: its name, or its phone without one.
[[nodiscard]] std::string describeContact(const CardContact& contact);

// The record's three texts in Windows-1250, each cut to its field, and every
// change that fitting made, in plain words.
struct FittedContact {
    std::string jmeno, prijmeni, telefon;
    std::vector<std::string> changes;
};
[[nodiscard]] FittedContact fitToRecord(const CardContact& contact);
