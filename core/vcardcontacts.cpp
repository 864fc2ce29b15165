/*
 * Turns address book records into vCards and vCards back into the texts of a record. Export
 * converts each field from Windows-1250 to UTF-8, then escapes it and folds the finished line.
 * Import takes two steps: contactFromCard picks one name and one phone from a card and keeps them
 * in UTF-8, and fitToRecord then converts them to Windows-1250 and cuts them to the record's field
 * sizes, noting each change. The two steps share nothing but the CardContact passed between them.
 */
#include "vcardcontacts.h"

#include "contactuid.h"
#include "windows1250.h"

#include <charconv>
#include <climits>
#include <string_view>

namespace {

// The result is a view into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view s)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

void appendCard(std::string& out, const TKontakt& kontakt, std::string_view uid, VCardVersion version)
{
    const std::string jmeno = windows1250ToUtf8(kontakt.jmeno.text());
    const std::string prijmeni = windows1250ToUtf8(kontakt.prijmeni.text());
    const std::string telefon = windows1250ToUtf8(kontakt.telefon.text());

    // The space goes in only between two names that are both present. With no name the phone
    // stands in, and contactFromCard recognises that when the card is read back.
    std::string displayed = jmeno;
    if (!jmeno.empty() && !prijmeni.empty())
        displayed += ' ';
    displayed += prijmeni;
    if (displayed.empty())
        displayed = telefon;

    out += "BEGIN:VCARD\r\n";
    out += version == VCardVersion::V4_0 ? "VERSION:4.0\r\n" : "VERSION:3.0\r\n";
    out += foldLine("UID:" + escapeText(uid));
    // Each name is escaped on its own, before joining, so that a ";" inside it is not read as one
    // of the separators. The three trailing ones leave the other components of N empty.
    out += foldLine("N:" + escapeText(prijmeni) + ';' + escapeText(jmeno) + ";;;");
    out += foldLine("FN:" + escapeText(displayed));
    if (!telefon.empty())
        out += foldLine("TEL:" + escapeText(telefon));
    out += "END:VCARD\r\n";
}

// The phone's text: 4.0 may give it as a tel: URI, and then says VALUE=uri;
// without that, "tel:" is part of the text.
std::string phoneText(const VCardProperty& tel, std::string_view version)
{
    // The escapes are undone before the prefix is looked for, so the comparison sees the real
    // text.
    std::string text = unescapeText(tel.value, version);
    if (tel.has("VALUE", "URI") && text.size() >= 4 && (text[0] == 't' || text[0] == 'T') &&
        (text[1] == 'e' || text[1] == 'E') && (text[2] == 'l' || text[2] == 'L') && text[3] == ':')
        text.erase(0, 4);
    return text;
}

// PREF=1 (most preferred) to 100 in 4.0; TYPE=pref counts as 1. INT_MAX: not preferred.
int preference(const VCardProperty& tel)
{
    if (const std::string* pref = tel.first("PREF")) {
        int value = 0;
        const auto [end, error] = std::from_chars(pref->data(), pref->data() + pref->size(), value);
        // The whole text must be a number of at least 1. "0", "1x" or an empty PREF is ignored,
        // and TYPE then decides. No upper bound is applied.
        if (error == std::errc{} && end == pref->data() + pref->size() && value >= 1)
            return value;
    }
    return tel.has("TYPE", "PREF") ? 1 : INT_MAX;
}

// A preferred number wins over a cell number, and that over the first one. Of three phones, a
// plain one, one with TYPE=cell and one with PREF=2, the third is taken; without its PREF, the
// second.
std::string choosePhone(const VCard& card)
{
    const VCardProperty* preferred = nullptr;
    const VCardProperty* cell = nullptr;
    const VCardProperty* first = nullptr;
    int best = INT_MAX;
    for (const VCardProperty* tel : card.all("TEL")) {
        // Skipped before ranking, so that a blank TEL marked as preferred cannot hide a real
        // number.
        if (phoneText(*tel, card.version).empty())
            continue;
        if (!first)
            first = tel;
        if (!cell && tel->has("TYPE", "CELL"))
            cell = tel;
        // Strictly less: among equal ranks the earliest phone stays, and INT_MAX, the rank of an
        // unmarked phone, never counts as preferred.
        if (const int rank = preference(*tel); rank < best) {
            best = rank;
            preferred = tel;
        }
    }
    const VCardProperty* chosen = preferred ? preferred : cell ? cell : first;
    return chosen ? phoneText(*chosen, card.version) : std::string{};
}

// Both pieces are in Windows-1250, one byte to a character, so the size is the number of
// characters. They return to UTF-8 for the message.
std::string cutNote(const char* field, std::string_view kept, std::string_view dropped)
{
    return std::string(field) + " cut to " + std::to_string(kept.size()) + " characters: \"" +
           windows1250ToUtf8(kept) + "\" kept, \"" + windows1250ToUtf8(dropped) + "\" left out";
}

void fitField(const char* field, const std::string& utf8, std::size_t capacity, std::string& bytes,
              std::vector<std::string>& changes)
{
    std::size_t replaced = 0;
    bytes = utf8ToWindows1250(utf8, replaced);
    if (replaced == 1)
        changes.push_back(std::string(field) + ": 1 character that Windows-1250 lacks became \"?\"");
    else if (replaced > 1)
        changes.push_back(std::string(field) + ": " + std::to_string(replaced) +
                          " characters that Windows-1250 lacks became \"?\"");
    // Measured after the conversion, since "ř" takes two bytes in UTF-8 but one in the record.
    // With a capacity of 10, a text of 12 characters keeps 10 and has 2 reported as left out.
    if (bytes.size() > capacity) {
        // The note must be made before the resize, because its second view points at the bytes
        // about to be dropped.
        changes.push_back(cutNote(field, std::string_view(bytes).substr(0, capacity),
                                  std::string_view(bytes).substr(capacity)));
        bytes.resize(capacity);
    }
}

} // namespace

std::string exportVCards(const TAdresar& list, VCardVersion version)
{
    std::string out;
    const std::vector<std::string> uids = recordUids(list);
    // Slots count from 1 and the UIDs from 0, so slot 1 takes uids[0].
    for (int i = 1; i <= list.pocet(); ++i)
        appendCard(out, list.slot(i), uids[static_cast<std::size_t>(i - 1)], version);
    return out;
}

std::string exportVCard(const TKontakt& kontakt, std::string_view uid, VCardVersion version)
{
    std::string out;
    appendCard(out, kontakt, uid, version);
    return out;
}

std::optional<CardContact> contactFromCard(const VCard& card)
{
    CardContact contact;
    contact.telefon = choosePhone(card);

    const std::vector<const VCardProperty*> n = card.all("N");
    if (!n.empty()) {
        // Only the first N is read, and only its first two components. The split gives at least
        // one part, even for an empty value.
        const std::vector<std::string> parts = splitText(n.front()->value, ';', card.version);
        contact.prijmeni = parts[0];
        if (parts.size() > 1)
            contact.jmeno = parts[1];
    }
    const std::vector<const VCardProperty*> fn = card.all("FN");
    // FN is a fallback for when N gave neither name; a surname alone is enough to leave FN unused.
    if (contact.jmeno.empty() && contact.prijmeni.empty() && !fn.empty()) {
        const std::string displayed = unescapeText(fn.front()->value, card.version);
        std::string_view name = trimmed(displayed);
        // An FN equal to the phone is what the export writes for a nameless contact; taking it
        // would turn the number into a first name.
        if (name != trimmed(contact.telefon)) {
            const std::size_t lastSpace = name.find_last_of(" \t");
            if (lastSpace == std::string_view::npos) {
                contact.jmeno = std::string(name);
            } else {
                // "Jan Karel Novák" gives "Jan Karel" and "Novák". The inner trim removes further
                // spaces before the last word, and since `name` is already trimmed, the surname is
                // not empty.
                contact.jmeno = std::string(trimmed(name.substr(0, lastSpace)));
                contact.prijmeni = std::string(name.substr(lastSpace + 1));
            }
        }
    }
    if (contact.jmeno.empty() && contact.prijmeni.empty() && contact.telefon.empty())
        return std::nullopt;
    return contact;
}

std::string describeContact(const CardContact& contact)
{
    std::string name = contact.jmeno;
    if (!name.empty() && !contact.prijmeni.empty())
        name += ' ';
    name += contact.prijmeni;
    return name.empty() ? contact.telefon : name;
}

FittedContact fitToRecord(const CardContact& contact)
{
    FittedContact fitted;
    // An empty record, used just for the sizes of its fields, so the limits follow TKontakt if it
    // changes.
    const TKontakt record{};
    fitField("first name", contact.jmeno, record.jmeno.bytes.size(), fitted.jmeno, fitted.changes);
    fitField("surname", contact.prijmeni, record.prijmeni.bytes.size(), fitted.prijmeni, fitted.changes);
    fitField("phone", contact.telefon, record.telefon.bytes.size(), fitted.telefon, fitted.changes);
    return fitted;
}
