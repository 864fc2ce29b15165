// A sync carried out on a real data file and folder: stopped between its
// steps, with the window saving in between, with its state emptied,
// refused, or its current state lost, before or after a stop.

#include "syncrun.h"

#include "stoppedaside.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace {

// A record's texts as "first surname phone".
using Contacts = std::vector<std::string>;

std::string textLineOf(const TKontakt& record)
{
    return std::string(record.jmeno.text()) + ' ' + std::string(record.prijmeni.text()) + ' ' +
           std::string(record.telefon.text());
}

// "first surname phone" as its three texts.
std::tuple<std::string, std::string, std::string> textsOf(const std::string& line)
{
    const std::size_t a = line.find(' '), b = line.rfind(' ');
    return {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
}

std::string cardFor(const std::string& uid, const std::string& first, const std::string& surname,
                    const std::string& phone)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + surname + ';' + first + ";;;\r\nFN:" + first +
           "\r\nTEL:" + phone + "\r\nEND:VCARD\r\n";
}

class SyncRun : public ::testing::Test {
public:
    SyncRun() { std::filesystem::create_directory(vdir()); }

    // An empty folder and no data file, for a table's next case.
    void afresh() const
    {
        std::filesystem::remove_all(vdir());
        std::filesystem::remove(dir_ / "adresy.dat");
        std::filesystem::create_directory(vdir());
    }

    [[nodiscard]] std::filesystem::path vdir() const { return dir_ / "vdir"; }
    [[nodiscard]] AddressBookFile file() const { return AddressBookFile(dir_ / "adresy.dat"); }
    [[nodiscard]] SyncFolder folder() const { return SyncFolder(vdir().string()); }

    // The window's edit: where `add`, the contact is appended, else its first record removed.
    void window(const std::string& first, const std::string& surname, const std::string& phone, bool add) const
    {
        std::string texts = first;
        texts.append(1, ' ').append(surname).append(1, ' ').append(phone);
        const ModifyResult done = file().modify(IfMissing::Create, [&](TAdresar& list) {
            if (add)
                return list.Pridat(first, surname, phone);
            for (int i = 1; i <= list.pocet(); ++i)
                if (textLineOf(list.slot(i)) == texts)
                    return list.Odebrat(i) == RemovalResult::Odebrano;
            return false;
        });
        ASSERT_TRUE(done.saved);
    }

    [[nodiscard]] Contacts listed() const
    {
        TAdresar list;
        (void)file().Nacist(list, Access::ReadOnly);
        Contacts texts;
        for (int i = 1; i <= list.pocet(); ++i)
            texts.push_back(textLineOf(list.slot(i)));
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    [[nodiscard]] Contacts onCards() const
    {
        Contacts texts;
        for (const std::string& name : TempDir::entriesOf(vdir()))
            if (name.ends_with(".vcf"))
                if (const CardReading card = readCardRecord(readBytes(vdir() / name)); card.record)
                    texts.push_back(textLineOf(*card.record));
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    // Jan, Eva and Petr, synced.
    void threeSynced() const
    {
        window("Jan", "Novak", "123", true);
        window("Eva", "Mala", "555", true);
        window("Petr", "Svoboda", "777", true);
        (void)sync();
    }

    // The name of the card whose bytes hold `part`.
    [[nodiscard]] std::string cardHolding(const std::string& part) const
    {
        const std::vector<std::string> names = TempDir::entriesOf(vdir());
        const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return name.ends_with(".vcf") && readBytes(vdir() / name).find(part) != std::string::npos;
        });
        return found == names.end() ? std::string() : *found;
    }

    // Every file of the folder, ours included, and the data file.
    [[nodiscard]] std::map<std::string, std::string> everything() const
    {
        std::map<std::string, std::string> files{{"adresy.dat", readBytes(dir_ / "adresy.dat")}};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(vdir()))
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(dir_.path()).string()] = readBytes(entry.path());
        return files;
    }

    // The same but the cache of the cards read, which a sync with nothing
    // to do may write anew, where it read cards it had not held.
    [[nodiscard]] std::map<std::string, std::string> allButTheCache() const
    {
        std::map<std::string, std::string> files = everything();
        files.erase(std::string("vdir/") + cardCacheFileName);
        return files;
    }

    // A sync.
    [[nodiscard]] SyncRunResult sync() const
    {
        return sync([](int) {});
    }

    // A sync; `during` is called at each step's start and may throw Killed to stop it there.
    [[nodiscard]] SyncRunResult sync(const std::function<void(int)>& during) const
    {
        int step = 0;
        return runSyncSteps(file(), folder(), IfMissing::Fail, false, [&] { during(++step); });
    }

    // A sync stopped at the start of its `last`-th step.
    void stoppedAt(int last) const
    {
        EXPECT_THROW((void)sync([&](int step) {
                         if (step == last)
                             throw Killed{};
                     }),
                     Killed);
    }

protected:
    TempDir dir_;
};

// What the window does in a case, on the test's folder and file.
using WindowStep = std::function<void(const SyncRun&)>;

// The window adding or removing one contact, as a case's step.
WindowStep windowEdit(const std::string& first, const std::string& surname, const std::string& phone, bool add)
{
    return [=](const SyncRun& run) { run.window(first, surname, phone, add); };
}

// The window changing one contact's phone: a removal and an addition.
WindowStep windowPhoneChange(const std::string& first, const std::string& surname, const std::string& phone,
                             const std::string& newPhone)
{
    return [=](const SyncRun& run) {
        run.window(first, surname, phone, false);
        run.window(first, surname, newPhone, true);
    };
}

} // namespace

// A sync stopped before its list was saved, then the window saves: the
// cards the stopped sync wrote, updated or deleted are taken into the
// state, so that the merge sees the folder as it is. Its steps: the list
// read, the plan written, one card changed, the list saved; it stops at
// the start of the fourth.
TEST_F(SyncRun, AStoppedSyncsCardChangesOutliveAWindowSaveBeforeTheNextSync)
{
    struct Case {
        const char* what;
        Contacts synced;
        WindowStep beforeStop;
        WindowStep afterStop;
        Contacts both;
    };
    const std::vector<Case> cases = {
        {"a card deleted, the contact added again", {"Eva Mala 555", "Jan Novak 123", "Petr Svoboda 777"},
         windowEdit("Jan", "Novak", "123", false), windowEdit("Jan", "Novak", "123", true),
         {"Eva Mala 555", "Jan Novak 123", "Petr Svoboda 777"}},
        {"a card written, the contact removed", {"Eva Mala 555", "Petr Svoboda 777"}, windowEdit("Jan", "Novak", "123", true),
         windowEdit("Jan", "Novak", "123", false), {"Eva Mala 555", "Petr Svoboda 777"}},
        {"a card updated, the contact removed", {"Eva Mala 555", "Jan Novak 123", "Petr Svoboda 777"},
         windowPhoneChange("Jan", "Novak", "123", "124"),
         windowEdit("Jan", "Novak", "124", false), {"Eva Mala 555", "Petr Svoboda 777"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        afresh();
        for (const std::string& texts : c.synced) {
            const std::string first = texts.substr(0, texts.find(' '));
            const std::string rest = texts.substr(first.size() + 1);
            window(first, rest.substr(0, rest.find(' ')), rest.substr(rest.find(' ') + 1), true);
        }
        (void)sync();
        ASSERT_EQ(onCards(), c.synced);
        c.beforeStop(*this);
        stoppedAt(4);
        c.afterStop(*this);
        const SyncRunResult result = sync();
        EXPECT_TRUE(mentions(result.notes, "what it did in the folder is kept"));
        EXPECT_EQ(listed(), c.both);
        EXPECT_EQ(onCards(), c.both);
    }
}

// A stopped sync the next one has nothing left of to do is dropped with its
// note: one this version cannot read, and one whose list the window put
// back as it was before. The sync after says neither again.
TEST_F(SyncRun, AStoppedSyncLeftWithNothingToDoIsDroppedOnce)
{
    struct Case {
        const char* what;
        bool readable;  // else a stopped sync of a later version
        const char* note;
    };
    const std::vector<Case> cases = {
        {"a later version's", false, "not a stopped sync this version reads"},
        {"the window's edit put back", true, "what it did in the folder is kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        afresh();
        threeSynced();
        const std::string synced = readBytes(dir_ / "adresy.dat");
        if (c.readable) {
            window("Jan", "Novak", "123", false);
            stoppedAt(3);  // the plan written, Jan's card not yet deleted
            writeBytes(dir_ / "adresy.dat", synced);
        } else {
            writeBytes(vdir() / nextSyncStateFileName, "adresar-sync-pending 9 h\nstate\n");
        }
        ASSERT_TRUE(std::filesystem::exists(vdir() / nextSyncStateFileName));
        EXPECT_TRUE(mentions(sync().notes, c.note));
        EXPECT_FALSE(std::filesystem::exists(vdir() / nextSyncStateFileName));
        EXPECT_FALSE(mentions(sync().notes, c.note));
        EXPECT_EQ(onCards(), (Contacts{"Eva Mala 555", "Jan Novak 123", "Petr Svoboda 777"}));
        EXPECT_EQ(readBytes(dir_ / "adresy.dat"), synced);
    }
}

// A stopped sync that the next one finishes says what it did.
TEST_F(SyncRun, AFinishedSyncSaysWhatItDid)
{
    threeSynced();
    const std::string eva = cardHolding("Eva");
    std::filesystem::remove(vdir() / eva);
    stoppedAt(3);  // the list read, the plan written; stopped before the save
    EXPECT_EQ(listed().size(), 3U);
    const SyncRunResult result = sync();
    EXPECT_TRUE(mentions(result.notes, eva + ": deleted on the server; the contact is removed"));
    EXPECT_EQ(result.finishedRemoved, 1);
    EXPECT_EQ(listed(), (Contacts{"Jan Novak 123", "Petr Svoboda 777"}));
}

// The window's save never waits for a sync at work in the folder; the sync
// takes up what the window saved.
TEST_F(SyncRun, TheWindowSavesWhileASyncWorksInTheFolder)
{
    window("Jan", "Novak", "123", true);
    writeBytes(vdir() / "petr.vcf", cardFor("petr", "Petr", "Svoboda", "777"));
    int saves = 0;
    const SyncRunResult result = sync([&](int step) {
        if (step != 2 || saves++ > 0)
            return;
        TAdresar list;
        ASSERT_NO_THROW((void)file().Nacist(list, Access::ReadWrite, std::chrono::milliseconds(0)));
        ASSERT_TRUE(list.Pridat("Ota", "Mraz", "1"));
        file().Ulozit(list);
    });
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(result.listKeptChanging);
    const Contacts all = {"Jan Novak 123", "Ota Mraz 1", "Petr Svoboda 777"};
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(onCards(), all);
    const auto settled = allButTheCache();
    (void)sync();
    EXPECT_EQ(allButTheCache(), settled) << "a second sync finds nothing to do";
}

// A window that saves during every attempt: the sync gives up without
// saving, and the next one ends with both sides alike.
TEST_F(SyncRun, AWindowThatSavesDuringEveryAttemptIsNeverOverwritten)
{
    window("Jan", "Novak", "123", true);
    (void)sync();
    writeBytes(vdir() / "petr.vcf", cardFor("petr", "Petr", "Svoboda", "777"));
    // Ota's phone changed at every step: each save is one the sync did not plan from.
    int saves = 0;
    const SyncRunResult result = sync([&](int) {
        (void)file().modify(IfMissing::Fail, [&](TAdresar& list) {
            if (list.pocet() == 2)
                (void)list.Odebrat(2);
            return list.Pridat("Ota", "Mraz", std::to_string(++saves));
        });
    });
    EXPECT_TRUE(result.listKeptChanging);
    const Contacts windows = {"Jan Novak 123", "Ota Mraz " + std::to_string(saves)};
    EXPECT_EQ(listed(), windows) << "the window's list is never overwritten";
    (void)sync();
    EXPECT_EQ(listed(), (Contacts{windows[0], windows[1], "Petr Svoboda 777"}));
    EXPECT_EQ(onCards(), listed());
}

// What the timer's check, --take and --restore did as they began (a card
// set aside kept, its name taken since) is theirs to tell where a later
// step fails: each keeps its notes in the result it fills.
TEST_F(SyncRun, ANoteOfTheTidyOutlivesAFailureAfterIt)
{
    threeSynced();
    const std::string jan = cardHolding("Jan");
    stoppedSyncsAside(vdir(), jan, cardFor("aside", "Jan", "Novak", "1234"));
    // Listing the folder itself fails, not its own directories.
    struct stat folderStatus{};
    ASSERT_EQ(::stat(vdir().c_str(), &folderStatus), 0);
    FolderCalls calls = FolderCalls::real();
    calls.readdir = [real = calls.readdir, folderStatus](DIR* dir) -> dirent* {
        struct stat listed{};
        if (::fstat(::dirfd(dir), &listed) == 0 && listed.st_ino == folderStatus.st_ino) {
            errno = EIO;
            return nullptr;
        }
        return real(dir);
    };
    const SyncFolder failing(vdir().string(), calls);
    const std::vector<std::pair<const char*, std::function<std::vector<std::string>()>>> steps = {
        {"the check", [&] { SyncCheck check; EXPECT_THROW(checkSync(check, file(), failing), FolderError); return check.notes; }},
        {"--take", [&] { TakeResult taken; EXPECT_THROW(takeContacts(taken, file(), failing, {jan}), FolderError); return taken.notes; }},
        {"--restore", [&] { RestoreResult restored; EXPECT_THROW(restoreLinkedContacts(restored, file(), failing), FolderError); return restored.notes; }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(mentions(step(), "another card has taken since; kept here"));
    }
}

// A card emptied on the server keeps its record as it was, and the state
// the hash the card had: a removal here later deletes nothing.
TEST_F(SyncRun, AnEmptiedCardOutlivesItsRecordsRemoval)
{
    threeSynced();
    const std::string jan = cardHolding("Jan");
    const std::string emptied = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x\r\nN:;;;;\r\nFN:\r\nEMAIL:e@localhost\r\nEND:VCARD\r\n";
    writeBytes(vdir() / jan, emptied);
    (void)sync();
    EXPECT_EQ(listed().size(), 3U);
    window("Jan", "Novak", "123", false);
    (void)sync();
    EXPECT_EQ(readBytes(vdir() / jan), emptied);
}

// A refusal leaves every file as it was, the state's too, and the cache's,
// which held the cards gone since.
TEST_F(SyncRun, ARefusalChangesNoFile)
{
    window("Jan", "Novak", "123", true);
    window("Eva", "Mala", "555", true);
    (void)sync();
    waitPastChanges(vdir());
    (void)sync();
    ASSERT_TRUE(std::filesystem::exists(vdir() / cardCacheFileName));
    for (const std::string& name : TempDir::entriesOf(vdir()))
        if (name.ends_with(".vcf"))
            std::filesystem::remove(vdir() / name);
    const auto before = everything();
    EXPECT_TRUE(sync().plan.refusal);
    EXPECT_EQ(everything(), before);
}

// The state before the last sync is kept beside it: where the current one
// is lost, a contact removed here since still deletes its card.
TEST_F(SyncRun, TheStateBeforeStandsInForALostOne)
{
    threeSynced();
    const std::string first = readBytes(vdir() / syncStateFileName);
    window("Ota", "Mraz", "1", true);
    (void)sync();
    EXPECT_EQ(readBytes(vdir() / previousSyncStateFileName), first);
    writeBytes(vdir() / syncStateFileName, "damaged");
    window("Jan", "Novak", "123", false);
    const SyncRunResult result = sync();
    EXPECT_TRUE(mentions(result.notes, "the previous state is used"));
    const Contacts left = {"Eva Mala 555", "Ota Mraz 1", "Petr Svoboda 777"};
    EXPECT_EQ(listed(), left);
    EXPECT_EQ(onCards(), left);
}

// A card whose name is as long as a name can be is set aside and deleted
// like any other, and its link goes with it: its contact stays removed.
TEST_F(SyncRun, ACardWithTheLongestNameIsDeletedWithItsRecord)
{
    window("Jan", "Novak", "123", true);
    window("Eva", "Mala", "555", true);
    window("Petr", "Svoboda", "777", true);
    const std::string longest = std::string(251, 'j') + ".vcf";
    writeBytes(vdir() / longest, cardFor("jan-phone", "Jan", "Novak", "123"));
    (void)sync();
    ASSERT_TRUE(std::filesystem::exists(vdir() / longest));
    window("Jan", "Novak", "123", false);
    (void)sync();
    EXPECT_FALSE(std::filesystem::exists(vdir() / longest));
    (void)sync();
    EXPECT_EQ(listed(), (Contacts{"Eva Mala 555", "Petr Svoboda 777"}));
    EXPECT_EQ(onCards(), listed());
}


// Another writer meets the sync in the folder (vdirsyncer bringing the
// phone's version of a card, khard) or in the list (the window): the sync
// ends as if it had run before or after it, never reverting an edit of
// either side. Jan is synced; then each case edits him on one side or both,
// and `during` plays the other writer at a step of the sync (2: the plan
// written; 3: the card's update; 4: the list's save), stopping it there
// where it says so. The next sync settles both sides.
TEST_F(SyncRun, AnotherWriterDuringTheSyncRevertsNoEdit)
{
    struct Case {
        const char* what;
        std::string window;     // Jan's texts here after the edit, "" for none
        std::string phone;      // Jan's texts in the card the phone writes, "" for none
        int at;                 // the step the other writer meets the sync at
        bool phoneThen, stop;   // the phone writes at `at` (else before the sync); the sync stops there
        std::string windowThen; // the window's save at `at`, after the stop where there is one
        Contacts both;
    };
    const std::vector<Case> cases = {
        {"the phone's card lands during the update", "Jan Novak 999", "Jan Novak 123", 3, true, false, "",
         {"Jan Novak 999"}},
        {"the phone's card lands, then the sync stops before the update", "Jan Novak 999", "Jan Novak 123", 3, true,
         true, "", {"Jan Novak 999"}},
        {"both edited, merged, stopped before the list's save", "Jan Novak 999", "Honza Novak 123", 4, false, true, "",
         {"Honza Novak 999"}},
        {"both edited, merged, the window saving meanwhile", "Jan Novak 999", "Honza Novak 123", 4, false, false,
         "Ota Mraz 1", {"Honza Novak 999", "Ota Mraz 1"}},
        {"both edited, merged, stopped, the window saving after", "Jan Novak 999", "Honza Novak 123", 4, false, true,
         "Ota Mraz 1", {"Honza Novak 999", "Ota Mraz 1"}},
        {"both edited, merged, stopped, the window changing the phone again", "Jan Novak 999", "Honza Novak 123", 4,
         false, true, "Jan Novak 888", {"Honza Novak 888"}},
        {"the same change on both sides, and one more there", "Jan Novak 999", "Honza Novak 999", 0, false, false, "",
         {"Honza Novak 999"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        afresh();
        window("Jan", "Novak", "123", true);
        (void)sync();
        const std::string jan = cardHolding("Jan");
        const std::string uid = jan.substr(0, jan.size() - 4);
        // The phone's card, as vdirsyncer brings it: its own line beside the texts.
        const auto phoneWrites = [&] {
            const auto [first, surname, phone] = textsOf(c.phone);
            std::string card = cardFor(uid, first, surname, phone);
            card.insert(card.find("END:VCARD"), "EMAIL:jan@localhost\r\n");
            writeBytes(vdir() / jan, card);
        };
        const auto windowSaves = [&](const std::string& line, bool replacingJan) {
            const auto [first, surname, phone] = textsOf(line);
            const ModifyResult done = file().modify(IfMissing::Fail, [&](TAdresar& list) {
                if (replacingJan)
                    for (int i = 1; i <= list.pocet(); ++i)
                        if (list.slot(i).jmeno.text() == "Jan")
                            (void)list.Odebrat(i);
                return list.Pridat(first, surname, phone);
            });
            ASSERT_TRUE(done.saved);
        };
        windowSaves(c.window, true);
        if (!c.phoneThen)
            phoneWrites();
        bool met = false;
        const auto during = [&](int step) {
            if (step != c.at || met)
                return;
            met = true;
            if (c.phoneThen)
                phoneWrites();
            if (!c.windowThen.empty() && !c.stop)
                windowSaves(c.windowThen, c.windowThen.starts_with("Jan"));
            if (c.stop)
                throw Killed{};
        };
        if (c.stop)
            EXPECT_THROW((void)sync(during), Killed);
        else
            (void)sync(during);
        if (!c.windowThen.empty() && c.stop)
            windowSaves(c.windowThen, c.windowThen.starts_with("Jan"));
        (void)sync();
        EXPECT_EQ(listed(), c.both);
        EXPECT_EQ(onCards(), c.both);
        EXPECT_NE(readBytes(vdir() / jan).find("EMAIL:jan@localhost"), std::string::npos) << "the phone's line stays";
        const auto settled = allButTheCache();
        (void)sync();
        EXPECT_EQ(allButTheCache(), settled) << "a second sync finds nothing to do";
    }
}

// What a stopped sync decided of a contact gone on both sides holds after a
// stop: the window adding the contact anew then adds it, where the state
// before would take the addition for the contact kept here and deleted there.
// So it does where the sync had saved its list and was putting its state in
// place (the current one set aside, the new one not yet written).
TEST_F(SyncRun, AContactGoneOnBothSidesAndAddedAgainAfterAStopIsKept)
{
    for (const bool stateSetAside : {false, true}) {
        SCOPED_TRACE(stateSetAside ? "stopped with its state set aside" : "stopped before the list's save");
        afresh();
        threeSynced();
        const std::string jan = cardHolding("Jan");
        std::filesystem::remove(vdir() / jan);       // deleted on the phone
        window("Jan", "Novak", "123", false);        // and removed here
        window("Ota", "Mraz", "1", true);            // with something to save
        stoppedAt(4);
        if (stateSetAside) {
            const std::optional<PendingSync> pending = parsePendingSync(readBytes(vdir() / nextSyncStateFileName));
            ASSERT_TRUE(pending);
            file().Ulozit(pending->list);
            std::filesystem::rename(vdir() / syncStateFileName, vdir() / previousSyncStateFileName);
        }
        window("Jan", "Novak", "123", true);         // added anew
        (void)sync();
        EXPECT_EQ(listed(), (Contacts{"Eva Mala 555", "Jan Novak 123", "Ota Mraz 1", "Petr Svoboda 777"}));
        EXPECT_EQ(onCards(), listed());
    }
}

// A card emptied on the phone whose record is removed here stays on the
// server only, no longer linked; the window then adds the contact anew. A
// sync stopped once it planned so ends as the one never stopped: the new
// record gets a card of its own, and the phone's emptied card is left whole.
TEST_F(SyncRun, ACardAStoppedSyncLeftOnTheServerStaysUnlinkedAfterTheWindowsChanges)
{
    const std::string emptied = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x\r\nN:;;;;\r\nFN:\r\nEMAIL:e@localhost\r\nEND:VCARD\r\n";
    std::vector<std::map<std::string, std::string>> ends;
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped once its plan was written" : "never stopped");
        afresh();
        threeSynced();
        const std::string jan = cardHolding("Jan");
        writeBytes(vdir() / jan, emptied);
        window("Jan", "Novak", "123", false);
        window("Ota", "Mraz", "1", true);  // a card to write, a step to stop at
        if (stopped)
            stoppedAt(3);
        else
            (void)sync();
        window("Jan", "Novak", "123", true);
        (void)sync();
        EXPECT_EQ(readBytes(vdir() / jan), emptied);
        EXPECT_EQ(listed(), (Contacts{"Eva Mala 555", "Jan Novak 123", "Ota Mraz 1", "Petr Svoboda 777"}));
        EXPECT_EQ(onCards(), listed());
        ends.push_back({{"adresy.dat", readBytes(dir_ / "adresy.dat")}, {"the emptied card", readBytes(vdir() / jan)}});
    }
    EXPECT_EQ(ends[0], ends[1]);
}

// A sync stopped midway through its plan, then a change on either side: the
// next sync finishes the stopped plan and syncs the change, in one run, with
// nothing lost or doubled. The stopped plan writes Ota's card, updates Jan's
// and deletes Eva's; its steps: the list read, the plan written, a step per
// card, the list saved.
TEST_F(SyncRun, AStoppedPlanIsFinishedAndTheChangesSinceSyncedInOneRun)
{
    struct Case {
        const char* what;
        int stop;             // the step the stopped sync stops at
        std::string card;     // whose card the phone rewrites after the stop, "" for none
        std::string asPhone;  // the texts it writes
        std::string window;   // a contact the window adds after the stop, "" for none
        const char* told;     // how the finish is told
        Contacts both;
    };
    const char* finished = "a sync stopped midway is finished";
    const char* mergedAnew = "what it did in the folder is kept";
    const std::vector<Case> cases = {
        {"a card changed there, stopped after the first card", 4, "Petr", "Petr Svoboda 7780", "", finished,
         {"Jan Novak 124", "Ota Mraz 1", "Petr Svoboda 7780"}},
        {"a card changed there, stopped before the list's save", 6, "Petr", "Petr Svoboda 7780", "", finished,
         {"Jan Novak 124", "Ota Mraz 1", "Petr Svoboda 7780"}},
        {"the card it was to update changed there", 4, "Jan", "Honza Novak 123", "", finished,
         {"Honza Novak 124", "Ota Mraz 1", "Petr Svoboda 777"}},
        {"the book and a card changed", 4, "Petr", "Petr Svoboda 7780", "Zdena Kralova 2", mergedAnew,
         {"Jan Novak 124", "Ota Mraz 1", "Petr Svoboda 7780", "Zdena Kralova 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        afresh();
        threeSynced();
        window("Ota", "Mraz", "1", true);
        windowPhoneChange("Jan", "Novak", "123", "124")(*this);
        window("Eva", "Mala", "555", false);
        stoppedAt(c.stop);
        ASSERT_TRUE(std::filesystem::exists(vdir() / nextSyncStateFileName));
        if (!c.card.empty()) {
            const std::string name = cardHolding(c.card);
            const auto [first, surname, phone] = textsOf(c.asPhone);
            writeBytes(vdir() / name, cardFor(name.substr(0, name.size() - 4), first, surname, phone));
        }
        if (!c.window.empty()) {
            const auto [first, surname, phone] = textsOf(c.window);
            window(first, surname, phone, true);
        }
        const SyncRunResult result = sync();
        EXPECT_TRUE(mentions(result.notes, c.told));
        EXPECT_FALSE(std::filesystem::exists(vdir() / nextSyncStateFileName));
        EXPECT_EQ(listed(), c.both);
        EXPECT_EQ(onCards(), c.both);
        const auto settled = allButTheCache();
        (void)sync();
        EXPECT_EQ(allButTheCache(), settled) << "a second sync finds nothing to do";
    }
}

// Two contacts synced; a client renames one's card, and the sync after it
// keeps the first state as the one before. That sync's state is lost. A
// card new on the phone: the sync that would bring it in stops once its
// plan is written, before it saves the list; the window saves; the next
// sync brings the card in, and deletes it from no side: what the stopped
// sync planned from the state before is no base of what both sides held.
TEST_F(SyncRun, AStoppedSyncFromTheStateBeforeNeverDeletesWhatItMeantToBringIn)
{
    window("Jan", "Novak", "123", true);
    window("Petr", "Svoboda", "777", true);
    (void)sync();
    const std::string jan = cardHolding("Jan");
    std::filesystem::rename(vdir() / jan, vdir() / "renamed.vcf");
    (void)sync();
    ASSERT_TRUE(std::filesystem::exists(vdir() / previousSyncStateFileName));
    std::filesystem::remove(vdir() / syncStateFileName);
    writeBytes(vdir() / "eva.vcf", cardFor("eva", "Eva", "Mala", "555"));
    EXPECT_THROW((void)sync([this](int) {
                     if (std::filesystem::exists(vdir() / nextSyncStateFileName))
                         throw Killed{};
                 }),
                 Killed);
    ASSERT_EQ(listed(), (Contacts{"Jan Novak 123", "Petr Svoboda 777"})) << "stopped before the list's save";
    window("Ota", "Mraz", "1", true);
    (void)sync();
    EXPECT_EQ(listed(), (Contacts{"Eva Mala 555", "Jan Novak 123", "Ota Mraz 1", "Petr Svoboda 777"}));
    EXPECT_EQ(onCards(), listed());
}

// The sync that brings a card in stops once it saved its list, as it puts
// its own state in place: before it, or after it and before it removes its
// plan. The window then removes the contact it brought in and adds another:
// the next sync takes that for a removal here, and deletes the card.
TEST_F(SyncRun, AStoppedSyncThatSavedItsListIsTheBaseOfTheWindowsChanges)
{
    for (const bool stateInPlace : {false, true}) {
        SCOPED_TRACE(stateInPlace ? "stopped as it removes its plan" : "stopped as it puts its state in place");
        std::filesystem::remove_all(vdir());
        std::filesystem::remove(dir_ / "adresy.dat");
        std::filesystem::create_directory(vdir());
        window("Jan", "Novak", "123", true);
        (void)sync();
        writeBytes(vdir() / "eva.vcf", cardFor("eva", "Eva", "Mala", "555"));
        FolderCalls calls = FolderCalls::real();
        calls.renameat2 = [real = calls.renameat2, stateInPlace](int fromDirfd, const char* from, int toDirfd,
                                                                 const char* to, unsigned flags) {
            if (!stateInPlace && std::string(to) == syncStateFileName)
                throw Killed{};
            return real(fromDirfd, from, toDirfd, to, flags);
        };
        calls.unlinkat = [real = calls.unlinkat, stateInPlace](int dirfd, const char* path, int flags) {
            if (stateInPlace && std::string(path) == nextSyncStateFileName)
                throw Killed{};
            return real(dirfd, path, flags);
        };
        EXPECT_THROW((void)runSyncSteps(file(), SyncFolder(vdir().string(), calls), IfMissing::Fail, false, [] {}),
                     Killed);
        ASSERT_EQ(listed(), (Contacts{"Eva Mala 555", "Jan Novak 123"})) << "stopped after the list's save";
        window("Eva", "Mala", "555", false);
        window("Ota", "Mraz", "1", true);
        (void)sync();
        EXPECT_EQ(listed(), (Contacts{"Jan Novak 123", "Ota Mraz 1"}));
        EXPECT_EQ(onCards(), listed());
    }
}

// A stopped sync that brings a full book's ten contacts in, as a first
// sync into an empty book does, is finished like any other, and says so.
TEST_F(SyncRun, AStoppedSyncOfAFullBookIsFinished)
{
    (void)file().modify(IfMissing::Create, [](TAdresar&) { return true; });
    Contacts all;
    for (int i = 0; i < TAdresar::capacity; ++i) {
        const std::string first = "Jan" + std::to_string(i), phone = std::to_string(100 + i);
        writeBytes(vdir() / (first + ".vcf"), cardFor(first, first, "Novak", phone));
        all.push_back(first + " Novak ");
        all.back() += phone;
    }
    stoppedAt(3);  // the list read, the plan written; stopped before the save
    ASSERT_EQ(listed(), Contacts{});
    const SyncRunResult result = sync();
    EXPECT_EQ(result.finishedAdded, TAdresar::capacity);
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(onCards(), all);
}

// The window saving at any step of a sync that finishes a stopped one: what
// it saved is kept, and so is what the stopped sync took from the folder
// (a card deleted there stays deleted).
TEST_F(SyncRun, AWindowSaveWhileAStoppedSyncIsFinishedIsKept)
{
    for (int at = 1;; ++at) {  // up to the last step the sync takes
        SCOPED_TRACE(at);
        afresh();
        threeSynced();
        std::filesystem::remove(vdir() / cardHolding("Eva"));
        stoppedAt(3);
        bool saved = false;
        (void)sync([&](int step) {
            if (step == at) {
                window("Ota", "Mraz", "1", true);
                saved = true;
            }
        });
        if (!saved)
            break;
        EXPECT_EQ(listed(), (Contacts{"Jan Novak 123", "Ota Mraz 1", "Petr Svoboda 777"}));
        (void)sync();
        EXPECT_EQ(listed(), (Contacts{"Jan Novak 123", "Ota Mraz 1", "Petr Svoboda 777"}));
        EXPECT_EQ(onCards(), listed());
    }
}

// The cards a sync changed are on the disk, their folder fsynced, before
// the list that counts on them is saved: a power cut then loses no card the
// list took as written or deleted.
TEST_F(SyncRun, TheFolderIsFsyncedBeforeTheListIsSaved)
{
    threeSynced();
    window("Ota", "Mraz", "1", true);  // a card to write
    window("Eva", "Mala", "555", false);  // one to delete
    writeBytes(vdir() / "iva.vcf", cardFor("iva", "Iva", "Zelena", "4"));  // a record to add
    std::vector<std::string> events;
    FolderCalls calls = FolderCalls::real();
    calls.fsync = [&, real = calls.fsync](int fd) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            events.emplace_back("the folder fsynced");
        return real(fd);
    };
    (void)runSyncSteps(file(), SyncFolder(vdir().string(), calls), IfMissing::Fail, false,
                       [&] { events.emplace_back("a step"); });
    ASSERT_EQ(onCards(), (Contacts{"Iva Zelena 4", "Jan Novak 123", "Ota Mraz 1", "Petr Svoboda 777"}));
    // The save is the last step; the cards' changes are the steps before it.
    const auto save = std::find(events.rbegin(), events.rend(), "a step");
    ASSERT_NE(save, events.rend());
    const auto lastCard = std::find(std::next(save), events.rend(), "a step");
    EXPECT_NE(std::find(save, lastCard, "the folder fsynced"), lastCard);
}

// --restore where the current state is lost: the state before it stands in.
TEST_F(SyncRun, ARestoreTakesTheStateBeforeWhereTheCurrentOneIsLost)
{
    threeSynced();
    window("Ota", "Mraz", "1", true);
    (void)sync();
    writeBytes(vdir() / syncStateFileName, "damaged");
    std::filesystem::remove(dir_ / "adresy.dat");
    const RestoreResult result = restoreLinkedContacts(file(), folder());
    EXPECT_FALSE(result.refusal) << *result.refusal;
    EXPECT_EQ(listed(), (Contacts{"Eva Mala 555", "Jan Novak 123", "Petr Svoboda 777"}));
}

// The check that the timer runs reads the folder again where a card changed
// while it planned: every card gone meanwhile, it refuses as the sync would.
TEST_F(SyncRun, ACheckReadsAgainACardChangedWhileItPlans)
{
    window("Jan", "Novak", "123", true);
    window("Eva", "Mala", "555", true);
    (void)sync();
    waitPastChanges(vdir());
    (void)sync();  // the cards remembered: the check reads none of them until it needs its bytes
    windowPhoneChange("Jan", "Novak", "123", "124")(*this);  // Jan's card to update in place
    bool removed = false;
    FolderCalls calls = FolderCalls::real();
    calls.openat = [&, real = calls.openat](int dirfd, const char* path, int flags, mode_t mode) {
        if (!removed && std::string(path).ends_with(".vcf")) {
            removed = true;
            for (const std::string& name : TempDir::entriesOf(vdir()))
                if (name.ends_with(".vcf"))
                    std::filesystem::remove(vdir() / name);
        }
        return real(dirfd, path, flags, mode);
    };
    const SyncCheck check = checkSync(file(), SyncFolder(vdir().string(), calls));
    ASSERT_TRUE(removed);
    EXPECT_TRUE(check.refusal);
    EXPECT_TRUE(sync().plan.refusal);
}

// The export names each synced contact by its card's UID: twins too, each
// by a card of its own, never both by one.
TEST_F(SyncRun, EachTwinIsNamedByItsOwnCardsUid)
{
    window("Jan", "Novak", "123", true);
    window("Eva", "Mala", "555", true);
    window("Jan", "Novak", "123", true);
    (void)sync();
    TAdresar list;
    (void)file().Nacist(list, Access::ReadOnly);
    const std::optional<SyncState> state = parseSyncState(readBytes(vdir() / syncStateFileName));
    ASSERT_TRUE(state);
    std::vector<std::string> named = syncedUids(list, *state), cardUids;
    for (const std::string& name : TempDir::entriesOf(vdir()))
        if (name.ends_with(".vcf"))
            cardUids.push_back(readCardRecord(readBytes(vdir() / name)).uid);
    std::sort(named.begin(), named.end());
    std::sort(cardUids.begin(), cardUids.end());
    EXPECT_EQ(named, cardUids);
}

// A linked card replaced by a symbolic link or a FIFO is skipped, never
// read, and taken for no deletion there: its contact stays in the book, and
// a removal here later leaves the link or FIFO where it is.
TEST_F(SyncRun, ALinkedCardTurnedIntoALinkOrAFifoKeepsItsContact)
{
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> kinds = {
        {"a symbolic link",
         [this](const std::filesystem::path& card) {
             writeBytes(dir_ / "elsewhere.vcf", readBytes(card));
             std::filesystem::remove(card);
             std::filesystem::create_symlink(dir_ / "elsewhere.vcf", card);
         }},
        {"a FIFO",
         [](const std::filesystem::path& card) {
             std::filesystem::remove(card);
             ASSERT_EQ(::mkfifo(card.c_str(), 0600), 0);
         }},
    };
    for (const auto& [what, turn] : kinds) {
        SCOPED_TRACE(what);
        afresh();
        threeSynced();
        const std::filesystem::path jan = vdir() / cardHolding("Jan");
        turn(jan);
        (void)sync();
        EXPECT_EQ(listed(), (Contacts{"Eva Mala 555", "Jan Novak 123", "Petr Svoboda 777"}));
        window("Jan", "Novak", "123", false);
        (void)sync();
        EXPECT_TRUE(std::filesystem::is_symlink(jan) || std::filesystem::is_fifo(jan));
    }
}

// A sync killed as it updates a card, once the card is set aside and its
// name is free: the next sync puts it right first, and ends as one sync
// would, the edit here in the card, never the contact taken for deleted.
TEST_F(SyncRun, ASyncKilledWithACardSetAsideEndsAsOneSync)
{
    threeSynced();
    const std::string jan = cardHolding("Jan");
    windowPhoneChange("Jan", "Novak", "123", "124")(*this);
    FolderCalls calls = FolderCalls::real();
    calls.renameat2 = [real = calls.renameat2](int fromDirfd, const char* from, int toDirfd, const char* to,
                                               unsigned flags) {
        const int done = real(fromDirfd, from, toDirfd, to, flags);
        if (done == 0 && fromDirfd != toDirfd && std::string_view(from).ends_with(".vcf"))
            throw Killed{};
        return done;
    };
    EXPECT_THROW((void)runSyncSteps(file(), SyncFolder(vdir().string(), calls), IfMissing::Fail, false, [] {}), Killed);
    ASSERT_FALSE(std::filesystem::exists(vdir() / jan)) << "set aside";
    (void)sync();
    EXPECT_EQ(listed(), (Contacts{"Eva Mala 555", "Jan Novak 124", "Petr Svoboda 777"}));
    EXPECT_EQ(onCards(), listed());
    EXPECT_TRUE(std::filesystem::exists(vdir() / jan));
}
