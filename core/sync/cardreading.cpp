/*
 * Parses the bytes of one card into its UID, the record its contact fits into, the changes that
 * fitting made, and whether the card is plain; bytes that do not parse, or that hold no card or
 * several, give a default reading.
 */
#include "vcardsync.h"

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
    const std::vector<const VCardProperty*> phones = parsed.front().all("TEL");
    static const std::set<std::string, std::less<>> recordHolds = {"VERSION", "UID", "N", "FN", "TEL", "PRODID", "REV"};
    // A second TEL, a grouped property such as item1.TEL, or a name outside the set, such as
    // EMAIL, makes this false.
    reading.plain = phones.size() <= 1 &&
                    std::all_of(parsed.front().properties.begin(), parsed.front().properties.end(),
                                [](const VCardProperty& p) { return p.group.empty() && recordHolds.contains(p.name); });
    // A card without a contact leaves the record at its default, unless its UID marks an empty
    // record.
    if (const std::optional<CardContact> contact = contactFromCard(parsed.front())) {
        FittedContact fitted = fitToRecord(*contact);
        reading.record = recordOf(fitted);
        reading.cuts = std::move(fitted.changes);
    } else if (isEmptyRecordUid(reading.uid)) {
        reading.record = TKontakt{};  // a record born empty here
    }
    return reading;
}
