#include "syncfolder.h"
#include "syncrun.h"

#include "contactuid.h"
#include "testsupport.h"
#include "vcardcontacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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
        const bool atACardsName = SyncFolder::isCardName(row.name);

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
// kind; a line its version never wrote, or one naming a file that is no
// card, makes the file no pending sync, whose steps would be done.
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
