#include "vcardsync.h"

#include "cardupdate.h"
#include "contactmatch.h"
#include "contactuid.h"
#include "listmerge.h"
#include "messagetext.h"
#include "synctable.h"
#include "vcardcontacts.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <utility>

std::vector<SyncAction> actionsOf(const SyncPlan& plan, SyncAction::Kind kind)
{
    std::vector<SyncAction> found;
    std::copy_if(plan.actions.begin(), plan.actions.end(), std::back_inserter(found),
                 [&](const SyncAction& action) { return action.kind == kind; });
    return found;
}

namespace {

using Index = std::size_t;

// One file of the folder as the merge sees it; a folder may hold thousands.
struct Card {
    const VdirFile* file = nullptr;
    std::string hash;
    std::string uid;  // empty without one
    // The record the card fits into; nullopt for a card that does not parse,
    // holds no name and no phone, or is of no one person.
    std::optional<TKontakt> record;
    // Whether the card holds nothing a record cannot: of twins, such a card
    // is the one to delete.
    bool plain = false;
    // A group's card, or another that is of no one person: never a record's.
    bool notAPerson = false;
    // Its bytes are not held (SyncInput::summaries), only read again where needed.
    bool summarized = false;
    // Fitting it into the record cut something: what, its bytes tell, read
    // again for the few cards taken into the list.
    bool cut = false;
    // Linking found it stays in the folder only, and why (its case: leftCase).
    std::optional<LeftReason> left;
    // Left for want of room, the card of a record removed here and changed
    // there, which would come back.
    bool leftComingBack = false;
    // Its record's contact key, made where first asked for (cardContact): a
    // sync with nothing to do asks it of none of thousands of cards.
    mutable std::unique_ptr<const std::string> contact;
    std::optional<Index> link;  // the link that holds it
    // Taken out of the book at an earlier sync: the state's entry of it.
    const SyncStateEntry* out = nullptr;
};

// The card of `file`, taking over its summary where there is one.
Card readCard(const VdirFile& file, CardSummary* summary)
{
    Card card;
    card.file = &file;
    CardReading reading;
    if (summary) {
        card.summarized = true;
        card.cut = summary->cut;
        card.hash = std::move(summary->hash);
        reading = std::move(summary->reading);
    } else {
        reading = readCardRecord(file.bytes);
        card.hash = contentHash(file.bytes);
        card.cut = !reading.cuts.empty();
    }
    card.uid = std::move(reading.uid);
    card.record = reading.record;
    card.plain = reading.plain;
    card.notAPerson = reading.notAPerson;
    return card;
}

// What became of a linked card since the last sync. The order is the one in
// which a contact's links lose their records when the list holds it fewer
// times than the state (shareRecordsAmongLinks): first where the folder lost
// the card too, or it holds another contact now; then where it is unchanged,
// then emptied; last where the folder changed it.
enum class CardSince { Gone, Same, Emptied, Changed };

// Where a link comes from: the last sync, or one made as such a link (rebuilt
// without a state; one contact new on both sides, typed otherwise on each,
// as where the card changed there); or this sync: the same texts new on both
// sides, a record new here, a card new there, or a card that comes back.
enum class Origin { Synced, NewBoth, NewHere, NewThere, BackThere };

// One link of the last sync, or of this one, and what became of its two
// sides: all its case is told from (Merge::caseOf).
struct Link {
    explicit Link(SyncStateEntry entry, Origin from = Origin::Synced) : synced(std::move(entry)), origin(from) {}

    SyncStateEntry synced;
    Origin origin;
    std::optional<Index> card;
    CardSince since = CardSince::Gone;
    std::optional<Index> position;  // its record in the list; none where removed here
    // Removed here, and paired with a record new here into one contact changed here.
    bool paired = false;
    bool takenOut = false;  // removed here, its contact taken out of a selection
    bool cannotHold = false;  // paired, its card cannot be written to read back as the record
    // The card it held, now holding another contact: to the count, a card
    // of this contact gone and a new card of that one.
    std::optional<Index> cardOfAnother;
    // What the link's card becomes where it is updated in place.
    std::optional<std::string> updatedBytes;
    std::optional<TKontakt> merged;  // ChangedBoth: the record both sides' changes make
    bool unreadable = false;  // its card is there, but no regular file to read
};

struct Position {
    TKontakt record;
    std::string contact;
    std::optional<Index> link;
};

// A record of the list as the plan leaves it, and its link.
struct Listed {
    TKontakt record;
    Index link;
};

// Whether two records are one contact's: the same name (first name and
// surname), or the same phone, however typed (contactmatch.h).
bool shareNameOrPhone(const TKontakt& a, const TKontakt& b)
{
    const bool phone = !a.telefon.text().empty() && samePhone(a.telefon.text(), b.telefon.text());
    return sameNameHoweverTyped(a, b) || phone;
}

// A link of a record's contact with a card.
SyncStateEntry linkEntry(const TKontakt& record, std::string uid, std::string file, std::string hash)
{
    SyncStateEntry entry;
    entry.contact = contactKey(record);
    entry.texts = contactTextsOf(record);
    entry.uid = std::move(uid);
    entry.file = std::move(file);
    entry.hash = std::move(hash);
    return entry;
}

// One sync's merge: the passes that link records to cards (run, up to the
// refusal), then the one action of each link and card (buildListAndState).
class Merge {
public:
    explicit Merge(SyncInput input) : input_(std::move(input))
    {
        const bool summarized = input_.summaries.size() == input_.files.size();
        cards_.reserve(input_.files.size());
        for (std::size_t i = 0; i < input_.files.size(); ++i)
            cards_.push_back(readCard(input_.files[i], summarized ? &input_.summaries[i] : nullptr));
        input_.summaries = std::vector<CardSummary>();  // taken over: a folder of thousands of cards is held once
        std::sort(cards_.begin(), cards_.end(), [](const Card& a, const Card& b) { return a.file->name < b.file->name; });
        for (int i = 1; i <= input_.list.pocet(); ++i)
            positions_.push_back({input_.list.slot(i), contactKey(input_.list.slot(i)), std::nullopt});
        const auto contacts = std::count_if(cards_.begin(), cards_.end(), [](const Card& c) { return c.record.has_value(); });
        plan_.kind = contacts > TAdresar::capacity ? FolderKind::Selection : FolderKind::Mirror;
        plan_.kindBefore = input_.state ? input_.state->kind : FolderKind::Unknown;
    }

    SyncPlan run()
    {
        if (input_.state)
            linkFromState();
        else
            rebuildLinks();
        findWhatBecameOfLinkedCards();
        shareRecordsAmongLinks();
        linkRecordsNewOnBothSides();
        pairContactsChangedHere();
        linkRecordsNewOnBothSidesTypedOtherwise();
        takeOutOfASelection();
        writeCardsForNewRecords();
        followCardsChangedIntoAnotherContact();
        appendNewCards();
        refuseWhatLooksLikeALostSide();
        if (plan_.refusal)
            return refused();
        buildListAndState();
        return std::move(plan_);
    }

private:
    // The state's links, each with its card found by file name or, where a
    // client renamed the file, by UID.
    void linkFromState()
    {
        std::vector<const SyncStateEntry*> outs;
        for (const SyncStateEntry& entry : input_.state->entries) {
            if (entry.out)
                outs.push_back(&entry);
            else
                links_.emplace_back(entry);
        }
        if (input_.state->listHash.empty())
            for (Link& link : links_)
                link.synced.contact = contactOfRecordKey(link.synced.contact);
        for (Link& link : links_)
            if (!link.synced.texts)
                link.synced.texts = textsOfKey(link.synced.contact);
        for (Index l = 0; l < links_.size(); ++l)
            claim(l, [&](const Card& c) { return c.file->name == links_[l].synced.file; });
        for (const SyncStateEntry* out : outs)
            claimOut(*out, [&](const Card& c) { return c.file->name == out->file; });
        for (Link& link : links_)
            link.unreadable = !link.card && std::find(input_.unreadable.begin(), input_.unreadable.end(),
                                                      link.synced.file) != input_.unreadable.end();
        for (Index l = 0; l < links_.size(); ++l)
            if (!links_[l].card && !links_[l].unreadable && !links_[l].synced.uid.empty())
                claim(l, [&](const Card& c) { return c.uid == links_[l].synced.uid; });
        for (const SyncStateEntry* out : outs)
            if (!out->uid.empty())
                claimOut(*out, [&](const Card& c) { return c.uid == out->uid; });
    }

    // The texts of a contact an older state knew by its key alone: those of
    // its record or card. None where neither side holds it any more.
    [[nodiscard]] std::optional<ContactTexts> textsOfKey(const std::string& key) const
    {
        const auto record = std::find_if(positions_.begin(), positions_.end(),
                                         [&](const Position& p) { return p.contact == key; });
        if (record != positions_.end())
            return contactTextsOf(record->record);
        const auto found = std::find_if(cards_.begin(), cards_.end(),
                                        [&](const Card& c) { return c.record && cardContact(c) == key; });
        if (found != cards_.end())
            return contactTextsOf(*found->record);
        return std::nullopt;
    }

    // A card taken out of the book at an earlier sync stays out, its entry kept.
    void claimOut(const SyncStateEntry& out, const std::function<bool(const Card&)>& matches)
    {
        const auto found = std::find_if(cards_.begin(), cards_.end(), [&](const Card& c) {
            return !c.link && !c.left.has_value() && matches(c);
        });
        if (found == cards_.end())
            return;
        found->left = LeftReason::TakenOut;
        found->out = &out;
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
        return found != cards_.end() ? cardContact(*found) : key;
    }

    void claim(Index l, const std::function<bool(const Card&)>& matches)
    {
        for (Index c = 0; c < cards_.size(); ++c)
            if (!cards_[c].link && !cards_[c].left.has_value() && matches(cards_[c])) {
                cards_[c].link = l;
                links_[l].card = c;
                return;
            }
    }

    // A card that now holds another contact is let go: it is a new card of
    // that contact. A link whose card is gone or let go takes a new card of
    // its own contact where there is one: to the count, the folder replaced
    // one card of it by another.
    void findWhatBecameOfLinkedCards()
    {
        // A card with the bytes the last sync saw is unchanged, whatever it
        // reads as: the link may hold texts it holds otherwise (see pair).
        for (Link& link : links_)
            if (link.card && card(link).record && cardContact(card(link)) != link.synced.contact &&
                card(link).hash != link.synced.hash) {
                card(link).link.reset();
                link.cardOfAnother = std::exchange(link.card, std::nullopt);
            }
        for (Index l = 0; l < links_.size(); ++l)
            if (!links_[l].card && !links_[l].unreadable)
                claim(l, [&](const Card& c) { return c.record && cardContact(c) == links_[l].synced.contact; });
        for (Link& link : links_) {
            if (!link.card)
                continue;
            link.cardOfAnother.reset();
            const Card& found = card(link);
            // A group linked as a person (before groups were told apart) is
            // left as an emptied card is: its record stays, and it is never deleted.
            link.since = found.notAPerson                 ? CardSince::Emptied
                         : found.hash == link.synced.hash ? CardSince::Same
                         : found.record                   ? CardSince::Changed
                                                          : CardSince::Emptied;
        }
    }

    // No state: a record and a card are linked where their texts are the
    // same, or where the card carries that record's UID. Those are the links
    // a state would hold, each unchanged or changed there; nothing is removed
    // or deleted. A record and a card that share only the name or the phone
    // may be two people, or one whose other text changed on one side: which
    // side is newer nobody knows, so neither overwrites the other; both are
    // kept, and the sync names the card.
    void rebuildLinks()
    {
        std::vector<bool> taken(positions_.size(), false);
        const auto link = [&](Index p, Index c, CardSince since) {
            taken[p] = true;
            cards_[c].link = links_.size();
            // A card linked by its UID counts as changed there.
            Link rebuilt(linkEntry(positions_[p].record, cards_[c].uid, cards_[c].file->name,
                                   since == CardSince::Same ? cards_[c].hash : std::string()));
            rebuilt.card = c;
            rebuilt.since = since;
            links_.push_back(rebuilt);
        };
        for (Index p = 0; p < positions_.size(); ++p)
            for (Index c = 0; c < cards_.size() && !taken[p]; ++c)
                if (!cards_[c].link && cards_[c].record && cardContact(cards_[c]) == positions_[p].contact)
                    link(p, c, CardSince::Same);
        for (Index p = 0; p < positions_.size(); ++p)
            for (Index c = 0; c < cards_.size() && !taken[p]; ++c)
                if (!cards_[c].link && cards_[c].record && !cards_[c].uid.empty() &&
                    occurrenceOfUid(positions_[p].record, cards_[c].uid) > 0 && !heldHere(cards_[c]))
                    link(p, c, CardSince::Changed);
        // One contact typed otherwise on each side: the record follows the card.
        const auto untaken = [&](Index record) { return !taken[record]; };
        const auto unlinked = [](const Card& found) { return !found.link; };
        for (const std::pair<Index, Index>& alike : typedAlike(untaken, unlinked))
            link(alike.first, alike.second, CardSince::Changed);
        for (const Card& found : cards_)
            if (!found.link && found.record &&
                std::any_of(positions_.begin(), positions_.end(), [&](const Position& p) {
                    return !taken[static_cast<Index>(&p - positions_.data())] && shareNameOrPhone(p.record, *found.record);
                }))
                plan_.namesakes.push_back(found.file->name);
    }

    // Whether the list holds the card's contact: such a card changed into a
    // contact the book has is no record's change that a UID can tell (a
    // twin's card keeps its UID through an edit); it stays a card of its own.
    [[nodiscard]] bool heldHere(const Card& found) const
    {
        return std::any_of(positions_.begin(), positions_.end(),
                           [&](const Position& p) { return p.contact == cardContact(found); });
    }

    // Each contact's links keep as many records as the list holds of it, the
    // others lost theirs here; then each link falls into its case. Of links
    // alike, one whose card holds nothing a record cannot loses its record
    // first.
    void shareRecordsAmongLinks()
    {
        std::map<std::string, std::vector<Index>> linksOf, positionsOf;
        for (Index l = 0; l < links_.size(); ++l)
            linksOf[links_[l].synced.contact].push_back(l);
        for (Index p = 0; p < positions_.size(); ++p)
            positionsOf[positions_[p].contact].push_back(p);
        const auto order = [&](Index l) {
            return std::pair{links_[l].since, links_[l].card && card(links_[l]).plain ? 0 : 1};
        };
        for (auto& [contact, links] : linksOf) {
            std::stable_sort(links.begin(), links.end(), [&](Index a, Index b) { return order(a) < order(b); });
            const std::vector<Index>& records = positionsOf[contact];
            const std::size_t lost = links.size() > records.size() ? links.size() - records.size() : 0;
            for (std::size_t i = lost; i < links.size(); ++i) {
                links_[links[i]].position = records[i - lost];
                positions_[records[i - lost]].link = links[i];
            }
        }
        for (const Link& link : links_) {
            const SyncCase linkCase = caseOf(link);
            if (linkCase == SyncCase::DeletedHereEmptiedThere)
                card(link).left = LeftReason::EmptiedThere;
            if (linkCase == SyncCase::DeletedHereChangedThere && link.card)
                card(link).link.reset();  // the card is new to the list again
        }
    }

    // The case of a link, from what linking found of it: the one place a
    // case is told, which every pass and the action read.
    [[nodiscard]] SyncCase caseOf(const Link& link) const
    {
        switch (link.origin) {
        case Origin::NewBoth: return SyncCase::NewBoth;
        case Origin::NewHere: return SyncCase::NewHere;
        case Origin::NewThere: return SyncCase::NewThere;
        case Origin::BackThere: return SyncCase::DeletedHereChangedThere;
        case Origin::Synced: break;
        }
        if (link.paired) {
            const bool changedThere = cards_[*link.card].hash != link.synced.hash;
            if (link.cannotHold)
                return changedThere ? SyncCase::ChangedBothNotHeld : SyncCase::ChangedHereNotHeld;
            return changedThere ? SyncCase::ChangedBoth : SyncCase::ChangedHere;
        }
        if (link.takenOut)
            return SyncCase::TakenOut;
        const bool kept = link.position.has_value();
        // Nothing is known of an unreadable card: the record stays as it is,
        // and a removal here deletes nothing.
        if (link.unreadable)
            return kept ? SyncCase::Unchanged : SyncCase::DeletedBoth;
        if (link.card) {
            switch (link.since) {
            case CardSince::Same: return kept ? SyncCase::Unchanged : SyncCase::DeletedHere;
            case CardSince::Changed: return kept ? SyncCase::ChangedThere : SyncCase::DeletedHereChangedThere;
            case CardSince::Emptied: return kept ? SyncCase::EmptiedThere : SyncCase::DeletedHereEmptiedThere;
            case CardSince::Gone: break;
            }
        }
        // Its card holds another contact now: where the record is kept, the
        // card takes its place (followCardsChangedIntoAnotherContact) unless a
        // record new here holds that contact.
        if (link.cardOfAnother)
            return kept ? SyncCase::ChangedIntoNewHere : SyncCase::DeletedHereChangedThere;
        return kept ? SyncCase::DeletedThere : SyncCase::DeletedBoth;
    }

    // Records the state does not link, of a contact new in the folder too
    // with the same texts: the two are linked, never made twice.
    void linkRecordsNewOnBothSides()
    {
        for (Index p = 0; p < positions_.size(); ++p) {
            if (positions_[p].link)
                continue;
            // A card taken out earlier is taken in again by a record of its contact.
            const auto same = std::find_if(cards_.begin(), cards_.end(), [&](const Card& c) {
                return !c.link && (!c.left.has_value() || c.out) && c.record && cardContact(c) == positions_[p].contact;
            });
            if (same == cards_.end())
                continue;
            same->left.reset();
            same->out = nullptr;
            Link link(linkEntry(positions_[p].record, same->uid, same->file->name, same->hash), Origin::NewBoth);
            link.card = static_cast<Index>(same - cards_.begin());
            link.since = CardSince::Same;
            link.position = p;
            same->link = positions_[p].link = links_.size();
            links_.push_back(link);
        }
    }

    // One contact new on both sides, typed otherwise on each: the record
    // follows the card, as where the card changed there. A record that is a
    // linked contact changed here (pairContactsChangedHere) is that link's,
    // so that its card is updated, never deleted for a new one alike.
    void linkRecordsNewOnBothSidesTypedOtherwise()
    {
        const auto unlinkedRecord = [&](Index record) { return !positions_[record].link; };
        const auto unlinkedCard = [](const Card& found) { return !found.link && (!found.left.has_value() || found.out); };
        for (const auto& [p, c] : typedAlike(unlinkedRecord, unlinkedCard)) {
            Card& found = cards_[c];
            found.left.reset();
            found.out = nullptr;
            Link link(linkEntry(positions_[p].record, found.uid, found.file->name, std::string()));
            link.card = c;
            link.since = CardSince::Changed;
            link.position = p;
            found.link = positions_[p].link = links_.size();
            links_.push_back(link);
        }
    }

    // Records and cards, of those given, that hold one contact however typed
    // (contactmatch.h), where neither holds it alike with another.
    template <typename TakesRecord, typename TakesCard>
    [[nodiscard]] std::vector<std::pair<Index, Index>> typedAlike(TakesRecord takesRecord, TakesCard takesCard) const
    {
        std::vector<std::pair<Index, Index>> pairs;
        const auto alike = [&](Index p, Index c) {
            return takesRecord(p) && takesCard(cards_[c]) && cards_[c].record &&
                   sameContactHoweverTyped(positions_[p].record, *cards_[c].record);
        };
        for (Index p = 0; p < positions_.size(); ++p) {
            std::vector<Index> found;
            for (Index c = 0; c < cards_.size(); ++c)
                if (alike(p, c))
                    found.push_back(c);
            if (found.size() != 1)
                continue;
            std::size_t claims = 0;
            for (Index q = 0; q < positions_.size(); ++q)
                claims += alike(q, found.front()) ? 1 : 0;
            if (claims == 1)
                pairs.emplace_back(p, found.front());
        }
        return pairs;
    }

    // The texts the record had at the last sync, where `changed` is what it
    // is now: the card still holds them; or, where the folder changed them
    // too, each text is the record's or the card's, and the key says which.
    [[nodiscard]] std::optional<TKontakt> textsAtLastSync(Index l, const TKontakt& changed) const
    {
        const Link& link = links_[l];
        if (link.card && cards_[*link.card].link.value_or(l) != l)
            return std::nullopt;
        if (!link.card && (!link.cardOfAnother || cards_[*link.cardOfAnother].link))
            return std::nullopt;
        if (link.synced.texts)
            return recordFromTexts(*link.synced.texts);
        if (link.card)
            return cards_[*link.card].record;
        // An older state's key alone: each text is the record's or the card's.
        const TKontakt& there = *cards_[*link.cardOfAnother].record;
        for (int choice = 0; choice < 8; ++choice) {
            const TKontakt base = recordWith((choice & 1) ? there.jmeno.text() : changed.jmeno.text(),
                                             (choice & 2) ? there.prijmeni.text() : changed.prijmeni.text(),
                                             (choice & 4) ? there.telefon.text() : changed.telefon.text());
            if (contactKey(base) == link.synced.contact)
                return base;
        }
        return std::nullopt;
    }

    // A record removed here and a record new here are one contact changed
    // here where they share the name or the phone and no other removed or
    // new record claims either: its card is updated in place, keeping all
    // the record cannot hold. Where the folder changed the card as well,
    // each side's changed texts are taken; where both changed one text
    // differently, or cleared between them every text, the two stay two
    // contacts, and the sync says so.
    void pairContactsChangedHere()
    {
        std::vector<Index> removed, added;
        for (Index l = 0; l < links_.size(); ++l)
            if ((caseOf(links_[l]) == SyncCase::DeletedHere || caseOf(links_[l]) == SyncCase::DeletedHereChangedThere) &&
                (links_[l].card || links_[l].cardOfAnother))
                removed.push_back(l);
        for (Index p = 0; p < positions_.size(); ++p)
            if (!positions_[p].link)
                added.push_back(p);
        std::vector<std::vector<std::optional<TKontakt>>> bases(removed.size(), std::vector<std::optional<TKontakt>>(added.size()));
        std::vector<std::pair<std::size_t, Index>> conflicts;  // of a removed link, its card
        for (std::size_t r = 0; r < removed.size(); ++r)
            for (std::size_t a = 0; a < added.size(); ++a) {
                const TKontakt& now = positions_[added[a]].record;
                bases[r][a] = textsAtLastSync(removed[r], now);
                if (bases[r][a] && shareNameOrPhone(*bases[r][a], now) &&
                    conflicting(*bases[r][a], now, thereOf(links_[removed[r]], *bases[r][a]))) {
                    conflicts.emplace_back(r, links_[removed[r]].card ? *links_[removed[r]].card
                                                                      : *links_[removed[r]].cardOfAnother);
                    bases[r][a].reset();
                } else if (!bases[r][a] && links_[removed[r]].cardOfAnother &&
                           !cards_[*links_[removed[r]].cardOfAnother].link &&
                           shareNameOrPhone(*cards_[*links_[removed[r]].cardOfAnother].record, now))
                    conflicts.emplace_back(r, *links_[removed[r]].cardOfAnother);
                else if (bases[r][a] && !shareNameOrPhone(*bases[r][a], now))
                    bases[r][a].reset();
            }
        // A new record that is a removed one only typed otherwise is that
        // one, whatever else shares its name or phone; then the others.
        pairWhereNothingElseClaims(removed, added, bases, [&](std::size_t r, std::size_t a) {
            return sameContactHoweverTyped(*bases[r][a], positions_[added[a]].record);
        });
        pairWhereNothingElseClaims(removed, added, bases, [](std::size_t, std::size_t) { return true; });
        // A card that pairs with another record all the same is that edit's:
        // it is not kept beside a record, and no conflict is told of it.
        for (const auto& [r, c] : conflicts)
            if (!links_[removed[r]].paired)
                conflicted(c);
    }

    // Pairs each removed link with the new record of its `bases` that
    // `claims`, where neither claims another; a pair's row and column are
    // cleared for the next call.
    template <typename Claims>
    void pairWhereNothingElseClaims(const std::vector<Index>& removed, const std::vector<Index>& added,
                                    std::vector<std::vector<std::optional<TKontakt>>>& bases, Claims claims)
    {
        std::vector<std::size_t> claimsOfRemoved(removed.size()), claimsOfAdded(added.size());
        for (std::size_t r = 0; r < removed.size(); ++r)
            for (std::size_t a = 0; a < added.size(); ++a)
                if (bases[r][a] && claims(r, a))
                    ++claimsOfRemoved[r], ++claimsOfAdded[a];
        for (std::size_t r = 0; r < removed.size(); ++r)
            for (std::size_t a = 0; a < added.size(); ++a)
                if (bases[r][a] && claims(r, a) && claimsOfRemoved[r] == 1 && claimsOfAdded[a] == 1) {
                    pair(links_[removed[r]], removed[r], added[a], *bases[r][a]);
                    for (auto& row : bases)
                        row[a].reset();
                    std::fill(bases[r].begin(), bases[r].end(), std::nullopt);
                }
    }

    // What the folder holds of a link's contact now: its card's record, or
    // `base`, the link's texts, where the card is unchanged since.
    [[nodiscard]] TKontakt thereOf(const Link& link, const TKontakt& base) const
    {
        if (link.card && cards_[*link.card].hash == link.synced.hash)
            return base;
        return *cards_[link.card ? *link.card : *link.cardOfAnother].record;
    }

    // Whether the two sides' changes since `base` make no one contact: one
    // text changed on both sides into two values (the same change on both
    // sides is none), or each side cleared the texts the other kept, which
    // leaves a record of no texts, no contact at all.
    [[nodiscard]] static bool conflicting(const TKontakt& base, const TKontakt& here, const TKontakt& there)
    {
        const auto differ = [](std::string_view b, std::string_view h, std::string_view t) {
            return h != b && t != b && h != t;
        };
        if (differ(base.jmeno.text(), here.jmeno.text(), there.jmeno.text()) ||
            differ(base.prijmeni.text(), here.prijmeni.text(), there.prijmeni.text()) ||
            differ(base.telefon.text(), here.telefon.text(), there.telefon.text()))
            return true;
        const TKontakt merged = mergedTexts(base, here, there);
        return merged.jmeno.text().empty() && merged.prijmeni.text().empty() && merged.telefon.text().empty();
    }

    // Each text from the side that changed it since `base`.
    [[nodiscard]] static TKontakt mergedTexts(const TKontakt& base, const TKontakt& here, const TKontakt& there)
    {
        return recordWith(here.jmeno.text() != base.jmeno.text() ? here.jmeno.text() : there.jmeno.text(),
                          here.prijmeni.text() != base.prijmeni.text() ? here.prijmeni.text() : there.prijmeni.text(),
                          here.telefon.text() != base.telefon.text() ? here.telefon.text() : there.telefon.text());
    }

    void conflicted(Index c)
    {
        conflictedCards_.insert(c);
        const std::string& name = cards_[c].file->name;
        if (std::find(plan_.conflicts.begin(), plan_.conflicts.end(), name) == plan_.conflicts.end())
            plan_.conflicts.push_back(name);
    }

    void pair(Link& link, Index l, Index p, const TKontakt& base)
    {
        const TKontakt& here = positions_[p].record;
        const Index c = link.card ? *link.card : *link.cardOfAnother;
        const TKontakt there = thereOf(link, base);
        const TKontakt merged = mergedTexts(base, here, there);
        std::optional<std::string> bytes;
        if (!sameTexts(merged, there)) {
            bytes = updatedCard(bytesOf(cards_[c]), there, merged);
            // A card that nothing can make read back as the record is left
            // whole, never deleted for a bare new one; the link holds the
            // record's texts and the card's bytes, so the next sync finds
            // both unchanged, and the sync says so.
            link.cannotHold = !bytes;
        }
        link.card = c;
        link.cardOfAnother.reset();
        cards_[c].link = l;
        link.position = p;
        positions_[p].link = l;
        link.updatedBytes = std::move(bytes);
        link.paired = true;
        if (!sameTexts(merged, here))
            link.merged = merged;
    }

    // In a folder larger than the book, a record removed here takes its
    // contact out of the book: the card stays, changed or not, and comes
    // back only when asked for (or when a record of its contact is added).
    // A record that both sides changed differently was not removed: its
    // card comes back beside the record here, as in a mirror.
    void takeOutOfASelection()
    {
        if (plan_.kind != FolderKind::Selection)
            return;
        for (Index l = 0; l < links_.size(); ++l) {
            Link& link = links_[l];
            const SyncCase linkCase = caseOf(link);
            if (link.position || (linkCase != SyncCase::DeletedHere && linkCase != SyncCase::DeletedHereChangedThere))
                continue;
            const std::optional<Index> c = link.card ? link.card : link.cardOfAnother;
            if (!c || cards_[*c].left.has_value() || cards_[*c].link.value_or(l) != l || conflictedCards_.contains(*c))
                continue;  // its card gone, held by another link now, or split by a conflict
            link.takenOut = true;
            cards_[*c].link.reset();
            cards_[*c].left = LeftReason::TakenOut;
        }
    }

    // Records the state does not link and that changed no contact: each
    // gets a new card.
    void writeCardsForNewRecords()
    {
        for (Index p = 0; p < positions_.size(); ++p) {
            if (positions_[p].link)
                continue;
            const VdirFile written = newCard(positions_[p].record);
            Link link(linkEntry(positions_[p].record, written.name.substr(0, written.name.size() - 4), written.name,
                                contentHash(written.bytes)),
                      Origin::NewHere);
            link.since = CardSince::Same;
            link.position = p;
            link.updatedBytes = written.bytes;
            positions_[p].link = links_.size();
            links_.push_back(link);
            plannedNames_.insert(written.name);
        }
    }

    // A card changed there into another contact, whose record is kept here,
    // takes that record's place: it needs no room of its own.
    void followCardsChangedIntoAnotherContact()
    {
        for (Index l = 0; l < links_.size(); ++l) {
            Link& link = links_[l];
            if (caseOf(link) != SyncCase::ChangedIntoNewHere)
                continue;
            Card& away = cards_[*link.cardOfAnother];
            if (away.link || away.left.has_value())
                continue;  // a record new here holds that contact already: this place goes
            away.link = l;
            link.card = std::exchange(link.cardOfAnother, std::nullopt);
            link.since = CardSince::Changed;
        }
    }

    // Cards the state does not link (or that come back) join the list while
    // there is room, in the order of their file names.
    void appendNewCards()
    {
        auto held = static_cast<int>(std::count_if(links_.begin(), links_.end(), [&](const Link& link) {
            return link.position && caseOf(link) != SyncCase::DeletedThere && !link.cardOfAnother;
        }));
        for (Index c = 0; c < cards_.size(); ++c) {
            Card& found = cards_[c];
            if (found.link || found.left.has_value())
                continue;
            const bool back = isRemovedHereAndChangedThere(c);
            // What comes back in a selection is only a card split by a conflict.
            const bool selection = plan_.kind == FolderKind::Selection && !back;
            if (!found.record || held >= TAdresar::capacity || selection) {
                found.left = found.notAPerson ? LeftReason::NotAPerson
                             : !found.record  ? LeftReason::NoContact
                             : selection      ? LeftReason::NotTaken
                                              : LeftReason::NoRoom;
                found.leftComingBack = back;
                continue;
            }
            ++held;
            Link link(linkEntry(*found.record, found.uid, found.file->name, found.hash),
                      back ? Origin::BackThere : Origin::NewThere);
            link.card = c;
            link.since = CardSince::Same;
            found.link = links_.size();
            appended_.push_back(links_.size());
            links_.push_back(link);
        }
    }

    // A sync that looks like one side was lost is refused, unless forced,
    // with what --force would do and the way back.
    void refuseWhatLooksLikeALostSide()
    {
        const int synced = input_.state ? static_cast<int>(std::count_if(input_.state->entries.begin(),
                                                                          input_.state->entries.end(),
                                                                          [](const SyncStateEntry& e) { return !e.out; }))
                                        : 0;
        if (input_.force || synced == 0)
            return;
        std::vector<std::string> deletedThere, removedHere, takenOut;
        for (const Link& link : links_) {
            const SyncCase linkCase = caseOf(link);
            if (linkCase == SyncCase::DeletedHere)
                deletedThere.push_back(shownName(link.synced.file));
            if (linkCase == SyncCase::TakenOut)
                takenOut.push_back(shownName(link.synced.file));
            if (linkCase == SyncCase::DeletedThere)
                removedHere.push_back(shownName(link.synced.file));
        }
        plan_.refusal = lostSide(synced, deletedThere.size() + removedHere.size());
        if (plan_.refusal)
            *plan_.refusal += say("; nothing was changed", "; nic nebylo změněno") +
                              wayBack(deletedThere, takenOut, removedHere);
    }

    // Why the sync looks like one side was lost, of `synced` links of which
    // `lost` lose a side; nullopt where it does not.
    [[nodiscard]] std::optional<std::string> lostSide(int synced, std::size_t lost) const
    {
        const std::string count = std::to_string(synced);
        if (input_.list.pocet() == 0)
            return say("the address book is empty though %1 cards were synced",
                       "adresář je prázdný, ačkoli byl synchronizován (synchronizovaných vizitek: %1)", {count});
        if (input_.files.empty())
            return say("the folder holds no card though %1 cards were synced",
                       "složka neobsahuje žádnou vizitku, ačkoli byla synchronizována "
                       "(synchronizovaných vizitek: %1)", {count});
        if (lost * 2 > static_cast<std::size_t>(synced))
            return say("this sync would delete %1 of the %2 synced cards",
                       "tato synchronizace by smazala %1 z %2 synchronizovaných vizitek", {std::to_string(lost), count});
        return std::nullopt;
    }

    // What --force would do to the cards a refused sync names, and how to
    // keep them instead.
    [[nodiscard]] std::string wayBack(const std::vector<std::string>& deletedThere,
                                      const std::vector<std::string>& takenOut,
                                      const std::vector<std::string>& removedHere) const
    {
        // Commands as the user can run them, the names quoted for the shell.
        const std::string folder = shellWord(shownName(input_.folder));
        const std::string dataFile = shellWord(shownName(input_.dataFile));
        const std::string state = shellWord(shownName(input_.folder + '/' + syncStateFileName));
        const std::string previous = shellWord(shownName(input_.folder + '/' + previousSyncStateFileName));
        std::string text;
        if (!deletedThere.empty())
            text += say(". --force would delete these cards from the folder: %1. To keep them, bring back "
                        "the contacts the last sync linked and sync (adresar-vcard sync --restore --vdir "
                        "%2 %3)",
                        ". --force by ze složky smazal tyto vizitky: %1. Chcete-li je zachovat, vraťte "
                        "kontakty propojené poslední synchronizací a synchronizujte (adresar-vcard sync "
                        "--restore --vdir %2 %3)",
                        {joinedNames(deletedThere), folder, dataFile});
        else if (!takenOut.empty())
            text += say(". --force would take the contacts of these cards out of the address book, the "
                        "cards staying in the folder: %1. To keep them, bring back the contacts the last "
                        "sync linked and sync (adresar-vcard sync --restore --vdir %2 %3)",
                        ". --force by vyjmul z adresáře kontakty těchto vizitek, vizitky by zůstaly ve "
                        "složce: %1. Chcete-li je zachovat, vraťte kontakty propojené poslední "
                        "synchronizací a synchronizujte (adresar-vcard sync --restore --vdir %2 %3)",
                        {joinedNames(takenOut), folder, dataFile});
        // vdirsyncer takes a card gone from the folder for one deleted here: it
        // must bring the server's back before the sync writes any anew.
        if (!removedHere.empty())
            text += say(". --force would remove the contacts of these cards, gone from the folder: %1. To "
                        "keep them, bring the folder's cards back from the server first (with the shipped "
                        "vdirsyncer configuration: rm -f ~/.local/share/adresar/vdirsyncer-status/"
                        "adresar.items, then vdirsyncer --config ~/.config/adresar/vdirsyncer.config sync) "
                        "and sync again; where it still refuses, the server lost them too: remove %2 and "
                        "%3 and sync again, and their cards are written anew from the address book",
                        ". --force by odebral kontakty těchto vizitek, které ze složky zmizely: %1. "
                        "Chcete-li je zachovat, vraťte nejdřív vizitky složky ze serveru (s dodanou "
                        "konfigurací vdirsyncer: rm -f ~/.local/share/adresar/vdirsyncer-status/"
                        "adresar.items a pak vdirsyncer --config ~/.config/adresar/vdirsyncer.config sync) "
                        "a synchronizujte znovu; odmítne-li synchronizace i pak, nemá je ani server: "
                        "smažte %2 a %3 a synchronizujte znovu a jejich vizitky se zapíší znovu podle "
                        "adresáře",
                        {joinedNames(removedHere), state, previous});
        return text;
    }

    [[nodiscard]] SyncPlan refused() const
    {
        SyncPlan plan;
        plan.refusal = plan_.refusal;
        plan.list = input_.list;
        return plan;
    }

    // The action of a case, on `file`.
    static SyncAction actionOn(SyncAction::Kind kind, SyncCase which, const std::string& file)
    {
        SyncAction action;
        action.kind = kind;
        action.which = which;
        action.file = file;
        return action;
    }

    // The one thing the sync does about a link: its case's action (the
    // table's `kind`), but nothing where the side it would bring over holds
    // it already or cannot take it. None for a link that lost its record here
    // while its card stays: the card's action says what becomes of it.
    [[nodiscard]] std::optional<SyncAction> decide(const Link& link) const
    {
        const SyncCase linkCase = caseOf(link);
        if (releasesItsCard(link) && link.origin == Origin::Synced)
            return std::nullopt;
        const Card* linked = link.card ? &cards_[*link.card] : nullptr;
        const std::string& file = linked                ? linked->file->name
                                  : link.cardOfAnother ? cards_[*link.cardOfAnother].file->name
                                                       : link.synced.file;
        SyncAction action = actionOn(syncRow(linkCase).kind, linkCase, file);
        switch (action.kind) {
        case SyncAction::FollowCard:
            // The card changed in what no record holds.
            if (sameTexts(positions_[*link.position].record, *linked->record))
                action.kind = SyncAction::Keep;
            else
                takeRecordOf(action, *linked);
            break;
        case SyncAction::AppendRecord: takeRecordOf(action, *linked); break;
        case SyncAction::UpdateCard:
            // Where the card holds what both sides' changes make already, it is kept.
            if (link.updatedBytes) {
                action.bytes = *link.updatedBytes;
                action.hash = linked->hash;
            } else {
                action.kind = SyncAction::Keep;
            }
            break;
        case SyncAction::DeleteCard: action.hash = link.synced.hash; break;
        case SyncAction::WriteCard: action.bytes = *link.updatedBytes; break;
        case SyncAction::LeaveCard: action.reason = LeftReason::EmptiedThere; break;
        case SyncAction::Keep:
        case SyncAction::RemoveRecord: break;
        }
        // A contact changed here: the record it was planned from, and the
        // merge where the card's changes come into it.
        if (link.paired)
            action.here = std::make_shared<const TKontakt>(positions_[*link.position].record);
        if (link.merged)
            action.record = std::make_shared<const TKontakt>(*link.merged);
        return action;
    }

    // A link that lost its record here while its card stays in the folder,
    // comes back (the link it comes back with too), or stays for want of room.
    [[nodiscard]] bool releasesItsCard(const Link& link) const
    {
        const SyncCase linkCase = caseOf(link);
        return !link.position && (linkCase == SyncCase::DeletedHereEmptiedThere ||
                                  linkCase == SyncCase::DeletedHereChangedThere || linkCase == SyncCase::TakenOut);
    }

    // The action of a card that stays in the folder only.
    [[nodiscard]] static SyncAction leave(const Card& c)
    {
        SyncAction action = actionOn(syncRow(leftCase(c)).kind, leftCase(c), c.file->name);
        action.reason = *c.left;
        return action;
    }

    // The record a card brings into the list, and what fitting it cut.
    void takeRecordOf(SyncAction& action, const Card& from) const
    {
        if (from.record)
            action.record = std::make_shared<const TKontakt>(*from.record);
        if (from.cut)
            action.cuts = readCardRecord(bytesOf(from)).cuts;
    }

    // The list as it now is, records in their places, the ones that came
    // from the folder at the end; the links it keeps; and an action for
    // every item, which the counts are told from.
    void buildListAndState()
    {
        const std::vector<Listed> listed = decideActions();
        countActions();
        plan_.listChanged = plan_.recordsAdded + plan_.recordsChanged + plan_.recordsRemoved > 0;
        if (plan_.listChanged) {
            plan_.list.Vyprazdnit();
            for (const Listed& item : listed)
                (void)plan_.list.Pridat(item.record.jmeno.text(), item.record.prijmeni.text(), item.record.telefon.text());
        } else {
            plan_.list = input_.list;  // byte for byte, as the file holds it
        }
        plan_.state.listHash = syncListHash(plan_.list);
        plan_.state.kind = kindAfter();
        linkTheList(listed);
        keepCardsOutOfTheBook();
        putLinksInTheBooksOrder(listed.size());
    }

    // An action for each link, then each card left; and the records of the
    // list they leave, each with its link.
    std::vector<Listed> decideActions()
    {
        // Reserved at once, since a folder of many cards that stay on the
        // server gives as many actions, and a growing vector would hold them twice.
        const auto left = std::count_if(cards_.begin(), cards_.end(), [](const Card& c) { return c.left.has_value(); });
        plan_.actions.reserve(links_.size() + static_cast<std::size_t>(left));
        std::vector<Listed> listed;
        for (const Link& link : links_) {
            if (link.position)
                continue;
            if (releasesItsCard(link))
                plan_.released.push_back(link.synced.file);
            else if (caseOf(link) == SyncCase::DeletedBoth && !link.unreadable)
                plan_.forgotten.push_back(link.synced.file);
            if (link.origin != Origin::NewThere && link.origin != Origin::BackThere)
                if (std::optional<SyncAction> action = decide(link))
                    plan_.actions.push_back(std::move(*action));
        }
        for (const Position& position : positions_) {
            SyncAction action = *decide(links_[*position.link]);
            if (action.kind != SyncAction::RemoveRecord)
                listed.push_back({action.record ? *action.record : position.record, *position.link});
            plan_.actions.push_back(std::move(action));
        }
        for (const Index l : appended_) {
            SyncAction action = *decide(links_[l]);
            listed.push_back({*action.record, l});
            plan_.actions.push_back(std::move(action));
        }
        for (const Card& c : cards_)
            if (c.left)
                plan_.actions.push_back(leave(c));
        return listed;
    }

    // The counts the sync reports, from the actions alone.
    void countActions()
    {
        for (const SyncAction& action : plan_.actions) {
            switch (countOf(action)) {
            case SyncCount::Added: ++plan_.recordsAdded; break;
            case SyncCount::Changed: ++plan_.recordsChanged; break;
            case SyncCount::Removed: ++plan_.recordsRemoved; break;
            case SyncCount::ServerOnly: ++plan_.serverOnly; break;
            case SyncCount::None: break;
            }
        }
    }

    // The state's link of each record of the list.
    void linkTheList(const std::vector<Listed>& listed)
    {
        for (const Listed& item : listed) {
            const Link& link = links_[item.link];
            const SyncCase linkCase = caseOf(link);
            SyncStateEntry entry = link.synced;
            entry.contact = contactKey(item.record);
            entry.texts = contactTextsOf(item.record);
            if (link.card) {
                entry.uid = card(link).uid;
                entry.file = card(link).file->name;
                // Emptied keeps the old hash: the file is never deleted while it differs.
                if (linkCase != SyncCase::EmptiedThere)
                    entry.hash = link.updatedBytes ? contentHash(*link.updatedBytes) : card(link).hash;
            }
            // What the card was before an update, for as long as it holds the update.
            if (entry.hash != link.synced.hash)
                entry.before.reset();
            if (link.card && link.updatedBytes && linkCase != SyncCase::NewHere)
                entry.before = SyncStateEntry::Before{contactTextsOf(*card(link).record), card(link).hash};
            // A card vdirsyncer brought changed, which this sync takes as it is
            // (an emptied one keeps the hash it had, and is not taken).
            if (link.card && !link.updatedBytes && input_.state && !link.synced.hash.empty() &&
                entry.hash == card(link).hash && entry.hash != link.synced.hash && linkCase != SyncCase::NewThere)
                plan_.refreshes.push_back({entry.file, entry.hash});
            plan_.state.entries.push_back(entry);
        }
    }

    // Cards taken out of the book stay out.
    void keepCardsOutOfTheBook()
    {
        for (const Card& c : cards_) {
            if (c.left != LeftReason::TakenOut)
                continue;
            SyncStateEntry entry = c.out ? *c.out : SyncStateEntry{};
            if (c.record)
                entry = linkEntry(*c.record, c.uid, c.file->name, c.hash);
            entry.uid = c.uid;
            entry.file = c.file->name;
            entry.hash = c.hash;
            entry.before.reset();
            entry.out = true;
            plan_.state.entries.push_back(entry);
        }
    }

    // The links in the book's order, which --restore brings back; twins are
    // interchangeable: theirs in the order of their files, whichever record
    // each went with. The `listed` first entries are the list's; the cards
    // out of the book follow, in the order of their files.
    void putLinksInTheBooksOrder(std::size_t listed)
    {
        std::map<std::string, std::vector<std::size_t>> twins;
        for (std::size_t i = 0; i < listed; ++i)
            twins[plan_.state.entries[i].contact].push_back(i);
        for (const auto& [contact, at] : twins) {
            std::vector<SyncStateEntry> ordered(at.size());
            std::transform(at.begin(), at.end(), ordered.begin(), [&](std::size_t i) { return plan_.state.entries[i]; });
            std::sort(ordered.begin(), ordered.end(),
                      [](const SyncStateEntry& a, const SyncStateEntry& b) { return a.file < b.file; });
            for (std::size_t k = 0; k < at.size(); ++k)
                plan_.state.entries[at[k]] = ordered[k];
        }
        std::sort(plan_.state.entries.begin() + static_cast<std::ptrdiff_t>(listed), plan_.state.entries.end(),
                  [](const SyncStateEntry& a, const SyncStateEntry& b) { return a.file < b.file; });
    }

    // What the folder is once the plan is carried out: its cards of a
    // contact, less those deleted, and those written.
    [[nodiscard]] FolderKind kindAfter() const
    {
        const long found = std::count_if(cards_.begin(), cards_.end(), [](const Card& c) { return c.record.has_value(); });
        const long contacts = std::accumulate(plan_.actions.begin(), plan_.actions.end(), found,
                                              [](long n, const SyncAction& action) {
                                                  return n + (action.kind == SyncAction::WriteCard    ? 1
                                                              : action.kind == SyncAction::DeleteCard ? -1
                                                                                                      : 0);
                                              });
        return contacts > TAdresar::capacity ? FolderKind::Selection : FolderKind::Mirror;
    }

    // The case of a card that stays in the folder only.
    [[nodiscard]] static SyncCase leftCase(const Card& c)
    {
        if (c.leftComingBack)
            return SyncCase::DeletedHereChangedThereNoRoom;
        switch (*c.left) {
        case LeftReason::NoContact:
        case LeftReason::NotAPerson: return SyncCase::NoContact;
        case LeftReason::EmptiedThere: return SyncCase::DeletedHereEmptiedThere;
        case LeftReason::TakenOut: return c.out ? SyncCase::OutOfTheBook : SyncCase::TakenOut;
        case LeftReason::NotTaken: return SyncCase::NewThereNotTaken;
        case LeftReason::NoRoom: break;
        }
        return SyncCase::NewThereNoRoom;
    }

    // A card whose link lost its record here while the folder changed it.
    [[nodiscard]] bool isRemovedHereAndChangedThere(Index c) const
    {
        return std::any_of(links_.begin(), links_.end(), [&](const Link& link) {
            return caseOf(link) == SyncCase::DeletedHereChangedThere && !link.position &&
                   (link.card == c || link.cardOfAnother == c);
        });
    }

    // A card for a record born here, named after a UID that no card of the
    // folder holds and no file takes.
    VdirFile newCard(const TKontakt& record)
    {
        for (int occurrence = 1;; ++occurrence) {
            const std::string uid = recordUid(record, occurrence);
            const std::string name = uid + ".vcf";
            const bool taken = plannedNames_.contains(name) ||
                               std::find(input_.unreadable.begin(), input_.unreadable.end(), name) !=
                                   input_.unreadable.end() ||
                               std::any_of(cards_.begin(), cards_.end(),
                                           [&](const Card& c) { return c.uid == uid || c.file->name == name; });
            if (!taken)
                return {name, exportVCard(record, uid, VCardVersion::V3_0)};
        }
    }

    Card& card(const Link& link) { return cards_[*link.card]; }

    // The contact key of a card that holds a record.
    [[nodiscard]] static const std::string& cardContact(const Card& c)
    {
        if (!c.contact)
            c.contact = std::make_unique<const std::string>(contactKey(*c.record));
        return *c.contact;
    }

    // A card's bytes, read again where only its summary is held; they must
    // be the bytes it was read with.
    [[nodiscard]] std::string bytesOf(const Card& c) const
    {
        if (!c.summarized)
            return c.file->bytes;
        std::optional<std::string> bytes = input_.cardBytes ? input_.cardBytes(c.file->name) : std::nullopt;
        if (!bytes || contentHash(*bytes) != c.hash)
            throw CardChangedMeanwhile(c.file->name);
        return std::move(*bytes);
    }

    SyncInput input_;
    SyncPlan plan_;
    std::vector<Card> cards_;
    std::vector<Position> positions_;
    std::vector<Link> links_;
    std::vector<Index> appended_;  // links of records that come from the folder, in order
    std::set<std::string> plannedNames_;
    std::set<Index> conflictedCards_;  // cards whose texts changed differently here
};

} // namespace

SyncPlan planSync(SyncInput input)
{
    return Merge(std::move(input)).run();
}
