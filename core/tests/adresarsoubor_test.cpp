/*
 * Runs the address book's new, save and load operations on real files in a temporary directory and
 * checks the bytes on disk, the list in memory and the code of the exception thrown. Faults come
 * from real setups where the system can give them, such as a symbolic link loop or a file size
 * limit, and otherwise from a copied call table in which one chosen call fails. Tests that need a
 * permission refused run the operation in a child without root's rights and take the error code as
 * its result. A record takes 58 bytes, from which the expected file sizes follow.
 */
#include "adresarsoubor.h"
#include "inouterror.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// The Overview's typical run: Jan Novák, 123 456, with "á" as 0xE1.
const std::string janNovak = std::string("\x03" "Jan") + std::string(17, '\0') +
                             std::string("\x05" "Nov\xE1k") + std::string(15, '\0') +
                             std::string("\x07" "123 456") + std::string(8, '\0');

// Builds the expected bytes of one contact by way of a list of one. The record has two name fields
// of a length byte and 20 bytes each, then a phone field of a length byte and 15 bytes: 21 + 21 +
// 16 = 58.
std::string record(const std::string& jmeno, const std::string& prijmeni, const std::string& telefon)
{
    TAdresar list;
    EXPECT_TRUE(list.Pridat(jmeno, prijmeni, telefon));
    return recordsOf(list);
}

// The code of the EInOutError that `operation` throws, or 0.
template <typename Operation>
int errorCode(Operation operation)
{
    // Only EInOutError is caught, so an exception of another type passes through and fails the
    // calling test instead of looking like success.
    try {
        operation();
    } catch (const EInOutError& error) {
        EXPECT_EQ(error.what(), EInOutError::messageFor(error.code()));
        return error.code();
    }
    return 0;
}

// The members are initialised in the order they are declared: `dataPath` needs `dir`, and `file`
// needs `dataPath`. Reordering them would use a member before it is built.
class AddressBookFileTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path dataPath = dir / "adresy.dat";
    AddressBookFile file{dataPath};
};

} // namespace

TEST(EInOutError, MessagesFollowTheCode)
{
    // Six codes have a text of their own; any other code is expected to show its number, as 32 and
    // 1117 do here.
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
    // The step matters as well as the errno: ENOSPC gives 101 from a write but 112 from another
    // step, while EIO gives 1117 from both.
    const std::tuple<int, FileStep, int> cases[] = {
        {ENOENT, FileStep::Other, 2},        {ENOTDIR, FileStep::Other, 3},
        {ENAMETOOLONG, FileStep::Other, 3},  {ELOOP, FileStep::Other, 3},
        {EMFILE, FileStep::Other, 4},        {ENFILE, FileStep::Other, 4},
        {EACCES, FileStep::Other, 5},        {EPERM, FileStep::Other, 5},
        {EROFS, FileStep::Other, 5},         {EISDIR, FileStep::Other, 5},
        {ETXTBSY, FileStep::Other, 5},       {ENOSPC, FileStep::Write, 101},
        {EDQUOT, FileStep::Write, 101},      {EFBIG, FileStep::Write, 101},
        {ENOSPC, FileStep::Other, 112},      {EIO, FileStep::Other, 1117},
        {EIO, FileStep::Write, 1117},        {EXDEV, FileStep::Other, 17},
    };
    for (const auto& [error, step, code] : cases)
        EXPECT_EQ(windowsErrorCode(error, step), code) << "errno " << error;
    // No unknown error may borrow another cause's message.
    EXPECT_EQ(EInOutError::messageFor(windowsErrorCode(EPROTO)), "I/O error 31");
}

TEST_F(AddressBookFileTest, TypicalRunWritesTheRecordByteForByte)
{
    // The list starts with a contact so that the count of 0 below shows NovyAdresar clearing it.
    TAdresar list = listOf({"Stará"});
    file.NovyAdresar(list);
    EXPECT_EQ(list.pocet(), 0);
    EXPECT_EQ(fs::file_size(dataPath), 0u);

    // The accented letter is the single byte 0xE1, so the surname takes five bytes and its length
    // byte is 5.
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
    // Byte 10 of the second record lies in the first name's field, behind the three letters its
    // length byte counts. It must not show in the listing but must survive a load and save.
    stored[58 + 10] = 'Z';
    // Byte 21 is the surname's length byte. 255 is more than the field holds, so the text is cut
    // at 20 bytes: the five letters and 15 zero bytes, as the expected listing shows.
    stored[58 + 21] = '\xFF';
    writeBytes(dataPath, stored);

    TAdresar list;
    ASSERT_EQ(file.Nacist(list), LoadResult::Complete);
    EXPECT_EQ(list.Vypis(), (Lines{"1. Jan Nov\xE1k: 123 456",
                                   "2. Jan Nov\xE1k" + std::string(15, '\0') + ": 123 456"}));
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

    // Four old contacts against three in the file: a load that appended, or that left the old
    // count, would not give the same listing.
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
    // `bytes` is the whole file, `pocet` the number of contacts expected after loading it over a
    // list that already holds one.
    struct Case {
        std::string bytes;
        int pocet;
        LoadResult result;
    };
    // Only full groups of 58 bytes count. 57 bytes hold no record, and 58 + 58 + 14 = 130 bytes
    // hold two; the rest is dropped without an error. Ten records exactly fill the list and still
    // count as Complete.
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
    // The first names are the numbers 1 to 12, so the last line listed shows which record was the
    // last one taken.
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
    EXPECT_EQ(errorCode([&] { (void)file.Nacist(list); }), 2);
    EXPECT_EQ(list.Vypis(), Lines{"1. A X: 1"});

    // A save needs the file to exist already; creating it is left to NovyAdresar. Code 2 is
    // ENOENT's.
    EXPECT_EQ(errorCode([&] { file.Ulozit(list); }), 2);
    EXPECT_TRUE(dir.entries().empty()) << "a save creates no file";
}

TEST_F(AddressBookFileTest, PathFaultsRaiseTheirCodesInEveryOperation)
{
    writeBytes(dir / "plain", "x");
    fs::create_directory(dir / "adresy.dat");
    fs::create_symlink("loop", dir / "loop");
    struct Case {
        const char* name;
        fs::path path;
        int code;
    };
    // The errno behind each row decides its code: EISDIR gives 5, while ENOTDIR, ELOOP and
    // ENAMETOOLONG give 3. The long name has 300 characters, above the 255 that Linux file systems
    // commonly allow. A missing directory is ENOENT, the same as a missing file, hence 2.
    const Case cases[] = {
        {"a directory in the file's place", dir / "adresy.dat", 5},
        {"a file in a directory's place", dir / "plain" / "adresy.dat", 3},
        {"a symbolic link loop", dir / "loop", 3},
        {"a name too long", dir / std::string(300, 'n'), 3},
        {"a missing directory", dir / "missing" / "adresy.dat", 2},
    };
    for (const auto& c : cases) {
        const AddressBookFile faulty(c.path);
        TAdresar list = listOf({"A"});
        EXPECT_EQ(errorCode([&] { (void)faulty.Nacist(list); }), c.code) << c.name;
        EXPECT_EQ(errorCode([&] { faulty.Ulozit(list); }), c.code) << c.name;
        EXPECT_EQ(errorCode([&] { faulty.NovyAdresar(list); }), c.code) << c.name;
        // Even NovyAdresar, which empties the list when it succeeds, must leave the one contact
        // alone when it fails.
        EXPECT_EQ(list.pocet(), 1) << c.name;
    }
}

TEST_F(AddressBookFileTest, ReadOnlyFileCannotBeLoaded)
{
    writeBytes(dataPath, janNovak);
    // Write permission is taken from everyone. The load is expected to fail with 5 although the
    // file can be read, so loading asks for write access too.
    fs::permissions(dataPath, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The child runs as another user and must be able to pass through the directory; otherwise the
    // refusal could come from there and not from the file.
    fs::permissions(dir.path(), fs::perms::all);

    // Root passes permission checks, so the load has to run without root's rights for the file's
    // mode to count.
    const int code = runUnprivileged([&] {
        TAdresar list;
        return errorCode([&] { (void)file.Nacist(list); });
    });
    if (code == cannotDropRoot)
        GTEST_SKIP() << "cannot drop root here";
    EXPECT_EQ(code, 5);
}

TEST_F(AddressBookFileTest, RelativeNameFollowsTheWorkingDirectory)
{
    TempDir other;
    const fs::path before = fs::current_path();
    // The name is kept relative and looked up anew by each operation. NovyAdresar creates the file
    // in `dir`; after the change of directory the same object looks in `other` and finds nothing,
    // hence 2.
    const AddressBookFile relative(dataFileName);
    TAdresar list = listOf({"A"});

    fs::current_path(dir.path());
    relative.NovyAdresar(list);
    fs::current_path(other.path());
    const int code = errorCode([&] { (void)relative.Nacist(list); });
    // The working directory belongs to the whole process, so it is put back before the checks;
    // later tests would inherit it.
    fs::current_path(before);

    EXPECT_TRUE(fs::exists(dataPath));
    EXPECT_EQ(code, 2);
}

// Saving replaces the file as a whole or not at all.

TEST_F(AddressBookFileTest, SaveLeavesExactlyTheListsRecords)
{
    TAdresar list = listOf({"A", "B", "C"});
    writeBytes(dataPath, "");
    file.Ulozit(list);
    // The contacts behind a removed one move up, so removing number 1 twice takes A and then B and
    // leaves C.
    ASSERT_EQ(list.Odebrat(1), RemovalResult::Odebrano);
    ASSERT_EQ(list.Odebrat(1), RemovalResult::Odebrano);
    file.Ulozit(list);
    // The file shrinks from 174 bytes to 58; without the cut, the old second and third records
    // would be loaded again.
    EXPECT_EQ(fs::file_size(dataPath), 58u);

    TAdresar loaded;
    EXPECT_EQ(file.Nacist(loaded), LoadResult::Complete);
    EXPECT_EQ(loaded.Vypis(), Lines{"1. C X: 1"}) << "removed contacts do not come back";
}

TEST_F(AddressBookFileTest, SaveKeepsPermissionsAndLeavesNothingBehind)
{
    writeBytes(dataPath, janNovak + janNovak + janNovak);
    fs::permissions(dataPath, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    file.Ulozit(listOf({"A"}));

    EXPECT_EQ(fs::status(dataPath).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"});
}

TEST_F(AddressBookFileTest, SaveThroughASymbolicLinkRewritesItsTarget)
{
    writeBytes(dir / "target.dat", janNovak + janNovak);
    // The link's text is relative, so it is resolved from the directory that holds the link, not
    // from the working directory.
    fs::create_symlink("target.dat", dataPath);
    file.Ulozit(listOf({"A"}));

    EXPECT_TRUE(fs::is_symlink(dataPath));
    EXPECT_EQ(readBytes(dir / "target.dat"), record("A", "X", "1"));
}

TEST_F(AddressBookFileTest, SaveInAReadOnlyDirectoryRewritesTheFileInPlace)
{
    writeBytes(dataPath, janNovak + janNovak);
    fs::permissions(dataPath, fs::perms::all);
    // Without write permission on the directory no new file can be named there or renamed over the
    // old one, so only writing into the existing file is left. The file itself is open to everyone
    // for that reason.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::others_read | fs::perms::others_exec);

    const int code = runUnprivileged([&] {
        return errorCode([&] { file.Ulozit(listOf({"A"})); });
    });
    if (code == cannotDropRoot)
        GTEST_SKIP() << "cannot drop root here";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readBytes(dataPath), record("A", "X", "1"));
}

TEST_F(AddressBookFileTest, FullDeviceReportsDiskFull)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Each write to /dev/full fails with ENOSPC, which maps to 101 for a write.
    fs::create_symlink("/dev/full", dataPath);
    EXPECT_EQ(errorCode([&] { file.Ulozit(listOf({"A"})); }), 101);
}

TEST_F(AddressBookFileTest, FileSizeLimitMidwayLeavesTheOldFileWhole)
{
    const std::string old = janNovak + janNovak;
    writeBytes(dataPath, old);

    // The child may write 100 bytes: the second record is cut short.
    const auto saveWithinLimit = [&] {
        rlimit limit{};
        // Three records need 174 bytes. The first ends at 58, and the second would end at 116,
        // past the limit.
        limit.rlim_cur = limit.rlim_max = 100;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // By default this signal ends the process. Ignored, it lets the write fail with EFBIG,
        // which maps to 101, and the child can pass that on as its exit status.
        std::signal(SIGXFSZ, SIG_IGN);
        ::_exit(errorCode([&] { file.Ulozit(listOf({"A", "B", "C"})); }));
    };
    // The statement runs in a child process, so the size limit and the ignored signal do not reach
    // the later tests.
    EXPECT_EXIT(saveWithinLimit(), ::testing::ExitedWithCode(101), "");
    EXPECT_EQ(readBytes(dataPath), old);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"});
}

namespace {

// Real calls, but the n-th call of one kind fails with `error` (or, for
// reads and writes, comes back short when `error` is 0).
SystemCalls failingOn(const std::string& call, int nth, int error)
{
    SystemCalls calls = SystemCalls::real();
    // The counter is shared because copying a std::function copies its captures: the copies of the
    // table must go on counting together. It is not reset between operations on the same object.
    auto count = std::make_shared<int>(0);
    // Only the n-th call matches. The calls before it and after it are real, so cleaning up after
    // the fault works normally.
    const auto hit = [=] { return ++*count == nth; };
    const auto failWith = [=](auto result) {
        errno = error;
        return result;
    };
    if (call == "read")
        calls.read = [=](int fd, void* buf, size_t n) -> ssize_t {
            if (!hit())
                return ::read(fd, buf, n);
            // Half of the request is really read, so the file position moves on as after a true
            // short read; for 58 bytes asked, 29 arrive.
            return error ? failWith(ssize_t{-1}) : ::read(fd, buf, n / 2);
        };
    if (call == "write")
        calls.write = [=](int fd, const void* buf, size_t n) -> ssize_t {
            if (!hit())
                return ::write(fd, buf, n);
            return error ? failWith(ssize_t{-1}) : ::write(fd, buf, n / 2);
        };
    if (call == "fsync")
        calls.fsync = [=](int fd) { return hit() ? failWith(-1) : ::fsync(fd); };
    if (call == "close")
        calls.close = [=](int fd) {
            ::close(fd);
            // The descriptor has really been closed by now, even when a failure is reported, so
            // the fault leaks nothing.
            return hit() ? failWith(-1) : 0;
        };
    if (call == "rename")
        calls.renameat = [=](int dirfd, const char* from, const char* to) {
            return hit() ? failWith(-1) : ::renameat(dirfd, from, dirfd, to);
        };
    // The capture copies the table's own function before the assignment replaces it, which keeps
    // its way through /proc for the calls that do not fail.
    if (call == "link")
        calls.linkat = [=, real = calls.linkat](int fd, int dirfd, const char* path) {
            return hit() ? failWith(-1) : real(fd, dirfd, path);
        };
    if (call == "fstat")
        calls.fstat = [=](int fd, struct stat* st) { return hit() ? failWith(-1) : ::fstat(fd, st); };
    return calls;
}

} // namespace

TEST_F(AddressBookFileTest, FailedSaveStepLeavesTheOldFileAndNoTemporary)
{
    struct Case {
        const char* call;
        int nth, error, code;
    };
    // `nth` counts calls of the one kind named in the row. An error of 0 makes the third write
    // come back short instead of failing, and 101 is expected for it as for ENOSPC.
    const Case cases[] = {
        {"fstat", 1, EIO, 1117},
        {"write", 1, EIO, 1117},
        {"write", 2, ENOSPC, 101},
        {"write", 3, 0, 101},
        {"fsync", 1, EIO, 1117},
        {"link", 1, ENOSPC, 112},
        {"rename", 1, EXDEV, 17},
    };
    const std::string old = janNovak + janNovak;
    for (const auto& c : cases) {
        // Each row starts again from the same two records, so one row's outcome cannot hide
        // another's.
        writeBytes(dataPath, old);
        const AddressBookFile faulty(dataPath, failingOn(c.call, c.nth, c.error));
        EXPECT_EQ(errorCode([&] { faulty.Ulozit(listOf({"A", "B", "C"})); }), c.code)
            << c.call << " #" << c.nth;
        EXPECT_EQ(readBytes(dataPath), old) << c.call << " #" << c.nth;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"}) << c.call << " #" << c.nth;
    }
}

TEST_F(AddressBookFileTest, WithoutUnnamedFilesANamedTemporaryIsUsedAndRemoved)
{
    SystemCalls calls = SystemCalls::real();
    calls.openat = [](int dirfd, const char* path, int flags, mode_t mode) {
        // O_TMPFILE contains the bit of O_DIRECTORY. Testing for any common bit would also refuse
        // the plain opening of a directory, so the whole mask is compared.
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return ::openat(dirfd, path, flags, mode);
    };
    writeBytes(dataPath, janNovak + janNovak);
    AddressBookFile(dataPath, calls).Ulozit(listOf({"A"}));
    EXPECT_EQ(readBytes(dataPath), record("A", "X", "1"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"});

    // Now the named temporary has been written when the rename fails, so the save itself must
    // remove it again.
    calls.renameat = [](int, const char*, const char*) {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(errorCode([&] { AddressBookFile(dataPath, calls).Ulozit(listOf({"B"})); }), 1117);
    EXPECT_EQ(readBytes(dataPath), record("A", "X", "1"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"});
}

TEST_F(AddressBookFileTest, SaveTakesOverANameThatAKilledSaveLeft)
{
    // Whether unnamed files work depends on the file system. O_TMPFILE needs a write mode, hence
    // O_RDWR, and the probe leaves no name behind.
    const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (probe < 0)
        GTEST_SKIP() << "no unnamed files in " << dir.path();
    ::close(probe);

    writeBytes(dataPath, janNovak);
    writeBytes(dir / "adresy.dat.tmp", "left by a save killed between link and rename");
    file.Ulozit(listOf({"A"}));
    EXPECT_EQ(readBytes(dataPath), record("A", "X", "1"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"});
}

TEST_F(AddressBookFileTest, FailuresAfterTheReplaceAreStillReported)
{
    // The directory's sync, and the close of the synced new file.
    for (const auto& [call, nth] : {std::pair{"fsync", 2}, std::pair{"close", 1}}) {
        writeBytes(dataPath, janNovak);
        const AddressBookFile faulty(dataPath, failingOn(call, nth, EIO));
        EXPECT_EQ(errorCode([&] { faulty.Ulozit(listOf({"A"})); }), 1117) << call;
        // The new list is already in place when these calls fail. A caller that gets this error
        // must not assume that the file still holds the old contents.
        EXPECT_EQ(readBytes(dataPath), record("A", "X", "1")) << call;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"adresy.dat"}) << call;
    }
}

TEST_F(AddressBookFileTest, ShortReadKeepsWhatWasReadSoFar)
{
    writeBytes(dataPath, record("N1", "X", "1") + record("N2", "X", "1") + record("N3", "X", "1"));
    TAdresar list = listOf({"o1", "o2", "o3", "o4"});

    const AddressBookFile faulty(dataPath, failingOn("read", 2, 0));
    EXPECT_EQ(errorCode([&] { (void)faulty.Nacist(list); }), 100);
    EXPECT_EQ(list.Vypis(), (Lines{"1. N1 X: 1", "2. o2 X: 1", "3. o3 X: 1"}));

    const AddressBookFile failing(dataPath, failingOn("read", 1, EIO));
    EXPECT_EQ(errorCode([&] { (void)failing.Nacist(list); }), 1117);
}

TEST_F(AddressBookFileTest, FailedSizeQueryLeavesTheListUnchanged)
{
    writeBytes(dataPath, janNovak);
    TAdresar list = listOf({"A", "B"});
    // The size query comes before the list is touched, so its failure must leave both contacts.
    const AddressBookFile faulty(dataPath, failingOn("fstat", 1, EIO));
    EXPECT_EQ(errorCode([&] { (void)faulty.Nacist(list); }), 1117);
    EXPECT_EQ(list.pocet(), 2);
}
