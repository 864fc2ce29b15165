#include "syncrestore.h"

#include "contactuid.h"
#include "listmerge.h"
#include "messagetext.h"
#include "vcardcontacts.h"
#include "windows1250.h"

#include <algorithm>
#include <set>

namespace {

// A record as a message names it: its name, or its phone without one.
std::string describeRecord(const TKontakt& record)
{
    const std::string name = fullName(windows1250ToUtf8(record.jmeno.text()), windows1250ToUtf8(record.prijmeni.text()));
    return name.empty() ? windows1250ToUtf8(record.telefon.text()) : name;
}

} // namespace

RestorePlan planRestore(const SyncState& state, const TAdresar& list, const std::vector<VdirFile>& files)
{
    RestorePlan plan;
    std::vector<TKontakt> records;
    // The list's records not yet taken for a link.
    std::vector<TKontakt> others;
    for (int i = 1; i <= list.pocet(); ++i)
        others.push_back(list.slot(i));
    const auto takeOther = [&](const auto& matches) -> std::optional<TKontakt> {
        const auto found = std::find_if(others.begin(), others.end(), matches);
        if (found == others.end())
            return std::nullopt;
        TKontakt record = *found;
        others.erase(found);
        return record;
    };
    // Each card is one link's at most: those the state names are theirs.
    std::set<std::string> used;
    for (const SyncStateEntry& entry : state.entries)
        used.insert(entry.file);
    const auto findCard = [&](const auto& matches) -> CardReading {
        for (const VdirFile& file : files)
            if (!used.contains(file.name))
                if (CardReading reading = readCardRecord(file.bytes); reading.record && matches(reading)) {
                    used.insert(file.name);
                    return reading;
                }
        return {};
    };
    for (const SyncStateEntry& entry : state.entries) {
        if (entry.out)
            continue;  // taken out of the book: no contact the book linked
        auto card = std::find_if(files.begin(), files.end(), [&](const VdirFile& f) { return f.name == entry.file; });
        CardReading reading = card != files.end() ? readCardRecord(card->bytes) : CardReading{};
        // A card a client renamed: by its UID, or by its contact where it has
        // none. One still under its name that holds no contact (emptied there)
        // is its link's yet, and takes no other link's card, a twin's renamed.
        const bool renamed = card == files.end();
        if (!reading.record && renamed && !entry.uid.empty())
            reading = findCard([&](const CardReading& r) { return r.uid == entry.uid; });
        if (!reading.record && renamed)
            reading = findCard([&](const CardReading& r) { return contactKey(*r.record) == entry.contact; });
        if (reading.record) {
            const TKontakt& record = *reading.record;
            // The list holds it already: that record counts as this one.
            if (!takeOther([&](const TKontakt& r) { return sameTexts(r, record); }))
                ++plan.restored;
            records.push_back(record);
        } else if (std::optional<TKontakt> kept =
                       takeOther([&](const TKontakt& r) { return occurrenceOfUid(r, entry.contact) > 0; })) {
            records.push_back(*kept);
        } else {
            plan.gone.push_back(entry.file);
        }
    }
    records.insert(records.end(), others.begin(), others.end());
    if (records.size() > static_cast<std::size_t>(TAdresar::capacity)) {
        std::vector<std::string> left;
        for (std::size_t i = TAdresar::capacity; i < records.size(); ++i)
            left.push_back(shownText(describeRecord(records[i])));
        plan.refusal = say("the contacts the last sync linked and the address book's others are %1, more than ten; "
                           "nothing was changed. These would not fit: %2",
                           "kontaktů propojených poslední synchronizací a ostatních kontaktů adresáře je %1, víc než "
                           "deset; nic nebylo změněno. Nevešly by se tyto: %2",
                           {std::to_string(records.size()), joinedNames(left)});
        plan.list = list;
        plan.restored = 0;
        return plan;
    }
    for (const TKontakt& record : records)
        (void)plan.list.Pridat(record.jmeno.text(), record.prijmeni.text(), record.telefon.text());
    return plan;
}
