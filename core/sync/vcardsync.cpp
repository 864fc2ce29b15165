#include "vcardsync.h"

#include "contactuid.h"
#include "listmerge.h"
#include "messagetext.h"
#include "vcard.h"
#include "vcardcontacts.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

constexpr std::string_view stateHeader = "adresar-sync 1";

// One file of the folder as the merge sees it.
struct Card {
    const VdirFile* file = nullptr;
    std::string hash;
    std::string uid;  // empty without one
    // The record the card fits into; nullopt for a card that does not parse
    // or holds no name and no phone, which stays in the folder only.
    std::optional<FittedContact> fitted;
    bool claimed = false;
};

Card readCard(const VdirFile& file)
{
    Card card;
    card.file = &file;
    card.hash = contentHash(file.bytes);
    if (file.name.find_first_of("\t\n") != std::string::npos)
        return card;  // a name the state cannot hold stays on the server only
    std::vector<VCard> parsed;
    try {
        parsed = readVCards(file.bytes);
    } catch (const VCardError&) {
        return card;
    }
    if (parsed.size() != 1)
        return card;
    if (const auto uids = parsed.front().all("UID"); !uids.empty())
        card.uid = unescapeText(uids.front()->value, parsed.front().version);
    if (const std::optional<CardContact> contact = contactFromCard(parsed.front()))
        card.fitted = fitToRecord(*contact);
    else if (isEmptyRecordUid(card.uid))
        card.fitted = FittedContact{};  // a record born empty here
    return card;
}


// A state whose entries contradict each other is as good as none.
bool consistent(const std::vector<SyncStateEntry>& entries)
{
    std::set<std::string> files, keys;
    for (const SyncStateEntry& entry : entries)
        if (!files.insert(entry.file).second || !keys.insert(entry.recordKey).second)
            return false;
    return true;
}

// One position of the list being built: the record, and the state entry
// that links it to a card (-1 for none yet).
struct Slot {
    TKontakt record;
    int entry = -1;
};

} // namespace

std::string formatSyncState(const std::vector<SyncStateEntry>& entries)
{
    std::string text(stateHeader);
    text += '\n';
    for (const SyncStateEntry& entry : entries)
        text += entry.recordKey + '\t' + entry.uid + '\t' + entry.file + '\t' + entry.hash + '\n';
    return text;
}

std::optional<std::vector<SyncStateEntry>> parseSyncState(std::string_view text)
{
    const auto takeLine = [&text](std::string_view& line) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return false;
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    std::string_view line;
    if (!takeLine(line) || line != stateHeader)
        return std::nullopt;
    std::vector<SyncStateEntry> entries;
    while (!text.empty()) {
        if (!takeLine(line))
            return std::nullopt;  // cut off in the middle of a line
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            fields.emplace_back(line.substr(start, tab - start));
            if (tab == std::string_view::npos)
                break;
            start = tab + 1;
        }
        // A card may have no UID; the key, the file and the hash are always there.
        if (fields.size() != 4 || fields[0].empty() || fields[2].empty() || fields[3].empty())
            return std::nullopt;
        entries.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    if (!consistent(entries))
        return std::nullopt;
    return entries;
}

SyncPlan planSync(const SyncInput& input)
{
    SyncPlan plan;
    plan.list = input.list;

    std::vector<Card> cards(input.files.size());
    std::transform(input.files.begin(), input.files.end(), cards.begin(), readCard);
    std::sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return a.file->name < b.file->name; });
    const auto findCard = [&cards](const auto& matches) -> Card* {
        for (Card& card : cards)
            if (!card.claimed && matches(card))
                return &card;
        return nullptr;
    };

    const std::vector<std::string> keys = recordUids(input.list);
    std::vector<Slot> slots;
    for (int i = 1; i <= input.list.pocet(); ++i)
        slots.push_back({input.list.slot(i), -1});
    std::vector<bool> removed(slots.size(), false);
    const auto findRecord = [&](const std::string& key) -> int {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].entry < 0 && !removed[i] && keys[i] == key)
                return static_cast<int>(i);
        return -1;
    };

    std::vector<SyncStateEntry> entries;
    const std::vector<SyncStateEntry> noState;
    const bool stateUsable = input.state && consistent(*input.state);
    const std::vector<SyncStateEntry>& previous = stateUsable ? *input.state : noState;
    if (input.state && !stateUsable)
        plan.notes.push_back(say("the state file contradicts itself; rebuilt by matching contents",
                                 "soubor stavu si odporuje; sestaven znovu podle shody obsahu"));

    // What the last sync linked: each record and card is present, changed or gone.
    int deletions = 0;
    for (const SyncStateEntry& seen : previous) {
        Card* card = findCard([&](const Card& c) { return c.file->name == seen.file; });
        if (!card && !seen.uid.empty())  // renamed by some client
            card = findCard([&](const Card& c) { return c.uid == seen.uid; });
        const int record = findRecord(seen.recordKey);
        if (card)
            card->claimed = true;
        const bool changed = card && card->hash != seen.hash;

        if (record >= 0 && card && !changed) {
            slots[static_cast<std::size_t>(record)].entry = static_cast<int>(entries.size());
            entries.push_back({seen.recordKey, seen.uid, card->file->name, seen.hash});
        } else if (record >= 0 && card) {
            Slot& slot = slots[static_cast<std::size_t>(record)];
            slot.entry = static_cast<int>(entries.size());
            if (card->fitted) {
                if (!sameTexts(slot.record, recordOf(*card->fitted))) {
                    slot.record = recordOf(*card->fitted);
                    ++plan.recordsChanged;
                    plan.notes.push_back(say("%1: changed on the server; the contact follows",
                                             "%1: na serveru se změnila; kontakt byl upraven podle ní",
                                             {shownName(card->file->name)}));
                    for (const std::string& change : card->fitted->changes)
                        plan.notes.push_back(shownName(card->file->name) + ": " + change);
                }
                entries.push_back({seen.recordKey, card->uid, card->file->name, card->hash});
            } else {
                // Keeps the old hash: the file is never deleted while it differs.
                plan.notes.push_back(say("%1: changed on the server into no contact; the record is kept as it was",
                                         "%1: na serveru se změnila tak, že v ní není žádný kontakt; "
                                         "záznam zůstal, jak byl",
                                         {shownName(card->file->name)}));
                entries.push_back({seen.recordKey, seen.uid, card->file->name, seen.hash});
            }
        } else if (record >= 0) {
            removed[static_cast<std::size_t>(record)] = true;
            ++plan.recordsRemoved;
            ++deletions;
            plan.notes.push_back(say("%1: deleted on the server; the contact is removed",
                                     "%1: na serveru smazána; kontakt je odebrán", {shownName(seen.file)}));
        } else if (card && !changed) {
            plan.deletes.push_back({seen.recordKey, seen.uid, card->file->name, seen.hash});
            ++deletions;
        } else if (card) {
            // Removed here, changed there: the change wins, and the card comes
            // back below like any card without a record.
            card->claimed = false;
            plan.notes.push_back(say("%1: changed on the server after it was removed here; it comes back",
                                     "%1: na serveru se změnila poté, co zde byla odebrána; vrací se zpět",
                                     {shownName(card->file->name)}));
        }
    }

    // Records and cards that the state does not link: the same contact on
    // both sides is linked, by its UID or by its texts, never made twice.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].entry >= 0 || removed[i])
            continue;
        Card* card = findCard([&](const Card& c) { return c.fitted && c.uid == keys[i]; });
        if (!card)
            card = findCard([&](const Card& c) { return c.fitted && sameTexts(slots[i].record, recordOf(*c.fitted)); });
        if (card) {
            card->claimed = true;
            slots[i].entry = static_cast<int>(entries.size());
            entries.push_back({keys[i], card->uid, card->file->name, card->hash});
        }
    }

    // Contacts born here get a file of their own, named after their key.
    std::set<std::string> names;
    for (const Card& card : cards)
        names.insert(card.file->name);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].entry >= 0 || removed[i])
            continue;
        std::string name = keys[i] + ".vcf";
        for (int n = 2; names.count(name); ++n)
            name = keys[i] + '-' + std::to_string(n) + ".vcf";
        names.insert(name);
        VdirFile file{name, exportVCard(slots[i].record, keys[i], VCardVersion::V3_0)};
        slots[i].entry = static_cast<int>(entries.size());
        entries.push_back({keys[i], keys[i], name, contentHash(file.bytes)});
        plan.writes.push_back(std::move(file));
    }

    // Cards new to this side join the list while there is room, in the order
    // of their file names; the others stay on the server only.
    int kept = static_cast<int>(std::count(removed.begin(), removed.end(), false));
    int noRoom = 0;
    for (Card& card : cards) {
        if (card.claimed)
            continue;
        if (!card.fitted || kept >= TAdresar::kapacita) {
            ++plan.serverOnly;
            noRoom += card.fitted ? 1 : 0;
            continue;
        }
        card.claimed = true;
        ++kept;
        ++plan.recordsAdded;
        slots.push_back({recordOf(*card.fitted), static_cast<int>(entries.size())});
        removed.push_back(false);
        entries.push_back({"", card.uid, card.file->name, card.hash});
        plan.notes.push_back(say("%1: new on the server; added", "%1: nová na serveru; přidána",
                                 {shownName(card.file->name)}));
        for (const std::string& change : card.fitted->changes)
            plan.notes.push_back(shownName(card.file->name) + ": " + change);
    }

    if (plan.serverOnly > 0)
        plan.notes.push_back(say("%1 cards stay on the server only: %2 for want of room, %3 with no contact in them",
                                 "vizitek, které zůstávají jen na serveru: %1 (pro nedostatek místa %2, bez kontaktu %3)",
                                 {std::to_string(plan.serverOnly), std::to_string(noRoom),
                                  std::to_string(plan.serverOnly - noRoom)}));

    const int synced = static_cast<int>(previous.size());
    if (!input.force && synced > 0) {
        const std::string count = std::to_string(synced);
        if (input.list.pocet() == 0)
            plan.refusal = say("the address book is empty though %1 cards were synced",
                               "adresář je prázdný, ačkoli byl synchronizován (synchronizovaných vizitek: %1)", {count});
        else if (input.files.empty())
            plan.refusal = say("the folder holds no card though %1 cards were synced",
                               "složka neobsahuje žádnou vizitku, ačkoli byla synchronizována "
                               "(synchronizovaných vizitek: %1)", {count});
        else if (deletions * 2 > synced)
            plan.refusal = say("this sync would delete %1 of the %2 cards were synced",
                               "tato synchronizace by smazala %1 z %2 synchronizovaných vizitek",
                               {std::to_string(deletions), count});
    }
    if (plan.refusal) {
        SyncPlan refused;
        refused.refusal = *plan.refusal + say("; nothing was changed (--force overrides)",
                                              "; nic nebylo změněno (s --force proběhne i tak)");
        refused.list = input.list;
        return refused;
    }

    // The list as it now is, and each entry's key from its record's texts.
    plan.list.Vyprazdnit();
    std::vector<int> entryOfPosition;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (removed[i])
            continue;
        const TKontakt& record = slots[i].record;
        (void)plan.list.Pridat(record.jmeno.text(), record.prijmeni.text(), record.telefon.text());
        entryOfPosition.push_back(slots[i].entry);
    }
    const std::vector<std::string> newKeys = recordUids(plan.list);
    for (std::size_t i = 0; i < newKeys.size(); ++i)
        entries[static_cast<std::size_t>(entryOfPosition[i])].recordKey = newKeys[i];
    plan.state = std::move(entries);
    plan.listChanged = plan.recordsAdded + plan.recordsChanged + plan.recordsRemoved > 0;
    return plan;
}
