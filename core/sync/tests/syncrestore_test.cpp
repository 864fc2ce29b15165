#include "syncrestore.h"

#include "listmerge.h"
#include "phonecard.h"
#include "windows1250.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// What the first sync of a list leaves: its cards and its state.
struct LastSync {
    std::vector<VdirFile> files;
    SyncState state;

    // The name must be among the files, since the search result is dereferenced directly. It
    // returns a reference so that a test can replace a card in place.
    VdirFile& file(const std::string& name)
    {
        return *std::find_if(files.begin(), files.end(), [&](const VdirFile& f) { return f.name == name; });
    }
};

// Each inner vector needs three texts: given name, surname, phone. A record the list does not
// accept fails the test at once, so later counts can be relied on.
TAdresar listOfTexts(const std::vector<std::vector<std::string>>& texts)
{
    TAdresar list;
    for (const std::vector<std::string>& t : texts)
        EXPECT_TRUE(list.Pridat(utf8ToWindows1250(t[0]), utf8ToWindows1250(t[1]), utf8ToWindows1250(t[2])));
    return list;
}

// The list's lines without their positions: "Jan Novák: 123".
std::vector<std::string> shownList(const TAdresar& list)
{
    std::vector<std::string> lines = list.Vypis();
    // Cuts after the first ". " only, so "1. Jan Novák: 123" loses its first three characters and
    // a later dot in a name stays.
    std::transform(lines.begin(), lines.end(), lines.begin(),
                   [](const std::string& line) { return windows1250ToUtf8(line.substr(line.find(". ") + 2)); });
    return lines;
}

// The plan's WriteCard actions play the part of the folder: each one's file name and bytes become
// a card, next to the state that the same plan produced.
LastSync firstSyncOf(const TAdresar& list)
{
    const SyncPlan plan = planSync({std::nullopt, list, {}, {}, false, "DIR"});
    EXPECT_FALSE(plan.refusal);
    LastSync synced;
    for (const SyncAction& written : actionsOf(plan, SyncAction::WriteCard))
        synced.files.push_back({written.file, written.bytes});
    synced.state = plan.state;
    return synced;
}

// The book the tests sync: twins among them, in an order of its own.
const TAdresar syncedBook = listOfTexts({{"Petr", "Svoboda", "777"},
                                         {"Jan", "Novák", "123"},
                                         {"Eva", "Malá", "555"},
                                         {"Jan", "Novák", "123"}});

// The records of the state's entries, in its order, as their cards hold them.
std::vector<std::string> linkedInStatesOrder(const LastSync& synced)
{
    TAdresar list;
    for (const SyncStateEntry& entry : synced.state.entries) {
        const auto found = std::find_if(synced.files.begin(), synced.files.end(),
                                        [&](const VdirFile& f) { return f.name == entry.file; });
        // Copied out of the temporary result, so the texts are read from a record that is still
        // alive. They are already in the list's encoding and need no conversion. Each entry's file
        // must still be present, so tests that drop or rename cards call this beforehand.
        const TKontakt record = *readCardRecord(found->bytes).record;
        EXPECT_TRUE(list.Pridat(record.jmeno.text(), record.prijmeni.text(), record.telefon.text()));
    }
    return shownList(list);
}

} // namespace

TEST(SyncRestore, BringsBackEveryLinkedContactTwinsTwiceInTheBooksOrder)
{
    const LastSync synced = firstSyncOf(syncedBook);
    const std::vector<std::string> linked = linkedInStatesOrder(synced);
    // The state keeps the book's order, not the files' names': the numbers
    // under "Vyber pořadí" point at the same people again.
    ASSERT_EQ(linked, shownList(syncedBook));
    std::vector<VdirFile> byName = synced.files;
    std::sort(byName.begin(), byName.end(), [](const VdirFile& a, const VdirFile& b) { return a.name > b.name; });

    const RestorePlan plan = planRestore(synced.state, TAdresar{}, byName);
    EXPECT_FALSE(plan.refusal);
    EXPECT_EQ(shownList(plan.list), linked);
    EXPECT_EQ(std::count(linked.begin(), linked.end(), "Jan Novák: 123"), 2);
    EXPECT_EQ(plan.restored, 4);
    EXPECT_TRUE(plan.gone.empty());
}

TEST(SyncRestore, TheListsOtherRecordsFollowAndALinkedOneIsNotTakenTwice)
{
    const LastSync synced = firstSyncOf(syncedBook);
    // Another program wrote its own list over the book; one of its records is Eva's.
    const TAdresar foreign = listOfTexts({{"Ota", "Dvořák", "4"}, {"Eva", "Malá", "555"}, {"Jan", "Novák", "123"}});

    // Foreign Eva and Jan each pair with one linked entry, so 4 linked and 3 foreign records give
    // 5 lines, not 7. Only linked records the list lacked count as restored: 4 - 2 = 2.
    const RestorePlan plan = planRestore(synced.state, foreign, synced.files);
    EXPECT_FALSE(plan.refusal);
    std::vector<std::string> expected = linkedInStatesOrder(synced);
    expected.emplace_back("Ota Dvořák: 4");
    EXPECT_EQ(shownList(plan.list), expected);
    EXPECT_EQ(plan.restored, 2);  // one Jan and Petr
}

TEST(SyncRestore, ACardChangedOrRenamedThereComesBackAsItIsNow)
{
    LastSync synced = firstSyncOf(syncedBook);
    // Found by phone because the state has its own order. The entry keeps the old file name after
    // the card is replaced below, so the UID is what still ties the two together.
    const SyncStateEntry& petr = *std::find_if(synced.state.entries.begin(), synced.state.entries.end(),
                                               [&](const SyncStateEntry& e) {
                                                   return readCardRecord(synced.file(e.file).bytes).record->telefon.text() == "777";
                                               });
    // Edited on a phone, which saved it under a name of its own.
    synced.file(petr.file) = {"phone-42.vcf", phoneCard(petr.uid, "Petr", "Svoboda", "778")};

    const RestorePlan plan = planRestore(synced.state, TAdresar{}, synced.files);
    const std::vector<std::string> shown = shownList(plan.list);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Petr Svoboda: 778"), 1) << testing::PrintToString(shown);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Petr Svoboda: 777"), 0);
    // The edited card replaces the old record instead of adding a fifth.
    EXPECT_EQ(shown.size(), 4U);
}

TEST(SyncRestore, ACardGoneKeepsItsRecordFromTheListInItsPlaceOrIsNamed)
{
    LastSync synced = firstSyncOf(syncedBook);
    const std::vector<std::string> linked = linkedInStatesOrder(synced);
    std::vector<VdirFile> files;
    std::string evasFile;
    for (const VdirFile& file : synced.files) {
        // Copied into a string before the temporary result that owns the record goes away.
        const std::string phone(readCardRecord(file.bytes).record->telefon.text());
        if (phone == "555")
            evasFile = file.name;
        else if (phone != "777")
            files.push_back(file);
    }
    // Both cards are gone from the folder; the list still holds Petr.
    const RestorePlan plan = planRestore(synced.state, listOfTexts({{"Petr", "Svoboda", "777"}}), files);
    EXPECT_FALSE(plan.refusal);
    std::vector<std::string> expected = linked;
    std::erase(expected, "Eva Malá: 555");
    EXPECT_EQ(shownList(plan.list), expected);
    // Eva is neither in the folder nor in the list, so she is reported by the file name from the
    // state. Petr is not reported, as the list supplies him.
    EXPECT_EQ(plan.gone, std::vector<std::string>{evasFile});
    // The two Jans come from their cards; Petr was in the list already and is not counted.
    EXPECT_EQ(plan.restored, 2);
}

TEST(SyncRestore, MoreThanTenRefusesNamingTheOnesThatWouldNotFitAndChangesNothing)
{
    const LastSync synced = firstSyncOf(listOfTexts({{"A", "Jedna", "1"}, {"B", "Dva", "2"}, {"C", "Tři", "3"},
                                                      {"D", "Čtyři", "4"}, {"E", "Pět", "5"}, {"F", "Šest", "6"},
                                                      {"G", "Sedm", "7"}, {"H", "Osm", "8"}}));
    // Eight linked records and four others make 11, because Jedna is linked already. Ota and Iva
    // fill places nine and ten, which leaves the nameless record over; it is named by its phone.
    const TAdresar others = listOfTexts({{"Ota", "Dvořák", "9"}, {"Iva", "Bílá", "10"}, {"", "", "603 11"},
                                         {"A", "Jedna", "1"}});

    const RestorePlan plan = planRestore(synced.state, others, synced.files);
    // An assertion, since the lines below dereference the refusal.
    ASSERT_TRUE(plan.refusal);
    EXPECT_NE(plan.refusal->find("11, more than ten; nothing was changed"), std::string::npos) << *plan.refusal;
    EXPECT_NE(plan.refusal->find("These would not fit: 603 11"), std::string::npos) << *plan.refusal;
    for (const char* fits : {"Ota", "Iva", "Jedna"})
        EXPECT_EQ(plan.refusal->find(fits), std::string::npos) << fits;
    // A refused plan carries the list it was given, not a partly merged one.
    EXPECT_TRUE(sameTexts(plan.list, others));
    EXPECT_EQ(plan.restored, 0);

    // Ten fit.
    TAdresar ten = others;
    (void)ten.Odebrat(3);
    // Positions count from one, so the nameless record was removed: 8 linked, Ota and Iva make
    // exactly ten, the largest size accepted.
    EXPECT_FALSE(planRestore(synced.state, ten, synced.files).refusal);
}

// A card a client renamed, without a UID to find it by, is found by its
// contact: it comes back, and no other card is taken for it.
TEST(SyncRestore, ARenamedCardWithoutAUidIsFoundByItsContact)
{
    LastSync synced = firstSyncOf(syncedBook);
    for (VdirFile& file : synced.files) {
        std::string& bytes = file.bytes;
        bytes.erase(bytes.find("UID:"), bytes.find("\r\n", bytes.find("UID:")) + 2 - bytes.find("UID:"));
        file.name = "renamed-" + file.name;
    }
    for (SyncStateEntry& entry : synced.state.entries)
        entry.uid.clear();
    const RestorePlan plan = planRestore(synced.state, TAdresar{}, synced.files);
    EXPECT_FALSE(plan.refusal);
    EXPECT_EQ(shownList(plan.list), shownList(syncedBook));
    EXPECT_TRUE(plan.gone.empty());
    EXPECT_EQ(plan.restored, 4);
}

namespace {

// The cards as a client without UIDs keeps them: each UID line gone, and
// the state's with them.
void withoutUids(LastSync& synced)
{
    for (VdirFile& file : synced.files) {
        std::string& bytes = file.bytes;
        const std::size_t uid = bytes.find("UID:");
        bytes.erase(uid, bytes.find("\r\n", uid) + 2 - uid);
    }
    for (SyncStateEntry& entry : synced.state.entries)
        entry.uid.clear();
}

// The files of the cards whose phone is this.
std::vector<std::string> filesWithPhone(const LastSync& synced, const std::string& phone)
{
    std::vector<std::string> names;
    for (const VdirFile& file : synced.files)
        if (readCardRecord(file.bytes).record->telefon.text() == phone)
            names.push_back(file.name);
    return names;
}

} // namespace

// Twins whose cards have no UID, found by their contact: a card is one
// link's at most, so that one of the twins' cards gone brings the contact
// back once, whether the other stays under its name or was renamed.
TEST(SyncRestore, TwinsWithoutAUidComeBackOnceForEachCardThere)
{
    for (const bool renamed : {false, true}) {
        for (const int gone : {0, 1}) {
            SCOPED_TRACE(std::string(renamed ? "the other renamed" : "the other under its name") + ", twin " +
                         std::to_string(gone) + " gone");
            LastSync synced = firstSyncOf(syncedBook);
            withoutUids(synced);
            const std::vector<std::string> jans = filesWithPhone(synced, "123");
            ASSERT_EQ(jans.size(), 2U);
            std::erase_if(synced.files, [&](const VdirFile& f) { return f.name == jans[gone]; });
            if (renamed)
                synced.file(jans[1 - gone]).name = "renamed.vcf";

            const RestorePlan plan = planRestore(synced.state, TAdresar{}, synced.files);
            EXPECT_FALSE(plan.refusal);
            const std::vector<std::string> shown = shownList(plan.list);
            EXPECT_EQ(std::count(shown.begin(), shown.end(), "Jan Novák: 123"), 1) << testing::PrintToString(shown);
            EXPECT_EQ(shown.size(), 3U);
            EXPECT_EQ(plan.restored, 3);
            EXPECT_EQ(plan.gone.size(), 1U);
        }
    }
}

// The list's record of the same name with another phone is another
// contact: it is not taken for a linked one, which comes back beside it,
// or, with its card gone, is named as gone.
TEST(SyncRestore, ARecordWithAnotherPhoneIsNotTakenForTheLinkedOne)
{
    const TAdresar janElsewhere = listOfTexts({{"Jan", "Novák", "456"}});
    {
        SCOPED_TRACE("its cards there");
        const LastSync synced = firstSyncOf(syncedBook);
        const RestorePlan plan = planRestore(synced.state, janElsewhere, synced.files);
        std::vector<std::string> expected = linkedInStatesOrder(synced);
        expected.emplace_back("Jan Novák: 456");
        EXPECT_EQ(shownList(plan.list), expected);
        EXPECT_EQ(plan.restored, 4);
    }
    {
        SCOPED_TRACE("its cards gone");
        LastSync synced = firstSyncOf(syncedBook);
        const std::vector<std::string> jans = filesWithPhone(synced, "123");
        std::erase_if(synced.files, [](const VdirFile& f) { return readCardRecord(f.bytes).record->telefon.text() == "123"; });
        const RestorePlan plan = planRestore(synced.state, janElsewhere, synced.files);
        std::vector<std::string> expected = shownList(syncedBook);
        std::erase(expected, "Jan Novák: 123");
        expected.emplace_back("Jan Novák: 456");
        EXPECT_EQ(shownList(plan.list), expected);
        std::vector<std::string> gone = plan.gone;
        std::vector<std::string> expectedGone = jans;
        std::sort(gone.begin(), gone.end());
        std::sort(expectedGone.begin(), expectedGone.end());
        EXPECT_EQ(gone, expectedGone);
        EXPECT_EQ(plan.restored, 2);
    }
}

// A renamed card without a UID is found by its contact alone, never taken
// for another contact whose card is gone: that one is named as gone.
TEST(SyncRestore, ARenamedCardWithoutAUidIsNotTakenForAnotherContactsGoneOne)
{
    LastSync synced = firstSyncOf(syncedBook);
    withoutUids(synced);
    const std::string petrs = filesWithPhone(synced, "777").front();
    std::erase_if(synced.files, [&](const VdirFile& f) { return f.name == petrs; });
    synced.file(filesWithPhone(synced, "555").front()).name = "renamed.vcf";

    const RestorePlan plan = planRestore(synced.state, TAdresar{}, synced.files);
    EXPECT_FALSE(plan.refusal);
    std::vector<std::string> expected = shownList(syncedBook);
    std::erase(expected, "Petr Svoboda: 777");
    EXPECT_EQ(shownList(plan.list), expected);
    EXPECT_EQ(plan.gone, std::vector<std::string>{petrs});
}

// Twins: one's card emptied there under its name, the other's renamed by a
// client; the book lost but one of them. Both come back: the emptied card's
// as the list holds it, the renamed card's as it is, which the emptied
// card's link does not take for its own.
TEST(SyncRestore, AnEmptiedCardsLinkTakesNoTwinsRenamedCard)
{
    LastSync synced = firstSyncOf(syncedBook);
    std::vector<std::string> jans;
    for (const SyncStateEntry& entry : synced.state.entries)
        if (readCardRecord(synced.file(entry.file).bytes).record->telefon.text() == "123")
            jans.push_back(entry.file);
    ASSERT_EQ(jans.size(), 2U);
    synced.file(jans[0]).bytes = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:emptied\r\nN:;;;;\r\nFN:\r\nEND:VCARD\r\n";
    synced.file(jans[1]).name = "renamed.vcf";

    const RestorePlan plan = planRestore(synced.state, listOfTexts({{"Jan", "Novák", "123"}}), synced.files);
    EXPECT_FALSE(plan.refusal);
    EXPECT_EQ(shownList(plan.list), shownList(syncedBook));
    EXPECT_TRUE(plan.gone.empty());
}
