#include "vcardsync.h"

#include "contactuid.h"
#include "windows1250.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Both sides of a sync and what it remembers: the address book, the
// folder's files and the state.
struct World {
    TAdresar list;
    std::vector<VdirFile> files;
    std::optional<std::vector<SyncStateEntry>> state;
    bool force = false;

    [[nodiscard]] SyncPlan plan() const { return planSync({state, list, files, force}); }

    // What the sync command does with a plan that does not refuse.
    void apply(const SyncPlan& plan)
    {
        EXPECT_FALSE(plan.refusal) << *plan.refusal;
        files.insert(files.end(), plan.writes.begin(), plan.writes.end());
        for (const SyncStateEntry& gone : plan.deletes)
            std::erase_if(files, [&](const VdirFile& f) { return f.name == gone.file; });
        list = plan.list;
        state = plan.state;
    }

    VdirFile& fileNamed(const std::string& name)
    {
        const auto found = std::find_if(files.begin(), files.end(), [&](const VdirFile& f) { return f.name == name; });
        if (found == files.end())
            throw std::logic_error("no file " + name);
        return *found;
    }

    // The file of the record at a position, as the state links them.
    [[nodiscard]] std::string fileOf(int position) const
    {
        const std::string key = recordUids(list).at(static_cast<std::size_t>(position - 1));
        const auto found =
            std::find_if(state->begin(), state->end(), [&](const SyncStateEntry& e) { return e.recordKey == key; });
        if (found == state->end())
            throw std::logic_error("no entry for position " + std::to_string(position));
        return found->file;
    }

    [[nodiscard]] std::vector<std::string> listing() const
    {
        const std::vector<std::string> lines = list.Vypis();
        std::vector<std::string> shown(lines.size());
        std::transform(lines.begin(), lines.end(), shown.begin(), windows1250ToUtf8);
        return shown;
    }
};

// A card as a phone or khard writes it: more than a record can hold.
std::string card(const std::string& uid, const std::string& surname, const std::string& given,
                 const std::string& phone, const std::string& extra = "EMAIL:someone@localhost\r\n")
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + surname + ';' + given + ";;;\r\nFN:" + given +
           ' ' + surname + "\r\nTEL;TYPE=CELL:" + phone + "\r\n" + extra + "END:VCARD\r\n";
}

// Three contacts born here, synced once: each has its file and its entry.
World synced()
{
    World world;
    for (const auto& [jmeno, prijmeni, telefon] :
         {std::tuple{"Jan", "Nov\xE1k", "123"}, {"Petr", "Svoboda", "777"}, {"Eva", "Mal\xE1", "555"}})
        EXPECT_TRUE(world.list.Pridat(jmeno, prijmeni, telefon));
    world.apply(world.plan());
    EXPECT_EQ(world.files.size(), 3U);
    return world;
}

std::vector<std::string> names(const std::vector<VdirFile>& files)
{
    std::vector<std::string> result(files.size());
    std::transform(files.begin(), files.end(), result.begin(), [](const VdirFile& f) { return f.name; });
    return result;
}

std::vector<std::string> names(const std::vector<SyncStateEntry>& entries)
{
    std::vector<std::string> result(entries.size());
    std::transform(entries.begin(), entries.end(), result.begin(), [](const SyncStateEntry& e) { return e.file; });
    return result;
}

const std::vector<std::string> threeListed = {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555"};

} // namespace

// One row per line of the merge table: what changed since the last sync
// on either side, and what the sync does about it.
TEST(SyncMerge, EachRowOfTheTable)
{
    struct Row {
        const char* what;
        // Changes the world; returns the names of the files the sync must
        // write and delete (a placeholder "new" for a record's new file).
        std::function<void(World&, std::vector<std::string>& writes, std::vector<std::string>& deletes)> change;
        std::vector<std::string> listing;
    };
    const std::vector<Row> rows = {
        {"record present, file unchanged: nothing", [](World&, auto&, auto&) {}, threeListed},
        {"record present, file changed on the server: the record is replaced in place",
         [](World& w, auto&, auto&) {
             w.fileNamed(w.fileOf(2)).bytes = card("server-uid", "Svobodov\xC3\xA1", "Petra", "777 888");
         },
         {"1. Jan Novák: 123", "2. Petra Svobodová: 777 888", "3. Eva Malá: 555"}},
        {"record present, file gone: the record is removed",
         [](World& w, auto&, auto&) { std::erase_if(w.files, [&](const VdirFile& f) { return f.name == w.fileOf(2); }); },
         {"1. Jan Novák: 123", "2. Eva Malá: 555"}},
        {"record removed, file unchanged: the file is deleted",
         [](World& w, auto&, auto& deletes) {
             deletes.push_back(w.fileOf(2));
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555"}},
        {"record removed, file changed: the change wins and the record comes back",
         [](World& w, auto&, auto&) {
             w.fileNamed(w.fileOf(2)).bytes = card("server-uid", "Svoboda", "Petr", "999");
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petr Svoboda: 999"}},
        {"new record: a new file named by its UID",
         [](World& w, auto& writes, auto&) {
             ASSERT_TRUE(w.list.Pridat("Karel", "", "1"));
             writes.push_back(recordUids(w.list)[3] + ".vcf");
         },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. Karel : 1"}},
        {"new file: a record is appended",
         [](World& w, auto&, auto&) { w.files.push_back({"phone.vcf", card("p", "Dvo\xC5\x99\xC3\xA1k", "Ota", "4")}); },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. Ota Dvořák: 4"}},
        {"new file, no room: it stays on the server only",
         [](World& w, auto& writes, auto&) {
             for (int i = 4; i <= 10; ++i) {
                 ASSERT_TRUE(w.list.Pridat("N" + std::to_string(i), "", ""));
                 writes.push_back(recordUids(w.list).back() + ".vcf");
             }
             w.files.push_back({"phone.vcf", card("p", "Dvorak", "Ota", "4")});
         },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. N4 : ", "5. N5 : ", "6. N6 : ",
          "7. N7 : ", "8. N8 : ", "9. N9 : ", "10. N10 : "}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        World world = synced();
        std::vector<std::string> writes, deletes;
        row.change(world, writes, deletes);
        const std::vector<VdirFile> before = world.files;
        const SyncPlan plan = world.plan();
        ASSERT_FALSE(plan.refusal) << *plan.refusal;
        EXPECT_EQ(names(plan.writes), writes);
        EXPECT_EQ(names(plan.deletes), deletes);
        // Never over a file that is there: the server's card holds more.
        for (const VdirFile& written : plan.writes)
            EXPECT_TRUE(std::none_of(before.begin(), before.end(), [&](const VdirFile& f) { return f.name == written.name; }));
        world.apply(plan);
        EXPECT_EQ(world.listing(), row.listing);
        // Every card that maps to a record is in the state, linked to it.
        EXPECT_EQ(static_cast<int>(world.state->size()), world.list.pocet());

        // A second sync finds both sides agreeing.
        const SyncPlan again = world.plan();
        EXPECT_TRUE(again.writes.empty());
        EXPECT_TRUE(again.deletes.empty());
        EXPECT_FALSE(again.listChanged);
        EXPECT_EQ(again.state, *world.state);
    }
}

TEST(SyncMerge, ACardCutToFitNeverGoesBackOverTheServersCard)
{
    World world = synced();
    const std::string longCard =
        card("server-uid", "Svobodov\xC3\xA1-Dlouh\xC3\xA1-P\xC5\x99\xC3\xADjmen\xC3\xAD", "Petronela Alexandra",
             "+420 777 888 999 000", "EMAIL:petra@localhost\r\nADR:;;Dlouh\xC3\xA1 1;Praha;;;\r\nTEL:222\r\n");
    world.fileNamed(world.fileOf(2)).bytes = longCard;
    const SyncPlan plan = world.plan();
    EXPECT_TRUE(plan.writes.empty());
    EXPECT_FALSE(plan.notes.empty());  // the cuts are reported
    world.apply(plan);
    EXPECT_EQ(world.listing()[1], "2. Petronela Alexandra Svobodová-Dlouhá-Pří: +42077788899900");

    // The record is cut, the file is not; removing the record here deletes
    // the whole card only because nobody changed it since.
    EXPECT_EQ(world.fileNamed(world.fileOf(2)).bytes, longCard);
    const std::string petra = world.fileOf(2);
    ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
    EXPECT_EQ(names(world.plan().deletes), std::vector<std::string>{petra});
}

TEST(SyncMerge, CardsThatDoNotFitStayOnTheServerAndFillFreedSlotsInOrder)
{
    World world;
    for (int i = 1; i <= 12; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        world.files.push_back({"c" + n + ".vcf", card("uid-" + n, "S" + n, "G" + n, n)});
    }
    world.files.push_back({"empty.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x\r\nN:;;;;\r\nFN:\r\nEND:VCARD\r\n"});
    world.files.push_back({"broken.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;"});
    world.files.push_back({"two.vcf", card("t1", "A", "B", "1") + card("t2", "C", "D", "2")});
    world.files.push_back({"tab\there.vcf", card("t3", "E", "F", "3")});
    std::reverse(world.files.begin(), world.files.end());  // as a directory lists them

    SyncPlan plan = world.plan();
    EXPECT_EQ(plan.serverOnly, 6);
    world.apply(plan);
    ASSERT_EQ(world.list.pocet(), 10);
    EXPECT_EQ(world.listing().front(), "1. G01 S01: 01");
    EXPECT_EQ(world.listing().back(), "10. G10 S10: 10");

    // A freed slot takes the first card left out; the removed record's card goes.
    const std::string third = world.fileOf(3);
    ASSERT_EQ(world.list.Odebrat(3), RemovalResult::Odebrano);
    plan = world.plan();
    EXPECT_EQ(names(plan.deletes), std::vector<std::string>{third});
    world.apply(plan);
    EXPECT_EQ(world.listing().back(), "10. G11 S11: 11");

    // Nothing of what stayed on the server is ever deleted, whatever goes here.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);
        world.force = true;  // past the rule of half
        plan = world.plan();
        for (const SyncStateEntry& gone : plan.deletes)
            EXPECT_TRUE(gone.file.starts_with("c")) << gone.file;
        world.apply(plan);
    }
    for (const char* kept : {"empty.vcf", "broken.vcf", "two.vcf", "tab\there.vcf"})
        EXPECT_NO_THROW(world.fileNamed(kept));
}

TEST(SyncMerge, RefusesWhatLooksLikeALostSideUnlessForced)
{
    struct Row {
        const char* what;
        std::function<void(World&)> change;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"the address book emptied", [](World& w) { w.list.Vyprazdnit(); }, "the address book is empty though 3 cards"},
        {"the folder emptied", [](World& w) { w.files.clear(); }, "the folder holds no card though 3 cards"},
        {"two of three cards gone there",
         [](World& w) { w.files.erase(w.files.begin(), w.files.begin() + 2); }, "would delete 2 of the 3 cards"},
        {"two of three records gone here",
         [](World& w) {
             ASSERT_EQ(w.list.Odebrat(1), RemovalResult::Odebrano);
             ASSERT_EQ(w.list.Odebrat(1), RemovalResult::Odebrano);
         },
         "would delete 2 of the 3 cards"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        World world = synced();
        row.change(world);
        const SyncPlan refused = world.plan();
        ASSERT_TRUE(refused.refusal);
        EXPECT_NE(refused.refusal->find(row.reason), std::string::npos) << *refused.refusal;
        EXPECT_TRUE(refused.writes.empty());
        EXPECT_TRUE(refused.deletes.empty());

        world.force = true;
        EXPECT_FALSE(world.plan().refusal);
    }

    // One of three is not more than half.
    World world = synced();
    ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);
    EXPECT_FALSE(world.plan().refusal);
}

TEST(SyncMerge, ALostOrDamagedStateIsRebuiltWithoutDuplicatesOrDeletions)
{
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "lost");
        World world = synced();
        // Meanwhile: the server changed one card, the window removed another,
        // and a card was added on the server.
        world.fileNamed(world.fileOf(1)).bytes = card("server-uid", "Nov\xC3\xA1k", "Jan", "123", "EMAIL:jan@localhost\r\n");
        ASSERT_EQ(world.list.Odebrat(3), RemovalResult::Odebrano);
        world.files.push_back({"phone.vcf", card("p", "Dvorak", "Ota", "4")});
        if (damaged) {
            world.state = parseSyncState(formatSyncState(*world.state).substr(0, 60));
            ASSERT_FALSE(world.state);
        } else {
            world.state.reset();
        }

        const SyncPlan plan = world.plan();
        EXPECT_TRUE(plan.writes.empty());
        EXPECT_TRUE(plan.deletes.empty());
        world.apply(plan);
        EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. Jan Novák: 123", "2. Petr Svoboda: 777",
                                                             "3. Eva Malá: 555", "4. Ota Dvorak: 4"}));
        EXPECT_EQ(world.files.size(), 4U);
    }
}

TEST(SyncMerge, ASyncKilledBeforeItsStateWasWrittenMakesNoDuplicate)
{
    World world = synced();
    world.fileNamed(world.fileOf(2)).bytes = card("server-uid", "Svobodov\xC3\xA1", "Petra", "777");
    world.files.push_back({"phone.vcf", card("p", "Dvorak", "Ota", "4")});
    ASSERT_TRUE(world.list.Pridat("Karel", "", "1"));
    ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);

    // Everything written but the state.
    const std::optional<std::vector<SyncStateEntry>> oldState = world.state;
    const SyncPlan first = world.plan();
    world.apply(first);
    const std::vector<std::string> listed = world.listing();
    world.state = oldState;

    const SyncPlan second = world.plan();
    EXPECT_TRUE(second.writes.empty());
    EXPECT_TRUE(second.deletes.empty());
    EXPECT_FALSE(second.listChanged);
    world.apply(second);
    EXPECT_EQ(world.listing(), listed);

    // And killed before the data file was saved, after the new files.
    World early = synced();
    ASSERT_TRUE(early.list.Pridat("Karel", "", "1"));
    const SyncPlan plan = early.plan();
    early.files.insert(early.files.end(), plan.writes.begin(), plan.writes.end());
    EXPECT_TRUE(early.plan().writes.empty());
}

TEST(SyncMerge, TwoDesktopsWithTheSameFileMakeEachCardOnce)
{
    World first = synced();
    World second;
    second.list = first.list;
    second.files = first.files;  // what the server brought down
    const SyncPlan plan = second.plan();
    EXPECT_TRUE(plan.writes.empty());
    EXPECT_FALSE(plan.listChanged);
    EXPECT_EQ(plan.state, *first.state);
}

TEST(SyncState, RoundTripsAndRejectsWhatItCannotTrust)
{
    // A card from a server that gave it no UID is remembered too.
    const std::vector<SyncStateEntry> entries = {
        {"k1", "u1", "f1.vcf", "h1"}, {"k2", "u 2", "f2.vcf", "h2"}, {"k3", "", "f3.vcf", "h3"}};
    EXPECT_EQ(parseSyncState(formatSyncState(entries)), entries);
    EXPECT_EQ(parseSyncState("adresar-sync 1\n"), std::vector<SyncStateEntry>{});
    for (const char* bad : {"", "adresar-sync 2\n", "adresar-sync 1\nk\tu\tf\n", "adresar-sync 1\nk\tu\tf\th",
                            "adresar-sync 1\nk\tu\tf\th\nk\tv\tg\th\n", "adresar-sync 1\nk\tu\tf\th\nj\tv\tf\th\n",
                            "adresar-sync 1\n\tu\tf\th\n", "adresar-sync 1\nk\tu\t\th\n", "adresar-sync 1\nk\tu\tf\t\n"})
        EXPECT_FALSE(parseSyncState(bad)) << bad;
}
