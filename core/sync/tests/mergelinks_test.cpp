// How the merge links records to cards where the state is an older
// release's, where cards were taken out of the book, and where removals and
// additions here pair into edits: each a small scenario through planSync,
// planned from the cards' bytes and from their summaries alike.

#include "vcardsync.h"

#include "contactuid.h"
#include "phonecard.h"
#include "syncnotes.h"
#include "syncsides.h"
#include "vcardcontacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string textsOfRecord(const TKontakt& record)
{
    return std::string(record.jmeno.text()) + ' ' + std::string(record.prijmeni.text()) + ' ' +
           std::string(record.telefon.text());
}

// The list's records as "first surname phone", sorted.
std::vector<std::string> sortedRecordsOf(const TAdresar& records)
{
    std::vector<std::string> texts;
    for (int i = 1; i <= records.pocet(); ++i)
        texts.push_back(textsOfRecord(records.slot(i)));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// What the folder's cards read as, sorted.
std::vector<std::string> sortedCardsOf(const std::map<std::string, std::string>& folder)
{
    std::vector<std::string> texts;
    for (const auto& entry : folder) {
        const CardReading reading = readCardRecord(entry.second);
        texts.push_back(reading.record ? textsOfRecord(*reading.record) : "none");
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The link a state holds of a record and its card.
SyncStateEntry linkOfCard(const TKontakt& record, const std::string& uid, const std::string& file,
                          const std::string& bytes, bool out = false)
{
    SyncStateEntry entry;
    entry.contact = contactKey(record);
    entry.texts = contactTextsOf(record);
    entry.uid = uid;
    entry.file = file;
    entry.hash = contentHash(bytes);
    entry.out = out;
    return entry;
}

// The plan's actions on `file`.
std::vector<SyncAction> actionsOn(const SyncPlan& plan, const std::string& file)
{
    std::vector<SyncAction> found;
    std::copy_if(plan.actions.begin(), plan.actions.end(), std::back_inserter(found),
                 [&](const SyncAction& action) { return action.file == file; });
    return found;
}

// Jan in the book, linked to jan.vcf; Eva's eva.vcf taken out of it, the
// folder for the test to fill.
SyncSides janInTheBookAndEvaTakenOut()
{
    const TKontakt jan = recordWith("Jan", "Novak", "123"), eva = recordWith("Eva", "Mala", "555");
    SyncSides book;
    (void)book.list.Pridat("Jan", "Novak", "123");
    book.state = SyncState{syncListHash(book.list),
                           {linkOfCard(jan, "jan", "jan.vcf", phoneCard("jan", "Jan", "Novak", "123")),
                            linkOfCard(eva, "eva", "eva.vcf", phoneCard("eva", "Eva", "Mala", "555"), true)},
                           FolderKind::Selection};
    return book;
}


// The book as the first release left it: each record's card named after
// the record's key, which is its UID, and the state's fields as they are.
SyncSides asTheFirstReleaseLeftIt(const TAdresar& list)
{
    SyncSides book;
    book.list = list;
    const std::vector<std::string> keys = recordUids(list);
    std::string state = "adresar-sync 1\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string bytes = exportVCard(list.slot(static_cast<int>(i) + 1), keys[i], VCardVersion::V3_0);
        book.folder[keys[i] + ".vcf"] = bytes;
        state.append(keys[i]).append("\t").append(keys[i]).append("\t").append(keys[i]).append(".vcf\t");
        state.append(contentHash(bytes)).append("\n");
    }
    book.state = parseSyncState(state);
    EXPECT_TRUE(book.state);
    return book;
}

} // namespace

// The first release keyed a record by its texts and their occurrence: a
// change there to a linked card, into another contact even, is that
// contact's change, of one contact or of either twin (the second twin's
// link is of the same contact as the first's), never a conflict that
// brings the card in as another record.
TEST(MergeLinks, TheFirstReleasesLinksTakeTheirCardsChanges)
{
    const TKontakt changes[] = {recordWith("Petr", "Svoboda", "999"), recordWith("Eva", "Mala", "555")};
    const struct {
        int twins;
        std::vector<std::size_t> changed;  // the cards changed there, each into the next of `changes`
    } cases[] = {{1, {0}}, {2, {0}}, {2, {1}}, {2, {0, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.twins << " of the contact, cards changed: " << testing::PrintToString(c.changed));
        TAdresar list;
        for (int i = 0; i < c.twins; ++i)
            ASSERT_TRUE(list.Pridat("Jan", "Novak", "123"));
        const std::vector<std::string> keys = recordUids(list);
        SyncSides book = asTheFirstReleaseLeftIt(list);
        std::vector<std::string> expected(keys.size() - c.changed.size(), "Jan Novak 123");
        for (std::size_t i = 0; i < c.changed.size(); ++i) {
            book.folder[keys[c.changed[i]] + ".vcf"] = exportVCard(changes[i], keys[c.changed[i]], VCardVersion::V3_0);
            expected.push_back(textsOfRecord(changes[i]));
        }
        std::sort(expected.begin(), expected.end());

        const SyncPlan plan = book.sync();
        EXPECT_EQ(sortedRecordsOf(plan.list), expected);
        EXPECT_TRUE(plan.conflicts.empty()) << testing::PrintToString(plan.conflicts);
        EXPECT_EQ(book.folder.size(), keys.size());
        EXPECT_EQ(plan.recordsChanged, static_cast<int>(c.changed.size()));
        EXPECT_EQ(plan.recordsAdded, 0);
    }
}

// A card taken out of the book stays out, under its name or renamed by a
// client that kept its UID, however the folder shrank since; a card new
// there beside it is none of it, and comes in.
TEST(MergeLinks, ACardTakenOutStaysOutAndANewOneComesIn)
{
    const TKontakt jan = recordWith("Jan", "Novak", "123"), eva = recordWith("Eva", "Mala", "555");
    const std::string janCard = phoneCard("jan", "Jan", "Novak", "123"), evaCard = phoneCard("eva", "Eva", "Mala", "555");
    for (const char* evaFile : {"eva.vcf", "moved.vcf"}) {
        SCOPED_TRACE(evaFile);
        SyncSides book;
        ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "123"));
        book.state = SyncState{syncListHash(book.list),
                               {linkOfCard(jan, "jan", "jan.vcf", janCard), linkOfCard(eva, "eva", "eva.vcf", evaCard, true)},
                               FolderKind::Selection};
        // Named so that it comes first.
        book.folder = {{"a-petr.vcf", phoneCard("petr", "Petr", "Svoboda", "777")},
                       {"jan.vcf", janCard},
                       {evaFile, evaCard}};

        const SyncPlan plan = book.sync();
        EXPECT_EQ(plan.kind, FolderKind::Mirror);
        EXPECT_EQ(sortedRecordsOf(plan.list), (std::vector<std::string>{"Jan Novak 123", "Petr Svoboda 777"}));
        const std::vector<SyncAction> onEva = actionsOn(plan, evaFile);
        ASSERT_EQ(onEva.size(), 1U);
        EXPECT_EQ(onEva.front().which, SyncCase::OutOfTheBook);
        EXPECT_EQ(syncNotes(plan).back(), "cards that stay on the server only: 1 (1 taken out of the book)");
        const auto out = std::find_if(plan.state.entries.begin(), plan.state.entries.end(),
                                      [](const SyncStateEntry& entry) { return entry.out; });
        ASSERT_NE(out, plan.state.entries.end());
        EXPECT_EQ(out->file, evaFile);
        EXPECT_EQ(std::count_if(plan.state.entries.begin(), plan.state.entries.end(),
                                [](const SyncStateEntry& entry) { return entry.out; }),
                  1);
        // And the next sync has nothing to do.
        const SyncPlan next = book.sync();
        EXPECT_FALSE(next.listChanged);
        EXPECT_EQ(next.state, plan.state);
    }
}

// A card taken out of the book that turned into a group's card under a new
// UID is kept out by that UID: renamed and a person's card again, it stays
// out.
TEST(MergeLinks, ACardTakenOutIsKeptOutByTheUidItHasNow)
{
    SyncSides book = janInTheBookAndEvaTakenOut();
    book.folder = {{"jan.vcf", phoneCard("jan", "Jan", "Novak", "123")},
                   {"eva.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Eva\r\nUID:group\r\nEND:VCARD\r\n"}};
    (void)book.sync();

    book.folder.erase("eva.vcf");
    book.folder["moved.vcf"] = phoneCard("group", "Eva", "Mala", "555");
    const SyncPlan plan = book.sync();
    EXPECT_EQ(sortedRecordsOf(plan.list), (std::vector<std::string>{"Jan Novak 123"}));
    const std::vector<SyncAction> onEva = actionsOn(plan, "moved.vcf");
    ASSERT_EQ(onEva.size(), 1U);
    EXPECT_EQ(onEva.front().which, SyncCase::OutOfTheBook);
}

// A card taken out of the book, emptied of its contact on the phone and
// renamed by a client that kept its UID, is kept out under its new name: a
// card new there under the old one is none of it, and comes in.
TEST(MergeLinks, ACardTakenOutAndRenamedLeavesItsOldNameToANewCard)
{
    SyncSides book = janInTheBookAndEvaTakenOut();
    const std::string emptied = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:eva\r\nN:;;;;\r\nFN:\r\nEMAIL:eva@localhost\r\nEND:VCARD\r\n";
    book.folder = {{"jan.vcf", phoneCard("jan", "Jan", "Novak", "123")}, {"moved.vcf", emptied}};
    (void)book.sync();

    book.folder["eva.vcf"] = phoneCard("ota", "Ota", "Mraz", "1");
    const SyncPlan plan = book.sync();
    EXPECT_EQ(sortedRecordsOf(plan.list), (std::vector<std::string>{"Jan Novak 123", "Ota Mraz 1"}));
    const std::vector<SyncAction> onEva = actionsOn(plan, "moved.vcf");
    ASSERT_EQ(onEva.size(), 1U);
    EXPECT_EQ(onEva.front().which, SyncCase::OutOfTheBook);
}

// A removed record whose card holds another contact now, with two new
// records here that each could be it: neither is paired with it, all three
// are kept, and as the changes of both sides agree no conflict is told.
TEST(MergeLinks, NoConflictWhereAChangedCardAgreesWithARecordNotPairedWithIt)
{
    const TKontakt jan = recordWith("Jan", "Novak", "123");
    TAdresar before;
    ASSERT_TRUE(before.Pridat("Jan", "Novak", "123"));
    SyncSides book;
    ASSERT_TRUE(book.list.Pridat("Jan", "Novakova", "123"));
    ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "555"));
    book.state = SyncState{syncListHash(before),
                           {linkOfCard(jan, "jan", "jan.vcf", phoneCard("jan", "Jan", "Novak", "123"))},
                           FolderKind::Mirror};
    book.folder = {{"jan.vcf", phoneCard("jan", "Jana", "Novak", "123")}};

    const SyncPlan plan = book.sync();
    EXPECT_TRUE(plan.conflicts.empty()) << testing::PrintToString(plan.conflicts);
    EXPECT_EQ(sortedRecordsOf(plan.list),
              (std::vector<std::string>{"Jan Novak 555", "Jan Novakova 123", "Jana Novak 123"}));
}

// The state keeps a card taken out of the book with its contact as last
// seen: as the card read when taken out, and as it reads after a change
// there while out.
TEST(MergeLinks, TheStateKeepsACardTakenOutAsLastSeen)
{
    const TKontakt jan = recordWith("Jan", "Novak", "123"), eva = recordWith("Eva", "Mala", "555");
    const std::string janCard = phoneCard("jan", "Jan", "Novak", "123"), evaCard = phoneCard("eva", "Eva", "Mala", "555");
    SyncSides book;
    ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "123"));
    ASSERT_TRUE(book.list.Pridat("Eva", "Mala", "555"));
    book.folder = {{"jan.vcf", janCard}, {"eva.vcf", evaCard}};
    for (int i = 0; i < TAdresar::capacity; ++i)
        book.folder["other" + std::to_string(i) + ".vcf"] =
            phoneCard("other" + std::to_string(i), "Other", "Person", "60" + std::to_string(i));
    book.state = SyncState{syncListHash(book.list),
                           {linkOfCard(jan, "jan", "jan.vcf", janCard), linkOfCard(eva, "eva", "eva.vcf", evaCard)},
                           FolderKind::Selection};
    ASSERT_EQ(book.list.Odebrat(2), RemovalResult::Odebrano);
    const auto outEntry = [](const SyncPlan& plan) {
        const auto out = std::find_if(plan.state.entries.begin(), plan.state.entries.end(),
                                      [](const SyncStateEntry& entry) { return entry.out && entry.file == "eva.vcf"; });
        return out == plan.state.entries.end() ? std::optional<SyncStateEntry>() : std::optional(*out);
    };

    const std::optional<SyncStateEntry> takenOut = outEntry(book.sync());
    ASSERT_TRUE(takenOut);
    EXPECT_EQ(takenOut->contact, contactKey(eva));
    EXPECT_EQ(takenOut->texts, contactTextsOf(eva));

    book.folder["eva.vcf"] = phoneCard("eva", "Eva", "Mala", "556");
    const std::optional<SyncStateEntry> changed = outEntry(book.sync());
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->contact, contactKey(recordWith("Eva", "Mala", "556")));
    EXPECT_EQ(changed->texts, contactTextsOf(recordWith("Eva", "Mala", "556")));
    EXPECT_EQ(changed->hash, contentHash(book.folder["eva.vcf"]));
    EXPECT_EQ(sortedRecordsOf(book.list), (std::vector<std::string>{"Jan Novak 123"}));
}

// A state of the release before keeps a link's key alone. Where the card is
// unchanged since but reads as other texts than the key's (that release read
// it otherwise), and the record was edited here, the edit updates that card
// in place, from the texts it reads as; it is never deleted for a new one.
TEST(MergeLinks, AnEditHereUpdatesACardAnOlderStateKnewByKeyAlone)
{
    SyncSides book;
    for (const auto& [first, surname, phone] : {std::tuple{"Jan", "Novak", "123"}, {"Petr", "Svoboda", "777"},
                                                {"Eva", "Mala", "555"}})
        ASSERT_TRUE(book.list.Pridat(first, surname, phone));
    std::string state = "adresar-sync 2 " + syncListHash(book.list) + '\n';
    for (int i = 1; i <= book.list.pocet(); ++i) {
        const TKontakt& record = book.list.slot(i);
        const std::string uid(record.jmeno.text());
        // Jan's card as this release reads it: another phone than the key's.
        const std::string bytes = phoneCard(uid, std::string(record.jmeno.text()), std::string(record.prijmeni.text()),
                                            i == 1 ? "999" : std::string(record.telefon.text()));
        book.folder[uid + ".vcf"] = bytes;
        state.append(contactKey(record)).append("\t").append(uid).append("\t").append(uid).append(".vcf\t");
        state.append(contentHash(bytes)).append("\n");
    }
    book.state = parseSyncState(state);
    ASSERT_TRUE(book.state);
    book.list.slot(1).telefon.assign("444");

    const SyncPlan plan = book.sync();
    EXPECT_EQ(actionsOf(plan, SyncAction::DeleteCard).size(), 0U);
    EXPECT_EQ(actionsOf(plan, SyncAction::WriteCard).size(), 0U);
    const std::vector<SyncAction> onJan = actionsOn(plan, "Jan.vcf");
    ASSERT_EQ(onJan.size(), 1U);
    EXPECT_EQ(onJan.front().kind, SyncAction::UpdateCard);
    EXPECT_EQ(sortedCardsOf(book.folder), (std::vector<std::string>{"Eva Mala 555", "Jan Novak 444", "Petr Svoboda 777"}));
    EXPECT_NE(book.folder["Jan.vcf"].find("EMAIL:someone@localhost"), std::string::npos);
    EXPECT_EQ(sortedRecordsOf(book.list),
              (std::vector<std::string>{"Eva Mala 555", "Jan Novak 444", "Petr Svoboda 777"}));
}

// Two records removed here and two added, where one of the pairings that
// share the name or the phone is a conflict (both sides changed one text
// differently): that one is no pairing, and the other two make the edits;
// each card is updated to its own contact, none is held twice in the folder
// while another is lost there, and no conflict is told of a card that an
// edit took.
TEST(MergeLinks, AConflictingPairIsNoPairing)
{
    SyncSides book;
    ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "111"));
    ASSERT_TRUE(book.list.Pridat("Petr", "Svoboda", "222"));
    (void)book.sync();
    ASSERT_EQ(book.folder.size(), 2U);
    std::string janFile;
    for (const auto& [name, bytes] : book.folder)
        if (readCardRecord(bytes).record->jmeno.text() == "Jan")
            janFile = name;
    // There: Jan's phone changed. Here: Jan renamed Josef, and Petr
    // become another Jan, with Petr's phone and a phone of his own to Jan.
    book.folder[janFile] = exportVCard(recordWith("Jan", "Novak", "999"), janFile.substr(0, janFile.size() - 4),
                                       VCardVersion::V3_0);
    book.list.Vyprazdnit();
    ASSERT_TRUE(book.list.Pridat("Josef", "Novak", "111"));
    ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "222"));

    const SyncPlan plan = book.sync();
    EXPECT_EQ(actionsOf(plan, SyncAction::DeleteCard).size(), 0U);
    EXPECT_EQ(actionsOf(plan, SyncAction::WriteCard).size(), 0U);
    EXPECT_EQ(sortedRecordsOf(book.list), (std::vector<std::string>{"Jan Novak 222", "Josef Novak 999"}));
    EXPECT_EQ(sortedCardsOf(book.folder), (std::vector<std::string>{"Jan Novak 222", "Josef Novak 999"}));
    // Jan's card is Josef's edit: no conflict keeps it beside a record.
    EXPECT_TRUE(plan.conflicts.empty()) << testing::PrintToString(plan.conflicts);
    const SyncPlan next = book.sync();
    EXPECT_FALSE(next.listChanged);
    EXPECT_EQ(sortedCardsOf(book.folder), (std::vector<std::string>{"Jan Novak 222", "Josef Novak 999"}));
}
