// How a save treats the file it replaces: what of it survives, where it
// falls back to writing in place, and what other instances see meanwhile.

#include "adresarsoubor.h"
#include "testsupport.h"
#include "typicalrun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <ostream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// Users the tests act as; no account needs to exist for them.
constexpr uid_t owner = 4242, otherUser = 4243;
// The shared group is neither user's own, so a file that takes its group from its creator can be
// told from one that kept the right group.
constexpr gid_t sharedGroup = 4300, ownersGroup = 4242, othersGroup = 4243;

// Everything of a file but its contents (a link is followed).
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    std::map<std::string, std::string> attributes;

    // Compares member by member, so a field added here becomes part of each before-and-after
    // check.
    bool operator==(const Identity&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Identity& identity)
{
    // GoogleTest prints both sides of a failed comparison with this. The mode is in octal, and
    // std::dec must follow, or the link count and the sizes would come out in octal too.
    out << identity.uid << ':' << identity.gid << " mode " << std::oct << identity.mode << std::dec << ", "
        << identity.links << " links";
    for (const auto& [name, value] : identity.attributes)
        out << ", " << name << " (" << value.size() << " bytes)";
    return out;
}

Identity identityOf(const fs::path& path)
{
    struct stat status{};
    // A path that cannot be reached gives the default value. Its link count of 0 sets it apart
    // from a file that has a name.
    if (::stat(path.c_str(), &status) != 0)
        return {};
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    Identity identity{status.st_uid, status.st_gid, status.st_mode & 07777, status.st_nlink, {}};
    std::string names(1024, '\0');
    const ssize_t length = ::listxattr(path.c_str(), names.data(), names.size());
    // The kernel returns the names one after another, each ended by a zero byte. "user.origin" has
    // 11 characters, so the next name starts 12 bytes on. A failed listing (-1) or an empty one
    // (0) skips the loop.
    for (std::size_t start = 0; length > 0 && start < static_cast<std::size_t>(length);) {
        const std::string name = names.c_str() + start;
        std::string value(1024, '\0');
        const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // Cuts the buffer to the value's real length. A failed read (-1) becomes an empty value,
        // and the name is still recorded.
        value.resize(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
        identity.attributes[name] = value;
        start += name.size() + 1;
    }
    return identity;
}

// A POSIX access ACL in the kernel's xattr form: the owner's and the group's
// bits, read and write for one more user, and a mask that lets them.
std::string aclGrantingWriteTo(uid_t user)
{
    // Each entry takes 8 bytes (2 + 2 + 4) without padding, so the array can be copied as it
    // stands. With the 4 bytes of the version in front, five entries make 44 bytes.
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2, noId = ~0u;
    // Only the entry for `user` names an id; the others carry noId because their tag alone says
    // whom they concern.
    const Entry entries[] = {{0x01, 6, noId}, {0x02, 6, user}, {0x04, 4, noId}, {0x10, 6, noId}, {0x20, 4, noId}};
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

// Sets the flags of a directory, and of nothing else, since it opens with O_DIRECTORY. The call
// replaces the whole set, so 0 clears whatever was there. Failures are not reported; callers read
// the flags back with inodeFlags.
void setInodeFlags(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
}

int inodeFlags(const fs::path& path)
{
    // Stays 0 when the open or the query fails, so a file system without such flags looks like one
    // where the flag did not take, and the row is skipped.
    int flags = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    return flags;
}

// Two records, 116 bytes. A list of three makes the file grow to 174 bytes and a list of one makes
// it shrink to 58, so saves over it are tried in both directions.
const std::string oldContents = janNovak + janNovak;

// What a row of the table below arranged.
struct Arranged {
    // Two ways to build a row's result: this one names the user who saves, the other adds a check
    // of its own and leaves the saving to root.
    explicit Arranged(fs::path path, uid_t saver = 0, gid_t saversGroup = 0)
        : data(std::move(path)), uid(saver), gid(saversGroup)
    {
    }
    Arranged(fs::path path, std::function<void()> extraCheck) : data(std::move(path)), check(std::move(extraCheck)) {}

    fs::path data;
    // Who saves; root where both are 0.
    uid_t uid = 0;
    gid_t gid = 0;
    // A reason for leaving the row out; empty means that the setup worked and the save is tried.
    std::string skip;
    // Runs after the save and before `undo`, while the setup still stands. Both default to doing
    // nothing, so the loop can call them without a test.
    std::function<void()> check = [] {};
    std::function<void()> undo = [] {};
};

// The members are public because the table's lambdas reach them through a reference to this class;
// a test derived from it could not use protected members that way.
class SaveSafetyTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Other users need to pass through this directory to reach `base`, whose own mode the rows
        // then choose.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(base);
    }

    // Saves `list` as the given user, in a child process.
    int saveAs(const fs::path& data, uid_t uid, gid_t gid, const TAdresar& list)
    {
        const AddressBookFile file(data);
        const auto save = [&] { return errorCode([&] { file.Ulozit(list); }); };
        // A uid of 0 means no change of user: the save then runs in a child with the rights of the
        // test itself.
        return uid == 0 ? runInChild(save) : runAs(uid, gid, save);
    }

    TempDir dir;
    // The rows change, mount over and delete this inner directory, while `dir` around it stays as
    // it is.
    fs::path base = dir / "d";
    fs::path data = base / "adresy.dat";
};

} // namespace

// Files that a save cannot simply replace by a new one: each row is a real
// setup, and in each the save succeeds, the file holds the list, and keeps
// its owner, group, mode, ACL, extended attributes and links.
TEST_F(SaveSafetyTest, FilesThatASaveCannotReplaceSafelyKeepTheirIdentity)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "arranging other users' files needs root";

    // The setup is a function and not a finished state, because it may only run when the row's
    // turn comes and `base` is empty again.
    struct Row {
        const char* name;
        std::function<Arranged(SaveSafetyTest&)> arrange;
    };
    const Row rows[] = {
        {"a second hard link",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             fs::create_hard_link(t.data, t.base / "second");
             // A rename would put a new file under one name only, and the second name would keep
             // the old contents. Comparing the two shows that they are still one file.
             return Arranged(t.data, [&t] {
                                 EXPECT_EQ(readBytes(t.base / "second"), readBytes(t.data));
                             });
         }},
        {"a user's file saved by root",
         [](SaveSafetyTest& t) {
             // A file newly created by root would belong to root, so the owner and the group have
             // to be carried over or the old file kept.
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, ownersGroup);
             ::chmod(t.data.c_str(), 0640);
             return Arranged(t.data);
         }},
        {"a user's file saved by a member of its group",
         [](SaveSafetyTest& t) {
             // Everyone may create files here, so the directory does not stand in the way. The
             // difficulty is the owner: a new file would belong to `otherUser`, who has no right
             // to give it away.
             fs::permissions(t.base, fs::perms::all);
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, sharedGroup);
             ::chmod(t.data.c_str(), 0664);
             return Arranged(t.data, otherUser, sharedGroup);
         }},
        {"an ACL entry for another user",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             const std::string acl = aclGrantingWriteTo(owner);
             // Built before the attribute is set, so that a file system without ACLs can be noted
             // in `skip`. The same pattern serves the other setups that may be refused.
             Arranged arranged(t.data);
             if (::setxattr(t.data.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
                 arranged.skip = "no ACLs here";
             return arranged;
         }},
        {"an extended attribute",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             Arranged arranged(t.data);
             if (::setxattr(t.data.c_str(), "user.origin", "phone", 5, 0) != 0)
                 arranged.skip = "no user extended attributes here";
             return arranged;
         }},
        {"a setgid directory of another group",
         [](SaveSafetyTest& t) {
             // The file is written before the directory changes its group, so it keeps its earlier
             // group. A file created afterwards would take over sharedGroup from the setgid
             // directory.
             writeBytes(t.data, oldContents);
             ::chown(t.base.c_str(), 0, sharedGroup);
             ::chmod(t.base.c_str(), 02775);
             return Arranged(t.data);
         }},
        {"a sticky directory",
         [](SaveSafetyTest& t) {
             ::chmod(t.base.c_str(), 01777);
             // In a sticky directory, only the owner of the file or of the directory, or root, may
             // rename over a name. The saver is none of these, although the directory is open to
             // everyone and the file can be written.
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, ownersGroup);
             ::chmod(t.data.c_str(), 0666);
             return Arranged(t.data, otherUser, othersGroup);
         }},
        {"a directory that cannot be read",
         [](SaveSafetyTest& t) {
             // With mode 0711 on the directory, others may pass through to a name they know but
             // cannot open the directory for reading or create anything in it.
             writeBytes(t.data, oldContents);
             ::chmod(t.data.c_str(), 0666);
             ::chmod(t.base.c_str(), 0711);
             return Arranged(t.data, otherUser, othersGroup);
         }},
        {"a read-only directory",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             ::chmod(t.data.c_str(), 0666);
             ::chmod(t.base.c_str(), 0555);
             return Arranged(t.data, otherUser, othersGroup);
         }},
        {"an append-only directory",
         [](SaveSafetyTest& t) {
             // The file must exist before the flag is set. An append-only directory takes new
             // names but lets none be renamed or removed, so a temporary name made there would
             // stay; the check looks for exactly that.
             writeBytes(t.data, oldContents);
             setInodeFlags(t.base, FS_APPEND_FL);
             Arranged arranged(t.data, [&t] { EXPECT_EQ(TempDir::entriesOf(t.base), Names{"adresy.dat"}); });
             // With the flag still set, the next row could not empty the directory.
             arranged.undo = [&t] { setInodeFlags(t.base, 0); };
             if ((inodeFlags(t.base) & FS_APPEND_FL) == 0)
                 arranged.skip = "cannot make a directory append-only here";
             return arranged;
         }},
        {"a file bind-mounted over the name",
         [](SaveSafetyTest& t) {
             writeBytes(t.base / "source", oldContents);
             writeBytes(t.data, "");
             // While the mount stands, `data` shows the file `source`, so the saved list must be
             // found under both names. A mounted name cannot be replaced by a rename.
             Arranged arranged(t.data, [&t] { EXPECT_EQ(readBytes(t.base / "source"), readBytes(t.data)); });
             // A name that is a mount point cannot be deleted either, so the mount has to go
             // before the next row.
             arranged.undo = [&t] { ::umount2(t.data.c_str(), MNT_DETACH); };
             if (::mount((t.base / "source").c_str(), t.data.c_str(), nullptr, MS_BIND, nullptr) != 0)
                 arranged.skip = "cannot bind-mount here";
             return arranged;
         }},
        {"a tmpfs without a free inode",
         [](SaveSafetyTest& t) {
             Arranged arranged(t.data);
             arranged.undo = [&t] { ::umount2(t.base.c_str(), MNT_DETACH); };
             // Its root directory and adresy.dat take both inodes.
             if (::mount("tmpfs", t.base.c_str(), "tmpfs", 0, "nr_inodes=2,mode=0755") != 0) {
                 arranged.skip = "cannot mount a tmpfs here";
                 // Returns before any file is written. The loop still calls `undo` for a skipped
                 // row; here it finds nothing to unmount, and its result is ignored.
                 return arranged;
             }
             writeBytes(t.data, oldContents);
             // If the root directory counts for more than one inode, the file could not be
             // created, and there is nothing to save over.
             if (!fs::exists(t.data))
                 arranged.skip = "this tmpfs counts inodes differently";
             return arranged;
         }},
        {"every name a save might use taken, one by a planted link",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             // The links planted below lead here. A save that opened one of those names without
             // insisting on a new file would overwrite this text.
             writeBytes(t.base / "victim", "someone else's");
             fs::create_directory(t.base / "adresy.dat.ukladani-1");
             for (int n = 2; n <= AddressBookFile::temporaryNames; ++n)
                 fs::create_symlink("victim", t.base / ("adresy.dat.ukladani-" + std::to_string(n)));
             return Arranged(t.data, [&t] {
                                 EXPECT_EQ(readBytes(t.base / "victim"), "someone else's");
                                 EXPECT_TRUE(fs::is_directory(t.base / "adresy.dat.ukladani-1"));
                                 // adresy.dat and victim make two entries, and the taken names add
                                 // temporaryNames more: the save neither added nor removed one.
                                 EXPECT_EQ(TempDir::entriesOf(t.base).size(),
                                           2u + AddressBookFile::temporaryNames);
                             });
         }},
        {"a symbolic link to a file in another directory",
         [](SaveSafetyTest& t) {
             fs::create_directory(t.base / "real");
             writeBytes(t.base / "real" / "target", oldContents);
             ::chown((t.base / "real" / "target").c_str(), owner, ownersGroup);
             fs::create_symlink("real/target", t.data);
             return Arranged(t.data, [&t] {
                                 EXPECT_TRUE(fs::is_symlink(t.data));
                                 // The temporary would have to stand beside the target and not
                                 // beside the link, so this directory is looked at as well.
                                 EXPECT_EQ(TempDir::entriesOf(t.base / "real"), Names{"target"});
                             });
         }},
    };

    const TAdresar list = listOf({"Nový", "Druhý", "Třetí"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty directory, so the files, links and modes of the row before
        // cannot matter.
        fs::remove_all(base);
        fs::create_directory(base);
        const Arranged arranged = row.arrange(*this);
        if (!arranged.skip.empty()) {
            // A setup may be half done when it is given up, so it is undone here too.
            arranged.undo();
            std::printf("[  SKIPPED ] %s: %s\n", row.name, arranged.skip.c_str());
            continue;
        }
        // Taken after the setup and just before the save, so that what is compared is the save's
        // work alone.
        const Identity before = identityOf(arranged.data);
        const Names entries = TempDir::entriesOf(base);

        const int code = saveAs(arranged.data, arranged.uid, arranged.gid, list);
        if (code == cannotDropRoot) {
            // GTEST_SKIP returns from the test at once, so the undoing must come first or a mount
            // or flag would be left behind.
            arranged.undo();
            GTEST_SKIP() << "cannot become another user here";
        }
        EXPECT_EQ(code, 0);
        EXPECT_EQ(readBytes(arranged.data), recordsOf(list));
        EXPECT_EQ(identityOf(arranged.data), before);
        EXPECT_EQ(TempDir::entriesOf(base), entries) << "nothing left beside the file";
        // The check must come before the undoing: once a bind mount is gone, the name shows the
        // empty file beneath it.
        arranged.check();
        arranged.undo();
        ::chmod(base.c_str(), 0755);
    }
}

namespace {

// Real calls, but the n-th call of one kind fails with `error`.
SystemCalls failingOn(const std::string& call, int nth, int error)
{
    SystemCalls calls = SystemCalls::real();
    // Shared by the copies of the table, so that the count goes on when the table is handed to an
    // AddressBookFile.
    auto count = std::make_shared<int>(0);
    const auto hit = [=] { return ++*count == nth; };
    const auto failWith = [=](auto result) {
        errno = error;
        return result;
    };
    if (call == "read")
        calls.read = [=](int fd, void* buf, size_t n) -> ssize_t {
            if (!hit())
                return ::read(fd, buf, n);
            // With no error: a short read.
            return error ? failWith(ssize_t{-1}) : ::read(fd, buf, n / 2);
        };
    if (call == "pwrite")
        calls.pwrite = [=](int fd, const void* buf, size_t n, off_t at) {
            return hit() ? failWith(ssize_t{-1}) : ::pwrite(fd, buf, n, at);
        };
    if (call == "unnamed file")
        calls.openat = [=](int dirfd, const char* path, int flags, mode_t mode) {
            // The order of the two conditions matters: `hit` counts only when the open asks for an
            // unnamed file, so opening the data file or a directory does not use up the n-th call.
            return (flags & O_TMPFILE) == O_TMPFILE && hit() ? failWith(-1) : ::openat(dirfd, path, flags, mode);
        };
    if (call == "fsync")
        calls.fsync = [=](int fd) { return hit() ? failWith(-1) : ::fsync(fd); };
    if (call == "close")
        calls.close = [=](int fd) {
            ::close(fd);
            return hit() ? failWith(-1) : 0;
        };
    // Wraps the table's own function, which takes one directory for both names, and adds nothing
    // but the fault.
    if (call == "rename")
        calls.renameat = [=, real = calls.renameat](int dirfd, const char* from, const char* to) {
            return hit() ? failWith(-1) : real(dirfd, from, to);
        };
    if (call == "link")
        calls.linkat = [=, real = calls.linkat](int fd, int dirfd, const char* path) {
            return hit() ? failWith(-1) : real(fd, dirfd, path);
        };
    if (call == "fchmod")
        calls.fchmod = [=](int fd, mode_t mode) { return hit() ? failWith(-1) : ::fchmod(fd, mode); };
    if (call == "fallocate")
        calls.fallocate = [=](int fd, int mode, off_t at, off_t length) {
            return hit() ? failWith(-1) : ::fallocate(fd, mode, at, length);
        };
    if (call == "fstat")
        calls.fstat = [=](int fd, struct stat* st) { return hit() ? failWith(-1) : ::fstat(fd, st); };
    return calls;
}

} // namespace

// Refusals that no real file system here can be made to give. Each falls
// back to writing in place, which works.
TEST_F(SaveSafetyTest, RefusalsOfTheReplaceFallBackToWritingInPlace)
{
    // `call` is a name that failingOn knows, and its first use fails with `error`; `why` only
    // labels the failures.
    struct Case {
        const char* why;
        const char* call;
        int error;
    };
    // Only the first call of a kind fails. With "pwrite" the new file's first write is refused,
    // while the writes into the old file that follow are real, which is what lets the fallback
    // succeed.
    const Case cases[] = {
        {"a file system that refuses chmod", "fchmod", EPERM},
        {"no /proc for naming the new file", "link", ENOENT},
        {"too many links", "link", EMLINK},
        {"another file system mounted over the name", "rename", EBUSY},
        {"a rename across file systems", "rename", EXDEV},
        {"no space for the new file", "pwrite", ENOSPC},
        {"a quota reached by the new file", "fsync", EDQUOT},
        {"no inode for the new file", "unnamed file", ENOSPC},
    };
    const TAdresar list = listOf({"A", "B", "C"});
    for (const auto& c : cases) {
        writeBytes(data, oldContents);
        ::chmod(data.c_str(), 0640);
        // Taken for each case, after the mode is set, so the comparison covers the 0640 the save
        // has to keep.
        const Identity before = identityOf(data);
        const AddressBookFile faulty(data, failingOn(c.call, 1, c.error));
        EXPECT_EQ(errorCode([&] { faulty.Ulozit(list); }), 0) << c.why;
        EXPECT_EQ(readBytes(data), recordsOf(list)) << c.why;
        EXPECT_EQ(identityOf(data), before) << c.why;
        EXPECT_EQ(TempDir::entriesOf(base), Names{"adresy.dat"}) << c.why;
    }
}

// A device error is no refusal: writing in place could then ruin the old
// file too, so the save stops with the old file whole.
TEST_F(SaveSafetyTest, DeviceFaultsBeforeTheRenameKeepTheOldFile)
{
    // All four fail with EIO, in contrast to the refusals above: "rename" stands in both tables,
    // and the errno alone decides between falling back and stopping. For fstat it is the second
    // call that fails.
    const std::pair<const char*, int> cases[] = {{"pwrite", 1}, {"fsync", 1}, {"rename", 1}, {"fstat", 2}};
    for (const auto& [call, nth] : cases) {
        writeBytes(data, oldContents);
        const AddressBookFile faulty(data, failingOn(call, nth, EIO));
        EXPECT_EQ(errorCode([&] { faulty.Ulozit(listOf({"A", "B", "C"})); }), 1117) << call;
        EXPECT_EQ(readBytes(data), oldContents) << call;
        EXPECT_EQ(TempDir::entriesOf(base), Names{"adresy.dat"}) << call;
    }
}

TEST_F(SaveSafetyTest, FailuresAfterTheRenameAreStillReported)
{
    // The directory's sync, and the close of the synced new file.
    for (const auto& [call, nth] : {std::pair{"fsync", 2}, std::pair{"close", 1}}) {
        writeBytes(data, janNovak);
        const AddressBookFile faulty(data, failingOn(call, nth, EIO));
        EXPECT_EQ(errorCode([&] { faulty.Ulozit(listOf({"A"})); }), 1117) << call;
        // The replace is done when these calls fail, so the error goes together with the new
        // contents. The first fsync must pass, as it belongs to the new file.
        EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"}))) << call;
        EXPECT_EQ(TempDir::entriesOf(base), Names{"adresy.dat"}) << call;
    }
}

// Writing in place reserves the space first: where the disk or the quota is
// full, nothing of the file changes.
TEST_F(SaveSafetyTest, InPlaceSaveFailsBeforeAnyByteChangesWhenSpaceRunsOut)
{
    writeBytes(data, janNovak);
    // The second name forces the save to write in place, which is the way under test here.
    fs::create_hard_link(data, base / "second");
    for (const int error : {ENOSPC, EDQUOT}) {
        const AddressBookFile faulty(data, failingOn("fallocate", 1, error));
        // The list needs 174 bytes and the file has 58, so the save has to grow it. Both errors
        // must come out as 101, with the old record untouched.
        EXPECT_EQ(errorCode([&] { faulty.Ulozit(listOf({"A", "B", "C"})); }), 101) << error;
        EXPECT_EQ(readBytes(data), janNovak) << error;
    }
    // A file system that cannot reserve is written all the same.
    const AddressBookFile noReserving(data, failingOn("fallocate", 1, EOPNOTSUPP));
    EXPECT_EQ(errorCode([&] { noReserving.Ulozit(listOf({"A"})); }), 0);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
}

TEST_F(SaveSafetyTest, FullTmpfsIsDiskFullAndKeepsTheFile)
{
    if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Created while there is room, and empty, so it holds a name but no data when the filler has
    // taken the rest.
    writeBytes(data, "");
    {
        std::ofstream filler(base / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Each block is flushed at once, so that a full disk shows as a failed stream and ends the
        // loop. With 64 KiB in all, at most 16 blocks of 4096 bytes fit.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    const int code = errorCode([&] { AddressBookFile(data).Ulozit(listOf({"A", "B", "C"})); });
    // Contents and names are read while the tmpfs is mounted; after the unmount, `base` shows the
    // directory beneath.
    const std::string after = readBytes(data);
    const Names entries = TempDir::entriesOf(base);
    ::umount2(base.c_str(), MNT_DETACH);

    EXPECT_EQ(code, 101);
    EXPECT_EQ(after, "");
    EXPECT_EQ(entries, (Names{"adresy.dat", "filler"}));
}

// A link planted where the file's link pointed at the open must not steer
// the replace: only the very file the open reached is replaced.
TEST_F(SaveSafetyTest, SymbolicLinkTargetMustBeTheFileTheOpenReached)
{
    fs::create_directory(base / "real");
    writeBytes(base / "real" / "target", oldContents);
    writeBytes(base / "decoy", "not an address book");
    fs::create_symlink("real/target", data);
    SystemCalls calls = SystemCalls::real();
    const std::string decoy = (base / "decoy").string();
    // Only the answer about the link is false; the open itself still follows the real link to
    // `target`. Like the real call, it cuts the text to the buffer and adds no closing zero byte.
    calls.readlink = [decoy](const char*, char* buffer, size_t size) {
        const std::size_t length = std::min(decoy.size(), size);
        std::copy_n(decoy.data(), length, buffer);
        return static_cast<ssize_t>(length);
    };
    AddressBookFile(data, calls).Ulozit(listOf({"A"}));
    // The list must end up in the file that was opened, whatever the link's text says by the time
    // of the replace.
    EXPECT_EQ(readBytes(base / "real" / "target"), recordsOf(listOf({"A"})));
    EXPECT_EQ(readBytes(base / "decoy"), "not an address book");
}

TEST_F(SaveSafetyTest, WithoutUnnamedFilesTheNewFileIsNamedAndRemovedOnFailure)
{
    SystemCalls calls = failingOn("unnamed file", 1, EOPNOTSUPP);
    std::vector<std::string> created;
    // Wraps the table's openat, which already refuses the first unnamed file, so both effects
    // apply. An unnamed open does not carry O_CREAT, so only attempts at a named file are noted.
    calls.openat = [&created, real = calls.openat](int dirfd, const char* path, int flags, mode_t mode) {
        if (flags & O_CREAT)
            created.emplace_back(path);
        return real(dirfd, path, flags, mode);
    };
    writeBytes(data, oldContents);
    // A name that another save or the user holds is skipped, not taken over.
    writeBytes(base / "adresy.dat.ukladani-1", "held");
    AddressBookFile(data, calls).Ulozit(listOf({"A"}));
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
    // Number 1 is tried and found taken, then number 2 is used. It is gone from the listing below
    // because the rename turned it into adresy.dat.
    EXPECT_EQ(created, (Names{"adresy.dat.ukladani-1", "adresy.dat.ukladani-2"}));
    EXPECT_EQ(readBytes(base / "adresy.dat.ukladani-1"), "held");
    EXPECT_EQ(TempDir::entriesOf(base), (Names{"adresy.dat", "adresy.dat.ukladani-1"}));
}

TEST_F(SaveSafetyTest, FailedLoadLeavesTheListExactlyAsItWas)
{
    writeBytes(data, recordsOf(listOf({"N1", "N2", "N3"})));
    struct Case {
        const char* what;
        const char* call;
        int nth, error, code;
    };
    // The faults come ever later in the load. A short read leaves half a record and gives 100; the
    // third read fails when two records are already in, and the close fails after all three. None
    // of this may reach the caller's list.
    const Case cases[] = {
        {"a short read", "read", 2, 0, 100},
        {"a failed read", "read", 3, EIO, 1117},
        {"a failed size query", "fstat", 2, EIO, 1117},
        {"a failed close", "close", 1, EIO, 1117},
    };
    for (const auto& c : cases) {
        TAdresar list = listOf({"o1", "o2", "o3", "o4"});
        // A full copy, so that the slots can be compared as well as the contacts that are listed.
        const TAdresar before = list;
        const AddressBookFile faulty(data, failingOn(c.call, c.nth, c.error));
        EXPECT_EQ(errorCode([&] { (void)faulty.Nacist(list); }), c.code) << c.what;
        EXPECT_EQ(recordsOf(list), recordsOf(before)) << c.what;
        // Goes through all the slots and not just the four in use, so a record left behind the end
        // of the list would be noticed too.
        for (int i = 1; i <= TAdresar::kapacita; ++i)
            EXPECT_EQ(std::memcmp(&list.slot(i), &before.slot(i), recordSize), 0) << c.what << ", slot " << i;
    }
}

// Another instance in the middle of a save holds the file's lock: a load or
// save waits for it, and gives up with an error only after a while.
TEST_F(SaveSafetyTest, LoadAndSaveWaitForAnotherInstancesSave)
{
    writeBytes(data, janNovak);
    // The lock belongs to this open file and not to the process, so it keeps out the load and the
    // save although they run in the same process. A classic process-owned lock would not.
    const int holder = ::open(data.c_str(), O_RDWR);
    // Zeroed on purpose of the call: a length of 0 locks to the end of the file however long it
    // grows, and this kind of lock requires a process id of 0.
    struct flock held{};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &held), 0);

    int pauses = 0;
    SystemCalls calls = SystemCalls::real();
    // Counts the pauses instead of sleeping, so the test goes through the whole wait without
    // taking that time.
    calls.sleep = [&](std::chrono::milliseconds) { ++pauses; };
    TAdresar list = listOf({"A"});
    EXPECT_EQ(errorCode([&] { (void)AddressBookFile(data, calls).Nacist(list); }), 33);
    EXPECT_EQ(errorCode([&] { AddressBookFile(data, calls).Ulozit(list); }), 33);
    // Counts the load's and the save's pauses together: they must have tried again many times
    // before giving up with 33.
    EXPECT_GT(pauses, 10);
    EXPECT_EQ(list.pocet(), 1);
    EXPECT_EQ(readBytes(data), janNovak);

    // Released while the load waits: the load goes on.
    calls.sleep = [&](std::chrono::milliseconds) { ::close(holder); };
    EXPECT_EQ(errorCode([&] { (void)AddressBookFile(data, calls).Nacist(list); }), 0);
    EXPECT_EQ(recordsOf(list), janNovak);
}

// Two instances save and load the same file at once. Every load sees one
// whole list that one of them saved, and no operation fails.
TEST_F(SaveSafetyTest, TwoInstancesSavingAndLoadingAtOnce)
{
    constexpr int rounds = 300;
    // The list instance `who` saves in round `round`: its length varies, and
    // its first record names it.
    const auto listFor = [](int who, int round) {
        TAdresar list;
        // Gives 1 up to the full capacity. With ten slots, round 1 makes 1 + 7 % 10 = 8 contacts
        // for instance 0 and 1 + 10 % 10 = 1 for instance 1, so long and short lists follow each
        // other.
        const int count = 1 + (round * 7 + who * 3) % TAdresar::kapacita;
        for (int i = 1; i <= count; ++i)
            (void)list.Pridat(std::to_string(who) + "/" + std::to_string(round), std::to_string(i), "1");
        return list;
    };
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "written in place" : "replaced by rename");
        fs::remove_all(base);
        fs::create_directory(base);
        // The file starts with a list of the same form, named 0/0, so each load finds a name it
        // can take apart.
        writeBytes(data, recordsOf(listFor(0, 0)));
        // A second name makes each save write in place; without it the saves can replace the file.
        if (inPlace)
            fs::create_hard_link(data, base / "second");
        const AddressBookFile file(data);

        pid_t instances[2];
        for (int who = 0; who < 2; ++who) {
            instances[who] = ::fork();
            // The child leaves through _exit on each path. Returning would let it go on with the
            // parent's test and tear down the shared directory.
            if (instances[who] == 0) {
                ::alarm(60);
                for (int round = 1; round <= rounds; ++round) {
                    if (errorCode([&] { file.Ulozit(listFor(who, round)); }) != 0)
                        ::_exit(1);
                    TAdresar loaded;
                    if (errorCode([&] { (void)file.Nacist(loaded); }) != 0)
                        ::_exit(2);
                    // The name, such as "1/25", tells which instance saved the list and in which
                    // round, and so which list to compare with.
                    const std::string first(loaded.slot(1).jmeno.text());
                    const auto slash = first.find('/');
                    if (slash == std::string::npos)
                        ::_exit(3);
                    const TAdresar expected =
                        listFor(std::stoi(first.substr(0, slash)), std::stoi(first.substr(slash + 1)));
                    // The whole list is built again and compared, so a mix of two saves shows even
                    // when its first record is intact.
                    if (recordsOf(loaded) != recordsOf(expected))
                        ::_exit(4);
                }
                ::_exit(0);
            }
        }
        for (const pid_t instance : instances) {
            int status = 0;
            ::waitpid(instance, &status, 0);
            // 1: a failed save, 2: a failed load, 3 and 4: a load that was no whole list.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        const Names expectedEntries = inPlace ? Names{"adresy.dat", "second"} : Names{"adresy.dat"};
        // Checked after both children have ended: 600 saves may leave nothing behind but the file
        // and, in the second pass, its other name.
        EXPECT_EQ(TempDir::entriesOf(base), expectedEntries);
    }
}
