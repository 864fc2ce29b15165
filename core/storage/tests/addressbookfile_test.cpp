/*
 * Runs AddressBookFile on real files in a temporary directory and checks the bytes on disk, the
 * list in memory and the error code of each failure. Lists go out through Ulozit and come back
 * through Nacist, as records of 58 bytes with nothing between them. A save needs an existing file,
 * so the tests of a working save first make one with NovyAdresar or writeBytes. Cases that could
 * block, kill the process or need fewer rights run in a child, whose return code carries the
 * result.
 */
#include "addressbookfile.h"
#include "inouterror.h"
#include "testsupport.h"
#include "typicalrun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

std::string record(const std::string& jmeno, const std::string& prijmeni, const std::string& telefon)
{
    TAdresar list;
    EXPECT_TRUE(list.Pridat(jmeno, prijmeni, telefon));
    return recordsOf(list);
}

// All ten slots' bytes, past `pocet` too: a failed load must not touch any.
std::string allSlots(const TAdresar& list)
{
    // The count is appended because equal slot bytes with a different count would otherwise pass
    // as the same list.
    return recordBytes(list, TAdresar::capacity) + std::to_string(list.pocet());
}

class AddressBookFileTest : public ::testing::Test {
protected:
    // Members are built in this order: the path needs the directory, and the file object needs the
    // path. The directory starts empty, so adresy.dat is missing until a test creates it.
    TempDir dir;
    fs::path dataPath = dir / "adresy.dat";
    AddressBookFile file{dataPath};
};

} // namespace

TEST(EInOutError, MessagesFollowTheCode)
{
    const std::pair<int, const char*> cases[] = {
        {2, "File not found"},     {3, "Invalid filename"},        {4, "Too many open files"},
        {5, "File access denied"}, {100, "Read beyond end of file"}, {101, "Disk full"},
        {32, "I/O error 32"},      {1117, "I/O error 1117"},
    };
    for (const auto& [code, message] : cases) {
        const EInOutError error(code);
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.what(), message);
    }
}

TEST(EInOutError, LinuxErrorsMapOntoWindowsCodes)
{
    // One errno can give two codes: ENOSPC is 101 while writing but 112 elsewhere, whereas EIO is
    // 1117 in both. EPROTO, which has no code of its own, ends as 31.
    const std::tuple<int, FileStep, int> cases[] = {
        {ENOENT, FileStep::Other, 2},        {ENOTDIR, FileStep::Other, 3},
        {ENAMETOOLONG, FileStep::Other, 3},  {ELOOP, FileStep::Other, 3},
        {EMFILE, FileStep::Other, 4},        {ENFILE, FileStep::Other, 4},
        {EACCES, FileStep::Other, 5},        {EPERM, FileStep::Other, 5},
        {EROFS, FileStep::Other, 5},         {EISDIR, FileStep::Other, 5},
        {ETXTBSY, FileStep::Other, 5},       {ENXIO, FileStep::Other, 5},
        {ENOSPC, FileStep::Write, 101},      {EDQUOT, FileStep::Write, 101},
        {EFBIG, FileStep::Write, 101},       {ENOSPC, FileStep::Other, 112},
        {EIO, FileStep::Other, 1117},        {EIO, FileStep::Write, 1117},
        {EXDEV, FileStep::Other, 17},
    };
    for (const auto& [error, step, code] : cases)
        EXPECT_EQ(windowsErrorCode(error, step), code) << "errno " << error;
    // No unknown error may borrow another cause's message.
    EXPECT_EQ(EInOutError::messageFor(windowsErrorCode(EPROTO)), "I/O error 31");
}

TEST_F(AddressBookFileTest, TypicalRunWritesTheRecordByteForByte)
{
    TAdresar list = listOf({"Stará"});
    // Also creates the file, which Ulozit would not do.
    file.NovyAdresar(list);
    EXPECT_EQ(list.pocet(), 0);
    EXPECT_EQ(fs::file_size(dataPath), 0u);

    ASSERT_TRUE(list.Pridat("Jan", "Nov\xE1k", "123 456"));
    file.Ulozit(list);
    EXPECT_EQ(readBytes(dataPath), janNovak);

    TAdresar loaded;
    EXPECT_EQ(file.Nacist(loaded), LoadResult::Complete);
    EXPECT_EQ(loaded.Vypis(), Lines{"1. Jan Nov\xE1k: 123 456"});
}

TEST_F(AddressBookFileTest, LoadsAFileWrittenElsewhereAndWritesItBackUnchanged)
{
    // Bytes past each text and a length byte above its field, as another writer may leave them.
    std::string stored = janNovak + janNovak;
    // Offsets count from the second record's start at 58. Its length byte is at 0 and Jan at 1 to
    // 3, so byte 10 lies past the text and must not show.
    stored[58 + 10] = 'Z';
    // Byte 21 is the surname's length, right after the first name's 1 + 20 bytes. 255 is more than
    // the field holds, so reading cuts it to 20: five letters and 15 zero bytes.
    stored[58 + 21] = '\xFF';
    writeBytes(dataPath, stored);

    TAdresar list;
    ASSERT_EQ(file.Nacist(list), LoadResult::Complete);
    EXPECT_EQ(list.Vypis(), (Lines{"1. Jan Nov\xE1k: 123 456",
                                   "2. Jan Nov\xE1k" + std::string(15, '\0') + ": 123 456"}));
    // The save must write the raw slots; built anew from the displayed text, they would lose the Z
    // and the 255.
    file.Ulozit(list);
    EXPECT_EQ(readBytes(dataPath), stored);
}

TEST_F(AddressBookFileTest, SaveAndLoadKeepTheOrder)
{
    TAdresar list;
    file.NovyAdresar(list);
    for (const char* name : {"Eva", "Petr", "Jan"})
        ASSERT_TRUE(list.Pridat(name, "X", name));
    file.Ulozit(list);
    EXPECT_EQ(fs::file_size(dataPath), 174u);

    // Four old contacts against three loaded: appending would give seven, and keeping the old
    // count would leave a stale fourth.
    TAdresar loaded = listOf({"old", "old", "old", "old"});
    EXPECT_EQ(file.Nacist(loaded), LoadResult::Complete);
    EXPECT_EQ(loaded.Vypis(), list.Vypis());
    EXPECT_EQ(file.Nacist(loaded), LoadResult::Complete) << "loading twice lists each once";
    EXPECT_EQ(loaded.pocet(), 3);
}

TEST_F(AddressBookFileTest, NewAddressBookEmptiesFileAndList)
{
    writeBytes(dataPath, janNovak + janNovak);
    TAdresar list = listOf({"A", "B"});
    file.NovyAdresar(list);
    EXPECT_EQ(fs::file_size(dataPath), 0u);
    EXPECT_EQ(list.pocet(), 0);
}

TEST_F(AddressBookFileTest, LoadTakesWholeRecordsOnly)
{
    const std::string rec = record("R", "X", "1");
    struct Case {
        std::string bytes;
        int pocet;
        LoadResult result;
    };
    // 57 bytes are one short of a record and give none; 2 * 58 + 14 = 130 bytes give two, the tail
    // is ignored and the result is still Complete. Exactly ten records are Complete too:
    // OnlyFirstTen needs an eleventh.
    const Case cases[] = {
        {"", 0, LoadResult::Complete},
        {std::string(57, 'x'), 0, LoadResult::Complete},
        {rec + rec + std::string(14, 'x'), 2, LoadResult::Complete},
        {std::string() + rec + rec + rec + rec + rec + rec + rec + rec + rec + rec, 10, LoadResult::Complete},
    };
    for (const auto& c : cases) {
        writeBytes(dataPath, c.bytes);
        TAdresar list = listOf({"old"});
        EXPECT_EQ(file.Nacist(list), c.result) << c.bytes.size();
        EXPECT_EQ(list.pocet(), c.pocet) << c.bytes.size();
    }
}

TEST_F(AddressBookFileTest, LoadOfMoreThanTenRecordsTakesTheFirstTen)
{
    std::string bytes;
    for (int i = 1; i <= 12; ++i)
        bytes += record(std::to_string(i), "X", "1");
    writeBytes(dataPath, bytes);

    TAdresar list;
    EXPECT_EQ(file.Nacist(list), LoadResult::OnlyFirstTen);
    ASSERT_EQ(list.pocet(), 10);
    EXPECT_EQ(list.Vypis().back(), "10. 10 X: 1");
}

TEST_F(AddressBookFileTest, MissingFileIsNotFoundAndNothingChanges)
{
    TAdresar list = listOf({"A"});
    // The load must fail before it touches the list, and the save after it must not create the
    // file as NovyAdresar would.
    EXPECT_EQ(errorCode([&] { (void)file.Nacist(list); }), 2);
    EXPECT_EQ(list.Vypis(), Lines{"1. A X: 1"});

    EXPECT_EQ(errorCode([&] { file.Ulozit(list); }), 2);
    EXPECT_TRUE(dir.entries().empty()) << "a save creates no file";
}

TEST_F(AddressBookFileTest, PathFaultsRaiseTheirCodesInEveryOperation)
{
    writeBytes(dir / "plain", "x");
    fs::create_directory(dir / "adresy.dat");
    // The target is relative to the link's own directory, so the link points at itself and opening
    // it fails with ELOOP.
    fs::create_symlink("loop", dir / "loop");
    struct Case {
        const char* name;
        fs::path path;
        int code;
    };
    const Case cases[] = {
        {"a directory in the file's place", dir / "adresy.dat", 5},
        {"a file in a directory's place", dir / "plain" / "adresy.dat", 3},
        {"a symbolic link loop", dir / "loop", 3},
        {"a name too long", dir / std::string(300, 'n'), 3},
        {"a missing directory", dir / "missing" / "adresy.dat", 2},
    };
    for (const auto& c : cases) {
        // The list must keep its contact through all three failures, so NovyAdresar may clear it
        // only once the file has been emptied. It creates a missing file, but not a missing
        // directory: that stays code 2.
        const AddressBookFile faulty(c.path);
        TAdresar list = listOf({"A"});
        EXPECT_EQ(errorCode([&] { (void)faulty.Nacist(list); }), c.code) << c.name;
        EXPECT_EQ(errorCode([&] { faulty.Ulozit(list); }), c.code) << c.name;
        EXPECT_EQ(errorCode([&] { faulty.NovyAdresar(list); }), c.code) << c.name;
        EXPECT_EQ(list.pocet(), 1) << c.name;
    }
}

// A FIFO would take a save and give nothing back (and block once full), a
// device swallows it: neither is an address book.
TEST_F(AddressBookFileTest, FilesThatAreNotRegularFilesAreRefusedWithoutBlocking)
{
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Full, so that a save that wrote to it would block.
    const int keepOpen = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(keepOpen, 0);
    // Opened for reading and writing, a FIFO on Linux does not wait for a peer. As the descriptor
    // is non-blocking, the write fails with EAGAIN once the pipe is full, which ends the loop.
    while (::write(keepOpen, "0123456789abcdef", 16) > 0) {
    }
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").string();
    // Strictly less, so that a terminating zero remains in the zeroed sun_path after the copy.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    // Devices of our own, so that a save that went wrong cannot touch /dev.
    ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3));
    ::mknod((dir / "full").c_str(), S_IFCHR | 0666, ::makedev(1, 7));

    struct Case {
        const char* name;
        fs::path target;
    };
    const Case cases[] = {
        {"a full FIFO", fifo},
        {"a socket", dir / "socket"},
        {"the null device", dir / "null"},
        {"the full device", dir / "full"},
    };
    for (const auto& c : cases) {
        // Making a device node needs privilege, and a refused mknod shows only here, as a missing
        // name.
        if (!fs::exists(fs::symlink_status(c.target))) {
            std::printf("[  SKIPPED ] %s: cannot make device nodes here\n", c.name);
            continue;
        }
        // Removes the link of the previous round, not its target.
        fs::remove(dataPath);
        fs::create_symlink(c.target, dataPath);
        // In a child, so that a save that blocks fails the test instead of hanging it.
        const int code = runInChild([&] {
            TAdresar list = listOf({"A", "B"});
            const std::string before = allSlots(list);
            const int codes[] = {
                errorCode([&] { file.Ulozit(list); }),
                errorCode([&] { (void)file.Nacist(list); }),
                errorCode([&] { file.NovyAdresar(list); }),
            };
            // The first code other than 5 is returned, 0 if an operation went through. With all
            // three refused, 1 means that the list changed.
            const auto* other = std::find_if(std::begin(codes), std::end(codes), [](int each) { return each != 5; });
            if (other != std::end(codes))
                return *other;
            return allSlots(list) == before ? 5 : 1;
        });
        EXPECT_EQ(code, 5) << c.name;
    }
    ::close(keepOpen);
    ::close(socketFd);
}

// The window's load asks for write access too; a reader that never saves does not.
TEST_F(AddressBookFileTest, ReadOnlyFileLoadsOnlyForReading)
{
    writeBytes(dataPath, janNovak);
    fs::permissions(dataPath, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Root passes permission checks, so the loads run unprivileged. The directory must be open to
    // that user, or it would cause the 5 in the file's place.
    fs::permissions(dir.path(), fs::perms::all);

    for (const auto& attempt : {std::pair{Access::ReadWrite, 5}, std::pair{Access::ReadOnly, 0}}) {
        const int code = runUnprivileged([&] {
            TAdresar list;
            const int error = errorCode([&] { (void)file.Nacist(list, attempt.first); });
            // An error goes back as it is; 1 marks a load that raised none but gave wrong records.
            return error != 0 || recordsOf(list) == janNovak ? error : 1;
        });
        if (code == cannotDropRoot)
            GTEST_SKIP() << "cannot drop root here";
        EXPECT_EQ(code, attempt.second);
    }
}

TEST_F(AddressBookFileTest, RelativeNameFollowsTheWorkingDirectory)
{
    TempDir other;
    const fs::path before = fs::current_path();
    // Built before the directory changes: the name is resolved at each operation, so the same
    // object creates the file in one directory and misses it in the other.
    const AddressBookFile relative(dataFileName);
    TAdresar list = listOf({"A"});

    fs::current_path(dir.path());
    relative.NovyAdresar(list);
    fs::current_path(other.path());
    const int code = errorCode([&] { (void)relative.Nacist(list); });
    fs::current_path(before);

    EXPECT_TRUE(fs::exists(dataPath));
    EXPECT_EQ(code, 2);
}

TEST_F(AddressBookFileTest, SaveLeavesExactlyTheListsRecords)
{
    TAdresar list = listOf({"A", "B", "C"});
    writeBytes(dataPath, "");
    file.Ulozit(list);
    // Numbers shift after a removal, so taking 1 twice removes A, then B, and the next save must
    // shrink the file from 174 bytes to 58.
    ASSERT_EQ(list.Odebrat(1), RemovalResult::Odebrano);
    ASSERT_EQ(list.Odebrat(1), RemovalResult::Odebrano);
    file.Ulozit(list);
    EXPECT_EQ(fs::file_size(dataPath), 58u);

    TAdresar loaded;
    EXPECT_EQ(file.Nacist(loaded), LoadResult::Complete);
    EXPECT_EQ(loaded.Vypis(), Lines{"1. C X: 1"}) << "removed contacts do not come back";
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"});
}

// A size limit must neither kill the program (SIGXFSZ, where a write starts
// at the limit) nor leave new records in front of old ones.
TEST_F(AddressBookFileTest, FileSizeLimitIsDiskFullAndChangesNothing)
{
    const std::string old = janNovak + janNovak;
    for (const bool inPlace : {false, true}) {
        // The old file has 2 * 58 = 116 bytes and the new one needs 174. A limit of 100 falls
        // inside the second record, 116 exactly at the old end.
        for (const rlim_t limit : {rlim_t{100}, rlim_t{116}}) {
            writeBytes(dataPath, old);
            // With a second link the save writes into the existing file, since a rename would part
            // the two names.
            if (inPlace)
                fs::create_hard_link(dataPath, dir / "second link");
            const int code = runInChild([&] {
                rlimit limited{};
                // Lowered in the child only: the parent must still write 116 bytes in the next
                // round.
                limited.rlim_cur = limited.rlim_max = limit;
                ::setrlimit(RLIMIT_FSIZE, &limited);
                return errorCode([&] { file.Ulozit(listOf({"A", "B", "C"})); });
            });
            EXPECT_EQ(code, 101) << "limit " << limit << (inPlace ? " in place" : "");
            EXPECT_EQ(readBytes(dataPath), old) << "limit " << limit << (inPlace ? " in place" : "");
            // Does nothing when there is no link. When there is one, it must go before the next
            // round creates it again.
            fs::remove(dir / "second link");
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"});
        }
    }
}
