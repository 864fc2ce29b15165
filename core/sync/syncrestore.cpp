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

// The list's records and the folder's cards as the restore takes them,
// each for one link at most.
class Restoring {
public:
    Restoring(const SyncState& state, const TAdresar& list, const std::vector<VdirFile>& files) : files_(files)
    {
        for (int i = 1; i <= list.pocet(); ++i)
            others_.push_back(list.slot(i));
        // The cards the state names are their links'.
        for (const SyncStateEntry& entry : state.entries)
            used_.insert(entry.file);
    }

    // The reading of a link's card: the one under its name, else one a
    // client renamed, by its UID, or by its contact where it has none. One
    // still under its name that holds no contact (emptied there) is its
    // link's yet, and takes no other link's card, a twin's renamed.
    [[nodiscard]] CardReading cardOf(const SyncStateEntry& entry)
    {
        const auto card =
            std::find_if(files_.begin(), files_.end(), [&](const VdirFile& f) { return f.name == entry.file; });
        if (card != files_.end())
            return readCardRecord(card->bytes);
        CardReading reading;
        if (!entry.uid.empty())
            reading = renamedCard([&](const CardReading& r) { return r.uid == entry.uid; });
        if (!reading.record)
            reading = renamedCard([&](const CardReading& r) { return contactKey(*r.record) == entry.contact; });
        return reading;
    }

    // The first of the list's records not yet taken that `matches`, taken.
    template <typename Matches>
    std::optional<TKontakt> takeOther(const Matches& matches)
    {
        const auto found = std::find_if(others_.begin(), others_.end(), matches);
        if (found == others_.end())
            return std::nullopt;
        TKontakt record = *found;
        others_.erase(found);
        return record;
    }

    [[nodiscard]] const std::vector<TKontakt>& others() const { return others_; }

private:
    template <typename Matches>
    CardReading renamedCard(const Matches& matches)
    {
        for (const VdirFile& file : files_)
            if (!used_.contains(file.name))
                if (CardReading reading = readCardRecord(file.bytes); reading.record && matches(reading)) {
                    used_.insert(file.name);
                    return reading;
                }
        return {};
    }

    const std::vector<VdirFile>& files_;
    std::vector<TKontakt> others_;
    std::set<std::string> used_;
};

// Where the records do not fit in the book: why, naming those that would
// not fit.
std::optional<std::string> tooMany(const std::vector<TKontakt>& records)
{
    if (records.size() <= static_cast<std::size_t>(TAdresar::capacity))
        return std::nullopt;
    std::vector<std::string> left;
    for (std::size_t i = TAdresar::capacity; i < records.size(); ++i)
        left.push_back(shownText(describeRecord(records[i])));
    return say("the contacts the last sync linked and the address book's others are %1, more than ten; "
               "nothing was changed. These would not fit: %2",
               "kontaktů propojených poslední synchronizací a ostatních kontaktů adresáře je %1, víc než "
               "deset; nic nebylo změněno. Nevešly by se tyto: %2",
               {std::to_string(records.size()), joinedNames(left)});
}

} // namespace

RestorePlan planRestore(const SyncState& state, const TAdresar& list, const std::vector<VdirFile>& files)
{
    RestorePlan plan;
    Restoring restoring(state, list, files);
    std::vector<TKontakt> records;
    for (const SyncStateEntry& entry : state.entries) {
        if (entry.out)
            continue;  // taken out of the book: no contact the book linked
        if (const CardReading reading = restoring.cardOf(entry); reading.record) {
            const TKontakt& record = *reading.record;
            // The list holds it already: that record counts as this one.
            if (!restoring.takeOther([&](const TKontakt& r) { return sameTexts(r, record); }))
                ++plan.restored;
            records.push_back(record);
        } else if (std::optional<TKontakt> kept = restoring.takeOther(
                       [&](const TKontakt& r) { return occurrenceOfUid(r, entry.contact) > 0; })) {
            records.push_back(*kept);
        } else {
            plan.gone.push_back(entry.file);
        }
    }
    records.insert(records.end(), restoring.others().begin(), restoring.others().end());
    plan.refusal = tooMany(records);
    if (plan.refusal) {
        plan.list = list;
        plan.restored = 0;
        return plan;
    }
    for (const TKontakt& record : records)
        (void)plan.list.Pridat(record.jmeno.text(), record.prijmeni.text(), record.telefon.text());
    return plan;
}
