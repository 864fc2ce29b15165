#include "vcardsync.h"

#include "contactuid.h"
#include "listmerge.h"
#include "messagetext.h"
#include "vcard.h"
#include "vcardcontacts.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

const std::array<SyncTableRow, 13> syncTable = {{
    {SyncCase::Unchanged, "unchanged", "kept", "unchanged", "nothing"},
    {SyncCase::ChangedThere, "changed there", "kept", "changed", "the record follows the card, in its place"},
    {SyncCase::EmptiedThere, "emptied there", "kept", "changed into no contact",
     "the record stays as it was; the card is never deleted"},
    {SyncCase::DeletedThere, "deleted there", "kept", "deleted", "the record is removed"},
    {SyncCase::DeletedHere, "deleted here", "removed", "unchanged", "the card is deleted"},
    {SyncCase::DeletedHereChangedThere, "deleted here, changed there", "removed", "changed",
     "the change wins: the card comes back as a record"},
    {SyncCase::DeletedHereEmptiedThere, "deleted here, emptied there", "removed", "changed into no contact",
     "the card stays in the folder only"},
    {SyncCase::DeletedBoth, "deleted on both sides", "removed", "deleted", "nothing; the link is forgotten"},
    {SyncCase::NewHere, "new here", "new", "none", "a new card is written"},
    {SyncCase::NewBoth, "new on both sides", "new", "new, the same texts", "the two are linked"},
    {SyncCase::NewThere, "new there", "none", "new", "a record is appended"},
    {SyncCase::NewThereNoRoom, "new there, no room", "none", "new, the list full",
     "the card stays in the folder only"},
    {SyncCase::NoContact, "no contact", "none", "new, or not a card of one contact",
     "the card stays in the folder only"},
}};

const SyncTableRow& syncRow(SyncCase which)
{
    return syncTable.at(static_cast<std::size_t>(which));
}

std::string contactKey(const TKontakt& record)
{
    return recordUid(record, 1);
}

namespace {

constexpr std::string_view stateVersion = "adresar-sync 2 ";
// The state the previous release wrote: no list hash, fields as they are,
// and each entry keyed by its own record, twins by their occurrence.
constexpr std::string_view firstStateVersion = "adresar-sync 1";


constexpr int leftInFolder = -2;

// One file of the folder as the merge sees it.
struct Card {
    const VdirFile* file = nullptr;
    std::string hash;
    std::string uid;  // empty without one
    // The record the card fits into, and its contact's key; nullopt for a
    // card that does not parse or holds no name and no phone.
    std::optional<TKontakt> record;
    std::vector<std::string> cuts;  // what fitting the card into a record cut
    std::string contact;
    int entry = -1;  // the link that holds it, or leftInFolder
};

Card readCard(const VdirFile& file)
{
    Card card;
    card.file = &file;
    card.hash = contentHash(file.bytes);
    std::vector<VCard> parsed;
    try {
        parsed = readVCards(file.bytes);
    } catch (const VCardError&) {
        return card;
    }
    if (parsed.size() != 1)
        return card;
    card.uid = cardUid(parsed.front());
    if (const std::optional<CardContact> contact = contactFromCard(parsed.front())) {
        const FittedContact fitted = fitToRecord(*contact);
        card.record = recordOf(fitted);
        card.cuts = fitted.changes;
    } else if (isEmptyRecordUid(card.uid)) {
        card.record = TKontakt{};  // a record born empty here
    }
    if (card.record)
        card.contact = contactKey(*card.record);
    return card;
}

// What became of a linked card since the last sync. The order is the one in
// which a contact's links lose their records when the list holds it fewer
// times than the state: first where the folder lost the card too, last where
// the folder changed it.
enum class CardSince { Gone, Same, Emptied, Changed };

// One link of the last sync, and what became of its two sides.
struct Link {
    SyncStateEntry seen;
    int card = -1;
    CardSince since = CardSince::Gone;
    int position = -1;  // its record in the list, -1 where removed here
    SyncCase which = SyncCase::Unchanged;
    // The card it held, changed there into another contact: to the count a
    // card of this contact gone and a new card of that one.
    int awayCard = -1;
};

} // namespace

std::string syncListHash(const TAdresar& list)
{
    std::string texts;
    for (int i = 1; i <= list.pocet(); ++i)
        for (const std::string_view text : {list.slot(i).jmeno.text(), list.slot(i).prijmeni.text(),
                                            list.slot(i).telefon.text()})
            (texts += text) += '\0';
    return contentHash(texts);
}

namespace {

// A state whose entries contradict each other is as good as none.
bool consistent(const std::vector<SyncStateEntry>& entries)
{
    std::set<std::string> files;
    for (const SyncStateEntry& entry : entries)
        if (!files.insert(entry.file).second)
            return false;
    return true;
}

// Everything one sync works out, step by step.
class Merge {
public:
    explicit Merge(const SyncInput& input) : input_(input)
    {
        cards_.resize(input.files.size());
        std::transform(input.files.begin(), input.files.end(), cards_.begin(), readCard);
        std::sort(cards_.begin(), cards_.end(), [](const Card& a, const Card& b) { return a.file->name < b.file->name; });
        for (int i = 1; i <= input.list.pocet(); ++i)
            positions_.push_back({input.list.slot(i), contactKey(input.list.slot(i)), -1, false});
    }

    SyncPlan run()
    {
        if (input_.state)
            linkFromState();
        else
            rebuildLinks();
        settleCards();
        decideLinks();
        decideNewRecords();
        decideNewCards();
        refuseWhatLooksLikeALostSide();
        if (plan_.refusal)
            return refused();
        buildListAndState();
        return std::move(plan_);
    }

private:
    struct Position {
        TKontakt record;
        std::string contact;
        int link = -1;
        bool removed = false;
    };

    // The state's links, each with its card found by file name or, where a
    // client renamed the file, by UID.
    void linkFromState()
    {
        std::transform(input_.state->entries.begin(), input_.state->entries.end(), std::back_inserter(links_),
                       [](const SyncStateEntry& seen) { return Link{seen, -1, CardSince::Gone, -1, SyncCase::Unchanged}; });
        if (input_.state->listHash.empty())
            for (Link& link : links_)
                link.seen.contact = contactOfRecordKey(link.seen.contact);
        for (std::size_t l = 0; l < links_.size(); ++l)
            claim(l, [&](const Card& c) { return c.file->name == links_[l].seen.file; });
        for (std::size_t l = 0; l < links_.size(); ++l)
            if (links_[l].card < 0 && !links_[l].seen.uid.empty())
                claim(l, [&](const Card& c) { return c.uid == links_[l].seen.uid; });
    }

    // A record's key from the first version of the state is a key of its
    // texts with their occurrence: the contact is that of the record or the
    // card with those texts. With neither, no record or card is of it.
    [[nodiscard]] std::string contactOfRecordKey(const std::string& key) const
    {
        const auto record = std::find_if(positions_.begin(), positions_.end(),
                                         [&](const Position& p) { return occurrenceOfUid(p.record, key) > 0; });
        if (record != positions_.end())
            return record->contact;
        const auto found = std::find_if(cards_.begin(), cards_.end(),
                                        [&](const Card& c) { return c.record && occurrenceOfUid(*c.record, key) > 0; });
        return found != cards_.end() ? found->contact : key;
    }

    void claim(std::size_t l, const std::function<bool(const Card&)>& matches)
    {
        for (std::size_t c = 0; c < cards_.size(); ++c)
            if (cards_[c].entry == -1 && matches(cards_[c])) {
                cards_[c].entry = static_cast<int>(l);
                links_[l].card = static_cast<int>(c);
                return;
            }
    }

    // What became of each link's card. A card that now holds another contact
    // is let go: it is a new card of that contact. A link whose card is gone
    // or let go takes a new card of its own contact where there is one: to
    // the count, the folder replaced one card of it by another.
    void settleCards()
    {
        for (Link& link : links_)
            if (link.card >= 0 && card(link).record && card(link).contact != link.seen.contact) {
                card(link).entry = -1;
                link.awayCard = std::exchange(link.card, -1);
            }
        for (std::size_t l = 0; l < links_.size(); ++l)
            if (links_[l].card < 0)
                claim(l, [&](const Card& c) { return c.record && c.contact == links_[l].seen.contact; });
        for (Link& link : links_) {
            if (link.card < 0)
                continue;
            link.awayCard = -1;
            const Card& found = card(link);
            link.since = found.hash == link.seen.hash ? CardSince::Same
                         : found.record             ? CardSince::Changed
                                                    : CardSince::Emptied;
        }
    }

    // No state: a record and a card are linked where their texts are the
    // same, where the card carries the record's UID, or where either the name
    // or the phone is the same and nothing else claims either. Those are the
    // links a state would hold, each unchanged or changed there; nothing is
    // removed or deleted.
    void rebuildLinks()
    {
        std::vector<bool> taken(positions_.size(), false);
        const auto link = [&](std::size_t p, std::size_t c, CardSince since) {
            taken[p] = true;
            cards_[c].entry = static_cast<int>(links_.size());
            // A card linked by its UID, name or phone counts as changed there.
            links_.push_back({{positions_[p].contact, cards_[c].uid, cards_[c].file->name,
                               since == CardSince::Same ? cards_[c].hash : std::string()},
                              static_cast<int>(c), since, -1, SyncCase::Unchanged});
        };
        for (std::size_t p = 0; p < positions_.size(); ++p)
            for (std::size_t c = 0; c < cards_.size() && !taken[p]; ++c)
                if (cards_[c].entry < 0 && cards_[c].record && cards_[c].contact == positions_[p].contact)
                    link(p, c, CardSince::Same);
        const std::vector<std::string> keys = recordUids(input_.list);
        for (std::size_t p = 0; p < positions_.size(); ++p)
            for (std::size_t c = 0; c < cards_.size() && !taken[p]; ++c)
                if (cards_[c].entry < 0 && cards_[c].record && !cards_[c].uid.empty() &&
                    occurrenceOfUid(positions_[p].record, cards_[c].uid) > 0)
                    link(p, c, CardSince::Changed);
        const auto alike = [&](std::size_t p, std::size_t c) {
            const TKontakt& a = positions_[p].record;
            const TKontakt& b = *cards_[c].record;
            const bool name = a.jmeno.text() == b.jmeno.text() && a.prijmeni.text() == b.prijmeni.text() &&
                              !(a.jmeno.text().empty() && a.prijmeni.text().empty());
            const bool phone = a.telefon.text() == b.telefon.text() && !a.telefon.text().empty();
            return !taken[p] && cards_[c].entry < 0 && cards_[c].record && (name || phone);
        };
        for (std::size_t p = 0; p < positions_.size(); ++p) {
            std::vector<std::size_t> matches;
            for (std::size_t c = 0; c < cards_.size(); ++c)
                if (alike(p, c))
                    matches.push_back(c);
            if (matches.size() != 1)
                continue;
            std::size_t claimants = 0;
            for (std::size_t q = 0; q < positions_.size(); ++q)
                claimants += alike(q, matches.front()) ? 1 : 0;
            if (claimants == 1)
                link(p, matches.front(), CardSince::Changed);
        }
    }

    // Each contact's links keep as many records as the list holds of it, the
    // others lost theirs here; then each link falls into its case.
    void decideLinks()
    {
        std::map<std::string, std::vector<std::size_t>> linksOf, positionsOf;
        for (std::size_t l = 0; l < links_.size(); ++l)
            linksOf[links_[l].seen.contact].push_back(l);
        for (std::size_t p = 0; p < positions_.size(); ++p)
            positionsOf[positions_[p].contact].push_back(p);
        for (auto& [contact, links] : linksOf) {
            std::stable_sort(links.begin(), links.end(),
                             [&](std::size_t a, std::size_t b) { return links_[a].since < links_[b].since; });
            const std::vector<std::size_t>& records = positionsOf[contact];
            const std::size_t lost = links.size() > records.size() ? links.size() - records.size() : 0;
            for (std::size_t i = lost; i < links.size(); ++i) {
                links_[links[i]].position = static_cast<int>(records[i - lost]);
                positions_[records[i - lost]].link = static_cast<int>(links[i]);
            }
        }
        for (Link& link : links_) {
            const bool kept = link.position >= 0;
            switch (link.since) {
            case CardSince::Same: link.which = kept ? SyncCase::Unchanged : SyncCase::DeletedHere; break;
            case CardSince::Changed: link.which = kept ? SyncCase::ChangedThere : SyncCase::DeletedHereChangedThere; break;
            case CardSince::Emptied: link.which = kept ? SyncCase::EmptiedThere : SyncCase::DeletedHereEmptiedThere; break;
            case CardSince::Gone:
                link.which = link.awayCard >= 0 ? (kept ? SyncCase::ChangedThere : SyncCase::DeletedHereChangedThere)
                                                : (kept ? SyncCase::DeletedThere : SyncCase::DeletedBoth);
                break;
            }
            decide(link.which, link.card >= 0       ? card(link).file->name
                               : link.awayCard >= 0 ? cards_[static_cast<std::size_t>(link.awayCard)].file->name
                                                    : link.seen.file);
            if (link.which == SyncCase::DeletedHere) {
                SyncStateEntry gone = link.seen;
                gone.file = card(link).file->name;  // where a client renamed it
                plan_.deletes.push_back(gone);
            }
            if (link.which == SyncCase::DeletedHereChangedThere && link.card >= 0)
                card(link).entry = -1;  // the card is new to the list again
            if (link.which == SyncCase::DeletedHereEmptiedThere)
                card(link).entry = leftInFolder;
        }
    }

    // Records the state does not link: the same contact new in the folder is
    // linked to them, never made twice; otherwise each gets a new card.
    void decideNewRecords()
    {
        for (std::size_t p = 0; p < positions_.size(); ++p) {
            if (positions_[p].link >= 0)
                continue;
            const auto unlinked = std::find_if(cards_.begin(), cards_.end(), [&](const Card& c) {
                return c.entry == -1 && c.record && c.contact == positions_[p].contact;
            });
            Card* same = unlinked == cards_.end() ? nullptr : &*unlinked;
            positions_[p].link = static_cast<int>(links_.size());
            if (same) {
                same->entry = positions_[p].link;
                links_.push_back({{positions_[p].contact, same->uid, same->file->name, same->hash},
                                  static_cast<int>(same - cards_.data()), CardSince::Same, static_cast<int>(p),
                                  SyncCase::NewBoth});
                decide(SyncCase::NewBoth, same->file->name);
            } else {
                const VdirFile written = newCard(positions_[p].record);
                links_.push_back({{positions_[p].contact, uidOf(written), written.name, contentHash(written.bytes)},
                                  -1, CardSince::Same, static_cast<int>(p), SyncCase::NewHere});
                decide(SyncCase::NewHere, written.name);
                plan_.writes.push_back(written);
            }
        }
    }

    // Cards the state does not link (or that come back) join the list while
    // there is room, in the order of their file names.
    void decideNewCards()
    {
        auto kept = static_cast<int>(std::count_if(links_.begin(), links_.end(), [](const Link& link) {
            return link.position >= 0 && link.which != SyncCase::DeletedThere && link.awayCard < 0;
        }));
        int noRoom = 0;
        for (Card& c : cards_) {
            if (c.entry == leftInFolder)
                ++plan_.serverOnly;
            if (c.entry != -1)
                continue;
            const bool back = comesBack(c);
            if (!c.record || kept >= TAdresar::kapacita) {
                if (!back)
                    decide(c.record ? SyncCase::NewThereNoRoom : SyncCase::NoContact, c.file->name);
                ++plan_.serverOnly;
                noRoom += c.record ? 1 : 0;
                continue;
            }
            ++kept;
            ++plan_.recordsAdded;
            c.entry = static_cast<int>(links_.size());
            links_.push_back({{c.contact, c.uid, c.file->name, c.hash}, static_cast<int>(&c - cards_.data()),
                              CardSince::Same, -1, back ? SyncCase::DeletedHereChangedThere : SyncCase::NewThere});
            if (!followed(c))
                added_.push_back(c.entry);
            if (followed(c)) {
                --plan_.recordsAdded;  // it takes its old record's place
                continue;
            }
            if (!back)
                decide(SyncCase::NewThere, c.file->name);
            plan_.notes.push_back(back ? say("%1: changed on the server after it was removed here; it comes back",
                                             "%1: na serveru se změnila poté, co zde byla odebrána; vrací se zpět",
                                             {shownName(c.file->name)})
                                       : say("%1: new on the server; added", "%1: nová na serveru; přidána",
                                             {shownName(c.file->name)}));
            for (const std::string& cut : c.cuts)
                plan_.notes.push_back(shownName(c.file->name) + ": " + cut);
        }
        if (plan_.serverOnly > 0)
            plan_.notes.push_back(say("cards that stay on the server only: %1 (%2 for want of room, %3 with no contact in them)",
                                      "vizitek, které zůstávají jen na serveru: %1 (pro nedostatek místa %2, bez kontaktu %3)",
                                      {std::to_string(plan_.serverOnly), std::to_string(noRoom),
                                       std::to_string(plan_.serverOnly - noRoom)}));
    }

    void refuseWhatLooksLikeALostSide()
    {
        const int synced = input_.state ? static_cast<int>(input_.state->entries.size()) : 0;
        if (input_.force || synced == 0)
            return;
        std::vector<std::string> deletedThere, removedHere;
        for (const Link& link : links_) {
            if (link.which == SyncCase::DeletedHere)
                deletedThere.push_back(shownName(link.seen.file));
            if (link.which == SyncCase::DeletedThere)
                removedHere.push_back(shownName(link.seen.file));
        }
        const std::size_t lost = deletedThere.size() + removedHere.size();
        const std::string count = std::to_string(synced);
        if (input_.list.pocet() == 0)
            plan_.refusal = say("the address book is empty though %1 cards were synced",
                                "adresář je prázdný, ačkoli byl synchronizován (synchronizovaných vizitek: %1)", {count});
        else if (input_.files.empty())
            plan_.refusal = say("the folder holds no card though %1 cards were synced",
                                "složka neobsahuje žádnou vizitku, ačkoli byla synchronizována "
                                "(synchronizovaných vizitek: %1)", {count});
        else if (lost * 2 > static_cast<std::size_t>(synced))
            plan_.refusal = say("this sync would delete %1 of the %2 synced cards",
                                "tato synchronizace by smazala %1 z %2 synchronizovaných vizitek",
                                {std::to_string(lost), count});
        if (!plan_.refusal)
            return;
        const auto joined = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& name : names)
                text += (text.empty() ? "" : ", ") + name;
            return text;
        };
        const std::string folder = shownName(input_.folder);
        *plan_.refusal += say("; nothing was changed", "; nic nebylo změněno");
        if (!deletedThere.empty())
            *plan_.refusal += say(". --force would delete these cards from the folder: %1. To keep them, import them "
                                  "(adresar-vcard import %2/*.vcf), then sync again",
                                  ". --force by ze složky smazal tyto vizitky: %1. Chcete-li je zachovat, importujte je "
                                  "(adresar-vcard import %2/*.vcf) a synchronizujte znovu",
                                  {joined(deletedThere), folder});
        if (!removedHere.empty())
            *plan_.refusal += say(". --force would remove the contacts of these cards, gone from the folder: %1. "
                                  "To keep them, remove %2/.adresar-sync and %2/.adresar-sync.previous, then sync "
                                  "again: their cards are written anew",
                                  ". --force by odebral kontakty těchto vizitek, které ze složky zmizely: %1. "
                                  "Chcete-li je zachovat, smažte %2/.adresar-sync a %2/.adresar-sync.previous "
                                  "a synchronizujte znovu: jejich vizitky se zapíší znovu",
                                  {joined(removedHere), folder});
    }

    SyncPlan refused()
    {
        SyncPlan plan;
        plan.refusal = plan_.refusal;
        plan.list = input_.list;
        plan.decisions = std::move(plan_.decisions);
        return plan;
    }

    // The list as it now is, records in their places, the ones that came from
    // the folder at the end; and the links it keeps.
    void buildListAndState()
    {
        std::vector<TKontakt> records;
        std::vector<int> linkOf;
        for (const Position& position : positions_) {
            const Link& link = links_[static_cast<std::size_t>(position.link)];
            if (link.which == SyncCase::DeletedThere) {
                ++plan_.recordsRemoved;
                plan_.notes.push_back(say("%1: deleted on the server; the contact is removed",
                                          "%1: na serveru smazána; kontakt je odebrán", {shownName(link.seen.file)}));
                continue;
            }
            TKontakt record = position.record;
            int linkHere = position.link;
            if (link.which == SyncCase::ChangedThere && link.awayCard >= 0) {
                // The card now holds another contact, which takes this place
                // where it became a record (not linked to one new here).
                const Card& away = cards_[static_cast<std::size_t>(link.awayCard)];
                ++plan_.recordsChanged;
                plan_.notes.push_back(say("%1: changed on the server; the contact follows",
                                          "%1: na serveru se změnila; kontakt byl upraven podle ní",
                                          {shownName(away.file->name)}));
                for (const std::string& cut : away.cuts)
                    plan_.notes.push_back(shownName(away.file->name) + ": " + cut);
                if (away.entry < 0 || links_[static_cast<std::size_t>(away.entry)].position >= 0)
                    continue;
                record = *away.record;
                linkHere = away.entry;
            } else if (link.which == SyncCase::ChangedThere && !sameTexts(record, *card(link).record)) {
                record = *card(link).record;
                ++plan_.recordsChanged;
                plan_.notes.push_back(say("%1: changed on the server; the contact follows",
                                          "%1: na serveru se změnila; kontakt byl upraven podle ní",
                                          {shownName(card(link).file->name)}));
                for (const std::string& cut : card(link).cuts)
                    plan_.notes.push_back(shownName(card(link).file->name) + ": " + cut);
            } else if (link.which == SyncCase::EmptiedThere) {
                plan_.notes.push_back(say("%1: changed on the server into no contact; the record is kept as it was",
                                          "%1: na serveru se změnila tak, že v ní není žádný kontakt; "
                                          "záznam zůstal, jak byl",
                                          {shownName(card(link).file->name)}));
            }
            records.push_back(record);
            linkOf.push_back(linkHere);
        }
        for (const int added : added_) {
            records.push_back(*card(links_[static_cast<std::size_t>(added)]).record);
            linkOf.push_back(added);
        }

        plan_.listChanged = plan_.recordsAdded + plan_.recordsChanged + plan_.recordsRemoved > 0;
        if (plan_.listChanged) {
            plan_.list.Vyprazdnit();
            for (const TKontakt& record : records)
                (void)plan_.list.Pridat(record.jmeno.text(), record.prijmeni.text(), record.telefon.text());
        } else {
            plan_.list = input_.list;  // byte for byte, as the file holds it
        }
        plan_.state.listHash = syncListHash(plan_.list);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Link& link = links_[static_cast<std::size_t>(linkOf[i])];
            SyncStateEntry entry = link.seen;
            entry.contact = contactKey(records[i]);
            if (link.card >= 0) {
                entry.uid = card(link).uid;
                entry.file = card(link).file->name;
                // Emptied keeps the old hash: the file is never deleted while it differs.
                if (link.which != SyncCase::EmptiedThere)
                    entry.hash = card(link).hash;
            }
            plan_.state.entries.push_back(entry);
        }
        // Twins are interchangeable: one order for the same links, whichever record each went with.
        std::sort(plan_.state.entries.begin(), plan_.state.entries.end(), [](const SyncStateEntry& a, const SyncStateEntry& b) {
            return std::tie(a.contact, a.file) < std::tie(b.contact, b.file);
        });
    }

    // A card whose link lost its record here while the folder changed it.
    [[nodiscard]] bool comesBack(const Card& c) const
    {
        const long index = &c - cards_.data();
        return std::any_of(links_.begin(), links_.end(), [&](const Link& link) {
            return link.which == SyncCase::DeletedHereChangedThere && (link.card == index || link.awayCard == index);
        });
    }

    // A card changed there into another contact whose record it held is
    // kept here: its new contact takes that record's place.
    [[nodiscard]] bool followed(const Card& c) const
    {
        const long index = &c - cards_.data();
        return std::any_of(links_.begin(), links_.end(), [&](const Link& link) {
            return link.which == SyncCase::ChangedThere && link.awayCard == index;
        });
    }

    // A card for a record born here, named after a UID that no card of the
    // folder holds and no file takes.
    VdirFile newCard(const TKontakt& record)
    {
        for (int occurrence = 1;; ++occurrence) {
            const std::string uid = recordUid(record, occurrence);
            const std::string name = uid + ".vcf";
            const bool taken = std::any_of(cards_.begin(), cards_.end(),
                                           [&](const Card& c) { return c.uid == uid || c.file->name == name; }) ||
                               std::any_of(plan_.writes.begin(), plan_.writes.end(),
                                           [&](const VdirFile& f) { return f.name == name; });
            if (!taken)
                return {name, exportVCard(record, uid, VCardVersion::V3_0)};
        }
    }

    static std::string uidOf(const VdirFile& written)
    {
        return written.name.substr(0, written.name.size() - 4);
    }

    Card& card(const Link& link) { return cards_[static_cast<std::size_t>(link.card)]; }

    void decide(SyncCase which, const std::string& file) { plan_.decisions.push_back({which, file}); }

    const SyncInput& input_;
    SyncPlan plan_;
    std::vector<Card> cards_;
    std::vector<Position> positions_;
    std::vector<Link> links_;
    std::vector<int> added_;  // links of records that come from the folder, in order
};

} // namespace

std::string escapeSyncField(std::string_view field)
{
    std::string out;
    for (const char c : field) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> unescapeSyncField(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\r' || field[i] == '\0')
            return std::nullopt;
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (++i == field.size())
            return std::nullopt;
        switch (field[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

std::string formatSyncState(const SyncState& state)
{
    std::string text(stateVersion);
    text += escapeSyncField(state.listHash) + '\n';
    for (const SyncStateEntry& entry : state.entries)
        text += escapeSyncField(entry.contact) + '\t' + escapeSyncField(entry.uid) + '\t' + escapeSyncField(entry.file) + '\t' +
                escapeSyncField(entry.hash) + '\n';
    return text;
}

std::optional<SyncState> parseSyncState(std::string_view text)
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
    if (!takeLine(line))
        return std::nullopt;
    SyncState state;
    const bool first = line == firstStateVersion;
    if (!first) {
        if (!line.starts_with(stateVersion))
            return std::nullopt;
        if (auto hash = unescapeSyncField(line.substr(stateVersion.size())); hash && !hash->empty())
            state.listHash = *hash;
        else
            return std::nullopt;
    }
    std::set<std::string> keys;
    while (!text.empty()) {
        if (!takeLine(line))
            return std::nullopt;  // cut off in the middle of a line
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            std::optional<std::string> field = first ? std::string(line.substr(start, tab - start))
                                                     : unescapeSyncField(line.substr(start, tab - start));
            if (!field)
                return std::nullopt;
            fields.push_back(std::move(*field));
            if (tab == std::string_view::npos)
                break;
            start = tab + 1;
        }
        // A card may have no UID; the contact, the file and the hash are always there.
        if (fields.size() != 4 || fields[0].empty() || fields[2].empty() || fields[3].empty())
            return std::nullopt;
        // The first version's keys, one per record, never repeat.
        if (first && !keys.insert(fields[0]).second)
            return std::nullopt;
        state.entries.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    if (!consistent(state.entries))
        return std::nullopt;
    return state;
}

SyncPlan planSync(const SyncInput& input)
{
    return Merge(input).run();
}
