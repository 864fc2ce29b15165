/*
 * Finds the folder's cards that the given names mean and adds their contacts to a copy of the
 * list, all of them or none. planTake has candidatesOf read the cards once, then settles the names
 * in order, each against the list as the earlier names left it. The first name that cannot be
 * settled ends the loop with a refusal and undoes what was added.
 */
#include "synctake.h"

#include "listmerge.h"
#include "messagetext.h"
#include "textfold.h"
#include "vcard.h"
#include "vcardcontacts.h"

#include <algorithm>

namespace {

// A card of one contact, with the names a user may call it by.
struct Candidate {
    // Points into the caller's vector of files, which has to stay unchanged while the candidates
    // are in use.
    const VdirFile* file;
    TKontakt record;
    std::vector<std::string> names;  // folded
    std::string uid;
};

std::vector<Candidate> candidatesOf(const std::vector<VdirFile>& files)
{
    std::vector<Candidate> found;
    for (const VdirFile& file : files) {
        const CardReading reading = readCardRecord(file.bytes);
        if (!reading.record)
            continue;
        // readCardRecord read it as one card: it reads again.
        const VCard card = readVCards(file.bytes).front();
        Candidate candidate{&file, *reading.record, {}, reading.uid};
        if (const std::optional<CardContact> contact = contactFromCard(card))
            candidate.names.push_back(foldedForMatching(fullName(contact->givenName, contact->familyName)));
        // FN values are escaped by the rules of the card's version, so they are unescaped before
        // they are folded.
        for (const VCardProperty* fn : card.all("FN"))
            candidate.names.push_back(foldedForMatching(unescapeText(fn->value, card.version)));
        found.push_back(std::move(candidate));
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.file->name < b.file->name; });
    return found;
}

} // namespace

TakePlan planTake(const TAdresar& list, const std::vector<VdirFile>& files, const std::vector<std::string>& names)
{
    TakePlan plan;
    plan.list = list;
    const std::vector<Candidate> candidates = candidatesOf(files);
    for (const std::string& name : names) {
        const std::string folded = foldedForMatching(name);
        std::vector<const Candidate*> matching;
        for (const Candidate& c : candidates)
            if (c.file->name == name || (!c.uid.empty() && c.uid == name) ||
                std::find(c.names.begin(), c.names.end(), folded) != c.names.end())
                matching.push_back(&c);
        // Looks in plan.list, not in list, so a contact added for an earlier name counts: the same
        // name given twice is taken once and then listed in already.
        const auto inBook = [&](const Candidate* c) {
            for (int i = 1; i <= plan.list.pocet(); ++i)
                if (sameTexts(plan.list.slot(i), c->record))
                    return true;
            return false;
        };
        // Cards whose contact the book holds are dropped before the matches are counted: of two
        // cards named alike, one of them in the book, the other is taken without a refusal.
        // someInBook has to be set before the erase, which invalidates held.
        const auto held = std::partition(matching.begin(), matching.end(), [&](const Candidate* c) { return !inBook(c); });
        const bool someInBook = held != matching.end();
        matching.erase(held, matching.end());
        std::string shown = shownText(name);
        if (matching.empty() && someInBook) {
            plan.already.push_back(shown);
            continue;
        }
        if (matching.empty()) {
            plan.refusal = say("%1: no card of the folder has this name; nothing was changed",
                               "%1: žádná vizitka ve složce nemá toto jméno; nic nebylo změněno", {shown});
            break;
        }
        if (matching.size() > 1) {
            std::vector<std::string> named(matching.size());
            std::transform(matching.begin(), matching.end(), named.begin(),
                           [](const Candidate* c) { return shownName(c->file->name); });
            plan.refusal = say("%1: %2 cards have this name (%3); take one by its file name; nothing was changed",
                               "%1: toto jméno má %2 vizitek (%3); vezměte jednu podle jména souboru; nic nebylo "
                               "změněno",
                               {shown, std::to_string(matching.size()), joinedNames(named)});
            break;
        }
        const TKontakt& record = matching.front()->record;
        if (!plan.list.Pridat(record.jmeno.text(), record.prijmeni.text(), record.telefon.text())) {
            plan.refusal = say("%1: the address book is full (ten contacts): remove one first; nothing was changed",
                               "%1: adresář je plný (deset kontaktů): nejdřív jeden odeberte; nic nebylo změněno",
                               {shown});
            break;
        }
        plan.taken.push_back(matching.front()->file->name);
    }
    // Earlier names may have added records by now: if the third name is refused, the first two are
    // withdrawn here. Names in already stay listed.
    if (plan.refusal) {
        plan.list = list;
        plan.taken.clear();
    }
    return plan;
}
