// Rules of the sync that no other test would miss if one line of the merge
// or of its executor changed: each a small scenario through the public
// steps, planSync on both sides held in memory, or runSyncSteps on a real
// data file and folder.

#include "syncnotes.h"
#include "syncrun.h"

#include "contactuid.h"
#include "listmerge.h"
#include "phonecard.h"
#include "syncformat.h"
#include "syncsides.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// ASCII as UTF-16LE with its byte-order mark: a card no update in place can
// hold, since its lines are not its bytes.
std::string inUtf16(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (const char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

// A record's texts as "first surname phone", the list's order kept.
std::vector<std::string> textsOf(const TAdresar& list)
{
    std::vector<std::string> texts;
    for (int i = 1; i <= list.pocet(); ++i)
        texts.push_back(std::string(list.slot(i).jmeno.text()) + ' ' + std::string(list.slot(i).prijmeni.text()) +
                        ' ' + std::string(list.slot(i).telefon.text()));
    return texts;
}

std::vector<std::string> sorted(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The book, the folder and the last sync's state, with a record added or
// removed here and a card found by its record's first name.
struct Sides : SyncSides {
    void add(const std::string& first, const std::string& surname, const std::string& phone)
    {
        EXPECT_TRUE(list.Pridat(first, surname, phone));
    }

    void remove(const std::string& texts)
    {
        const std::vector<std::string> all = textsOf(list);
        const auto found = std::find(all.begin(), all.end(), texts);
        ASSERT_NE(found, all.end()) << texts;
        ASSERT_EQ(list.Odebrat(static_cast<int>(found - all.begin()) + 1), RemovalResult::Odebrano);
    }

    // The file of the card whose record has this first name.
    [[nodiscard]] std::string cardOf(const std::string& first) const
    {
        for (const auto& [name, bytes] : folder)
            if (const CardReading reading = readCardRecord(bytes); reading.record && reading.record->jmeno.text() == first)
                return name;
        ADD_FAILURE() << "no card of " << first;
        return {};
    }
};

// Jan, Petr and Eva born here and synced.
Sides threeSynced()
{
    Sides sides;
    sides.add("Jan", "Novak", "123");
    sides.add("Petr", "Svoboda", "777");
    sides.add("Eva", "Mala", "555");
    (void)sides.sync();
    EXPECT_EQ(sides.folder.size(), 3U);
    return sides;
}

bool nothingToDo(const SyncPlan& plan)
{
    return !plan.listChanged && std::all_of(plan.actions.begin(), plan.actions.end(), [](const SyncAction& action) {
        return action.kind == SyncAction::Keep || action.kind == SyncAction::LeaveCard;
    });
}

// The state as the release before wrote it: each link its contact's key,
// UID, file and hash, without the texts the link was made from.
SyncState asTheReleaseBeforeWroteIt(const SyncState& state)
{
    std::string text = "adresar-sync 2 " + escapeSyncField(state.listHash) + '\n';
    for (const SyncStateEntry& entry : state.entries)
        text += escapeSyncField(entry.contact) + '\t' + escapeSyncField(entry.uid) + '\t' + escapeSyncField(entry.file) +
                '\t' + escapeSyncField(entry.hash) + '\n';
    std::optional<SyncState> parsed = parseSyncState(text);
    EXPECT_TRUE(parsed && !parsed->entries.front().texts) << text;
    return parsed.value_or(SyncState{});
}

} // namespace

// An edit here that the card cannot be made to hold (a card in UTF-16):
// the card stays whole and is named, and the record keeps the edit, with
// whatever the phone changed in other texts, through every later sync;
// never does the card's older text come back over it.
TEST(SyncRules, AnEditTheCardCannotHoldStaysThroughLaterSyncs)
{
    const std::string petrInUtf16 = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Svoboda;Petr;;;\r\nTEL:777\r\n"
                                    "EMAIL:petr@localhost\r\nEND:VCARD\r\n";
    const struct {
        const char* what;
        std::string there;  // the card as the phone changed it meanwhile, or empty
        std::vector<std::string> listed;
    } cases[] = {
        {"the phone changed here", "", {"Jan Novak 123", "Eva Mala 555", "Petr Svoboda 778"}},
        {"and a line the record does not hold there",
         inUtf16("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Svoboda;Petr;;;\r\nTEL:777\r\nEMAIL:svoboda@localhost\r\nEND:VCARD\r\n"),
         {"Jan Novak 123", "Eva Mala 555", "Petr Svoboda 778"}},
        {"and the first name there",
         inUtf16("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Svoboda;Pavel;;;\r\nTEL:777\r\nEMAIL:petr@localhost\r\nEND:VCARD\r\n"),
         {"Jan Novak 123", "Eva Mala 555", "Pavel Svoboda 778"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides = threeSynced();
        const std::string petr = sides.cardOf("Petr");
        sides.folder[petr] = inUtf16(petrInUtf16);
        (void)sides.sync();
        sides.remove("Petr Svoboda 777");
        sides.add("Petr", "Svoboda", "778");
        if (!c.there.empty())
            sides.folder[petr] = c.there;
        const std::string card = sides.folder[petr];

        const SyncPlan plan = sides.sync();
        const auto notHeld = [](const SyncAction& action) {
            return action.which == SyncCase::ChangedHereNotHeld || action.which == SyncCase::ChangedBothNotHeld;
        };
        ASSERT_EQ(std::count_if(plan.actions.begin(), plan.actions.end(), notHeld), 1);
        EXPECT_EQ(std::find_if(plan.actions.begin(), plan.actions.end(), notHeld)->file, petr);
        EXPECT_EQ(sides.folder[petr], card);
        EXPECT_EQ(sides.folder.size(), 3U);
        EXPECT_EQ(textsOf(sides.list), c.listed);
        for (int later = 1; later <= 2; ++later) {
            SCOPED_TRACE("a later sync");
            EXPECT_TRUE(nothingToDo(sides.sync()));
            EXPECT_EQ(textsOf(sides.list), c.listed);
            EXPECT_EQ(sides.folder[petr], card);
        }
    }
}

// A contact changed here whose card without a UID the phone deleted, and
// a card new there without a UID: the link of the deleted card takes no
// other card by its empty UID. The change here wins, and the new card is a
// contact of its own.
TEST(SyncRules, ALinkWhoseCardIsGoneTakesNoCardByAnEmptyUid)
{
    const auto withoutUid = [](const std::string& given, const std::string& surname, const std::string& phone) {
        std::string card = phoneCard("", given, surname, phone);
        return card.erase(card.find("UID:"), std::string_view("UID:\r\n").size());
    };
    SyncSides book;
    ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "123"));
    ASSERT_TRUE(book.list.Pridat("Eva", "Mala", "555"));
    book.folder = {{"jan.vcf", withoutUid("Jan", "Novak", "123")}, {"eva.vcf", withoutUid("Eva", "Mala", "555")}};
    (void)book.sync();
    book.folder.erase("jan.vcf");
    book.folder["ota.vcf"] = withoutUid("Ota", "Mraz", "1");
    ASSERT_EQ(book.list.Odebrat(1), RemovalResult::Odebrano);
    ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "124"));

    const SyncPlan plan = book.sync();
    EXPECT_EQ(sorted(textsOf(plan.list)), (std::vector<std::string>{"Eva Mala 555", "Jan Novak 124", "Ota Mraz 1"}));
    EXPECT_TRUE(plan.conflicts.empty()) << testing::PrintToString(plan.conflicts);
    EXPECT_EQ(readCardRecord(book.folder.at("ota.vcf")).record->jmeno.text(), "Ota");
}

// A file of two cards, or of none, is no one contact: it never comes into
// the book, and stays on the server only.
TEST(SyncRules, AFileOfTwoCardsOrNoneIsNoContact)
{
    SyncSides book;
    book.folder = {{"two.vcf", phoneCard("jan", "Jan", "Novak", "123") + phoneCard("eva", "Eva", "Mala", "555")},
                   {"none.vcf", ""}};
    const SyncPlan plan = book.sync();
    EXPECT_EQ(plan.list.pocet(), 0);
    EXPECT_EQ(plan.serverOnly, 2);
    EXPECT_EQ(book.folder.size(), 2U);
}

// In a folder larger than the book, a contact that both sides changed
// differently is no removal here either: its card comes back beside the
// record here, both kept as contacts, as in a mirror; never taken out.
TEST(SyncRules, InASelectionAConflictKeepsBothInTheBook)
{
    SyncSides book;
    ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "123"));
    book.folder["jan.vcf"] = phoneCard("jan", "Jan", "Novak", "123");
    for (int i = 0; i < TAdresar::capacity; ++i)
        book.folder["other" + std::to_string(i) + ".vcf"] =
            phoneCard("other" + std::to_string(i), "Other", "Person", "60" + std::to_string(i));
    ASSERT_EQ(book.sync().kind, FolderKind::Selection);
    ASSERT_EQ(book.list.Odebrat(1), RemovalResult::Odebrano);
    ASSERT_TRUE(book.list.Pridat("Jan", "Novak", "124"));
    book.folder["jan.vcf"] = phoneCard("jan", "Jan", "Novak", "125");

    const SyncPlan plan = book.sync();
    EXPECT_EQ(sorted(textsOf(plan.list)), (std::vector<std::string>{"Jan Novak 124", "Jan Novak 125"}));
    EXPECT_EQ(plan.conflicts, std::vector<std::string>{"jan.vcf"});
}

// A linked card changed there into another contact, which the book gained
// here as well: the two are one contact, held once, in the card's file;
// the record whose card it was is gone with it.
TEST(SyncRules, ACardChangedThereIntoAContactNewHereIsHeldOnce)
{
    for (const char* typed : {"Anna Kralova 999", "anna KRALOVA 999"}) {
        SCOPED_TRACE(typed);
        Sides sides = threeSynced();
        const std::string petr = sides.cardOf("Petr");
        sides.folder[petr] = phoneCard("petr", "Anna", "Kralova", "999");
        const std::string first(typed, 4), surname(typed + 5, 7);
        sides.add(first, surname, "999");

        const SyncPlan plan = sides.sync();
        EXPECT_EQ(sides.folder.size(), 3U) << "no card written for the contact the folder holds";
        const std::vector<std::string> listed = textsOf(sides.list);
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                [](const std::string& texts) { return texts.ends_with("999"); }),
                  1)
            << ::testing::PrintToString(listed);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "Petr Svoboda 777"), 0);
        EXPECT_EQ(listed.size(), 3U);
        EXPECT_TRUE(nothingToDo(sides.sync()));
        EXPECT_EQ(textsOf(sides.list), listed);
    }
}

// After an upgrade from a state that kept only the contacts' keys, a link's
// texts are those its key names, of the record or of the card: a contact
// changed here has its card updated in place, with what the phone wrote in
// it, never deleted and written anew.
TEST(SyncRules, AfterAnUpgradeFromAStateOfKeysAContactChangedHereIsUpdatedInPlace)
{
    const struct {
        const char* what;
        std::vector<std::string> now;  // Petr Svoboda 777's texts here
        const char* emailThere;        // the e-mail the phone changed since, or null
        std::vector<std::string> inTheCard;
    } cases[] = {
        {"the phone", {"Petr", "Svoboda", "778"}, nullptr, {"TEL;TYPE=CELL:778", "EMAIL:petr@localhost"}},
        {"the name", {"Pavel", "Svoboda", "777"}, nullptr, {"N:Svoboda;Pavel;;;", "FN:Pavel Svoboda", "EMAIL:petr@localhost"}},
        {"the phone, and the e-mail there", {"Petr", "Svoboda", "778"}, "svoboda@localhost",
         {"TEL;TYPE=CELL:778", "EMAIL:svoboda@localhost"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides = threeSynced();
        const std::string petr = sides.cardOf("Petr");
        sides.folder[petr] = phoneCard("petr", "Petr", "Svoboda", "777", "EMAIL:petr@localhost\r\n");
        ASSERT_FALSE(sides.sync().listChanged);
        sides.state = asTheReleaseBeforeWroteIt(*sides.state);
        sides.remove("Petr Svoboda 777");
        sides.add(c.now[0], c.now[1], c.now[2]);
        if (c.emailThere)
            sides.folder[petr] = phoneCard("petr", "Petr", "Svoboda", "777", std::string("EMAIL:") + c.emailThere + "\r\n");

        const SyncPlan plan = sides.sync();
        const std::vector<SyncAction> updates = actionsOf(plan, SyncAction::UpdateCard);
        ASSERT_EQ(updates.size(), 1U);
        EXPECT_EQ(updates.front().file, petr);
        EXPECT_TRUE(actionsOf(plan, SyncAction::WriteCard).empty());
        EXPECT_TRUE(actionsOf(plan, SyncAction::DeleteCard).empty());
        EXPECT_EQ(sides.folder.size(), 3U);
        for (const std::string& line : c.inTheCard)
            EXPECT_NE(sides.folder[petr].find(line + "\r\n"), std::string::npos) << line << " in " << sides.folder[petr];
        EXPECT_EQ(textsOf(sides.list),
                  (std::vector<std::string>{"Jan Novak 123", "Eva Mala 555", c.now[0] + ' ' + c.now[1] + ' ' + c.now[2]}));
        EXPECT_TRUE(nothingToDo(sides.sync()));
    }
}

// The book holds ten: new cards come in while the list, as this sync
// leaves it, has room. Records new here count, as their cards are written,
// and so does a contact changed on both sides, which keeps its place; a
// record the folder deleted, or whose card became a contact another record
// holds, does not. The summary's count is what came in.
TEST(SyncRules, NewCardsComeInWhileTheBookAsThisSyncLeavesItHasRoom)
{
    const struct {
        const char* what;
        int synced;          // records synced before, each with its card
        int newHere;         // records added here since
        bool deletedThere;   // the first record's card deleted there
        bool becameNewHere;  // the first record's card changed there into a record added here
        bool editedBoth;     // the first record's phone changed here, its card's first name there
        int newThere;        // cards new there
        int listed, leftThere;
    } cases[] = {
        {"ten with the records new here", 8, 2, false, false, false, 2, 10, 2},
        {"room for one", 7, 2, false, false, false, 1, 10, 0},
        {"a place the folder freed", 8, 2, true, false, false, 2, 10, 1},
        {"a place a card changed into a contact new here freed", 7, 0, false, true, false, 3, 10, 0},
        {"a full book with a contact changed on both sides", 9, 1, false, false, true, 1, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        for (int i = 0; i < c.synced; ++i)
            sides.add("Synced" + std::to_string(i), "S", std::to_string(100 + i));
        (void)sides.sync();
        for (int i = 0; i < c.newHere; ++i)
            sides.add("Here" + std::to_string(i), "H", std::to_string(200 + i));
        if (c.deletedThere)
            sides.folder.erase(sides.cardOf("Synced0"));
        if (c.becameNewHere) {
            sides.folder[sides.cardOf("Synced0")] = phoneCard("changed", "Anna", "Kralova", "999");
            sides.add("Anna", "Kralova", "999");
        }
        if (c.editedBoth) {
            sides.folder[sides.cardOf("Synced0")] = phoneCard("edited", "Renamed0", "S", "100");
            sides.remove("Synced0 S 100");
            sides.add("Synced0", "S", "199");
        }
        for (int i = 0; i < c.newThere; ++i)
            sides.folder["there-" + std::to_string(i) + ".vcf"] =
                phoneCard("there-" + std::to_string(i), "There" + std::to_string(i), "T", std::to_string(300 + i));

        const SyncPlan plan = sides.sync();
        EXPECT_EQ(plan.kind, FolderKind::Mirror);
        EXPECT_EQ(sides.list.pocet(), c.listed);
        EXPECT_EQ(plan.state.entries.size(), static_cast<std::size_t>(c.listed)) << "a link for each record";
        EXPECT_EQ(plan.serverOnly, c.leftThere);
        EXPECT_EQ(static_cast<int>(actionsOf(plan, SyncAction::LeaveCard).size()), c.leftThere);
        EXPECT_EQ(plan.recordsAdded, c.newThere - c.leftThere);
    }
}

// Without a state, a card that shares only the name or only the phone with
// a record the sync links to no card is named, since one of them may be
// the other's edit; a card that shares nothing, or is linked, is not.
TEST(SyncRules, WithoutAStateANamesakeIsNamedOnlyWhereOnlyTheNameOrThePhoneIsShared)
{
    const struct {
        const char* what;
        std::vector<std::vector<std::string>> records;
        std::map<std::string, std::string> cards;
        std::vector<std::string> namesakes;
    } cases[] = {
        {"the name shared", {{"Jan", "Novak", "123"}}, {{"a.vcf", phoneCard("a", "Jan", "Novak", "456")}}, {"a.vcf"}},
        {"the phone shared", {{"Jan", "Novak", "123"}}, {{"a.vcf", phoneCard("a", "Eva", "Mala", "123")}}, {"a.vcf"}},
        {"nothing shared, neither has a phone",
         {{"Jan", "Novak", ""}},
         {{"a.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Mala;Eva;;;\r\nFN:Eva Mala\r\nEND:VCARD\r\n"}},
         {}},
        {"nothing shared, neither has a name",
         {{"", "", "123"}},
         {{"a.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:456\r\nTEL:456\r\nEND:VCARD\r\n"}},
         {}},
        {"the record linked to its own card",
         {{"Jan", "Novak", "123"}},
         {{"a.vcf", phoneCard("a", "Jan", "Novak", "123")}, {"b.vcf", phoneCard("b", "Jan", "Novak", "456")}},
         {}},
        {"the record linked to a card typed otherwise",
         {{"Jan", "Novak", "123"}},
         {{"a.vcf", phoneCard("a", "JAN", "novak", "123")}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        for (const std::vector<std::string>& texts : c.records)
            sides.add(texts[0], texts[1], texts[2]);
        sides.folder = c.cards;
        const SyncPlan plan = sides.plan();
        EXPECT_EQ(plan.namesakes, c.namesakes);
        const std::vector<std::string> notes = syncNotes(plan);
        for (const auto& [name, bytes] : c.cards)
            EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                    [&](const std::string& note) { return note.starts_with(name + ": shares the name"); }),
                      std::count(c.namesakes.begin(), c.namesakes.end(), name))
                << ::testing::PrintToString(notes);
        EXPECT_TRUE(actionsOf(plan, SyncAction::DeleteCard).empty());
    }
}

namespace {

// A data file and a folder, synced by runSyncSteps; the window's edits
// saved to the file as the window saves them.
class SyncedFiles : public ::testing::Test {
public:
    SyncedFiles() { std::filesystem::create_directory(dir_ / "vdir"); }

    [[nodiscard]] AddressBookFile book() const { return AddressBookFile(dir_ / "adresy.dat"); }
    [[nodiscard]] SyncFolder folder() const { return SyncFolder((dir_ / "vdir").string()); }
    [[nodiscard]] std::filesystem::path card(const std::string& name) const { return dir_ / "vdir" / name; }

    void windowAdds(const std::string& first, const std::string& surname, const std::string& phone) const
    {
        ASSERT_TRUE(book().modify(IfMissing::Create, [&](TAdresar& list) { return list.Pridat(first, surname, phone); }).saved);
    }

    void windowRemoves(const std::string& texts) const
    {
        ASSERT_TRUE(book().modify(IfMissing::Fail, [&](TAdresar& list) {
            const std::vector<std::string> all = textsOf(list);
            const auto found = std::find(all.begin(), all.end(), texts);
            return found != all.end() && list.Odebrat(static_cast<int>(found - all.begin()) + 1) == RemovalResult::Odebrano;
        }).saved);
    }

    [[nodiscard]] std::vector<std::string> listed() const
    {
        TAdresar list;
        (void)book().Nacist(list, Access::ReadOnly);
        return sorted(textsOf(list));
    }

    // The folder's cards by the texts of their records.
    [[nodiscard]] std::map<std::string, std::string> cardsByTexts() const
    {
        std::map<std::string, std::string> cards;
        for (const std::string& name : TempDir::entriesOf(dir_ / "vdir"))
            if (name.ends_with(".vcf"))
                if (const CardReading reading = readCardRecord(readBytes(card(name))); reading.record) {
                    TAdresar one;
                    (void)one.Pridat(reading.record->jmeno.text(), reading.record->prijmeni.text(),
                                     reading.record->telefon.text());
                    cards[textsOf(one).front()] = name;
                }
        return cards;
    }

    SyncRunResult sync(const std::function<void()>& atEachStep = [] {}) const
    {
        return runSyncSteps(book(), folder(), IfMissing::Fail, false, atEachStep);
    }

    // Jan, Petr and Eva added in the window and synced.
    void threeSynced() const
    {
        windowAdds("Jan", "Novak", "123");
        windowAdds("Petr", "Svoboda", "777");
        windowAdds("Eva", "Mala", "555");
        (void)sync();
        ASSERT_EQ(cardsByTexts().size(), 3U);
    }

    // What a save of the data file changes: its bytes, its inode, its time.
    struct Written {
        std::string bytes;
        ino_t inode = 0;
        std::int64_t modified = 0;
        bool operator==(const Written&) const = default;
    };
    [[nodiscard]] Written bookAsWritten() const
    {
        struct stat status{};
        EXPECT_EQ(::stat((dir_ / "adresy.dat").c_str(), &status), 0);
        return {readBytes(dir_ / "adresy.dat"), status.st_ino,
                std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
    }

protected:
    TempDir dir_;
};

} // namespace

// A sync whose only change is to the state (a contact removed here whose
// card the folder deleted too: the link is forgotten) writes it: else the
// stale link would remove the contact again once it is added back.
TEST_F(SyncedFiles, AStateThatChangedAloneIsWritten)
{
    threeSynced();
    windowRemoves("Petr Svoboda 777");
    std::filesystem::remove(card(cardsByTexts().at("Petr Svoboda 777")));
    const SyncRunResult forgetting = sync();
    EXPECT_EQ(forgetting.plan.forgotten.size(), 1U);

    windowAdds("Petr", "Svoboda", "777");
    const SyncRunResult back = sync();
    EXPECT_EQ(back.plan.recordsRemoved, 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Eva Mala 555", "Jan Novak 123", "Petr Svoboda 777"}));
    EXPECT_EQ(cardsByTexts().count("Petr Svoboda 777"), 1U);
}

// Another program takes the name the sync is about to give a new card: the
// card there is left to it, and is a contact of its own, taken in as new;
// the new record keeps its texts and gets a card of another name.
TEST_F(SyncedFiles, ANameTakenBeforeTheNewCardIsWrittenIsLeftToTheCardThere)
{
    threeSynced();
    windowAdds("Anna", "Kralova", "999");
    TAdresar anna;
    ASSERT_TRUE(anna.Pridat("Anna", "Kralova", "999"));
    const std::string planned = recordUid(anna.slot(1), 1) + ".vcf";
    const std::string other = phoneCard("another-program", "Karel", "Dvorak", "321");
    const SyncRunResult taken = sync([&] {
        if (!std::filesystem::exists(card(planned)) && std::filesystem::exists(folder().where(nextSyncStateFileName)))
            writeBytes(card(planned), other);
    });
    EXPECT_TRUE(std::any_of(taken.notes.begin(), taken.notes.end(),
                            [](const std::string& note) { return note.find(": appeared meanwhile") != std::string::npos; }))
        << ::testing::PrintToString(taken.notes);
    EXPECT_EQ(readBytes(card(planned)), other);

    for (int later = 1; later <= 2; ++later) {
        SCOPED_TRACE("a later sync");
        (void)sync();
        EXPECT_EQ(listed(), (std::vector<std::string>{"Anna Kralova 999", "Eva Mala 555", "Jan Novak 123",
                                                      "Karel Dvorak 321", "Petr Svoboda 777"}));
        const std::map<std::string, std::string> cards = cardsByTexts();
        EXPECT_EQ(cards.size(), 5U);
        EXPECT_EQ(cards.at("Karel Dvorak 321"), planned);
        EXPECT_EQ(readBytes(card(planned)), other);
    }
}

// A sync that changes no record leaves the data file as it is, byte, inode
// and time: the window, and whatever backs the file up, sees no save.
TEST_F(SyncedFiles, ASyncThatChangesNoRecordLeavesTheDataFileUnwritten)
{
    const struct {
        const char* what;
        std::function<void(const SyncedFiles&)> change;
    } cases[] = {
        {"nothing changed", [](const SyncedFiles&) {}},
        {"a record new here, its card written", [](const SyncedFiles& s) { s.windowAdds("Anna", "Kralova", "999"); }},
        {"a record changed here, its card updated",
         [](const SyncedFiles& s) {
             s.windowRemoves("Petr Svoboda 777");
             s.windowAdds("Petr", "Svoboda", "778");
         }},
        {"a record removed here, its card deleted", [](const SyncedFiles& s) { s.windowRemoves("Eva Mala 555"); }},
        {"a line of a card the record does not hold changed there",
         [](const SyncedFiles& s) {
             writeBytes(s.card(s.cardsByTexts().at("Jan Novak 123")),
                        phoneCard("jan", "Jan", "Novak", "123", "EMAIL:jan@localhost\r\n"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ / "vdir");
        std::filesystem::remove(dir_ / "adresy.dat");
        std::filesystem::create_directory(dir_ / "vdir");
        threeSynced();
        c.change(*this);
        const Written before = bookAsWritten();
        const std::vector<std::string> listedBefore = listed();

        const SyncRunResult result = sync();
        EXPECT_FALSE(result.plan.refusal);
        EXPECT_FALSE(result.plan.listChanged);
        EXPECT_EQ(result.plan.recordsAdded + result.plan.recordsChanged + result.plan.recordsRemoved, 0);
        EXPECT_TRUE(bookAsWritten() == before) << "the data file written";
        EXPECT_EQ(listed(), listedBefore);
        EXPECT_EQ(cardsByTexts().size(), listedBefore.size());
    }
}
