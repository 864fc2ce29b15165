#include "syncfolder.h"
#include "syncrun.h"

#include "contactuid.h"
#include "testsupport.h"
#include "vcardcontacts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Real folder calls with one failing, or with something done before it.
using FolderFaults = CallFaults<FolderCalls>;

const std::string janCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:jan\r\nN:Novak;Jan;;;\r\nFN:Jan Novak\r\nEND:VCARD\r\n";
const std::string evaCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:eva\r\nN:Mala;Eva;;;\r\nFN:Eva Mala\r\nEND:VCARD\r\n";

// Everything under `directory`, by its path from there: a file's bytes, a
// symbolic link as "-> target", a FIFO as "FIFO", a directory as "DIR".
std::map<std::string, std::string> folderFiles(const std::filesystem::path& directory)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        const std::string name = entry.path().lexically_relative(directory).string();
        if (entry.is_symlink())
            files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_fifo())
            files[name] = "FIFO";
        else if (entry.is_directory())
            files[name] = "DIR";
        else if (entry.is_regular_file())
            files[name] = readBytes(entry.path());
    }
    return files;
}

} // namespace

// Each step on the folder that fails stops with an error naming the file,
// and leaves no card half there and no card lost.
TEST(SyncFolderFaults, EachStepFailsWholly)
{
    struct Row {
        const char* what;
        std::function<void(FolderFaults&)> fault;
        std::function<void(const SyncFolder&)> step;
        std::vector<std::string> after;  // the folder's entries afterwards
    };
    const auto createEva = [](const SyncFolder& f) { (void)f.create("eva.vcf", evaCard); };
    const auto removeJan = [](const SyncFolder& f) { (void)f.removeIfUnchanged("jan.vcf", contentHash(janCard)); };
    const std::vector<Row> rows = {
        {"readdir", [](FolderFaults& f) { f.fail(&FolderCalls::readdir, 2, EIO); },
         [](const SyncFolder& f) { (void)f.cards(); }, {"jan.vcf"}},
        {"read", [](FolderFaults& f) { f.fail(&FolderCalls::read, 1, EIO); },
         [](const SyncFolder& f) { (void)f.cards(); }, {"jan.vcf"}},
        {"a full disk", [](FolderFaults& f) { f.fail(&FolderCalls::write, 1, ENOSPC); }, createEva, {"jan.vcf"}},
        {"fsync of a new card", [](FolderFaults& f) { f.fail(&FolderCalls::fsync, 1, EIO); }, createEva, {"jan.vcf"}},
        {"link", [](FolderFaults& f) { f.fail(&FolderCalls::linkat, 1, EIO); }, createEva, {"jan.vcf"}},
        {"rename aside", [](FolderFaults& f) { f.fail(&FolderCalls::renameat2, 1, EIO); }, removeJan, {"jan.vcf"}},
        {"unlink", [](FolderFaults& f) { f.fail(&FolderCalls::unlinkat, 1, EIO); }, removeJan, {"jan.vcf"}},
        {"fsync of the folder", [](FolderFaults& f) { f.fail(&FolderCalls::fsync, 1, EIO); },
         [](const SyncFolder& f) { f.syncDirectory(); }, {"jan.vcf"}},
        {"the state's write", [](FolderFaults& f) { f.fail(&FolderCalls::write, 1, ENOSPC); },
         [](const SyncFolder& f) { f.replace(".adresar-sync", "new"); }, {".adresar-sync", "jan.vcf"}},
        {"the state's rename", [](FolderFaults& f) { f.fail(&FolderCalls::renameat2, 1, EIO); },
         [](const SyncFolder& f) { f.replace(".adresar-sync", "new"); }, {".adresar-sync", "jan.vcf"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir dir;
        writeBytes(dir / "jan.vcf", janCard);
        writeBytes(dir / ".adresar-sync", "old");
        if (row.after.front() != ".adresar-sync")
            std::filesystem::remove(dir / ".adresar-sync");
        FolderFaults faults;
        row.fault(faults);
        const SyncFolder folder(dir.path().string(), faults.calls());
        try {
            row.step(folder);
            ADD_FAILURE() << "no error";
        } catch (const FolderError& error) {
            EXPECT_NE(std::string(error.what()).find(dir.path().string()), std::string::npos) << error.what();
        }
        EXPECT_EQ(faults.fired(), 1);
        EXPECT_EQ(dir.entries(), row.after);
        EXPECT_EQ(readBytes(dir / "jan.vcf"), janCard);
        if (row.after.front() == ".adresar-sync") {
            EXPECT_EQ(readBytes(dir / ".adresar-sync"), "old");
        }

        // The next sync's tidying puts back what a failed step set aside.
        (void)SyncFolder(dir.path().string()).tidy();
        EXPECT_EQ(readBytes(dir / "jan.vcf"), janCard);
    }
}

// A card written meanwhile under a name a sync wants is left as it is.
TEST(SyncFolderFaults, ANameTakenMeanwhileIsNotWrittenOver)
{
    const TempDir dir;
    FolderFaults faults;
    faults.before(&FolderCalls::linkat, 1, [&] { writeBytes(dir / "eva.vcf", janCard); });
    const SyncFolder folder(dir.path().string(), faults.calls());
    EXPECT_FALSE(folder.create("eva.vcf", evaCard));
    EXPECT_EQ(readBytes(dir / "eva.vcf"), janCard);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"eva.vcf"});
}

// The check before a delete and the delete are one step: a card changed
// by rename just before it is set aside is put back, never deleted.
TEST(SyncFolderFaults, ACardChangedMeanwhileIsPutBack)
{
    const TempDir dir;
    writeBytes(dir / "jan.vcf", janCard);
    const std::string changed = janCard + "EMAIL:jan@localhost\r\n";
    FolderFaults faults;
    faults.before(&FolderCalls::renameat2, 1, [&] {
        writeBytes(dir / "client.tmp", changed);
        std::filesystem::rename(dir / "client.tmp", dir / "jan.vcf");
    });
    const SyncFolder folder(dir.path().string(), faults.calls());
    EXPECT_EQ(folder.removeIfUnchanged("jan.vcf", contentHash(janCard)), SyncFolder::Removal::ChangedMeanwhile);
    EXPECT_EQ(readBytes(dir / "jan.vcf"), changed);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"jan.vcf"});

    EXPECT_EQ(SyncFolder(dir.path().string()).removeIfUnchanged("jan.vcf", contentHash(changed)),
              SyncFolder::Removal::Removed);
    EXPECT_TRUE(dir.entries().empty());
}

// Killed between any two steps, a sync leaves every card whole, and the
// next one's tidying leaves no name of its own behind; a new card never
// goes into the inode of another.
TEST(SyncFolderFaults, KilledBetweenStepsLeavesNothingTheNextSyncCannotPutRight)
{
    struct Row {
        const char* what;
        std::function<void(FolderFaults&)> kill;
        std::function<void(const SyncFolder&)> step;
        bool evaWritten;
    };
    const auto killAt = [](auto call, int nth) {
        return [call, nth](FolderFaults& f) { f.before(call, nth, [] { throw Killed{}; }); };
    };
    const auto noUnnamedFiles = [](FolderFaults& f) {
        f.fail(&FolderCalls::openat, 1, EOPNOTSUPP,
               [](int, const char*, int flags, mode_t) { return (flags & O_TMPFILE) == O_TMPFILE; });
    };
    const std::vector<Row> rows = {
        {"after the unnamed card is written, before its link", killAt(&FolderCalls::linkat, 1),
         [](const SyncFolder& f) { (void)f.create("eva.vcf", evaCard); }, false},
        {"without unnamed files, between the link and the removal of the hidden name",
         [&](FolderFaults& f) {
             noUnnamedFiles(f);
             killAt(&FolderCalls::unlinkat, 1)(f);
         },
         [](const SyncFolder& f) { (void)f.create("eva.vcf", evaCard); }, true},
        {"with the card set aside", killAt(&FolderCalls::unlinkat, 1),
         [](const SyncFolder& f) { (void)f.removeIfUnchanged("jan.vcf", contentHash(janCard)); }, false},
        {"with the state written under its temporary name", killAt(&FolderCalls::renameat2, 1),
         [](const SyncFolder& f) { f.replace(".adresar-sync", "new"); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir dir;
        writeBytes(dir / "jan.vcf", janCard);
        writeBytes(dir / ".adresar-sync.next", "next");
        FolderFaults faults;
        row.kill(faults);
        {
            const SyncFolder folder(dir.path().string(), faults.calls());
            EXPECT_THROW(row.step(folder), Killed);
        }
        const SyncFolder next(dir.path().string());
        EXPECT_TRUE(next.tidy().empty());
        std::map<std::string, std::string> expected = {{".adresar-sync.next", "next"}, {"jan.vcf", janCard}};
        if (row.evaWritten)
            expected["eva.vcf"] = evaCard;
        EXPECT_EQ(folderFiles(dir.path()), expected);

        // The next new card goes into a file of its own.
        ASSERT_TRUE(next.create("karel.vcf", janCard + "NOTE:karel\r\n"));
        expected["karel.vcf"] = janCard + "NOTE:karel\r\n";
        EXPECT_EQ(folderFiles(dir.path()), expected);
    }
}

// A second sync of the same folder waits for the first.
TEST(SyncFolderFaults, OneSyncOfAFolderAtATime)
{
    const TempDir dir;
    const SyncFolder first(dir.path().string());
    ASSERT_TRUE(first.lockAgainstOtherSyncs(std::chrono::milliseconds(0), [] {}));
    const SyncFolder second(dir.path().string());
    int waits = 0;
    EXPECT_FALSE(second.lockAgainstOtherSyncs(std::chrono::milliseconds(100), [&] { ++waits; }));
    EXPECT_GT(waits, 0);
}

// A failure to list the folder stops the sync: no record is taken for
// deleted there, the list and the state stay as they were.
TEST(SyncFolderFaults, AFolderThatCannotBeListedChangesNothing)
{
    const TempDir dir;
    const std::string vdir = (dir / "vdir").string();
    std::filesystem::create_directory(vdir);
    const AddressBookFile file(dir / "adresy.dat");
    TAdresar list;
    for (const char* name : {"Jan", "Eva", "Petr"})
        ASSERT_TRUE(list.Pridat(name, "", ""));
    (void)file.modify(IfMissing::Create, [&](TAdresar& saved) {
        saved = list;
        return true;
    });
    (void)runSyncSteps(file, SyncFolder(vdir), IfMissing::Fail, false, [] {});
    const std::string state = readBytes(std::filesystem::path(vdir) / ".adresar-sync");
    const std::string records = readBytes(dir / "adresy.dat");

    for (int nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        FolderFaults faults;
        faults.fail(&FolderCalls::readdir, nth, EIO);
        EXPECT_THROW((void)runSyncSteps(file, SyncFolder(vdir, faults.calls()), IfMissing::Fail, false, [] {}),
                     FolderError);
        EXPECT_EQ(readBytes(dir / "adresy.dat"), records);
        EXPECT_EQ(readBytes(std::filesystem::path(vdir) / ".adresar-sync"), state);
        EXPECT_EQ(TempDir::entriesOf(vdir).size(), 4U);
    }
}

// A folder the previous release synced: its state is read, so what was
// removed here since (one of two twins too) is deleted there and stays
// deleted, and a card changed there is taken; the next state is this
// version's.
TEST(SyncUpgrade, ThePreviousReleasesStateIsReadAndWrittenAnew)
{
    const TempDir dir;
    const std::filesystem::path vdir = dir / "vdir";
    std::filesystem::create_directory(vdir);
    TAdresar synced;
    for (const auto& [jmeno, prijmeni, telefon] : {std::tuple{"Jan", "Novak", "123"}, {"Jan", "Novak", "123"},
                                                   {"Petr", "Svoboda", "777"}, {"Eva", "Mala", "555"}})
        ASSERT_TRUE(synced.Pridat(jmeno, prijmeni, telefon));
    // As that release wrote them: a card named after its record's key, which
    // is its UID, and the state's fields as they are, twins keyed apart.
    const std::vector<std::string> keys = recordUids(synced);
    std::string state = "adresar-sync 1\n";
    for (int i = 1; i <= synced.pocet(); ++i) {
        const std::string& key = keys[static_cast<std::size_t>(i - 1)];
        const std::string bytes = exportVCard(synced.slot(i), key, VCardVersion::V3_0);
        writeBytes(vdir / (key + ".vcf"), bytes);
        state.append(key).append("\t").append(key).append("\t").append(key).append(".vcf\t").append(contentHash(bytes)).append("\n");
    }
    writeBytes(vdir / ".adresar-sync", state);

    // Since: Eva and one Jan removed here, Petr's card changed on the phone.
    const AddressBookFile file(dir / "adresy.dat");
    (void)file.modify(IfMissing::Create, [&](TAdresar& list) {
        list = synced;
        return list.Odebrat(4) == RemovalResult::Odebrano && list.Odebrat(2) == RemovalResult::Odebrano;
    });
    writeBytes(vdir / (keys[2] + ".vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + keys[2] +
                                              "\r\nN:Svobodova;Petra;;;\r\nFN:Petra Svobodova\r\nTEL:777\r\n"
                                              "EMAIL:petra@localhost\r\nEND:VCARD\r\n");

    for (const char* run : {"first sync", "next sync"}) {
        SCOPED_TRACE(run);
        const SyncRunResult result = runSyncSteps(file, SyncFolder(vdir.string()), IfMissing::Fail, false, [] {});
        ASSERT_FALSE(result.plan.refusal) << *result.plan.refusal;
        EXPECT_EQ(result.written, 0);
        EXPECT_EQ(result.deleted, run == std::string("first sync") ? 2 : 0);
        std::set<std::string> names;
        for (const std::string& name : TempDir::entriesOf(vdir))
            if (name != ".adresar-sync.previous")
                names.insert(name);
        // Twins are interchangeable: either Jan's card goes.
        EXPECT_TRUE(names == (std::set<std::string>{".adresar-sync", keys[0] + ".vcf", keys[2] + ".vcf"}) ||
                    names == (std::set<std::string>{".adresar-sync", keys[1] + ".vcf", keys[2] + ".vcf"}))
            << testing::PrintToString(names);
        TAdresar list;
        (void)file.Nacist(list, Access::ReadOnly);
        EXPECT_EQ(list.Vypis(), (std::vector<std::string>{"1. Jan Novak: 123", "2. Petra Svobodova: 777"}));
        EXPECT_TRUE(readBytes(vdir / ".adresar-sync").starts_with("adresar-sync 2 "));
    }

    // Such a state belongs to no list: a pending sync never carries one.
    EXPECT_FALSE(parsePendingSync("adresar-sync-pending 1 " + syncListHash(TAdresar{}) + "\nstate\nadresar-sync 1\n"));
}
