/*
 * Turns address book records into vCard text, and parsed cards back into contacts that fit a
 * record's fixed-size fields. On the way out, appendCard takes each field from Windows-1250 to
 * UTF-8, replaces control characters with their pictures, escapes the text and folds the line. On
 * the way in, contactFromCard picks a phone and a name from the card, fitToRecord converts them
 * back and notes each loss in `changes`, and recordOf makes the record. The two directions mirror
 * each other, so a change to the pictures, the tel: prefix or the UID form on one side needs its
 * match on the other.
 */
#include "vcardcontacts.h"

#include "contactuid.h"
#include "messagetext.h"
#include "phone.h"
#include "utf8.h"
#include "windows1250.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <string_view>
#include <utility>

namespace {

// Control characters that a vCard text value cannot hold, as the Unicode
// pictures of them; a line break has its escape instead.
std::string picturingControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A carriage return is pictured too; only the line feed and the tab pass as they are.
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
            const unsigned picture = byte == 0x7F ? 0x2421 : 0x2400 + byte;
            // The three bytes of the picture's UTF-8 form: byte 0x07 gives U+2407, written E2 90
            // 87, and 0x7F gives U+2421, written E2 90 A1.
            out += static_cast<char>(0xE0 | (picture >> 12));
            out += static_cast<char>(0x80 | ((picture >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (picture & 0x3F));
        } else {
            out += c;
        }
    }
    return out;
}

// The reverse: each control picture back to its control character.
std::string controlsFromPictures(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound leaves a sequence cut off at the end of the text to be copied as it stands.
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x90') {
            const auto last = static_cast<unsigned char>(text[i + 2]);
            // E2 90 80 to E2 90 9F map to 0x00 to 0x1F. This takes in the pictures of tab and line
            // feed, which picturingControls does not write itself, and pictures that the card's
            // own text held.
            if (last >= 0x80 && last <= 0x9F) {
                out += static_cast<char>(last - 0x80);
                i += 2;
                continue;
            }
            if (last == 0xA1) {
                out += '\x7F';
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Escaping comes last, since the line feeds that picturingControls leaves in place still need
// their escape.
std::string vcardText(std::string_view windows1250)
{
    return escapeText(textForCard(windows1250));
}

void appendCard(std::string& out, const TKontakt& kontakt, std::string_view uid, VCardVersion version)
{
    const std::string givenName = vcardText(kontakt.jmeno.text());
    const std::string familyName = vcardText(kontakt.prijmeni.text());
    const std::string phone = vcardText(kontakt.telefon.text());

    // Joined from parts already escaped, so it must not be escaped again below.
    std::string displayed = fullName(givenName, familyName);
    if (displayed.empty())
        displayed = phone;

    out += "BEGIN:VCARD\r\n";
    out += version == VCardVersion::V4_0 ? "VERSION:4.0\r\n" : "VERSION:3.0\r\n";
    // In 4.0 the UID is a URI and goes out unescaped; in 3.0 it is text. cardUid takes both forms
    // back to the same uid.
    out += foldLine(version == VCardVersion::V4_0 ? "UID:urn:uuid:" + std::string(uid) : "UID:" + escapeText(uid));
    // The separating semicolons are added after escaping, so one inside a name cannot be taken for
    // a separator. The three at the end leave the other components of N empty.
    out += foldLine("N:" + familyName + ';' + givenName + ";;;");
    out += foldLine("FN:" + displayed);
    // A phone that would read as a tel: URI is written as one of itself, so
    // that it comes back as it was.
    if (!phone.empty())
        out += foldLine((telSchemeLength(textForCard(kontakt.telefon.text())) > 0 ? "TEL:tel:" : "TEL:") + phone);
    out += "END:VCARD\r\n";
}

// Folds only the letters A to Z of `text`; the prefix has to be in lower case already, or it
// cannot match.
bool startsWithIgnoringCase(std::string_view text, std::string_view lowerCasePrefix)
{
    return text.size() >= lowerCasePrefix.size() &&
           std::equal(lowerCasePrefix.begin(), lowerCasePrefix.end(), text.begin(), [](char prefix, char c) {
               return prefix == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
           });
}

// The phone's text, and whether it is a tel: URI: without "tel:", the
// number and the URI's parameters.
struct PhoneText {
    std::string text;
    bool uri = false;
};

PhoneText phoneText(const VCardProperty& tel, std::string_view version)
{
    // Unescaped before the scheme is looked for, as appendCard also tests the unescaped phone: a
    // stored "tel:123" goes out as "tel:tel:123" and loses just the first "tel:" here.
    PhoneText phone{unescapeText(tel.value, version)};
    if (const std::size_t scheme = telSchemeLength(phone.text); scheme > 0) {
        phone.text.erase(0, scheme);
        phone.uri = true;
    }
    return phone;
}

// PREF=1 (most preferred) to 100 in 4.0; TYPE=pref counts as 1. INT_MAX: not preferred.
int preference(const VCardProperty& tel)
{
    if (const std::string* pref = tel.first("PREF")) {
        int value = 0;
        const auto [end, error] = std::from_chars(pref->data(), pref->data() + pref->size(), value);
        // The number must fill the whole parameter: "1x", "0" or one too big for an int falls
        // through to TYPE. There is no upper limit, so 500 counts as a weak preference.
        if (error == std::errc{} && end == pref->data() + pref->size() && value >= 1)
            return value;
    }
    return tel.has("TYPE", "PREF") ? 1 : INT_MAX;
}

// Prefers the lowest rank, then the first cell phone, then the first phone with text; nullptr
// where no TEL has text. With PREF=2, a bare CELL and PREF=1 in that order, the third wins.
const VCardProperty* choosePhone(const VCard& card)
{
    const VCardProperty* preferred = nullptr;
    const VCardProperty* cell = nullptr;
    const VCardProperty* first = nullptr;
    int best = INT_MAX;
    for (const VCardProperty* tel : card.all("TEL")) {
        // A TEL with nothing after "tel:" is passed over as well, so it cannot hide a usable
        // number.
        if (phoneText(*tel, card.version).text.empty())
            continue;
        if (!first)
            first = tel;
        if (!cell && tel->has("TYPE", "CELL"))
            cell = tel;
        // The strict comparison keeps the earlier of two equal ranks, and an unpreferred phone, at
        // INT_MAX, never gets in.
        if (const int rank = preference(*tel); rank < best) {
            best = rank;
            preferred = tel;
        }
    }
    return preferred ? preferred : cell ? cell : first;
}

// Both parts are in Windows-1250, one byte a character, so size() is the number of characters.
std::string cutNote(const std::string& field, std::string_view kept, std::string_view dropped)
{
    return say(R"(%1 cut to %2 characters: "%3" kept, "%4" left out)",
               R"(%1: zkráceno na %2 znaků: "%3" zůstalo, "%4" vypadlo)",
               {field, std::to_string(kept.size()), shownText(windows1250ToUtf8(kept)),
                shownText(windows1250ToUtf8(dropped))});
}

// `squeeze`: what makes the text shorter, before anything is cut, where it
// does not fit.
void fitField(const std::string& field, const std::string& utf8, std::size_t capacity, std::string& bytes,
              std::vector<std::string>& changes, std::string (*squeeze)(std::string, std::size_t) = nullptr)
{
    std::size_t replaced = 0;
    // Pictures go back to controls before the conversion; Windows-1250 has no such pictures and
    // would count them as replaced.
    const std::string text = controlsFromPictures(utf8);
    bytes = utf8ToWindows1250(text, replaced);
    // Bytes that are not UTF-8 become "?" too, but are no character that Windows-1250 lacks.
    const std::size_t malformed = malformedSequences(text);
    // Leaves only real characters in the count, so that the two kinds of loss are told apart in
    // the changes.
    replaced -= malformed;
    // Squeezed before the size is checked, so a text that then fits is neither cut nor noted as
    // cut.
    if (squeeze)
        bytes = squeeze(std::move(bytes), capacity);
    if (replaced == 1)
        changes.push_back(say("%1: 1 character that Windows-1250 lacks became \"?\"",
                              "%1: 1 znak, který Windows-1250 nemá, se stal \"?\"", {field}));
    else if (replaced > 1)
        changes.push_back(say("%1: %2 characters that Windows-1250 lacks became \"?\"",
                              "%1: znaků, které Windows-1250 nemá, se stalo \"?\": %2",
                              {field, std::to_string(replaced)}));
    if (malformed == 1)
        changes.push_back(say("%1: 1 byte that is not UTF-8 became \"?\"", "%1: 1 bajt, který není UTF-8, se stal \"?\"",
                              {field}));
    else if (malformed > 1)
        changes.push_back(say("%1: %2 bytes that are not UTF-8 became \"?\"",
                              "%1: bajtů, které nejsou UTF-8, se stalo \"?\": %2", {field, std::to_string(malformed)}));
    if (bytes.size() > capacity) {
        // The note views into `bytes`, so it has to be made before the resize drops the tail.
        changes.push_back(cutNote(field, std::string_view(bytes).substr(0, capacity),
                                  std::string_view(bytes).substr(capacity)));
        bytes.resize(capacity);
    }
}

// A tel: URI's number with its parameters where the whole fits the field;
// else the number alone, and a change that names what was left out.
std::string phoneWithParametersThatFit(const std::string& field, const CardContact& contact, std::size_t capacity,
                                       std::vector<std::string>& changes)
{
    if (contact.phoneParameters.empty())
        return contact.phone;
    std::string whole = contact.phone + contact.phoneParameters;
    // Measured as the field will hold it: a control picture takes three bytes in UTF-8 but one
    // here.
    if (utf8ToWindows1250(controlsFromPictures(whole)).size() <= capacity)
        return whole;
    changes.push_back(say(R"(%1: "%2" left out, as the number with it does not fit %3 characters)",
                          R"(%1: "%2" vypadlo, protože číslo s ním se do %3 znaků nevejde)",
                          {field, shownText(contact.phoneParameters), std::to_string(capacity)}));
    return contact.phone;
}

} // namespace

std::string textForCard(std::string_view windows1250)
{
    return picturingControls(windows1250ToUtf8(windows1250));
}

// The length to erase, with blanks before the scheme counted in: 5 for " tel:123", 0 where there
// is no scheme.
std::size_t telSchemeLength(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && startsWithIgnoringCase(text.substr(start), "tel:") ? start + 4 : 0;
}

std::string exportVCards(const TAdresar& list, VCardVersion version)
{
    return exportVCards(list, recordUids(list), version);
}

// Records count from 1 and uids from 0, so uids[0] belongs to slot 1. A list of uids shorter than
// the records makes at() throw.
std::string exportVCards(const TAdresar& list, const std::vector<std::string>& uids, VCardVersion version)
{
    std::string out;
    for (int i = 1; i <= list.pocet(); ++i)
        appendCard(out, list.slot(i), uids.at(static_cast<std::size_t>(i - 1)), version);
    return out;
}

std::string exportVCard(const TKontakt& kontakt, std::string_view uid, VCardVersion version)
{
    std::string out;
    appendCard(out, kontakt, uid, version);
    return out;
}

// The same choice contactFromCard makes, so a caller can tell which TEL the contact's phone came
// from.
const VCardProperty* phoneProperty(const VCard& card)
{
    return choosePhone(card);
}

std::optional<CardContact> contactFromCard(const VCard& card)
{
    CardContact contact;
    if (const VCardProperty* tel = choosePhone(card)) {
        PhoneText phone = phoneText(*tel, card.version);
        contact.phone = std::move(phone.text);
        // Only a URI is split; a semicolon in a plain phone stays part of it. "tel:+420123;ext=5"
        // gives "+420123" and ";ext=5", which keeps its semicolon so that joining the two restores
        // the whole.
        if (const std::size_t parameters = contact.phone.find(';'); phone.uri && parameters != std::string::npos) {
            contact.phoneParameters = contact.phone.substr(parameters);
            contact.phone.resize(parameters);
        }
    }

    const std::vector<const VCardProperty*> n = card.all("N");
    if (!n.empty()) {
        const std::vector<std::string> parts = splitText(n.front()->value, ';', card.version);
        contact.familyName = parts[0];
        if (parts.size() > 1)
            contact.givenName = parts[1];
    }
    const std::vector<const VCardProperty*> fn = card.all("FN");
    // FN is a fallback, used only where N gives neither name.
    if (contact.givenName.empty() && contact.familyName.empty() && !fn.empty()) {
        const std::string displayed = unescapeText(fn.front()->value, card.version);
        // A view into `displayed`. An FN that only repeats the phone, as appendCard writes for a
        // nameless record, is not taken for a name.
        std::string_view name = trimmedText(displayed);
        // A URI's number, with its parameters or without them.
        if (name != trimmedText(contact.phone) && name != trimmedText(contact.phone + contact.phoneParameters)) {
            // The last word becomes the surname: "Jan Karel Novák" gives "Jan Karel" and "Novák".
            // A single word becomes the first name.
            const std::size_t lastSpace = name.find_last_of(" \t");
            if (lastSpace == std::string_view::npos) {
                contact.givenName = std::string(name);
            } else {
                contact.givenName = std::string(trimmedText(name.substr(0, lastSpace)));
                contact.familyName = std::string(name.substr(lastSpace + 1));
            }
        }
    }
    // Parameters alone do not make a contact: "tel:;ext=5" with no name gives nullopt.
    if (contact.givenName.empty() && contact.familyName.empty() && contact.phone.empty())
        return std::nullopt;
    return contact;
}

std::string cardUid(const VCard& card)
{
    const std::vector<const VCardProperty*> uids = card.all("UID");
    if (uids.empty())
        return {};
    // Trimmed before unescaping, so blanks around the value go but an escaped line break inside it
    // stays.
    std::string uid = unescapeText(trimmedText(uids.front()->value), card.version);
    if (startsWithIgnoringCase(uid, "urn:uuid:"))
        uid.erase(0, 9);
    return uid;
}

TKontakt recordOf(const FittedContact& fitted)
{
    return recordWith(fitted.jmeno, fitted.prijmeni, fitted.telefon);
}

// Puts the space in only between two names that are both there, so a lone surname gets no leading
// blank. appendCard passes escaped names, describeContact plain ones.
std::string fullName(const std::string& givenName, const std::string& familyName)
{
    std::string name = givenName;
    if (!name.empty() && !familyName.empty())
        name += ' ';
    return name + familyName;
}

std::string describeContact(const CardContact& contact)
{
    const std::string name = fullName(contact.givenName, contact.familyName);
    return name.empty() ? contact.phone : name;
}

FittedContact fitToRecord(const CardContact& contact)
{
    FittedContact fitted;
    // Made only to ask the sizes of its fields, so the limits follow TKontakt.
    const TKontakt record{};
    fitField(say("first name", "křestní jméno"), contact.givenName, record.jmeno.bytes.size(), fitted.jmeno,
             fitted.changes);
    fitField(say("surname", "příjmení"), contact.familyName, record.prijmeni.bytes.size(), fitted.prijmeni,
             fitted.changes);
    const std::string phoneField = say("phone", "telefon");
    // The argument is worked out first, so a note on dropped parameters comes before fitField's
    // own notes on the phone. Only the phone is squeezed; names that are too long are cut at once.
    fitField(phoneField, phoneWithParametersThatFit(phoneField, contact, record.telefon.bytes.size(), fitted.changes),
             record.telefon.bytes.size(), fitted.telefon, fitted.changes, squeezedPhone);
    return fitted;
}
