#include "syncfolder.h"
#include "syncformat.h"
#include "syncrun.h"

#include "contactuid.h"
#include "stoppedaside.h"
#include "testsupport.h"
#include "vcardcontacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <future>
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

// Runs `step` in a thread of its own. Where it still runs after a while it
// waits on a FIFO under `directory`: the test fails, and a writer opening
// each FIFO there lets it end.
template <typename Step>
auto withoutWaitingOnFifos(const std::filesystem::path& directory, Step step)
{
    auto running = std::async(std::launch::async, step);
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "waits on a FIFO";
        while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
                if (entry.is_fifo())
                    if (const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                        ::close(fd);
    }
    return running.get();
}

// The process's umask, set to `mask` while it lives.
class UmaskSet {
public:
    explicit UmaskSet(mode_t mask) : before_(::umask(mask)) {}
    UmaskSet(const UmaskSet&) = delete;
    UmaskSet& operator=(const UmaskSet&) = delete;
    ~UmaskSet() { (void)::umask(before_); }

private:
    mode_t before_;
};

std::set<std::string> cardNames(const SyncFolder::Cards& cards)
{
    std::set<std::string> names;
    for (const VdirFile& card : cards.readable)
        names.insert(card.name);
    return names;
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
    const auto updateJan = [](const SyncFolder& f) {
        (void)f.updateIfUnchanged("jan.vcf", contentHash(janCard), evaCard);
    };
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
        {"an update's write", [](FolderFaults& f) { f.fail(&FolderCalls::write, 1, ENOSPC); }, updateJan, {"jan.vcf"}},
        {"an update's rename aside", [](FolderFaults& f) { f.fail(&FolderCalls::renameat2, 1, EIO); }, updateJan,
         {"jan.vcf"}},
        {"an update's link", [](FolderFaults& f) { f.fail(&FolderCalls::linkat, 1, EIO); }, updateJan, {"jan.vcf"}},
        {"fsync of the folder", [](FolderFaults& f) { f.fail(&FolderCalls::fsync, 1, EIO); },
         [](const SyncFolder& f) { f.syncDirectory(); }, {"jan.vcf"}},
        {"the state's write", [](FolderFaults& f) { f.fail(&FolderCalls::write, 1, ENOSPC); },
         [](const SyncFolder& f) { f.replace(".adresar-sync", "new"); }, {".adresar-sync", "jan.vcf"}},
        {"the state's rename", [](FolderFaults& f) { f.fail(&FolderCalls::renameat2, 1, EIO); },
         [](const SyncFolder& f) { f.replace(".adresar-sync", "new"); }, {".adresar-sync", "jan.vcf"}},
        {"the removal of a stopped step's temporary", [](FolderFaults& f) { f.fail(&FolderCalls::unlinkat, 1, EIO); },
         [](const SyncFolder& f) {
             const std::filesystem::path own = f.where(SyncFolder::ownDirectoryName);
             std::filesystem::create_directory(own);
             std::filesystem::permissions(own, std::filesystem::perms::owner_all);
             writeBytes(own / "tmp-1-0", "half");
             (void)f.tidy();
         },
         {SyncFolder::ownDirectoryName, "jan.vcf"}},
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

// A file system without unnamed files answers O_TMPFILE with EOPNOTSUPP,
// or as some do with EISDIR or EINVAL: a new card and an update are each
// written under a hidden name and put in place, no name left over. Any
// other error stops the step, the folder as it was.
TEST(SyncFolderFaults, WithoutUnnamedFilesEachFileIsWrittenUnderAHiddenName)
{
    const struct {
        const char* what;
        std::function<void(const SyncFolder&)> step;
        std::map<std::string, std::string> after;
    } steps[] = {
        {"a new card", [](const SyncFolder& f) { EXPECT_TRUE(f.create("eva.vcf", evaCard)); },
         {{"eva.vcf", evaCard}, {"jan.vcf", janCard}}},
        {"an update",
         [](const SyncFolder& f) {
             EXPECT_EQ(f.updateIfUnchanged("jan.vcf", contentHash(janCard), evaCard), SyncFolder::Update::Updated);
         },
         {{"jan.vcf", evaCard}}},
    };
    for (const auto& s : steps)
        for (const int error : {EOPNOTSUPP, EISDIR, EINVAL, EIO}) {
            SCOPED_TRACE(std::string(s.what) + ", " + std::strerror(error));
            const TempDir dir;
            writeBytes(dir / "jan.vcf", janCard);
            FolderFaults faults;
            faults.fail(&FolderCalls::openat, 1, error, unnamedFile);
            const SyncFolder folder(dir.path().string(), faults.calls());
            if (error == EIO)
                EXPECT_THROW(s.step(folder), FolderError);
            else
                s.step(folder);
            EXPECT_EQ(faults.fired(), 1);
            std::map<std::string, std::string> files = folderFiles(dir.path());
            std::erase_if(files, [](const auto& file) { return file.second == "DIR"; });
            const std::map<std::string, std::string> before = {{"jan.vcf", janCard}};
            EXPECT_EQ(files, error == EIO ? before : s.after);
        }
}

// An update in place stopped at any call, the folder tidied and the update
// run again, ends as one uninterrupted update: a card set aside before the
// new bytes had its name goes back and is updated again; one whose name
// holds the new bytes is dropped.
TEST(SyncFolderFaults, AnUpdateStoppedAnywhereEndsAsOneOnceRunAgain)
{
    const std::string newJan = janCard + "TEL:123\r\n";
    const auto start = [](const TempDir& dir) {
        writeBytes(dir / "jan.vcf", janCard);
        writeBytes(dir / "eva.vcf", evaCard);
    };
    const auto update = [&](const SyncFolder& folder) {
        return folder.updateIfUnchanged("jan.vcf", contentHash(janCard), newJan);
    };
    const std::map<std::string, std::string> updated = {{"eva.vcf", evaCard}, {"jan.vcf", newJan}};

    using Kill = std::function<void(FolderFaults&, int)>;
    const auto at = [](auto call) -> Kill {
        return [call](FolderFaults& f, int nth) { f.before(call, nth, [] { throw Killed{}; }); };
    };
    const std::vector<std::pair<const char*, Kill>> calls = {
        {"openat", at(&FolderCalls::openat)},     {"read", at(&FolderCalls::read)},
        {"write", at(&FolderCalls::write)},       {"fsync", at(&FolderCalls::fsync)},
        {"fstatat", at(&FolderCalls::fstatat)},   {"linkat", at(&FolderCalls::linkat)},
        {"unlinkat", at(&FolderCalls::unlinkat)}, {"renameat2", at(&FolderCalls::renameat2)},
        {"mkdirat", at(&FolderCalls::mkdirat)},
    };
    for (const bool unnamedFiles : {true, false}) {
        for (const auto& [call, kill] : calls) {
            for (int nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(unnamedFiles ? "" : "without unnamed files, ") + "before " + call + " " +
                             std::to_string(nth));
                const TempDir dir;
                start(dir);
                FolderFaults faults;
                if (!unnamedFiles)
                    faults.fail(&FolderCalls::openat, 1, EOPNOTSUPP, unnamedFile);
                kill(faults, nth);
                bool stopped = false;
                try {
                    EXPECT_EQ(update(SyncFolder(dir.path().string(), faults.calls())), SyncFolder::Update::Updated);
                    EXPECT_EQ(folderFiles(dir.path()), updated);
                } catch (const Killed&) {
                    stopped = true;  // what the next run makes of it is the test
                }
                if (!stopped)
                    break;  // no such call
                const SyncFolder next(dir.path().string());
                EXPECT_TRUE(next.tidy().empty());
                EXPECT_EQ(update(next), SyncFolder::Update::Updated);
                EXPECT_EQ(folderFiles(dir.path()), updated);
            }
        }
    }
}

// A card set aside goes back under its name only while the name is free:
// a card written there meanwhile is never written over, and the one set
// aside stays in the sync's own directory, named by the next sync.
TEST(SyncFolderFaults, ACardSetAsideNeverGoesBackOverAnother)
{
    struct Row {
        const char* what;
        std::string card;  // jan.vcf before
        std::function<void(FolderFaults&, const std::function<void()>&)> meanwhile;
        std::function<void(const SyncFolder&)> step;
    };
    const std::string changed = janCard + "EMAIL:jan@localhost\r\n";
    const std::string client = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:jan\r\nFN:Jan from the phone\r\nEND:VCARD\r\n";
    const auto beforePutBack = [](FolderFaults& f, const std::function<void()>& write) {
        f.before(&FolderCalls::renameat2, 2, write);
    };
    const std::vector<Row> rows = {
        {"a removal of a changed card", changed, beforePutBack,
         [](const SyncFolder& f) {
             EXPECT_EQ(f.removeIfUnchanged("jan.vcf", contentHash(janCard)), SyncFolder::Removal::ChangedMeanwhile);
         }},
        {"an update of a changed card", changed, beforePutBack,
         [](const SyncFolder& f) {
             EXPECT_EQ(f.updateIfUnchanged("jan.vcf", contentHash(janCard), evaCard),
                       SyncFolder::Update::ChangedMeanwhile);
         }},
        {"an update of a changed card, its name taken by the very bytes of the update", changed, beforePutBack,
         [&](const SyncFolder& f) {
             EXPECT_EQ(f.updateIfUnchanged("jan.vcf", contentHash(janCard), client),
                       SyncFolder::Update::ChangedMeanwhile);
         }},
        {"an update whose name is taken before its link", janCard,
         [](FolderFaults& f, const std::function<void()>& write) { f.before(&FolderCalls::linkat, 1, write); },
         [](const SyncFolder& f) {
             EXPECT_EQ(f.updateIfUnchanged("jan.vcf", contentHash(janCard), evaCard),
                       SyncFolder::Update::ChangedMeanwhile);
         }},
        {"a removal stopped with the card set aside, then tidied", janCard,
         [](FolderFaults& f, const std::function<void()>& write) {
             f.before(&FolderCalls::unlinkat, 1, [write] {
                 write();
                 throw Killed{};
             });
         },
         [](const SyncFolder& f) {
             EXPECT_THROW((void)f.removeIfUnchanged("jan.vcf", contentHash(janCard)), Killed);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir dir;
        writeBytes(dir / "jan.vcf", row.card);
        FolderFaults faults;
        row.meanwhile(faults, [&] { writeBytes(dir / "jan.vcf", client); });
        row.step(SyncFolder(dir.path().string(), faults.calls()));
        EXPECT_EQ(faults.fired(), 1);
        EXPECT_EQ(readBytes(dir / "jan.vcf"), client);

        for (const char* sync : {"next sync", "the one after"}) {
            SCOPED_TRACE(sync);
            const SyncFolder next(dir.path().string());
            const std::vector<std::string> notes = next.tidy();
            ASSERT_EQ(notes.size(), 1U);
            EXPECT_NE(notes[0].find(SyncFolder::ownDirectoryName), std::string::npos) << notes[0];
            EXPECT_EQ(readBytes(dir / "jan.vcf"), client);
            std::vector<std::string> setAside;
            for (const auto& [name, bytes] : folderFiles(dir.path()))
                if (bytes == row.card)
                    setAside.push_back(name);
            ASSERT_EQ(setAside.size(), 1U);
            EXPECT_TRUE(setAside[0].starts_with(std::string(SyncFolder::ownDirectoryName) + "/")) << setAside[0];
            EXPECT_EQ(cardNames(next.cards()), std::set<std::string>{"jan.vcf"});
        }
    }
}

// A card kept set aside (its name taken when it was to go back) blocks no
// later sync of that name: a removal or an update of the card now under it
// sets that one aside elsewhere, and the kept card stays as it is, named by
// every sync's tidying with where it is and what to do, until its name is
// free again. Stopped with its card set aside beside the kept one, such a
// sync, tidied and run again, ends as one that was not stopped.
TEST(SyncFolderFaults, ACardKeptAsideBlocksNoLaterSync)
{
    struct Row {
        const char* what;
        std::string place;  // of the own directory, where the card is kept
        std::function<void(FolderFaults&)> stopWithTheCardAside;
        std::function<void(const SyncFolder&)> step;  // on jan.vcf holding janCard
    };
    const std::string newJan = janCard + "TEL:123\r\n";
    const auto stopBefore = [](auto call, int nth) {
        return [call, nth](FolderFaults& f) { f.before(call, nth, [] { throw Killed{}; }); };
    };
    const std::vector<Row> rows = {
        // The first unlinkat tries to remove the place of the kept card.
        {"a removal", "aside", stopBefore(&FolderCalls::unlinkat, 2),
         [](const SyncFolder& f) {
             EXPECT_EQ(f.removeIfUnchanged("jan.vcf", contentHash(janCard)), SyncFolder::Removal::Removed);
         }},
        {"an update", "replaced-" + contentHash(janCard) + "-by-" + contentHash(newJan),
         stopBefore(&FolderCalls::linkat, 1), [&](const SyncFolder& f) {
             EXPECT_EQ(f.updateIfUnchanged("jan.vcf", contentHash(janCard), newJan), SyncFolder::Update::Updated);
         }},
    };
    const std::string kept = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:jan\r\nFN:Jan kept\r\nEND:VCARD\r\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir dir;
        const std::filesystem::path own = dir / SyncFolder::ownDirectoryName;
        const std::filesystem::path place = own / row.place;
        std::filesystem::create_directories(place);
        std::filesystem::permissions(own, std::filesystem::perms::owner_all);
        std::filesystem::permissions(place, std::filesystem::perms::owner_all);
        writeBytes(place / "jan.vcf", kept);
        writeBytes(dir / "jan.vcf", janCard);
        const SyncFolder folder(dir.path().string());
        for (const bool stopped : {false, true}) {
            SCOPED_TRACE(stopped ? "a sync stopped with the card set aside, then run again" : "a sync");
            if (stopped) {
                FolderFaults faults;
                row.stopWithTheCardAside(faults);
                EXPECT_THROW(row.step(SyncFolder(dir.path().string(), faults.calls())), Killed);
                EXPECT_FALSE(std::filesystem::exists(dir / "jan.vcf"));
            }
            const std::vector<std::string> notes = folder.tidy();
            ASSERT_EQ(notes.size(), 1U) << testing::PrintToString(notes);
            EXPECT_TRUE(notes[0].starts_with((place / "jan.vcf").string() + ": ")) << notes[0];
            EXPECT_NE(notes[0].find("move it into the folder"), std::string::npos) << notes[0];
            EXPECT_EQ(readBytes(dir / "jan.vcf"), janCard);
            row.step(folder);
            EXPECT_EQ(readBytes(place / "jan.vcf"), kept);
            writeBytes(dir / "jan.vcf", janCard);
        }
        std::filesystem::remove(dir / "jan.vcf");
        EXPECT_TRUE(folder.tidy().empty());
        EXPECT_EQ(folderFiles(dir.path()), (std::map<std::string, std::string>{{"jan.vcf", kept}}));
    }
}

// A card a server names like a file of the sync (a UID of [A-Za-z0-9_.+-]
// names a file) is a card like any other: listed, and never removed or
// renamed by tidying. Nothing the sync leaves is listed as a card, each
// listing starts from the beginning, and no file outside the sync's own
// directory is ever tidied away.
TEST(SyncFolderOwnNames, OurNamesAreOursAlone)
{
    const TempDir dir;
    const std::set<std::string> lookalikes = {
        ".adresar-sync-new-1.vcf", ".adresar-sync-tmp-1.vcf", ".adresar-sync-aside-X.vcf", ".adresar-sync.vcf",
        ".adresar-sync.d.vcf",     ".adresar-sync.next.vcf",  "tmp-1-0.vcf",               "aside.vcf",
        "replaced-by-0.vcf",       ".adresar-sync.cache.vcf"};
    std::map<std::string, std::string> files;
    for (const std::string& name : lookalikes)
        files[name] = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + name.substr(0, name.size() - 4) + "\r\nEND:VCARD\r\n";
    for (const char* name : {".adresar-sync-new-1", ".adresar-sync-tmp-1", "tmp-1-0", "jan.vcf.tmp"})
        files[name] = "not ours";
    for (const auto& [name, bytes] : files)
        writeBytes(dir / name, bytes);
    writeBytes(dir / "jan.vcf", janCard);

    // A sync stopped with jan's card set aside, to be updated.
    {
        FolderFaults faults;
        faults.before(&FolderCalls::linkat, 1, [] { throw Killed{}; });
        const SyncFolder stopped(dir.path().string(), faults.calls());
        EXPECT_THROW((void)stopped.updateIfUnchanged("jan.vcf", contentHash(janCard), evaCard), Killed);
    }
    const SyncFolder folder(dir.path().string());
    for (const char* listing : {"first listing", "second listing"}) {
        SCOPED_TRACE(listing);
        const SyncFolder::Cards cards = folder.cards();
        EXPECT_EQ(cardNames(cards), lookalikes);
        EXPECT_TRUE(cards.notRegularFiles.empty());
        std::set<std::string> read;
        for (const VdirFile& card : folder.readCards(cardCacheFileName).readable)
            read.insert(card.name);
        EXPECT_EQ(read, lookalikes);
    }

    EXPECT_TRUE(folder.tidy().empty());
    files["jan.vcf"] = janCard;
    EXPECT_EQ(folderFiles(dir.path()), files);

    // Each change of a card leaves every other file as it is.
    ASSERT_TRUE(folder.create("eva.vcf", evaCard));
    EXPECT_EQ(folder.updateIfUnchanged("eva.vcf", contentHash(evaCard), janCard), SyncFolder::Update::Updated);
    EXPECT_EQ(folder.removeIfUnchanged("eva.vcf", contentHash(janCard)), SyncFolder::Removal::Removed);
    folder.replace(".adresar-sync", "state");
    files[".adresar-sync"] = "state";
    EXPECT_TRUE(folder.tidy().empty());
    EXPECT_EQ(folderFiles(dir.path()), files);
}

// A name no card's file can have, or a hash no bytes have, as a damaged
// pending sync could carry, never leads a write, a delete or an update
// outside the folder or into a file of the sync.
TEST(SyncFolderOwnNames, OnlyACardsNameIsChanged)
{
    const TempDir dir;
    const std::filesystem::path vdir = dir / "vdir";
    std::filesystem::create_directory(vdir);
    writeBytes(dir / "outside.vcf", janCard);
    writeBytes(vdir / ".adresar-sync", janCard);
    const std::map<std::string, std::string> before = folderFiles(dir.path());
    const SyncFolder folder(vdir.string());
    for (const std::string& name :
         {std::string("../outside.vcf"), std::string("../new.vcf"), std::string(".adresar-sync"), std::string(".vcf"),
          std::string("x\0.vcf", 6)}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(folder.create(name, evaCard));
        EXPECT_EQ(folder.removeIfUnchanged(name, contentHash(janCard)), SyncFolder::Removal::Gone);
        EXPECT_EQ(folder.updateIfUnchanged(name, contentHash(janCard), evaCard), SyncFolder::Update::Gone);
    }
    EXPECT_EQ(folderFiles(dir.path()), before);

    // Nor does a hash no bytes have name a place to set a card aside.
    writeBytes(vdir / "jan.vcf", janCard);
    const std::map<std::string, std::string> withJan = folderFiles(dir.path());
    for (const std::string hash : {"../../x", "/tmp/x", ""}) {
        SCOPED_TRACE(hash);
        EXPECT_EQ(folder.updateIfUnchanged("jan.vcf", hash, evaCard), SyncFolder::Update::ChangedMeanwhile);
        EXPECT_EQ(folderFiles(dir.path()), withJan);
    }
}

// A FIFO, a symbolic link or a directory where the sync reads a file is
// named and skipped: never waited on, never followed, never moved for
// good. One at a card's name is a card that cannot be read, not a card
// gone, and the name is taken for a new card.
TEST(SyncFolderLinksAndFifos, AreNamedAndSkipped)
{
    struct Row {
        const char* what;
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const auto fifo = [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const auto linkTo = [](const char* target) {
        return [target](const std::filesystem::path& at) { std::filesystem::create_symlink(target, at); };
    };
    const auto directory = [](const std::filesystem::path& at) { std::filesystem::create_directory(at); };
    const std::vector<Row> rows = {
        {"a FIFO at the state's name", ".adresar-sync", fifo},
        {"a FIFO at the pending sync's name", ".adresar-sync.next", fifo},
        {"a link at the state's name", ".adresar-sync", linkTo("../outside.vcf")},
        {"a FIFO at the cache's name", cardCacheFileName, fifo},
        {"a link at the cache's name", cardCacheFileName, linkTo("../outside.vcf")},
        {"a FIFO at a card's name", "eva.vcf", fifo},
        {"a link at a card's name", "eva.vcf", linkTo("../outside.vcf")},
        {"a link to a FIFO at a card's name", "eva.vcf", linkTo("../fifo")},
        {"a dangling link at a card's name", "eva.vcf", linkTo("missing.vcf")},
        {"a directory at a card's name", "eva.vcf", directory},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir dir;
        const std::filesystem::path vdir = dir / "vdir";
        std::filesystem::create_directory(vdir);
        writeBytes(dir / "outside.vcf", evaCard);
        fifo(dir / "fifo");
        writeBytes(vdir / "jan.vcf", janCard);
        row.make(vdir / row.name);
        const std::map<std::string, std::string> before = folderFiles(dir.path());
        const bool atACardsName = isCardFileName(row.name);

        withoutWaitingOnFifos(dir.path(), [&] {
            const SyncFolder folder(vdir.string());
            EXPECT_EQ(folder.read(row.name).found, SyncFolder::FileRead::Found::NotRegularFile);
            const SyncFolder::Cards cards = folder.cards();
            EXPECT_EQ(cardNames(cards), std::set<std::string>{"jan.vcf"});
            EXPECT_EQ(cards.notRegularFiles,
                      atACardsName ? std::vector<std::string>{row.name} : std::vector<std::string>{});
            const SyncFolder::CardsRead read = folder.readCards(cardCacheFileName);
            EXPECT_EQ(read.readable.size(), 1U);
            EXPECT_EQ(read.notRegularFiles, cards.notRegularFiles);
            EXPECT_EQ(read.cacheNotRegularFile, std::string(row.name) == cardCacheFileName);
            EXPECT_FALSE(folder.create(row.name, janCard));
            if (atACardsName) {
                EXPECT_EQ(folder.removeIfUnchanged(row.name, contentHash(evaCard)),
                          SyncFolder::Removal::ChangedMeanwhile);
                EXPECT_EQ(folder.updateIfUnchanged(row.name, contentHash(evaCard), janCard),
                          SyncFolder::Update::ChangedMeanwhile);
            }
            EXPECT_TRUE(folder.tidy().empty());
        });
        EXPECT_EQ(folderFiles(dir.path()), before);
    }
}

// The sync's own directory, and each directory in it, is used only where it
// is this user's alone: one that is a link, someone else's or writable by
// others is named with what it is and what to do, and nothing in it is
// read, moved or written, so that a card planted there never comes into
// the folder. Every step that would use it stops so.
TEST(SyncFolderLinksAndFifos, TheOwnDirectoryIsUsedOnlyWhereItIsOursAlone)
{
    namespace fs = std::filesystem;
    const std::string ownName = SyncFolder::ownDirectoryName;
    const std::string replaced = "replaced-" + contentHash(evaCard) + "-by-" + contentHash(janCard);
    const auto directory = [](const fs::path& at, fs::perms mode) {
        fs::create_directory(at);
        fs::permissions(at, mode);
    };
    // A directory holding `place`/planted.vcf, as an attacker would leave it.
    const auto planted = [&](const fs::path& at, const std::string& place, fs::perms mode) {
        directory(at, fs::perms::owner_all);
        directory(at / place, fs::perms::owner_all);
        writeBytes(at / place / "planted.vcf", janCard);
        fs::permissions(at, mode);
    };
    const auto otherUsers = [](const fs::path& at) { ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0); };
    const auto removal = [](const SyncFolder& f) { (void)f.removeIfUnchanged("eva.vcf", contentHash(evaCard)); };
    const auto update = [](const SyncFolder& f) { (void)f.updateIfUnchanged("eva.vcf", contentHash(evaCard), janCard); };
    const std::vector<std::function<void(const SyncFolder&)>> everyStep = {
        [](const SyncFolder& f) { (void)f.create("new.vcf", janCard); }, removal, update,
        [](const SyncFolder& f) { f.replace(".adresar-sync", "state"); }};
    struct Row {
        const char* what;
        std::string named;  // of the own directory, or of it itself: what the message names
        std::string says;
        std::function<void(const fs::path& own, const fs::path& outside)> make;
        std::vector<std::function<void(const SyncFolder&)>> steps;  // besides tidying
    };
    const std::vector<Row> rows = {
        {"a link to a directory of ours", "", "a symbolic link, not a directory; ",
         [&](const fs::path& own, const fs::path& outside) {
             planted(outside, "aside", fs::perms::owner_all);
             fs::create_directory_symlink(outside, own);
         },
         everyStep},
        {"a FIFO", "", "a FIFO, not a directory; ",
         [](const fs::path& own, const fs::path&) { ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0); }, everyStep},
        {"a file", "", "a file, not a directory; ",
         [](const fs::path& own, const fs::path&) { writeBytes(own, janCard); }, everyStep},
        {"a socket", "", "a socket, not a directory; ",
         [](const fs::path& own, const fs::path&) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             own.string().copy(address.sun_path, sizeof address.sun_path - 1);
             const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(socketFd);
         },
         everyStep},
        {"writable by others", "", "writable by others (mode 0777); ",
         [&](const fs::path& own, const fs::path&) { planted(own, "aside", fs::perms::all); }, everyStep},
        {"writable by its group", "", "writable by others (mode 0770); ",
         [&](const fs::path& own, const fs::path&) {
             planted(own, "aside", fs::perms::owner_all | fs::perms::group_all);
         },
         everyStep},
        {"another user's", "", "owned by another user (uid 65534); ",
         [&](const fs::path& own, const fs::path&) {
             planted(own, "aside", fs::perms::owner_all);
             otherUsers(own);
         },
         everyStep},
        {"its aside a link to one of ours", "aside", "a symbolic link, not a directory; ",
         [&](const fs::path& own, const fs::path& outside) {
             planted(outside, "aside", fs::perms::owner_all);
             directory(own, fs::perms::owner_all);
             fs::create_directory_symlink(outside / "aside", own / "aside");
         },
         {removal}},
        {"its aside writable by others", "aside", "writable by others (mode 0777); ",
         [&](const fs::path& own, const fs::path&) {
             planted(own, "aside", fs::perms::owner_all);
             fs::permissions(own / "aside", fs::perms::all);
         },
         {removal}},
        {"its aside another user's", "aside", "owned by another user (uid 65534); ",
         [&](const fs::path& own, const fs::path&) {
             planted(own, "aside", fs::perms::owner_all);
             otherUsers(own / "aside");
         },
         {removal}},
        {"a directory of cards to be replaced writable by others", replaced, "writable by others (mode 0777); ",
         [&](const fs::path& own, const fs::path&) {
             planted(own, replaced, fs::perms::owner_all);
             fs::permissions(own / replaced, fs::perms::all);
         },
         {update}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.says.starts_with("owned by another") && ::geteuid() != 0)
            continue;  // only root makes a file another user's
        const TempDir dir;
        const fs::path vdir = dir / "vdir";
        fs::create_directory(vdir);
        writeBytes(vdir / "eva.vcf", evaCard);
        row.make(vdir / ownName, dir / "outside");
        const std::map<std::string, std::string> before = folderFiles(dir.path());
        const std::string named = (vdir / ownName / row.named).string();
        const std::string prefix = (row.named.empty() ? named.substr(0, named.size() - 1) : named) + ": " + row.says;

        const SyncFolder folder(vdir.string());
        std::vector<std::function<void(const SyncFolder&)>> steps = row.steps;
        steps.insert(steps.begin(), [](const SyncFolder& f) { (void)f.tidy(); });
        for (std::size_t step = 0; step < steps.size(); ++step) {
            SCOPED_TRACE(step);
            try {
                steps[step](folder);
                ADD_FAILURE() << "used";
            } catch (const FolderError& error) {
                EXPECT_TRUE(std::string(error.what()).starts_with(prefix)) << error.what();
                EXPECT_NE(std::string(error.what()).find(". "), std::string::npos) << "says what to do";
            }
            EXPECT_EQ(folderFiles(dir.path()), before);
        }
    }
}

// One made by hand or by a copy (mode 0755) is this user's still, and
// nobody else could write to it: it is made 0700, and the sync says so
// and goes on. The sync makes its own 0700 whatever its umask.
TEST(SyncFolderLinksAndFifos, AnOwnDirectoryOpenToOthersToReadIsMadeOursAlone)
{
    namespace fs = std::filesystem;
    const TempDir dir;
    const fs::path own = dir / SyncFolder::ownDirectoryName;
    const fs::path aside = own / "aside";
    fs::create_directories(aside);
    const fs::perms openToRead = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(own, openToRead);
    fs::permissions(aside, openToRead);
    writeBytes(aside / "jan.vcf", janCard);  // set aside by a sync stopped midway
    writeBytes(aside / "eva.vcf", janCard);  // kept, its name taken
    writeBytes(dir / "eva.vcf", evaCard);

    const std::vector<std::string> notes = SyncFolder(dir.path().string()).tidy();
    EXPECT_EQ(notes.size(), 3U) << testing::PrintToString(notes);
    for (const fs::path& made : {own, aside}) {
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& note) {
            return note == made.string() + ": open to others to read (mode 0755); now this user's alone (0700)";
        })) << made;
    }
    EXPECT_EQ(readBytes(dir / "jan.vcf"), janCard);
    fs::remove_all(own);

    const UmaskSet anyMode(0);
    FolderFaults faults;
    faults.before(&FolderCalls::linkat, 1, [&] { EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all); });
    EXPECT_TRUE(SyncFolder(dir.path().string(), faults.calls()).create("new.vcf", janCard));
    EXPECT_EQ(faults.fired(), 1);
}

// Where the folder is as open as its own directory (a file system that
// gives every file one mode, vfat or a share, whose modes no chmod
// changes), the directory is used as it is: nothing planted in it could
// not as well be planted among the cards. Where the folder is closed, an
// open directory that cannot be closed is not used.
TEST(SyncFolderLinksAndFifos, AnOwnDirectoryNoMoreOpenThanItsFolderIsUsedAsItIs)
{
    namespace fs = std::filesystem;
    struct Row {
        const char* what;
        fs::perms folder, own;
        bool used;
    };
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    const std::vector<Row> rows = {
        {"all of the folder writable by all", fs::perms::all, fs::perms::all, true},
        {"all of the folder readable by all", open, open, true},
        {"a closed folder", fs::perms::owner_all, open, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir dir;
        const fs::path vdir = dir / "vdir";
        const fs::path aside = vdir / SyncFolder::ownDirectoryName / "aside";
        fs::create_directories(aside);
        writeBytes(aside / "jan.vcf", janCard);  // set aside by a sync stopped midway
        for (const fs::path& made : {aside, aside.parent_path(), vdir})
            fs::permissions(made, made == vdir ? row.folder : row.own);
        FolderFaults faults;
        for (int each = 0; each < 8; ++each)  // every chmod, as on vfat: each fault takes the first call it sees
            faults.fail(&FolderCalls::fchmod, 1, EPERM);
        try {
            EXPECT_EQ(SyncFolder(vdir.string(), faults.calls()).tidy(), std::vector<std::string>{});
            EXPECT_TRUE(row.used);
            EXPECT_EQ(readBytes(vdir / "jan.vcf"), janCard);
        } catch (const FolderError& error) {
            EXPECT_FALSE(row.used) << error.what();
            EXPECT_NE(std::string(error.what()).find("its mode cannot be changed here"), std::string::npos)
                << error.what();
            EXPECT_FALSE(fs::exists(vdir / "jan.vcf"));
        }
    }
}

// A FIFO at the names of the sync's state holds no sync up: each is named,
// and the sync goes on as without a state.
TEST(SyncFolderLinksAndFifos, AFifoAtTheStatesNamesHoldsNoSyncUp)
{
    const TempDir dir;
    const std::filesystem::path vdir = dir / "vdir";
    std::filesystem::create_directory(vdir);
    for (const char* name : {syncStateFileName, nextSyncStateFileName, cardCacheFileName})
        ASSERT_EQ(::mkfifo((vdir / name).c_str(), 0600), 0);
    const AddressBookFile file(dir / "adresy.dat");
    (void)file.modify(IfMissing::Create, [](TAdresar& list) { return list.Pridat("Jan", "Novak", "123"); });

    const SyncRunResult result = withoutWaitingOnFifos(dir.path(), [&] {
        return runSyncSteps(file, SyncFolder(vdir.string()), IfMissing::Fail, false, [] {});
    });
    EXPECT_EQ(result.written, 1);
    for (const char* name : {syncStateFileName, nextSyncStateFileName, cardCacheFileName}) {
        const std::string path = (vdir / name).string();
        EXPECT_TRUE(std::any_of(result.notes.begin(), result.notes.end(), [&](const std::string& note) {
            return note == path + ": not a regular file; skipped";
        })) << testing::PrintToString(result.notes);
    }
}

// A card a sync kept set aside, its name taken since by another card, lets
// the sync that deletes that other card go on: it is deleted, the sync says
// where the kept one is, and leaves it there.
TEST(SyncFolderFaults, ASyncDeletesACardWhoseNameACardKeptAsideHas)
{
    const TempDir dir;
    const std::filesystem::path vdir = dir / "vdir";
    std::filesystem::create_directory(vdir);
    const AddressBookFile file(dir / "adresy.dat");
    (void)file.modify(IfMissing::Create, [](TAdresar& list) {
        return list.Pridat("Jan", "Novak", "123") && list.Pridat("Eva", "Mala", "5");
    });
    ASSERT_EQ(runSyncSteps(file, SyncFolder(vdir.string()), IfMissing::Fail, false, [] {}).written, 2);
    std::string janName;
    for (const std::string& name : TempDir::entriesOf(vdir))
        if (readBytes(vdir / name).find("FN:Jan Novak") != std::string::npos)
            janName = name;
    ASSERT_FALSE(janName.empty());
    const std::filesystem::path aside = vdir / SyncFolder::ownDirectoryName / "aside";
    std::filesystem::create_directories(aside);
    std::filesystem::permissions(aside.parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(aside, std::filesystem::perms::owner_all);
    writeBytes(aside / janName, evaCard);
    (void)file.modify(IfMissing::Fail, [](TAdresar& list) { return list.Odebrat(1) == RemovalResult::Odebrano; });

    const SyncRunResult result = runSyncSteps(file, SyncFolder(vdir.string()), IfMissing::Fail, false, [] {});
    ASSERT_FALSE(result.plan.refusal) << *result.plan.refusal;
    EXPECT_EQ(result.deleted, 1);
    EXPECT_FALSE(std::filesystem::exists(vdir / janName));
    EXPECT_EQ(readBytes(aside / janName), evaCard);
    EXPECT_TRUE(std::any_of(result.notes.begin(), result.notes.end(), [&](const std::string& note) {
        return note.starts_with((aside / janName).string() + ": ");
    })) << testing::PrintToString(result.notes);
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

// A card's read that fails closes the card, and a new card's write that
// fails its file: a sync run in the window's process leaks no file for each
// failure.
TEST(SyncFolderFaults, AFailedReadLeavesNoFileOpen)
{
    const auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const TempDir dir;
    writeBytes(dir / "jan.vcf", janCard);
    writeBytes(dir / cardCacheFileName, "");
    const auto before = openFiles();
    {
        FolderFaults faults;
        faults.fail(&FolderCalls::read, 1, EIO);
        const SyncFolder folder(dir.path().string(), faults.calls());
        EXPECT_THROW((void)folder.cards(), FolderError);
        EXPECT_EQ(faults.fired(), 1);
    }
    EXPECT_EQ(openFiles(), before);
    // Nor does a read of the cards through the cache, failed or not.
    for (const int failing : {1, 0}) {
        SCOPED_TRACE(failing);
        FolderFaults faults;
        faults.fail(&FolderCalls::read, failing, EIO);
        const SyncFolder folder(dir.path().string(), faults.calls());
        if (failing != 0)
            EXPECT_THROW((void)folder.readCards(cardCacheFileName), FolderError);
        else
            EXPECT_NO_THROW((void)folder.readCards(cardCacheFileName));
    }
    EXPECT_EQ(openFiles(), before);
    // Nor a new card's unnamed file, where without /proc its hidden copy cannot be made.
    {
        FolderFaults faults;
        faults.fail(&FolderCalls::linkat, 1, ENOENT);
        faults.fail(&FolderCalls::openat, 1, ENOSPC,
                    [](int, const char*, int flags, mode_t) { return (flags & O_CREAT) != 0; });
        const SyncFolder folder(dir.path().string(), faults.calls());
        EXPECT_THROW((void)folder.create("eva.vcf", evaCard), FolderError);
        EXPECT_EQ(faults.fired(), 2);
    }
    EXPECT_EQ(openFiles(), before);
}


// Where the sync's own directory cannot be looked at, it is not used, and
// the message says why: not taken for one of another user's or for ours.
TEST(SyncFolderFaults, AnOwnDirectoryThatCannotBeLookedAtIsNotUsed)
{
    const TempDir dir;
    stoppedSyncsAside(dir.path(), "jan.vcf", janCard);
    FolderFaults faults;
    faults.fail(&FolderCalls::fstatat, 1, EIO,
                [](int, const char* path, struct stat*, int flags) { return *path == '\0' && (flags & AT_EMPTY_PATH) != 0; });
    try {
        (void)SyncFolder(dir.path().string(), faults.calls()).tidy();
        ADD_FAILURE() << "used";
    } catch (const FolderError& error) {
        EXPECT_NE(std::string(error.what()).find(std::strerror(EIO)), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find("another user"), std::string::npos) << error.what();
    }
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "jan.vcf"));
}

// A card's refresh, which gives it a new time so that vdirsyncer uploads
// it, goes on past a read interrupted by a signal.
TEST(SyncFolderFaults, ARefreshGoesOnPastAnInterruptedRead)
{
    const TempDir dir;
    writeBytes(dir / "jan.vcf", janCard);
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    std::filesystem::last_write_time(dir / "jan.vcf", old);
    FolderFaults faults;
    faults.fail(&FolderCalls::read, 1, EINTR);
    SyncFolder(dir.path().string(), faults.calls()).refresh("jan.vcf", contentHash(janCard));
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_GT(std::filesystem::last_write_time(dir / "jan.vcf"), old + std::chrono::hours(24 * 364));
}

// A sync started with its standard input closed, as a scheduler may start
// it, gets descriptor 0 for a file it opens: that is an open file, not a
// failure.
TEST(SyncFolderFaults, ASyncWithItsStandardInputClosedOpensItsFiles)
{
    const TempDir dir;
    stoppedSyncsAside(dir.path(), "jan.vcf", janCard);
    const SyncFolder folder(dir.path().string());
    const int input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(input, 0);
    ASSERT_EQ(::close(0), 0);
    std::string failure;
    try {
        (void)folder.tidy();  // its own directory opened as 0
        const SyncFolder opened(dir.path().string());  // and then the folder itself
        (void)opened.cards();
    } catch (const FolderError& error) {
        failure = error.what();
    }
    ASSERT_EQ(::dup2(input, 0), 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(readBytes(dir / "jan.vcf"), janCard);

    // A new card's unnamed file opened as 0 is linked, and then closed.
    FolderCalls calls = FolderCalls::real();
    calls.openat = [real = calls.openat](int dirfd, const char* path, int flags, mode_t mode) {
        if ((flags & O_TMPFILE) == O_TMPFILE)
            ::close(0);
        return real(dirfd, path, flags, mode);
    };
    bool created = false;
    try {
        created = SyncFolder(dir.path().string(), calls).create("eva.vcf", evaCard);
    } catch (const FolderError& error) {
        failure = error.what();
    }
    const bool closed = ::fcntl(0, F_GETFD) == -1;
    ASSERT_EQ(::dup2(input, 0), 0);
    ::close(input);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(created);
    EXPECT_TRUE(closed);
    EXPECT_EQ(readBytes(dir / "eva.vcf"), evaCard);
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
            if (name != ".adresar-sync.previous" && name != cardCacheFileName)
                names.insert(name);
        // Twins are interchangeable: either Jan's card goes.
        EXPECT_TRUE(names == (std::set<std::string>{".adresar-sync", keys[0] + ".vcf", keys[2] + ".vcf"}) ||
                    names == (std::set<std::string>{".adresar-sync", keys[1] + ".vcf", keys[2] + ".vcf"}))
            << testing::PrintToString(names);
        TAdresar list;
        (void)file.Nacist(list, Access::ReadOnly);
        EXPECT_EQ(list.Vypis(), (std::vector<std::string>{"1. Jan Novak: 123", "2. Petra Svobodova: 777"}));
        EXPECT_TRUE(readBytes(vdir / ".adresar-sync").starts_with("adresar-sync 3 "));
    }

    // Such a state belongs to no list: a pending sync never carries one.
    EXPECT_FALSE(parsePendingSync("adresar-sync-pending 1 " + syncListHash(TAdresar{}) + "\nstate\nadresar-sync 1\n"));
}

// A pending sync's file gives back every change it holds, each of its
// kind; a line its version never wrote, one naming a file that is no card,
// or a version this release does not know (a later release's), makes the
// file no pending sync, whose steps would be done.
TEST(SyncUpgrade, APendingSyncReadsBackEveryChangeAndNoLineItsVersionNeverWrote)
{
    PendingSync pending;
    ASSERT_TRUE(pending.list.Pridat("Jan", "Novak", "123"));
    pending.listHashBefore = syncListHash(TAdresar{});
    pending.writes = {{"jan.vcf", "", janCard, std::nullopt}};
    pending.updates = {{"eva.vcf", "h1", "eva's", ContactTexts{"Eva", "Mala", "555"}}};
    pending.deletes = {{"petr.vcf", "h2", "", std::nullopt}};
    pending.refreshes = {{"ota.vcf", "h3", "", std::nullopt}};
    pending.forgets = {{"iva.vcf", "", "", std::nullopt}};
    pending.releases = {{"ema.vcf", "", "", std::nullopt}};
    pending.notes = {"said"};
    pending.recordsAdded = 1, pending.recordsChanged = 2, pending.recordsRemoved = 3;
    pending.state = {syncListHash(pending.list), {}};
    const std::optional<PendingSync> read = parsePendingSync(formatPendingSync(pending));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->list.Vypis(), pending.list.Vypis());
    for (const auto member : {&PendingSync::writes, &PendingSync::updates, &PendingSync::deletes,
                              &PendingSync::refreshes, &PendingSync::forgets, &PendingSync::releases})
        EXPECT_EQ((*read).*member, pending.*member);
    EXPECT_EQ(read->notes, pending.notes);
    EXPECT_EQ(std::tuple(read->recordsAdded, read->recordsChanged, read->recordsRemoved), std::tuple(1, 2, 3));

    // One line more, before the state, in a file of a version.
    struct Case {
        const char* version;
        const char* line;
        bool read;
    };
    const std::vector<Case> cases = {
        {"4", "refresh\tota.vcf\th3\t", true},
        {"3", "refresh\tota.vcf\th3\t", false},
        {"3", "release\tema.vcf\t\t", false},
        {"4", "delete\t.adresar-sync\th2\t", false},
        {"4", "delete\tpetr.vcf\th2\tbytes", false},
        {"4", "write\tjan.vcf\th1\tbytes", false},
        {"4", "counts\t1\t2\t11", false},
        {"4", "note\tsaid\t\t", true},
        {"1", "write\tjan.vcf\tbytes", true},
        {"1", "delete\tpetr.vcf\th2", true},
        {"1", "update\tjan.vcf\th1\tbytes", false},
        {"3", "update\teva.vcf\th1\teva's", true},
        {"3", "update\teva.vcf\th1\teva's\tEva\tMala\t555", false},
        {"5", "note\tsaid\t\t", false},
        {"40", "note\tsaid\t\t", false},
    };
    PendingSync bare;
    bare.listHashBefore = syncListHash(TAdresar{});
    bare.state = {syncListHash(bare.list), {}};
    const std::string text = formatPendingSync(bare);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + ": " + c.line);
        std::string file = "adresar-sync-pending " + std::string(c.version) + text.substr(text.find(' ', 21));
        file.insert(file.find("\nstate\n") + 1, std::string(c.line) + '\n');
        EXPECT_EQ(parsePendingSync(file).has_value(), c.read) << file;
    }

    // Nor is one cut short before its state.
    EXPECT_FALSE(parsePendingSync(text.substr(0, text.find("\nstate\n") + 1)));

    // Nor is a file without the hash of the list it was planned from.
    bare.listHashBefore.clear();
    EXPECT_FALSE(parsePendingSync(formatPendingSync(bare)));
}

// A pending sync keeps what it tells, so that the sync that finishes it can
// say it; one the release before wrote, without that, is still carried out.
TEST(SyncUpgrade, APendingSyncKeepsItsNotesAndThePreviousReleasesIsRead)
{
    PendingSync pending;
    ASSERT_TRUE(pending.list.Pridat("Jan", "Novak", "123"));
    pending.listHashBefore = syncListHash(TAdresar{});
    pending.writes.push_back({"jan.vcf", "", janCard, std::nullopt});
    pending.state = {syncListHash(pending.list),
                     {{contactKey(pending.list.slot(1)), "jan", "jan.vcf", contentHash(janCard),
                       contactTextsOf(pending.list.slot(1)), std::nullopt, false}}};
    pending.notes = {"eva.vcf: deleted on the server; the contact is removed", "tab\there"};
    pending.recordsRemoved = 1;
    const std::string text = formatPendingSync(pending);
    const std::optional<PendingSync> read = parsePendingSync(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->notes, pending.notes);
    EXPECT_EQ(read->recordsRemoved, 1);
    EXPECT_EQ(read->writes, pending.writes);

    std::string previous = "adresar-sync-pending 2 " + text.substr(text.find(' ', 21) + 1);
    for (const char* kind : {"\nnote\t", "\ncounts\t"})
        for (std::size_t at; (at = previous.find(kind)) != std::string::npos;)
            previous.erase(at + 1, previous.find('\n', at + 1) - at);
    const std::optional<PendingSync> old = parsePendingSync(previous);
    ASSERT_TRUE(old) << previous;
    EXPECT_EQ(old->writes, pending.writes);
    EXPECT_TRUE(old->notes.empty());
    EXPECT_EQ(old->recordsRemoved, 0);
}
