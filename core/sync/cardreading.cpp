/*
 * Reads a card's bytes into the record they fit, and condenses that into a summary with their
 * hash. Each early return gives what is known so far: bytes that do not parse, or hold no card or
 * several, give no UID either, while a group's card keeps its UID.
 */
#include "cardreading.h"

#include "contactuid.h"
#include "vcard.h"
#include "vcardcontacts.h"

#include <algorithm>
#include <functional>
#include <set>

CardReading readCardRecord(std::string_view bytes)
{
    CardReading reading;
    std::vector<VCard> parsed;
    try {
        parsed = readVCards(bytes);
    } catch (const VCardError&) {
        return reading;
    }
    if (parsed.size() != 1)
        return reading;
    reading.uid = cardUid(parsed.front());
    // A group's card, an organisation's or a place's: not a contact of the book.
    for (const char* kind : {"KIND", "X-ADDRESSBOOKSERVER-KIND"})
        for (const VCardProperty* property : parsed.front().all(kind)) {
            std::string value(trimmedText(unescapeText(property->value, parsed.front().version)));
            std::transform(value.begin(), value.end(), value.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
            // One value other than "individual" is enough, and a later one cannot undo it; an
            // empty value says nothing.
            reading.notAPerson = reading.notAPerson || (!value.empty() && value != "individual");
        }
    if (reading.notAPerson)
        return reading;
    const std::vector<const VCardProperty*> phones = parsed.front().all("TEL");
    static const std::set<std::string, std::less<>> recordHolds = {"VERSION", "UID", "N", "FN", "TEL", "PRODID", "REV"};
    // A second TEL, a property in a group such as item1.TEL, or one outside the list, such as
    // EMAIL, makes the card not plain.
    reading.plain = phones.size() <= 1 &&
                    std::all_of(parsed.front().properties.begin(), parsed.front().properties.end(),
                                [](const VCardProperty& p) { return p.group.empty() && recordHolds.contains(p.name); });
    if (const std::optional<CardContact> contact = contactFromCard(parsed.front())) {
        FittedContact fitted = fitToRecord(*contact);
        reading.record = recordOf(fitted);
        // Moved out only after recordOf has used the fitted contact.
        reading.cuts = std::move(fitted.changes);
    } else if (isEmptyRecordUid(reading.uid)) {
        reading.record = TKontakt{};  // a record born empty here
    }
    return reading;
}

CardSummary summaryOf(std::string_view bytes)
{
    CardSummary summary{contentHash(bytes), readCardRecord(bytes), false};
    // Noted before the messages are cleared, as it is all that remains of them.
    summary.cut = !summary.reading.cuts.empty();
    summary.reading.cuts.clear();
    return summary;
}
