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
// UID is the record's key (recordUid), the same wherever the file is; 4.0
// writes it as the URI "urn:uuid:" and the key, which its UID wants. N holds surname and first name, FN the displayed name and TEL the phone. A
// contact without names shows its phone as FN, which is how phones show such
// contacts and which the import recognises as no name. A phone that would
// read as a tel: URI (see telSchemeLength) is written as one, "tel:" before
// it, so that it reads back as itself. A line break is
// escaped as "\n"; the other control characters, which vCard cannot carry,
// are written as their pictures (U+2400 to U+241F, U+2421 for DEL), which
// fitToRecord turns back into them.
[[nodiscard]] std::string exportVCards(const TAdresar& list, VCardVersion version);
// The same, each contact with the UID of `uids` at its position.
[[nodiscard]] std::string exportVCards(const TAdresar& list, const std::vector<std::string>& uids,
                                       VCardVersion version);

// One record as a vCard with the given UID, as the export writes it.
[[nodiscard]] std::string exportVCard(const TKontakt& kontakt, std::string_view uid, VCardVersion version);

// A card's contact in UTF-8, before it is fitted to a record.
struct CardContact {
    std::string givenName, familyName, phone;
    // Where the phone is a tel: URI, its parameters after the number
    // (";ext=102", ";isub=…", ";phone-context=…").
    std::string phoneParameters;
};

// The card's UID as the record's key: its first UID, without the
// "urn:uuid:" that 4.0 puts before a UUID; empty without one.
[[nodiscard]] std::string cardUid(const VCard& card);

// First name and surname from N, or from FN when N is missing or empty
// (the last word the surname, the rest the first name; one word a first name;
// an FN that only repeats the phone, a URI's with or without its parameters,
// is no name). The phone is the preferred TEL, else a cell number, else the
// first. nullopt for a card with neither.
[[nodiscard]] std::optional<CardContact> contactFromCard(const VCard& card);

// Where a TEL's text, past its leading white space, begins with "tel:" in
// any case: the length of that, white space included; else 0. Such a phone
// is a tel: URI in every version, with VALUE=uri or without it, as phones and
// servers write it; contactFromCard takes the number after it, and its
// parameters apart.
[[nodiscard]] std::size_t telSchemeLength(std::string_view text);

// A record's text as a card's: UTF-8, the control characters a vCard cannot
// carry as their pictures (as the export writes them), not yet escaped.
[[nodiscard]] std::string textForCard(std::string_view windows1250);

// The TEL whose text contactFromCard takes as the phone; nullptr for none.
[[nodiscard]] const VCardProperty* phoneProperty(const VCard& card);

// The contact as a message names it: its name, or its phone without one.
[[nodiscard]] std::string describeContact(const CardContact& contact);

// A name as it is shown: the first name, a space where both are present,
// and the surname.
[[nodiscard]] std::string fullName(const std::string& givenName, const std::string& familyName);

// The record's three texts in Windows-1250, each cut to its field, and every
// change that fitting made, in plain words. A phone from a tel: URI keeps its
// parameters only where all of it fits; else it is the number alone. A phone
// too long for its field then loses its separators (spaces, dashes, dots,
// slashes, parentheses); only what still does not fit is cut. Control pictures become the control
// characters they show.
struct FittedContact {
    std::string jmeno, prijmeni, telefon;
    std::vector<std::string> changes;
};
[[nodiscard]] FittedContact fitToRecord(const CardContact& contact);

// A fitted contact as the record that holds it.
[[nodiscard]] TKontakt recordOf(const FittedContact& fitted);
