#include "vcardsync.h"

#include "contactuid.h"
#include "syncformat.h"
#include "listmerge.h"
#include "summarizedinput.h"
#include "syncnotes.h"
#include "synctable.h"
#include "testsupport.h"
#include "windows1250.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <functional>
#include <string>
#include <vector>

namespace {

// The plan's cards of one kind, as files: a deletion's without bytes.
std::vector<VdirFile> cardsOf(const SyncPlan& plan, SyncAction::Kind kind)
{
    const std::vector<SyncAction> actions = actionsOf(plan, kind);
    std::vector<VdirFile> files(actions.size());
    std::transform(actions.begin(), actions.end(), files.begin(),
                   [](const SyncAction& action) { return VdirFile{action.file, action.bytes}; });
    return files;
}

std::vector<VdirFile> writesOf(const SyncPlan& plan)
{
    return cardsOf(plan, SyncAction::WriteCard);
}

std::vector<VdirFile> deletesOf(const SyncPlan& plan)
{
    return cardsOf(plan, SyncAction::DeleteCard);
}

std::vector<VdirFile> updatesOf(const SyncPlan& plan)
{
    return cardsOf(plan, SyncAction::UpdateCard);
}

// Both sides of a sync and what it remembers: the address book, the
// folder's files and the state.
struct World {
    TAdresar list;
    std::vector<VdirFile> files;
    std::optional<SyncState> state;
    bool force = false;

    // The plan; the cards' summaries, as the sync gives a large folder, their
    // bytes read again only where the merge needs them, give the same.
    [[nodiscard]] SyncPlan plan() const
    {
        const SyncInput input{state, list, files, {}, force, "DIR"};
        SyncPlan plan = planSync(input);
        EXPECT_EQ(describedPlan(planSync(summarized(input))), describedPlan(plan)) << "planned from summaries";
        return plan;
    }

    // What the sync command does with a plan that does not refuse.
    void apply(const SyncPlan& plan)
    {
        EXPECT_FALSE(plan.refusal) << *plan.refusal;
        const std::vector<VdirFile> written = writesOf(plan);
        files.insert(files.end(), written.begin(), written.end());
        for (const SyncAction& update : actionsOf(plan, SyncAction::UpdateCard))
            fileNamed(update.file).bytes = update.bytes;
        for (const VdirFile& gone : deletesOf(plan))
            std::erase_if(files, [&](const VdirFile& f) { return f.name == gone.name; });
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
    // (twins are interchangeable: the first unused entry of the contact).
    [[nodiscard]] std::string fileOf(int position) const
    {
        const std::string key = contactKey(list.slot(position));
        int earlier = 0;
        for (int i = 1; i < position; ++i)
            earlier += contactKey(list.slot(i)) == key ? 1 : 0;
        const auto found = std::find_if(state->entries.begin(), state->entries.end(),
                                        [&](const SyncStateEntry& e) { return e.contact == key && earlier-- == 0; });
        if (found == state->entries.end())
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


const std::vector<std::string> threeListed = {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555"};



bool decided(const SyncPlan& plan, SyncCase which)
{
    return std::any_of(plan.actions.begin(), plan.actions.end(), [&](const SyncAction& a) { return a.which == which; });
}

void removeFile(World& w, const std::string& name)
{
    std::erase_if(w.files, [&](const VdirFile& f) { return f.name == name; });
}

// Eight more contacts on the phone: the folder holds more than the book.
void growToASelection(World& w)
{
    for (int i = 1; i <= 8; ++i)
        w.files.push_back({"phone-" + std::to_string(i) + ".vcf",
                           card("phone-" + std::to_string(i), "Cizi", "Jmeno" + std::to_string(i), std::to_string(i))});
}

const std::string noContact = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:server-uid\r\nN:;;;;\r\nFN:\r\nEMAIL:x@localhost\r\nEND:VCARD\r\n";

// The phone's card of a contact, linked at a sync, in place of the one the
// sync wrote: the state takes it as changed there.
void givePhonesCard(World& w, int position, const std::string& bytes)
{
    const std::string name = w.fileOf(position);
    w.fileNamed(name).bytes = bytes;
    w.apply(w.plan());
    ASSERT_EQ(w.fileNamed(name).bytes, bytes);
}

// Petr Svoboda's card in UTF-16, whose lines are not its bytes; or a card
// of another first name so.
std::string utf16Card(const std::string& firstName = "Petr")
{
    std::string utf16 = "\xFF\xFE";
    for (const char c : "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Svoboda;" + firstName +
                            ";;;\r\nTEL:777\r\nEMAIL:petr@localhost\r\nEND:VCARD\r\n")
        utf16 += std::string{c, '\0'};
    return utf16;
}

} // namespace

// A row for each case of the merge table: what changed since the last sync
// on either side, and what the sync does about it.
TEST(SyncMerge, EachCaseOfTheTable)
{
    // The names of the files the sync must write, update and delete.
    struct Expected {
        std::vector<std::string> writes, updates, deletes;
    };
    struct Row {
        SyncCase which;
        std::string what;
        std::function<void(World&, Expected&)> change;
        std::vector<std::string> listing;
        // What the sync reports: records added, changed and removed, cards on the server only.
        std::array<int, 4> counts;
    };
    const std::vector<Row> rows = {
        {SyncCase::Unchanged, "", [](World&, Expected&) {}, threeListed, {0, 0, 0, 0}},
        {SyncCase::ChangedThere, "into another contact",
         [](World& w, Expected&) {
             w.fileNamed(w.fileOf(2)).bytes = card("server-uid", "Svobodov\xC3\xA1", "Petra", "777 888");
         },
         {"1. Jan Novák: 123", "2. Petra Svobodová: 777 888", "3. Eva Malá: 555"}, {0, 1, 0, 0}},
        {SyncCase::ChangedThere, "the same contact, more said of it",
         [](World& w, Expected&) {
             VdirFile& petr = w.fileNamed(w.fileOf(2));
             petr.bytes.insert(petr.bytes.find("END:VCARD"), "EMAIL:petr@localhost\r\n");
         },
         threeListed, {0, 0, 0, 0}},
        {SyncCase::EmptiedThere, "", [](World& w, Expected&) { w.fileNamed(w.fileOf(2)).bytes = noContact; },
         threeListed, {0, 0, 0, 0}},
        {SyncCase::DeletedThere, "", [](World& w, Expected&) { removeFile(w, w.fileOf(2)); },
         {"1. Jan Novák: 123", "2. Eva Malá: 555"}, {0, 0, 1, 0}},
        {SyncCase::ChangedHere, "a new phone",
         [](World& w, Expected& e) {
             e.updates.push_back(w.fileOf(2));
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Petr", "Svoboda", "778"));
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petr Svoboda: 778"}, {0, 0, 0, 0}},
        {SyncCase::ChangedHere, "a new name",
         [](World& w, Expected& e) {
             e.updates.push_back(w.fileOf(2));
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Petra", "Svobodov\xE1", "777"));
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petra Svobodová: 777"}, {0, 0, 0, 0}},
        {SyncCase::ChangedBoth, "the phone here, more said of it there",
         [](World& w, Expected& e) {
             VdirFile& petr = w.fileNamed(w.fileOf(2));
             petr.bytes.insert(petr.bytes.find("END:VCARD"), "EMAIL:petr@localhost\r\n");
             e.updates.push_back(petr.name);
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Petr", "Svoboda", "778"));
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petr Svoboda: 778"}, {0, 0, 0, 0}},
        {SyncCase::ChangedBoth, "the phone here, the name there",
         [](World& w, Expected& e) {
             const std::string petr = w.fileOf(2);
             w.fileNamed(petr).bytes = card(recordUid(w.list.slot(2), 1), "Svobodov\xC3\xA1", "Petra", "777");
             e.updates.push_back(petr);
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Petr", "Svoboda", "778"));
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petra Svobodová: 778"}, {0, 1, 0, 0}},
        {SyncCase::ChangedHereNotHeld, "",
         [](World& w, Expected&) {
             givePhonesCard(w, 2, utf16Card());
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Petr", "Svoboda", "778"));
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petr Svoboda: 778"}, {0, 0, 0, 0}},
        {SyncCase::ChangedBothNotHeld, "the phone here, the first name there",
         [](World& w, Expected&) {
             w.fileNamed(w.fileOf(2)).bytes = utf16Card("Pavel");
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Petr", "Svoboda", "778"));
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Pavel Svoboda: 778"}, {0, 1, 0, 0}},
        {SyncCase::DeletedHere, "",
         [](World& w, Expected& e) {
             e.deletes.push_back(w.fileOf(2));
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555"}, {0, 0, 0, 0}},
        {SyncCase::DeletedHereChangedThere, "",
         [](World& w, Expected&) {
             w.fileNamed(w.fileOf(2)).bytes = card("server-uid", "Svoboda", "Petr", "999");
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petr Svoboda: 999"}, {1, 0, 0, 0}},
        {SyncCase::DeletedHereEmptiedThere, "",
         [](World& w, Expected&) {
             w.fileNamed(w.fileOf(2)).bytes = noContact;
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555"}, {0, 0, 0, 1}},
        {SyncCase::DeletedBoth, "",
         [](World& w, Expected&) {
             removeFile(w, w.fileOf(2));
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555"}, {0, 0, 0, 0}},
        {SyncCase::NewHere, "",
         [](World& w, Expected& e) {
             ASSERT_TRUE(w.list.Pridat("Karel", "", "1"));
             e.writes.push_back(recordUid(w.list.slot(4), 1) + ".vcf");
         },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. Karel : 1"}, {0, 0, 0, 0}},
        {SyncCase::NewBoth, "",
         [](World& w, Expected&) {
             ASSERT_TRUE(w.list.Pridat("Ota", "Dvo\xF8\xE1k", "4"));
             w.files.push_back({"phone.vcf", card("p", "Dvo\xC5\x99\xC3\xA1k", "Ota", "4")});
         },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. Ota Dvořák: 4"}, {0, 0, 0, 0}},
        {SyncCase::NewThere, "",
         [](World& w, Expected&) { w.files.push_back({"phone.vcf", card("p", "Dvo\xC5\x99\xC3\xA1k", "Ota", "4")}); },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. Ota Dvořák: 4"}, {1, 0, 0, 0}},
        {SyncCase::NewThereNoRoom, "",
         [](World& w, Expected& e) {
             for (int i = 4; i <= 10; ++i) {
                 ASSERT_TRUE(w.list.Pridat("N" + std::to_string(i), "", ""));
                 e.writes.push_back(recordUid(w.list.slot(i), 1) + ".vcf");
             }
             w.files.push_back({"phone.vcf", card("p", "Dvorak", "Ota", "4")});
         },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. N4 : ", "5. N5 : ", "6. N6 : ",
          "7. N7 : ", "8. N8 : ", "9. N9 : ", "10. N10 : "}, {0, 0, 0, 1}},
        {SyncCase::NoContact, "", [](World& w, Expected&) { w.files.push_back({"note.vcf", noContact}); },
         threeListed, {0, 0, 0, 1}},
        {SyncCase::NewThereNotTaken, "", [](World& w, Expected&) { growToASelection(w); }, threeListed, {0, 0, 0, 8}},
        {SyncCase::TakenOut, "",
         [](World& w, Expected&) {
             growToASelection(w);
             w.apply(w.plan());
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555"}, {0, 0, 0, 9}},
        {SyncCase::OutOfTheBook, "",
         [](World& w, Expected&) {
             growToASelection(w);
             w.apply(w.plan());
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             w.apply(w.plan());
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555"}, {0, 0, 0, 9}},
        {SyncCase::ChangedIntoNewHere, "",
         [](World& w, Expected&) {
             w.fileNamed(w.fileOf(2)).bytes = card("server-uid", "Dvo\xC5\x99\xC3\xA1k", "Ota", "4");
             ASSERT_TRUE(w.list.Pridat("Ota", "Dvo\xF8\xE1k", "4"));
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Ota Dvořák: 4"}, {0, 0, 1, 0}},
        {SyncCase::DeletedHereChangedThereNoRoom, "",
         [](World& w, Expected& e) {
             w.fileNamed(w.fileOf(2)).bytes = card("server-uid", "Svoboda", "Petr", "999");
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             for (int i = 3; i <= 10; ++i) {
                 ASSERT_TRUE(w.list.Pridat("N" + std::to_string(i), "", ""));
                 e.writes.push_back(recordUid(w.list.slot(i), 1) + ".vcf");
             }
         },
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. N3 : ", "4. N4 : ", "5. N5 : ", "6. N6 : ", "7. N7 : ",
          "8. N8 : ", "9. N9 : ", "10. N10 : "},
         {0, 0, 0, 1}},
    };
    std::set<SyncCase> covered;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(syncRow(row.which).name) + ": " + row.what);
        covered.insert(row.which);
        World world = synced();
        Expected expected;
        row.change(world, expected);
        const std::vector<VdirFile> before = world.files;
        const SyncPlan plan = world.plan();
        ASSERT_FALSE(plan.refusal) << *plan.refusal;
        EXPECT_TRUE(decided(plan, row.which));
        EXPECT_EQ((std::array{plan.recordsAdded, plan.recordsChanged, plan.recordsRemoved, plan.serverOnly}), row.counts);
        EXPECT_EQ(names(writesOf(plan)), expected.writes);
        EXPECT_EQ(names(updatesOf(plan)), expected.updates);
        EXPECT_EQ(names(deletesOf(plan)), expected.deletes);
        // Never over a file that is there: the server's card holds more.
        for (const VdirFile& written : writesOf(plan))
            EXPECT_TRUE(std::none_of(before.begin(), before.end(), [&](const VdirFile& f) { return f.name == written.name; }));
        // An update keeps every line of the card but those of the texts that changed.
        for (const VdirFile& updated : updatesOf(plan)) {
            const auto old = std::find_if(before.begin(), before.end(), [&](const VdirFile& f) { return f.name == updated.name; });
            ASSERT_NE(old, before.end());
            for (const std::string line : {"UID:", "VERSION:", "EMAIL:"}) {
                if (const std::size_t at = old->bytes.find(line); at != std::string::npos) {
                    EXPECT_NE(updated.bytes.find(old->bytes.substr(at, old->bytes.find("\r\n", at) - at)), std::string::npos)
                        << line;
                }
            }
        }
        world.apply(plan);
        EXPECT_EQ(world.listing(), row.listing);
        // Every record is in the state, linked to a card.
        EXPECT_EQ(std::count_if(world.state->entries.begin(), world.state->entries.end(),
                                [](const SyncStateEntry& e) { return !e.out; }),
                  world.list.pocet());

        // A second sync finds both sides agreeing.
        const SyncPlan again = world.plan();
        EXPECT_TRUE(writesOf(again).empty());
        EXPECT_TRUE(updatesOf(again).empty());
        EXPECT_TRUE(deletesOf(again).empty());
        EXPECT_FALSE(again.listChanged);
        EXPECT_EQ(again.state, *world.state);
    }
    EXPECT_EQ(covered.size(), syncTable.size());
}

// The table in the documentation is the table the code follows.
TEST(SyncMerge, TheDocumentedTableIsTheCodesTable)
{
    std::ifstream document(SYNC_MERGE_DOCUMENT);
    ASSERT_TRUE(document) << SYNC_MERGE_DOCUMENT;
    std::vector<std::vector<std::string>> documented;
    for (std::string line; std::getline(document, line);) {
        if (!line.starts_with("| ") || line.starts_with("| Case"))
            continue;
        std::vector<std::string> cells;
        for (std::size_t start = 2; start < line.size();) {
            const std::size_t bar = line.find(" |", start);
            cells.push_back(line.substr(start, bar - start));
            start = bar + 3;
        }
        documented.push_back(cells);
    }
    // The action's kind as SyncAction names it, the count as the sync's summary does.
    const std::map<SyncAction::Kind, std::string> kinds = {
        {SyncAction::Keep, "Keep"},           {SyncAction::FollowCard, "FollowCard"},
        {SyncAction::RemoveRecord, "RemoveRecord"}, {SyncAction::UpdateCard, "UpdateCard"},
        {SyncAction::DeleteCard, "DeleteCard"}, {SyncAction::WriteCard, "WriteCard"},
        {SyncAction::AppendRecord, "AppendRecord"}, {SyncAction::LeaveCard, "LeaveCard"}};
    const std::map<SyncCount, std::string> counts = {{SyncCount::None, "—"},
                                                     {SyncCount::Added, "added"},
                                                     {SyncCount::Changed, "changed"},
                                                     {SyncCount::Removed, "removed"},
                                                     {SyncCount::ServerOnly, "on the server only"}};
    std::vector<std::vector<std::string>> coded(syncTable.size());
    std::transform(syncTable.begin(), syncTable.end(), coded.begin(), [&](const SyncTableRow& row) {
        std::string note = row.note ? row.note : "—";
        for (const auto& [mark, shown] : {std::pair{"%1", "CARD"}, std::pair{"%2", "NAME"}})
            if (const std::size_t at = note.find(mark); at != std::string::npos)
                note.replace(at, 2, shown);
        return std::vector<std::string>{row.name, row.record, row.card, row.action, kinds.at(row.kind),
                                        counts.at(row.count), note};
    });
    EXPECT_EQ(documented, coded);
}

// Twins are one contact held twice: which copy goes is no matter, how many
// stay is; and a card changed since the last sync is never the one deleted.
TEST(SyncMerge, Twins)
{
    const auto twins = [] {
        World world;
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(world.list.Pridat("Jan", "Nov\xE1k", "123"));
        EXPECT_TRUE(world.list.Pridat("Eva", "Mal\xE1", "555"));
        EXPECT_TRUE(world.list.Pridat("Petr", "Svoboda", "777"));
        world.apply(world.plan());
        EXPECT_EQ(world.files.size(), 4U);
        return world;
    };
    {
        SCOPED_TRACE("one twin removed here, its card deleted there: the other stays on both sides");
        World world = twins();
        removeFile(world, world.fileOf(2));
        ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);
        const SyncPlan plan = world.plan();
        EXPECT_TRUE(deletesOf(plan).empty());
        world.apply(plan);
        EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petr Svoboda: 777"}));
        EXPECT_EQ(world.files.size(), 3U);
    }
    {
        SCOPED_TRACE("one twin removed here, the other's card changed there: the unchanged card goes");
        World world = twins();
        const std::string changed = world.fileOf(2), unchanged = world.fileOf(1);
        world.fileNamed(changed).bytes = card("x", "Nov\xC3\xA1k", "Jan", "123", "EMAIL:jan@localhost\r\n");
        ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);
        const SyncPlan plan = world.plan();
        EXPECT_EQ(names(deletesOf(plan)), std::vector<std::string>{unchanged});
        world.apply(plan);
        EXPECT_EQ(world.fileNamed(changed).bytes.find("jan@localhost") != std::string::npos, true);
        EXPECT_EQ(world.list.pocet(), 3);
    }
    {
        SCOPED_TRACE("a twin added on each side: held three times, not four");
        World world = twins();
        ASSERT_TRUE(world.list.Pridat("Jan", "Nov\xE1k", "123"));
        world.files.push_back({"phone.vcf", card("p", "Nov\xC3\xA1k", "Jan", "123")});
        const SyncPlan plan = world.plan();
        EXPECT_TRUE(writesOf(plan).empty());
        world.apply(plan);
        EXPECT_EQ(world.list.pocet(), 5);
        EXPECT_EQ(world.files.size(), 5U);
    }
}

// However the three sides stand, a contact is held as many times as
// mergedCount says, and never fewer than the cards changed or added there.
TEST(SyncMerge, EachContactIsHeldAsManyTimesAsTheCommonRuleSays)
{
    std::mt19937 random(20);
    const std::array<std::array<const char*, 3>, 3> contacts = {
        {{"Jan", "Nov\xE1k", "1"}, {"Eva", "Mal\xE1", "2"}, {"Petr", "Svoboda", "3"}}};
    const auto utf8Card = [&](std::size_t c, int n, const std::string& extra) {
        return card("u" + std::to_string(c) + "-" + std::to_string(n), windows1250ToUtf8(contacts[c][1]),
                    contacts[c][0], contacts[c][2], extra);
    };
    for (int round = 0; round < 3000; ++round) {
        World world;
        std::map<std::size_t, std::size_t> base;
        for (std::size_t c = 0; c < 3; ++c) {
            base[c] = random() % 3;
            for (std::size_t n = 0; n < base[c]; ++n)
                ASSERT_TRUE(world.list.Pridat(contacts[c][0], contacts[c][1], contacts[c][2]));
        }
        world.apply(world.plan());
        // Random changes on both sides, one contact at a time.
        std::map<std::size_t, std::size_t> ours, theirs, keptThere;
        std::vector<VdirFile> files;
        TAdresar list;
        for (std::size_t c = 0; c < 3; ++c) {
            ours[c] = random() % 4;
            for (std::size_t n = 0; n < ours[c]; ++n)
                ASSERT_TRUE(list.Pridat(contacts[c][0], contacts[c][1], contacts[c][2]));
            for (const VdirFile& file : world.files)
                if (file.bytes.find(std::string("FN:") + contacts[c][0]) != std::string::npos) {
                    switch (random() % 3) {
                    case 0: break;  // deleted
                    case 1: files.push_back(file); ++theirs[c]; break;
                    default:
                        files.push_back({file.name, utf8Card(c, 99, "EMAIL:changed@localhost\r\n")});
                        ++theirs[c];
                        ++keptThere[c];
                    }
                }
            for (std::size_t n = random() % 2; n > 0; --n) {
                files.push_back({"new-" + std::to_string(c) + ".vcf", utf8Card(c, 7, "")});
                ++theirs[c];
                ++keptThere[c];
            }
        }
        world.list = list;
        world.files = files;
        world.force = true;
        const SyncPlan plan = world.plan();
        world.apply(plan);
        for (std::size_t c = 0; c < 3; ++c) {
            SCOPED_TRACE("round " + std::to_string(round) + ", contact " + std::to_string(c) + ": base " +
                         std::to_string(base[c]) + ", ours " + std::to_string(ours[c]) + ", theirs " +
                         std::to_string(theirs[c]) + ", changed or new there " + std::to_string(keptThere[c]));
            std::size_t held = 0;
            for (int i = 1; i <= world.list.pocet(); ++i)
                held += world.list.slot(i).jmeno.text() == contacts[c][0] ? 1 : 0;
            const auto cards = static_cast<std::size_t>(std::count_if(world.files.begin(), world.files.end(), [&](const VdirFile& file) {
                return file.bytes.find(std::string("FN:") + contacts[c][0]) != std::string::npos;
            }));
            const std::size_t expected = std::max(mergedCount(base[c], ours[c], theirs[c]), keptThere[c]);
            ASSERT_EQ(held, expected);
            ASSERT_EQ(cards, expected);
        }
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
    EXPECT_TRUE(writesOf(plan).empty());
    EXPECT_FALSE(syncNotes(plan).empty());  // the cuts are reported
    world.apply(plan);
    EXPECT_EQ(world.listing()[1], "2. Petronela Alexandra Svobodová-Dlouhá-Pří: +42077788899900");

    // The record is cut, the file is not; removing the record here deletes
    // the whole card only because nobody changed it since.
    EXPECT_EQ(world.fileNamed(world.fileOf(2)).bytes, longCard);
    const std::string petra = world.fileOf(2);
    ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
    EXPECT_EQ(names(deletesOf(world.plan())), std::vector<std::string>{petra});
}

// A folder of no more contacts than the book holds is its mirror: what is
// new there comes in, in the order of the file names, while there is room;
// the rest stays, never deleted, and a freed place takes the next.
TEST(SyncMerge, AMirrorTakesNewCardsInWhileThereIsRoom)
{
    World world;
    for (int i = 1; i <= 6; ++i)
        ASSERT_TRUE(world.list.Pridat("Here" + std::to_string(i), "", std::to_string(i)));
    for (int i = 1; i <= 6; ++i) {
        const std::string n = "0" + std::to_string(i);
        world.files.push_back({"c" + n + ".vcf", card("uid-" + n, "S" + n, "G" + n, n)});
    }
    world.files.push_back({"empty.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x\r\nN:;;;;\r\nFN:\r\nEND:VCARD\r\n"});
    world.files.push_back({"broken.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;"});
    world.files.push_back({"two.vcf", card("t1", "A", "B", "1") + card("t2", "C", "D", "2")});
    std::reverse(world.files.begin(), world.files.end());  // as a directory lists them

    SyncPlan plan = world.plan();
    EXPECT_EQ(plan.kind, FolderKind::Mirror);
    EXPECT_EQ(plan.serverOnly, 5);  // two for want of room, three with no contact
    world.apply(plan);
    ASSERT_EQ(world.list.pocet(), 10);
    EXPECT_EQ(world.listing().back(), "10. G04 S04: 04");

    // Twelve contacts now: a selection, which a freed place no longer refills.
    ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);
    plan = world.plan();
    EXPECT_EQ(plan.kind, FolderKind::Selection);
    EXPECT_TRUE(deletesOf(plan).empty());
    world.apply(plan);
    EXPECT_EQ(world.list.pocet(), 9);
    for (const char* kept : {"empty.vcf", "broken.vcf", "two.vcf", "c05.vcf", "c06.vcf"})
        EXPECT_NO_THROW(world.fileNamed(kept));
}

// A folder of more contacts than the book holds is a phone book the book
// shows a selection of: nothing comes in by itself, a removal here takes a
// contact out and leaves its card, which comes back only when a record of
// its contact is added; an edit still updates the card in place; once the
// folder holds no more than ten, it is a mirror again.
TEST(SyncMerge, ALargerFolderIsASelectionThatNothingEntersByItself)
{
    World world;
    for (int i = 1; i <= 12; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        world.files.push_back({"c" + n + ".vcf", card("uid-" + n, "S" + n, "G" + n, n)});
    }
    SyncPlan plan = world.plan();
    EXPECT_EQ(plan.kind, FolderKind::Selection);
    EXPECT_EQ(plan.serverOnly, 12);
    world.apply(plan);
    EXPECT_EQ(world.list.pocet(), 0);
    EXPECT_TRUE(mentions(syncNotes(plan), "the book holds a selection of them"));

    // Taken in as the tool takes one in: its record added, linked to its card.
    for (const char* n : {"01", "02", "03"})
        ASSERT_TRUE(world.list.Pridat(std::string("G") + n, std::string("S") + n, n));
    plan = world.plan();
    EXPECT_TRUE(writesOf(plan).empty());
    world.apply(plan);
    EXPECT_EQ(world.fileOf(2), "c02.vcf");

    // Removed here: the card stays, and no stranger takes the freed place.
    ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
    plan = world.plan();
    EXPECT_TRUE(deletesOf(plan).empty());
    EXPECT_TRUE(decided(plan, SyncCase::TakenOut));
    EXPECT_TRUE(mentions(syncNotes(plan), "c02.vcf: removed here; the card stays in the folder and on the server"));
    world.apply(plan);
    EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. G01 S01: 01", "2. G03 S03: 03"}));
    // Nor does it come back when the phone changes it, or the folder shrinks to a mirror.
    world.fileNamed("c02.vcf").bytes = card("uid-02", "S02", "G02", "0202");
    for (int i = 4; i <= 12; ++i)
        removeFile(world, "c" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".vcf");
    world.files.push_back({"new.vcf", card("uid-new", "New", "Card", "5")});
    plan = world.plan();
    EXPECT_EQ(plan.kind, FolderKind::Mirror);
    EXPECT_TRUE(decided(plan, SyncCase::OutOfTheBook));
    EXPECT_TRUE(mentions(syncNotes(plan), "the book is its mirror"));
    world.apply(plan);
    EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. G01 S01: 01", "2. G03 S03: 03", "3. Card New: 5"}));
    EXPECT_NO_THROW(world.fileNamed("c02.vcf"));

    // A record of its contact added here takes it in again: no second card.
    ASSERT_TRUE(world.list.Pridat("G02", "S02", "0202"));
    plan = world.plan();
    EXPECT_TRUE(writesOf(plan).empty());
    world.apply(plan);
    EXPECT_EQ(world.fileOf(4), "c02.vcf");
    EXPECT_TRUE(std::none_of(world.state->entries.begin(), world.state->entries.end(),
                             [](const SyncStateEntry& e) { return e.out; }));
}

// In a selection, the window's edit (a removal and an addition) is still
// an update of the card, not a card taken out and a new one written.
TEST(SyncMerge, AnEditInASelectionUpdatesTheCardInPlace)
{
    World world;
    for (int i = 1; i <= 12; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        world.files.push_back({"c" + n + ".vcf", card("uid-" + n, "S" + n, "G" + n, n)});
    }
    ASSERT_TRUE(world.list.Pridat("G01", "S01", "01"));
    world.apply(world.plan());
    ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);
    ASSERT_TRUE(world.list.Pridat("G01", "S01", "0101"));
    const SyncPlan plan = world.plan();
    EXPECT_EQ(names(updatesOf(plan)), std::vector<std::string>{"c01.vcf"});
    EXPECT_TRUE(writesOf(plan).empty());
    EXPECT_FALSE(decided(plan, SyncCase::TakenOut));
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
         [](World& w) { w.files.erase(w.files.begin(), w.files.begin() + 2); }, "would delete 2 of the 3 synced cards"},
        {"two of three records gone here",
         [](World& w) {
             ASSERT_EQ(w.list.Odebrat(1), RemovalResult::Odebrano);
             ASSERT_EQ(w.list.Odebrat(1), RemovalResult::Odebrano);
         },
         "would delete 2 of the 3 synced cards"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        World world = synced();
        row.change(world);
        const SyncPlan refused = world.plan();
        ASSERT_TRUE(refused.refusal);
        EXPECT_NE(refused.refusal->find(row.reason), std::string::npos) << *refused.refusal;
        EXPECT_TRUE(writesOf(refused).empty());
        EXPECT_TRUE(deletesOf(refused).empty());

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
        EXPECT_TRUE(writesOf(plan).empty());
        EXPECT_TRUE(deletesOf(plan).empty());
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
    const std::optional<SyncState> oldState = world.state;
    const SyncPlan first = world.plan();
    world.apply(first);
    const std::vector<std::string> listed = world.listing();
    world.state = oldState;

    const SyncPlan second = world.plan();
    EXPECT_TRUE(writesOf(second).empty());
    EXPECT_TRUE(deletesOf(second).empty());
    EXPECT_FALSE(second.listChanged);
    world.apply(second);
    EXPECT_EQ(world.listing(), listed);

    // And killed before the data file was saved, after the new files.
    World early = synced();
    ASSERT_TRUE(early.list.Pridat("Karel", "", "1"));
    const SyncPlan plan = early.plan();
    const std::vector<VdirFile> written = writesOf(plan);
    early.files.insert(early.files.end(), written.begin(), written.end());
    EXPECT_TRUE(writesOf(early.plan()).empty());
}

TEST(SyncMerge, TwoDesktopsWithTheSameFileMakeEachCardOnce)
{
    World first = synced();
    World second;
    second.list = first.list;
    second.files = first.files;  // what the server brought down
    const SyncPlan plan = second.plan();
    EXPECT_TRUE(writesOf(plan).empty());
    EXPECT_FALSE(plan.listChanged);
    EXPECT_EQ(plan.state, *first.state);
}

namespace {

// A link of the current version: its contact's texts, with the key they make.
SyncStateEntry entryOf(const ContactTexts& texts, std::string uid, std::string file, std::string hash)
{
    SyncStateEntry entry;
    entry.texts = texts;
    entry.contact = contactKey(recordFromTexts(texts));
    entry.uid = std::move(uid);
    entry.file = std::move(file);
    entry.hash = std::move(hash);
    return entry;
}

} // namespace

TEST(SyncState, RoundTripsAndRejectsWhatItCannotTrust)
{
    // A card from a server that gave it no UID is remembered too; so are an
    // update's card before it, and a card taken out of the book.
    SyncState state = {"list", {entryOf({"Jan", "Nov\xE1k", "123"}, "u1", "f1.vcf", "h1"),
                                entryOf({"", "", "5"}, "u 2", "f2.vcf", "h2"), entryOf({"Eva", "", ""}, "", "f3.vcf", "h3")},
                       FolderKind::Selection};
    state.entries[0].before = SyncStateEntry::Before{{"Jan", "Nov\xE1k", "122"}, "h0"};
    state.entries[1].out = true;
    EXPECT_EQ(parseSyncState(formatSyncState(state)), state);
    state.kind = FolderKind::Unknown;
    EXPECT_EQ(parseSyncState(formatSyncState(state)), state);
    EXPECT_EQ(parseSyncState("adresar-sync 3 h\tmirror\n"), (SyncState{"h", {}, FolderKind::Mirror}));
    // The releases before: the contact's key alone; the first without a list hash, fields as they are.
    EXPECT_EQ(parseSyncState("adresar-sync 2 h\nk\tu\\t\tf.vcf\th\n"),
              (SyncState{"h", {{"k", "u\t", "f.vcf", "h", {}, {}, false}}, FolderKind::Unknown}));
    EXPECT_EQ(parseSyncState("adresar-sync 1\n"), (SyncState{"", {}, FolderKind::Unknown}));
    EXPECT_EQ(parseSyncState("adresar-sync 1\nk\tu\\t\tf\\.vcf\th\nk2\t\tg.vcf\th2\n"),
              (SyncState{"", {{"k", "u\\t", "f\\.vcf", "h", {}, {}, false}, {"k2", "", "g.vcf", "h2", {}, {}, false}},
                         FolderKind::Unknown}));
    for (const char* bad : {"adresar-sync 1 h\n", "adresar-sync 1\nk\tu\tf.vcf\n", "adresar-sync 1\nk\tu\tf.vcf\th\tx\n",
                            "adresar-sync 1\nk\tu\tf.vcf\th", "adresar-sync 1\nk\tu\tf.vcf\th\nk\tv\tg.vcf\th\n",
                            "adresar-sync 1\nk\tu\tf.vcf\th\nj\tv\tf.vcf\th\n", "adresar-sync 1\nk\tu\t\th\n"})
        EXPECT_FALSE(parseSyncState(bad)) << bad;
    for (const char* bad : {"", "adresar-sync 2 \n", "adresar-sync 2 h\tmirror\n", "adresar-sync 2 h\nk\tu\tf.vcf\n",
                            "adresar-sync 2 h\nk\tu\tf.vcf\th", "adresar-sync 2 h\nk\tu\tf.vcf\th\nj\tv\tf.vcf\th\n",
                            "adresar-sync 2 h\n\tu\tf.vcf\th\n", "adresar-sync 2 h\nk\tu\t\th\n",
                            "adresar-sync 2 h\nk\tu\tf.vcf\t\n", "adresar-sync 2 h\nk\tu\\x\tf.vcf\th\n",
                            "adresar-sync 2 h\nk\tu\\\tf.vcf\th\n"})
        EXPECT_FALSE(parseSyncState(bad)) << bad;
    // Texts longer than a record's, a before without its hash or on a card
    // taken out, a kind or line of no version: none of these a sync wrote.
    for (const char* bad : {"adresar-sync 3 h\tmirrors\n", "adresar-sync 3 h\tmirror\tx\n", "adresar-sync 3 \tmirror\n",
                            "adresar-sync 3 h\nlink\tJan\tNovak\t1234567890123456\tu\tf.vcf\th\t\t\t\t\n",
                            "adresar-sync 3 h\nlink\tJan\tNovak\t1\tu\tf.vcf\th\tJan\t\t\t\n",
                            "adresar-sync 3 h\nout\tJan\tNovak\t1\tu\tf.vcf\th\tJan\t\t\th0\n",
                            "adresar-sync 3 h\nkept\tJan\tNovak\t1\tu\tf.vcf\th\t\t\t\t\n",
                            "adresar-sync 3 h\nlink\tJan\tNovak\t1\tu\tf.vcf\th\t\t\t\n",
                            "adresar-sync 3 h\nlink\tJan\tNovak\t1\tu\tf.vcf\t\t\t\t\t\n"})
        EXPECT_FALSE(parseSyncState(bad)) << bad;
    // A raw CR or NUL, which no sync writes: a state converted to CRLF, or damaged.
    for (const std::string& bad : {std::string("adresar-sync 3 h\r\n"),
                                   std::string("adresar-sync 3 h\nlink\tJan\tNovak\t1\tu\tf.vcf\th\t\t\t\t\r\n"),
                                   "adresar-sync 3 h\nlink\tJan\tNovak\t1\tu" + std::string(1, '\0') + "\tf.vcf\th\t\t\t\t\n"})
        EXPECT_FALSE(parseSyncState(bad)) << bad;
    // A name that is not one card of the folder steers nothing: the state is refused whole.
    for (const std::string& name : std::vector<std::string>{"../outside.vcf", "/tmp/outside.vcf", "sub/card.vcf", "not-a-card", ".vcf",
                                   std::string("nul\0.vcf", 8), ".adresar-sync"}) {
        EXPECT_FALSE(parseSyncState("adresar-sync 2 h\nk\tu\t" + escapeSyncField(name) + "\th\n")) << name;
        EXPECT_FALSE(parseSyncState("adresar-sync 3 h\nlink\tJan\t\t\tu\t" + escapeSyncField(name) + "\th\t\t\t\t\n"))
            << name;
    }
}

// Whatever a card's UID or file name holds, it stays one field of one line.
TEST(SyncState, HoldsAnyUidAndFileName)
{
    const std::string hostile[] = {std::string("a\tb\tc\td"), "x\nkey\tuid\tother.vcf\thash", std::string("nul\0here", 8),
                                   "back\\slash\\t", "cr\r\n", "\\n"};
    for (const std::string& text : hostile) {
        std::string name = text;
        std::erase(name, '\0');  // a file name holds none
        const SyncState state = {"list", {entryOf({text.substr(0, 20), "", ""}, text, name + ".vcf", "h"),
                                          entryOf({"k2", "", ""}, "u", "g.vcf", "h")}};
        const std::string formatted = formatSyncState(state);
        EXPECT_EQ(std::count(formatted.begin(), formatted.end(), '\n'), 3);
        EXPECT_EQ(formatted.find('\0'), std::string::npos);
        EXPECT_EQ(parseSyncState(formatted), state);
    }

    // Through a sync: a server-only card whose UID would write entries of
    // its own is neither deleted by the next sync nor spoils the state.
    World world = synced();
    const std::string uid = "evil\t\tgone.vcf\th\\nk\tu\tphone.vcf\th";  // \n as a card escapes a line feed
    world.files.push_back({"phone.vcf", card(uid, "Dvorak", "Ota", "4")});
    world.apply(world.plan());
    ASSERT_EQ(world.list.pocet(), 4);
    const std::optional<SyncState> reread = parseSyncState(formatSyncState(*world.state));
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, *world.state);
    world.state = reread;
    const SyncPlan again = world.plan();
    EXPECT_TRUE(deletesOf(again).empty());
    EXPECT_FALSE(again.listChanged);
}

// Half of the synced cards may go in one sync; one more is refused.
TEST(SyncMerge, TheRuleOfHalfHasItsBoundaryAtHalf)
{
    const auto fourSynced = [] {
        World world;
        for (const char* name : {"A", "B", "C", "D"})
            EXPECT_TRUE(world.list.Pridat(name, "", "1"));
        world.apply(world.plan());
        return world;
    };
    World two = fourSynced();
    removeFile(two, two.fileOf(1));                               // deleted there
    ASSERT_EQ(two.list.Odebrat(2), RemovalResult::Odebrano);      // deleted here
    EXPECT_FALSE(two.plan().refusal);

    World three = fourSynced();
    removeFile(three, three.fileOf(1));
    ASSERT_EQ(three.list.Odebrat(2), RemovalResult::Odebrano);
    ASSERT_EQ(three.list.Odebrat(2), RemovalResult::Odebrano);
    const SyncPlan refused = three.plan();
    ASSERT_TRUE(refused.refusal);
    EXPECT_NE(refused.refusal->find("would delete 3 of the 4 synced cards"), std::string::npos) << *refused.refusal;
    // It names what --force would delete and the safe way back.
    EXPECT_NE(refused.refusal->find("adresar-vcard sync --restore --vdir DIR adresy.dat"), std::string::npos) << *refused.refusal;
    EXPECT_NE(refused.refusal->find("--force would delete these cards"), std::string::npos) << *refused.refusal;
}

// A card a client renamed is found by its UID: its record stays, nothing
// is written twice, and removing the record deletes the card under its new name.
TEST(SyncMerge, ARenamedCardKeepsItsRecord)
{
    World world = synced();
    const std::string old = world.fileOf(2);
    world.fileNamed(old).name = "renamed-by-a-phone.vcf";
    SyncPlan plan = world.plan();
    EXPECT_TRUE(writesOf(plan).empty());
    EXPECT_TRUE(deletesOf(plan).empty());
    EXPECT_FALSE(plan.listChanged);
    world.apply(plan);
    EXPECT_EQ(world.fileOf(2), "renamed-by-a-phone.vcf");

    // Renamed and changed: the record follows it in its place.
    std::string& bytes = world.fileNamed("renamed-by-a-phone.vcf").bytes;
    const std::string uid = bytes.substr(bytes.find("UID:") + 4, bytes.find("\r\n", bytes.find("UID:")) - bytes.find("UID:") - 4);
    world.fileNamed("renamed-by-a-phone.vcf").name = "renamed-again.vcf";
    world.fileNamed("renamed-again.vcf").bytes = card(uid, "Svobodov\xC3\xA1", "Petra", "777");
    world.apply(world.plan());
    EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. Jan Novák: 123", "2. Petra Svobodová: 777", "3. Eva Malá: 555"}));
    world.fileNamed("renamed-again.vcf").name = "renamed-by-a-phone.vcf";
    world.apply(world.plan());

    ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
    plan = world.plan();
    EXPECT_EQ(names(deletesOf(plan)), std::vector<std::string>{"renamed-by-a-phone.vcf"});
}

// Without a state, a card edited on the phone meanwhile is linked to its
// record by the name or the phone that still matches: no contact twice.
// Without a state, a record and a card that share only the name or only the
// phone may be two people, or one changed on one side: neither overwrites
// the other, both are kept, and the sync names the card.
TEST(SyncMerge, ARebuiltStateKeepsARecordAndACardThatShareOnlyTheNameOrThePhone)
{
    for (const bool byName : {true, false}) {
        SCOPED_TRACE(byName ? "the name matches" : "the phone matches");
        World world = synced();
        const std::string file = world.fileOf(2);
        world.fileNamed(file).bytes =
            byName ? card("x", "Svoboda", "Petr", "999 000") : card("x", "Svobodov\xC3\xA1", "Petra", "777");
        world.state.reset();
        const SyncPlan plan = world.plan();
        EXPECT_TRUE(deletesOf(plan).empty());
        EXPECT_EQ(plan.namesakes, std::vector<std::string>{file});
        const std::vector<std::string> notes = syncNotes(plan);
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                                [&](const std::string& note) { return note.starts_with(file + ": shares the name"); }));
        world.apply(plan);
        EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. Jan Nov\xC3\xA1k: 123", "2. Petr Svoboda: 777",
                                                             "3. Eva Mal\xC3\xA1: 555",
                                                             byName ? "4. Petr Svoboda: 999 000"
                                                                    : "4. Petra Svobodov\xC3\xA1: 777"}));
        EXPECT_EQ(world.files.size(), 4U) << "the record's own card is written";
    }
    // With the list full, the card stays on the server only.
    World world;
    for (int i = 0; i < TAdresar::capacity; ++i)
        ASSERT_TRUE(world.list.Pridat("Petr", "Svoboda", std::to_string(i)));
    world.files.push_back({"p.vcf", card("p", "Svoboda", "Petr", "x")});
    const SyncPlan plan = world.plan();
    EXPECT_EQ(plan.serverOnly, 1);
    world.apply(plan);
    EXPECT_EQ(world.list.slot(1).telefon.text(), "0");
    EXPECT_EQ(world.files.size(), 11U);
}

// A UID written as urn:uuid: (as vCard 4.0 exports and some servers keep
// it) links a card to its record as the bare UID does: the phone changed
// both the name and the phone, so only the UID can tell whose card it is.
TEST(SyncMerge, AUidAsAUrnLinksAsTheBareUid)
{
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed, with the state" : "without a state");
        World world = synced();
        const std::string key = contactKey(world.list.slot(2));
        VdirFile& changed = world.fileNamed(world.fileOf(2));
        changed.bytes = card("urn:uuid:" + key, "Svobodov\xC3\xA1", "Petra", "778");
        if (renamed)
            changed.name = "renamed-by-a-server.vcf";
        else
            world.state.reset();
        const SyncPlan plan = world.plan();
        EXPECT_TRUE(writesOf(plan).empty());
        EXPECT_TRUE(deletesOf(plan).empty());
        world.apply(plan);
        EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. Jan Novák: 123", "2. Petra Svobodová: 778", "3. Eva Malá: 555"}));
        EXPECT_EQ(world.files.size(), 3U);
    }
}

// Of twins, where the list holds the contact fewer times, the card deleted
// is one that holds nothing a record cannot; the phone's richer card stays.
TEST(SyncMerge, OfTwinsThePlainestCardGoes)
{
    World world;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(world.list.Pridat("Jan", "Nov\xE1k", "123"));
    world.apply(world.plan());
    ASSERT_EQ(world.files.size(), 2U);
    // The phone adds an e-mail to the card that comes first in the state's
    // order, which would go first without the rule; the other stays as written here.
    const std::string rich = std::min(world.fileOf(1), world.fileOf(2)), plain = std::max(world.fileOf(1), world.fileOf(2));
    std::string& bytes = world.fileNamed(rich).bytes;
    bytes.insert(bytes.find("END:VCARD"), "EMAIL:jan@localhost\r\n");
    world.apply(world.plan());  // the state takes the changed card

    ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
    const SyncPlan plan = world.plan();
    EXPECT_EQ(names(deletesOf(plan)), std::vector<std::string>{plain});
    world.apply(plan);
    EXPECT_NE(world.fileNamed(rich).bytes.find("jan@localhost"), std::string::npos);
}

// A full list whose card the server turned into another contact follows
// it in its place, though a new card sorts before it; the summary says so.
TEST(SyncMerge, AFullListsChangedCardFollowsInItsPlace)
{
    World world;
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(world.list.Pridat("P" + std::to_string(i), "", std::to_string(i)));
    world.apply(world.plan());
    const std::string second = world.fileOf(2);
    world.fileNamed(second).bytes = card("yvonne", "Nov\xC3\xA1", "Yvonne", "42");
    world.files.push_back({"0000-first.vcf", card("first", "Prvn\xC3\xAD", "Karel", "1")});

    const SyncPlan plan = world.plan();
    EXPECT_EQ(plan.recordsChanged, 1);
    EXPECT_EQ(plan.recordsAdded, 0);
    EXPECT_EQ(plan.recordsRemoved, 0);
    EXPECT_EQ(plan.serverOnly, 1);
    world.apply(plan);
    EXPECT_EQ(world.listing()[1], "2. Yvonne Nová: 42");
    EXPECT_EQ(world.list.pocet(), 10);
    const std::vector<std::string> notes = syncNotes(plan);
    EXPECT_NE(std::find(notes.begin(), notes.end(), second + ": changed on the server; the contact follows"), notes.end());
}

// Both sides changed one contact so that no one contact holds both changes:
// the same text, differently; or the name cleared here and the phone there,
// which taken text by text leave a record of no texts, no contact. Neither
// side's texts are lost: the two stay two contacts, and the sync names the card.
TEST(SyncMerge, OneTextChangedDifferentlyOnBothSidesKeepsBothAndSaysSo)
{
    struct Row {
        const char* what;
        const char *firstThere, *phoneThere, *firstHere, *surnameHere, *phoneHere;
        std::vector<std::string> listed;
    };
    const std::vector<Row> rows = {
        {"the phone, differently", "Petr", "888", "Petr", "Svoboda", "999",
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petr Svoboda: 999", "4. Petr Svoboda: 888"}},
        {"the name cleared here, the phone there", "Petr", "", "", "", "777",
         {"1. Jan Novák: 123", "2. Eva Malá: 555", "3.  : 777", "4. Petr Svoboda: "}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        World world = synced();
        const std::string petr = world.fileOf(2);
        world.fileNamed(petr).bytes = card(recordUid(world.list.slot(2), 1), "Svoboda", row.firstThere, row.phoneThere);
        ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
        ASSERT_TRUE(world.list.Pridat(row.firstHere, row.surnameHere, row.phoneHere));

        const SyncPlan plan = world.plan();
        EXPECT_EQ(plan.conflicts, std::vector<std::string>{petr});
        EXPECT_TRUE(updatesOf(plan).empty());
        EXPECT_TRUE(deletesOf(plan).empty());
        world.apply(plan);
        EXPECT_EQ(world.listing(), row.listed);
        const std::vector<std::string> notes = syncNotes(plan);
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [&](const std::string& n) { return n.starts_with(petr + ": both sides changed"); }),
                  1);
        const SyncPlan again = world.plan();
        EXPECT_TRUE(writesOf(again).empty() && updatesOf(again).empty() && deletesOf(again).empty());
    }
}

// A record typed again in capitals is its link's contact changed here, its
// card updated in place, before it is one contact with a card new there
// typed otherwise; and so where another removed record shares its name.
TEST(SyncMerge, ARecordTypedAgainIsItsLinksBeforeANewCardAlike)
{
    for (const bool namesake : {false, true}) {
        SCOPED_TRACE(namesake ? "another removed record of the name" : "one removed record");
        World world = synced();
        if (namesake) {
            ASSERT_TRUE(world.list.Pridat("Petr", "Svoboda", "888"));
            world.apply(world.plan());
        }
        const std::string petr = world.fileOf(2);
        const std::string other = namesake ? world.fileOf(4) : std::string();
        if (namesake) {
            ASSERT_EQ(world.list.Odebrat(4), RemovalResult::Odebrano);
        }
        ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
        ASSERT_TRUE(world.list.Pridat("PETR", "SVOBODA", "777"));
        world.files.push_back({"phone-1.vcf", card("phone-1", "Svoboda", "Petr", "777")});

        const SyncPlan plan = world.plan();
        EXPECT_EQ(names(updatesOf(plan)), std::vector<std::string>{petr});
        EXPECT_EQ(names(deletesOf(plan)), namesake ? std::vector<std::string>{other} : std::vector<std::string>{});
        world.apply(plan);
        EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. Jan Novák: 123", "2. Eva Malá: 555",
                                                             "3. PETR SVOBODA: 777", "4. Petr Svoboda: 777"}));
    }
}

// Two records removed and two added, each sharing the name or the phone of
// a removed one: each pair is one contact changed here. Where a new record
// shares a text with two removed ones, nothing pairs it: delete and write.
TEST(SyncMerge, AChangeHerePairsOnlyWhereNothingElseClaims)
{
    {
        SCOPED_TRACE("two contacts changed at once");
        World world = synced();
        const std::string jan = world.fileOf(1), eva = world.fileOf(3);
        ASSERT_EQ(world.list.Odebrat(3), RemovalResult::Odebrano);
        ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);
        ASSERT_TRUE(world.list.Pridat("Eva", "Mal\xE1", "556"));
        ASSERT_TRUE(world.list.Pridat("Honza", "Nov\xE1k", "123"));
        const SyncPlan plan = world.plan();
        EXPECT_TRUE(writesOf(plan).empty());
        EXPECT_TRUE(deletesOf(plan).empty());
        std::vector<std::string> updated = names(updatesOf(plan)), expected = {jan, eva};
        std::sort(updated.begin(), updated.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(updated, expected);
    }
    {
        SCOPED_TRACE("a new record that could be either of two removed ones");
        World world = synced();
        ASSERT_EQ(world.list.Odebrat(3), RemovalResult::Odebrano);
        ASSERT_EQ(world.list.Odebrat(1), RemovalResult::Odebrano);
        ASSERT_TRUE(world.list.Pridat("Jan", "Nov\xE1k", "555"));  // Jan's name, Eva's phone
        world.force = true;  // two of three deleted: past the rule of half
        const SyncPlan plan = world.plan();
        EXPECT_TRUE(updatesOf(plan).empty());
        EXPECT_EQ(writesOf(plan).size(), 1U);
        EXPECT_EQ(deletesOf(plan).size(), 2U);
    }
}

// A card replaced by a link (or a FIFO) is no card that can be read: its
// record stays, nothing is deleted, and no new card takes such a name.
TEST(SyncMerge, ACardThatIsNoRegularFileIsLeftAlone)
{
    World world = synced();
    const std::string petr = world.fileOf(2);
    removeFile(world, petr);
    SyncInput input{world.state, world.list, world.files, {petr}, false, "DIR"};
    SyncPlan plan = planSync(input);
    EXPECT_FALSE(plan.listChanged);
    EXPECT_EQ(plan.state, *world.state);

    // Removed here, its card still unreadable: nothing is deleted.
    ASSERT_EQ(input.list.Odebrat(2), RemovalResult::Odebrano);
    plan = planSync(input);
    EXPECT_TRUE(deletesOf(plan).empty());

    // A link at the name a new card would take: the card takes another.
    TAdresar list;
    ASSERT_TRUE(list.Pridat("Ota", "", "4"));
    const std::string usual = recordUid(list.slot(1), 1) + ".vcf";
    plan = planSync({std::nullopt, list, {}, {usual}, false, "DIR"});
    ASSERT_EQ(writesOf(plan).size(), 1U);
    EXPECT_NE(writesOf(plan).front().name, usual);
}

// A note for each action that does its row's, and none where the other side
// holds what the row would bring over already.
TEST(SyncMerge, EachActionTellsItsRowsNote)
{
    struct Row {
        std::string what;
        std::function<void(World&)> change;
        std::vector<std::string> notes;  // "%1" the changed card's file
    };
    const std::vector<Row> rows = {
        {"changed there in what no record holds",
         [](World& w) {
             VdirFile& petr = w.fileNamed(w.fileOf(2));
             petr.bytes.insert(petr.bytes.find("END:VCARD"), "EMAIL:petr@localhost\r\n");
         },
         {}},
        {"changed there",
         [](World& w) { w.fileNamed(w.fileOf(2)).bytes = card("server-uid", "Svobodov\xC3\xA1", "Petra", "777"); },
         {"%1: changed on the server; the contact follows"}},
        {"emptied there", [](World& w) { w.fileNamed(w.fileOf(2)).bytes = noContact; },
         {"%1: changed on the server into no contact; the record is kept as it was"}},
        {"changed here",
         [](World& w) {
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Petr", "Svoboda", "778"));
         },
         {"%1: changed here; the card is updated"}},
        {"deleted here, changed there, no room",
         [](World& w) {
             w.fileNamed(w.fileOf(2)).bytes = card("server-uid", "Svoboda", "Petr", "999");
             ASSERT_EQ(w.list.Odebrat(2), RemovalResult::Odebrano);
             for (int i = 3; i <= 10; ++i)
                 ASSERT_TRUE(w.list.Pridat("N" + std::to_string(i), "", ""));
         },
         // The eight cards written make the folder larger than the book.
         {"the folder holds more contacts than the book's ten: the book holds a selection of them. New cards stay in "
          "the folder, a removal here leaves the card on the server, and --take NAME takes a contact into the book",
          "cards that stay on the server only: 1 (1 for want of room)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        World world = synced();
        const std::string changed = world.fileOf(2);
        row.change(world);
        std::vector<std::string> expected = row.notes;
        for (std::string& note : expected)
            if (const std::size_t at = note.find("%1"); at != std::string::npos)
                note.replace(at, 2, changed);
        EXPECT_EQ(syncNotes(world.plan()), expected);
    }
}

// The line of the cards that stay on the server only counts their actions
// and no other: a card emptied there, whose record stays, is none of them.
TEST(SyncMerge, TheCardsOnTheServerOnlyAreTheCardsLeft)
{
    World world = synced();
    world.fileNamed(world.fileOf(2)).bytes = noContact;
    std::string note = noContact;
    note.replace(note.find("server-uid"), 10, "note-uid");
    world.files.push_back({"note.vcf", note});
    const SyncPlan plan = world.plan();
    EXPECT_EQ(plan.serverOnly, 1);
    const std::vector<std::string> notes = syncNotes(plan);
    EXPECT_TRUE(mentions(notes, "cards that stay on the server only: 1 (1 with no contact in them)"))
        << ::testing::PrintToString(notes);
    EXPECT_TRUE(mentions(notes, world.fileOf(2) + ": changed on the server into no contact; the record is kept"));
}

// A group's card (as 4.0 writes it, and as Apple and DAVx⁵ write one in 3.0)
// is no contact: it never comes into the book, and one that an older release
// linked as a contact is never deleted by a removal here.
TEST(SyncMerge, GroupsAreNotPeople)
{
    const std::vector<std::pair<std::string, std::string>> groups = {
        {"rodina.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:g1\r\nKIND:group\r\nFN:Rodina\r\nN:Rodina;;;;\r\n"
                       "MEMBER:urn:uuid:x\r\nEND:VCARD\r\n"},
        {"prace.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:g2\r\nN:Pr\xC3\xA1" "ce;;;;\r\nFN:Pr\xC3\xA1" "ce\r\n"
                      "X-ADDRESSBOOKSERVER-KIND:group\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:x\r\nEND:VCARD\r\n"},
        {"firma.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:g3\r\nKIND:Org\r\nFN:Firma\r\nTEL:1\r\nEND:VCARD\r\n"},
    };
    World world = synced();
    for (const auto& [name, bytes] : groups)
        world.files.push_back({name, bytes});
    world.files.push_back({"person.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:p\r\nKIND:individual\r\nFN:Ota\r\nEND:VCARD\r\n"});
    SyncPlan plan = world.plan();
    world.apply(plan);
    EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555",
                                                         "4. Ota : "}));
    EXPECT_TRUE(mentions(syncNotes(plan), "cards that stay on the server only: 3 (3 of groups or of no one person)"));

    // Linked as a contact by the release before (its state keyed "Rodina"'s record alone).
    ASSERT_TRUE(world.list.Pridat("Rodina", "", ""));
    SyncState old = *world.state;
    old.entries.push_back({contactKey(world.list.slot(5)), "g1", "rodina.vcf", contentHash(groups[0].second), {}, {},
                           false});
    world.state = old;
    plan = world.plan();
    EXPECT_TRUE(deletesOf(plan).empty());
    world.apply(plan);
    ASSERT_EQ(world.list.Odebrat(5), RemovalResult::Odebrano);
    plan = world.plan();
    EXPECT_TRUE(deletesOf(plan).empty()) << "the group's card stays";
    world.apply(plan);
    EXPECT_NO_THROW(world.fileNamed("rodina.vcf"));
    EXPECT_EQ(world.list.pocet(), 4);
}

// One contact however it is typed: a record and a card of the same name
// (whatever its case and diacritics) and the same phone (whatever its
// separators and international form) are linked on a first sync and where
// both are new, and a removal and an addition retyped so are an edit of the
// card; the record then follows the card, or the card the record.
TEST(SyncMerge, OneContactHoweverItIsTyped)
{
    const std::string cenekCard = card("phone-cenek", "K\xC5\x99\xC3\xAD\xC5\xBE", "\xC4\x8C" "en\xC4\x9B" "k",
                                       "+420 777 111 222", "EMAIL:cenek@localhost\r\nPHOTO:x\r\n");
    struct Case {
        const char* what;
        std::function<void(World&)> before;  // after the sync of Jan, Petr and Eva
        std::vector<std::string> listing;
        std::size_t writes, updates, deletes;
    };
    const std::vector<Case> cases = {
        {"a first sync of one phone written two ways",
         [&](World& w) {
             removeFile(w, w.fileOf(1));
             w.state.reset();
             w.files.push_back({"phone.vcf", card("phone-jan", "Nov\xC3\xA1k", "jan", "+420 123")});
             ASSERT_EQ(w.list.Odebrat(1), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Jan", "Novak", "00420123"));
         },
         {"1. Petr Svoboda: 777", "2. Eva Malá: 555", "3. jan Novák: +420 123"}, 0, 0, 0},
        {"new on both sides, typed otherwise",
         [&](World& w) {
             w.files.push_back({"cenek.vcf", cenekCard});
             ASSERT_TRUE(w.list.Pridat("Cenek", "Kriz", "777111222"));
         },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. Čeněk Kříž: +420777111222"}, 0, 0, 0},
        {"an edit retyped without diacritics and a new phone",
         [&](World& w) {
             w.files.push_back({"cenek.vcf", cenekCard});
             w.apply(w.plan());
             ASSERT_EQ(w.list.Odebrat(4), RemovalResult::Odebrano);
             ASSERT_TRUE(w.list.Pridat("Cenek", "Kriz", "603 000 000"));
         },
         {"1. Jan Novák: 123", "2. Petr Svoboda: 777", "3. Eva Malá: 555", "4. Cenek Kriz: 603 000 000"}, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world = synced();
        c.before(world);
        const SyncPlan plan = world.plan();
        ASSERT_FALSE(plan.refusal) << *plan.refusal;
        EXPECT_EQ(writesOf(plan).size(), c.writes);
        EXPECT_EQ(updatesOf(plan).size(), c.updates);
        EXPECT_EQ(deletesOf(plan).size(), c.deletes);
        world.apply(plan);
        EXPECT_EQ(world.listing(), c.listing);
        EXPECT_EQ(world.files.size(), c.listing.size()) << "one card a contact";
        const SyncPlan again = world.plan();
        EXPECT_FALSE(again.listChanged);
        EXPECT_TRUE(writesOf(again).empty() && updatesOf(again).empty() && deletesOf(again).empty());
    }
}

// A contact edited here whose card nothing can make read back as the
// record (here one in UTF-16): the card stays whole, neither deleted nor
// written anew, one line names the contact, the record keeps the edit, and
// the next sync finds both sides as they were left. In a book of that one
// contact the sync does not refuse, as it would a deletion of its only card.
TEST(SyncMerge, AnEditACardCannotHoldLeavesTheCardWholeAndSaysSo)
{
    {
        SCOPED_TRACE("a book of one contact");
        World alone;
        ASSERT_TRUE(alone.list.Pridat("Petr", "Svoboda", "777"));
        alone.apply(alone.plan());
        givePhonesCard(alone, 1, utf16Card());
        ASSERT_EQ(alone.list.Odebrat(1), RemovalResult::Odebrano);
        ASSERT_TRUE(alone.list.Pridat("Petr", "Svoboda", "778"));
        const SyncPlan plan = alone.plan();
        EXPECT_FALSE(plan.refusal);
        EXPECT_TRUE(deletesOf(plan).empty());
    }
    World world = synced();
    const std::string utf16 = utf16Card();
    givePhonesCard(world, 2, utf16);
    const std::string petr = world.fileOf(2);
    ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
    ASSERT_TRUE(world.list.Pridat("Petr", "Svoboda", "778"));

    const SyncPlan plan = world.plan();
    EXPECT_TRUE(writesOf(plan).empty());
    EXPECT_TRUE(deletesOf(plan).empty());
    EXPECT_TRUE(updatesOf(plan).empty());
    EXPECT_TRUE(decided(plan, SyncCase::ChangedHereNotHeld));
    const std::vector<std::string> notes = syncNotes(plan);
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [&](const std::string& n) { return n.starts_with(petr + ": Petr Svoboda changed here"); }),
              1)
        << ::testing::PrintToString(notes);
    world.apply(plan);
    EXPECT_EQ(world.fileNamed(petr).bytes, utf16);
    EXPECT_EQ(world.listing(), (std::vector<std::string>{"1. Jan Novák: 123", "2. Eva Malá: 555", "3. Petr Svoboda: 778"}));

    const SyncPlan again = world.plan();
    EXPECT_TRUE(writesOf(again).empty() && updatesOf(again).empty() && deletesOf(again).empty());
    EXPECT_FALSE(again.listChanged);
    EXPECT_TRUE(syncNotes(again).empty()) << ::testing::PrintToString(syncNotes(again));
    EXPECT_EQ(again.state, *world.state);
}

// A phone cleared here where the card has another number: the phone's TEL
// goes and the other stays; the record holds none of the card's numbers,
// and later edits keep it so: a new phone is a TEL of its own, and the
// other number stays through each.
TEST(SyncMerge, APhoneClearedWhereTheCardKeepsAnotherNumber)
{
    World world = synced();
    givePhonesCard(world, 2, card("petr", "Svoboda", "Petr", "777", "TEL;TYPE=HOME:456\r\nEMAIL:petr@localhost\r\n"));
    const std::string petr = world.fileOf(2);
    const auto edit = [&](const char* jmeno, const char* telefon, const std::string& listed) {
        SCOPED_TRACE(listed);
        ASSERT_EQ(world.list.Odebrat(3), RemovalResult::Odebrano);
        ASSERT_TRUE(world.list.Pridat(jmeno, "Svoboda", telefon));
        const SyncPlan plan = world.plan();
        EXPECT_TRUE(writesOf(plan).empty());
        EXPECT_TRUE(deletesOf(plan).empty());
        EXPECT_EQ(names(updatesOf(plan)), std::vector<std::string>{petr});
        world.apply(plan);
        EXPECT_EQ(world.listing().back(), listed);
        EXPECT_NE(world.fileNamed(petr).bytes.find("\r\nTEL;TYPE=HOME:456\r\nEMAIL:petr@localhost\r\n"), std::string::npos);
        const SyncPlan again = world.plan();
        EXPECT_TRUE(writesOf(again).empty() && updatesOf(again).empty() && deletesOf(again).empty());
        EXPECT_FALSE(again.listChanged);
        EXPECT_EQ(again.state, *world.state);
    };
    ASSERT_EQ(world.list.Odebrat(2), RemovalResult::Odebrano);
    ASSERT_TRUE(world.list.Pridat("Petr", "Svoboda", "777"));  // the same contact, now third
    world.apply(world.plan());
    edit("Petr", "", "3. Petr Svoboda: ");
    EXPECT_EQ(world.fileNamed(petr).bytes.find("777"), std::string::npos);
    edit("Petr", "606", "3. Petr Svoboda: 606");
    EXPECT_NE(world.fileNamed(petr).bytes.find("\r\nTEL;TYPE=PREF:606\r\n"), std::string::npos);
    edit("Pavel", "606", "3. Pavel Svoboda: 606");
}
