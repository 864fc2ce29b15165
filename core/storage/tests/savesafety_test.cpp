// How a save treats the file it replaces: what of it survives, where it
// falls back to writing in place, and what other instances see meanwhile.

#include "addressbookfile.h"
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
#include <thread>

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// Users the tests act as; no account needs to exist for them.
constexpr uid_t owner = 4242, otherUser = 4243;
constexpr gid_t sharedGroup = 4300, ownersGroup = 4242, othersGroup = 4243;

// The chattr flags a save keeps: s, u, S, d, A and j.
constexpr int keptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL;

// Everything of a file but its contents (a link is followed).
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    int flags = 0;
    std::map<std::string, std::string> attributes;

    bool operator==(const Identity&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Identity& identity)
{
    out << identity.uid << ':' << identity.gid << " mode " << std::oct << identity.mode << " flags "
        << identity.flags << std::dec << ", " << identity.links << " links";
    for (const auto& [name, value] : identity.attributes)
        out << ", " << name << " (" << value.size() << " bytes)";
    return out;
}

Identity identityOf(const fs::path& path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return {};
    Identity identity{status.st_uid, status.st_gid, status.st_mode & 07777, status.st_nlink, 0, {}};
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK); fd >= 0) {
        ::ioctl(fd, FS_IOC_GETFLAGS, &identity.flags);
        identity.flags &= keptFlags;
        ::close(fd);
    }
    std::string names(1024, '\0');
    const ssize_t length = ::listxattr(path.c_str(), names.data(), names.size());
    for (std::size_t start = 0; length > 0 && start < static_cast<std::size_t>(length);) {
        const std::string name = names.c_str() + start;
        std::string value(1024, '\0');
        const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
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
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2, noId = ~0u;
    const Entry entries[] = {{0x01, 6, noId}, {0x02, 6, user}, {0x04, 4, noId}, {0x10, 6, noId}, {0x20, 4, noId}};
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

// A file's or a directory's chattr flags.
void setInodeFlags(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
}

int inodeFlags(const fs::path& path)
{
    int flags = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    return flags;
}

// The file capability that setcap cap_net_raw+ep gives, in the kernel's xattr form.
std::string capabilityNetRaw()
{
    constexpr std::uint32_t revision2Effective = 0x02000001, netRaw = 1u << 13;
    const std::uint32_t data[] = {revision2Effective, netRaw, 0, 0, 0};
    return {reinterpret_cast<const char*>(data), sizeof data};
}

ino_t inodeOf(const fs::path& path)
{
    struct stat status{};
    ::stat(path.c_str(), &status);
    return status.st_ino;
}

// A save's report as a child's exit code: 10 + 16 × way + reason; 1 for an error.
int outcomeCode(SaveWay way, WhyInPlace why = WhyInPlace::NotInPlace)
{
    return 10 + 16 * static_cast<int>(way) + static_cast<int>(why);
}

const std::string oldContents = janNovak + janNovak;

// What a row of the table below arranged.
struct Arranged {
    explicit Arranged(fs::path path, uid_t saver = 0, gid_t saversGroup = 0)
        : data(std::move(path)), uid(saver), gid(saversGroup)
    {
    }
    Arranged(fs::path path, std::function<void()> extraCheck) : data(std::move(path)), check(std::move(extraCheck)) {}

    fs::path data;
    // Who saves; root where both are 0.
    uid_t uid = 0;
    gid_t gid = 0;
    // How the save goes: a new file takes the old one's place, or not, and why.
    SaveWay way = SaveWay::Replaced;
    WhyInPlace why = WhyInPlace::NotInPlace;
    // Set-id bits that the kernel clears on any write by this saver, so that
    // no save can keep them.
    mode_t lostBits = 0;
    std::string skip;
    std::function<void()> check = [] {};
    std::function<void()> undo = [] {};

    Arranged& inPlace(WhyInPlace reason)
    {
        way = SaveWay::InPlace;
        why = reason;
        return *this;
    }
};

class SaveSafetyTest : public ::testing::Test {
public:
    void SetUp() override
    {
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(base);
    }

    // Saves `list` as the given user, in a child process: outcomeCode(), 1
    // for an error, or cannotDropRoot.
    int saveAs(const fs::path& data, uid_t uid, gid_t gid, const TAdresar& list)
    {
        const AddressBookFile file(data);
        const auto save = [&] {
            try {
                const SaveReport report = file.save(list);
                return outcomeCode(report.way, report.why);
            } catch (const EInOutError&) {
                return 1;
            }
        };
        return uid == 0 ? runInChild(save) : runAs(uid, gid, save);
    }

    TempDir dir;
    fs::path base = dir / "d";
    fs::path data = base / "adresy.dat";
};

} // namespace

// Files that a save may or may not replace by a new one: each row is a real
// setup, and in each the save succeeds, the file holds the list, and keeps
// its owner, group, mode with its set-id bits, ACL, extended attributes,
// capability, chattr flags and links; the save replaced the file, or wrote
// in place for the reason the row names.
TEST_F(SaveSafetyTest, FilesThatASaveCannotReplaceSafelyKeepTheirIdentity)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "arranging other users' files needs root";

    struct Row {
        const char* name;
        std::function<Arranged(SaveSafetyTest&)> arrange;
    };
    const Row rows[] = {
        {"a second hard link",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             fs::create_hard_link(t.data, t.base / "second");
             return Arranged(t.data, [&t] {
                        EXPECT_EQ(readBytes(t.base / "second"), readBytes(t.data));
                    }).inPlace(WhyInPlace::SecondLink);
         }},
        {"a user's file saved by root",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, ownersGroup);
             ::chmod(t.data.c_str(), 0640);
             return Arranged(t.data);
         }},
        {"a user's file saved by a member of its group",
         [](SaveSafetyTest& t) {
             fs::permissions(t.base, fs::perms::all);
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, sharedGroup);
             ::chmod(t.data.c_str(), 0664);
             return Arranged(t.data, otherUser, sharedGroup).inPlace(WhyInPlace::IdentityNotTransferable);
         }},
        {"an ACL entry for another user",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             const std::string acl = aclGrantingWriteTo(owner);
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
             writeBytes(t.data, oldContents);
             ::chown(t.base.c_str(), 0, sharedGroup);
             ::chmod(t.base.c_str(), 02775);
             return Arranged(t.data);
         }},
        {"a sticky directory",
         [](SaveSafetyTest& t) {
             ::chmod(t.base.c_str(), 01777);
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, ownersGroup);
             ::chmod(t.data.c_str(), 0666);
             return Arranged(t.data, otherUser, othersGroup).inPlace(WhyInPlace::IdentityNotTransferable);
         }},
        {"a directory that cannot be read",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             ::chmod(t.data.c_str(), 0666);
             ::chmod(t.base.c_str(), 0711);
             return Arranged(t.data, otherUser, othersGroup).inPlace(WhyInPlace::DirectoryNotOpened);
         }},
        {"a read-only directory",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             ::chmod(t.data.c_str(), 0666);
             ::chmod(t.base.c_str(), 0555);
             return Arranged(t.data, otherUser, othersGroup).inPlace(WhyInPlace::DirectoryRefusesNewFile);
         }},
        {"an append-only directory",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             setInodeFlags(t.base, FS_APPEND_FL);
             Arranged arranged(t.data, [&t] { EXPECT_EQ(TempDir::entriesOf(t.base), Names{"adresy.dat"}); });
             arranged.inPlace(WhyInPlace::DirectoryKeepsEntries);
             arranged.undo = [&t] { setInodeFlags(t.base, 0); };
             if ((inodeFlags(t.base) & FS_APPEND_FL) == 0)
                 arranged.skip = "cannot make a directory append-only here";
             return arranged;
         }},
        {"a file bind-mounted over the name",
         [](SaveSafetyTest& t) {
             writeBytes(t.base / "source", oldContents);
             writeBytes(t.data, "");
             Arranged arranged(t.data, [&t] { EXPECT_EQ(readBytes(t.base / "source"), readBytes(t.data)); });
             arranged.inPlace(WhyInPlace::RenameRefused);
             arranged.undo = [&t] { ::umount2(t.data.c_str(), MNT_DETACH); };
             if (::mount((t.base / "source").c_str(), t.data.c_str(), nullptr, MS_BIND, nullptr) != 0)
                 arranged.skip = "cannot bind-mount here";
             return arranged;
         }},
        {"a tmpfs without a free inode",
         [](SaveSafetyTest& t) {
             Arranged arranged(t.data);
             arranged.inPlace(WhyInPlace::DirectoryRefusesNewFile);
             arranged.undo = [&t] { ::umount2(t.base.c_str(), MNT_DETACH); };
             // Its root directory and adresy.dat take both inodes.
             if (::mount("tmpfs", t.base.c_str(), "tmpfs", 0, "nr_inodes=2,mode=0755") != 0) {
                 arranged.skip = "cannot mount a tmpfs here";
                 return arranged;
             }
             writeBytes(t.data, oldContents);
             if (!fs::exists(t.data))
                 arranged.skip = "this tmpfs counts inodes differently";
             return arranged;
         }},
        {"every name a save might use taken, one by a planted link",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             writeBytes(t.base / "victim", "someone else's");
             fs::create_directory(t.base / "adresy.dat.ukladani-1");
             for (int n = 2; n <= AddressBookFile::temporaryNames; ++n)
                 fs::create_symlink("victim", t.base / ("adresy.dat.ukladani-" + std::to_string(n)));
             return Arranged(t.data, [&t] {
                                 EXPECT_EQ(readBytes(t.base / "victim"), "someone else's");
                                 EXPECT_TRUE(fs::is_directory(t.base / "adresy.dat.ukladani-1"));
                                 EXPECT_EQ(TempDir::entriesOf(t.base).size(),
                                           2u + AddressBookFile::temporaryNames);
                             })
                 .inPlace(WhyInPlace::NamesTaken);
         }},
        {"a set-user-id file saved by its owner",
         [](SaveSafetyTest& t) {
             fs::permissions(t.base, fs::perms::all);
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, ownersGroup);
             ::chmod(t.data.c_str(), 04644);
             return Arranged(t.data, owner, ownersGroup);
         }},
        {"a set-group-id file saved by its owner, a member of its group",
         [](SaveSafetyTest& t) {
             fs::permissions(t.base, fs::perms::all);
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, ownersGroup);
             ::chmod(t.data.c_str(), 02674);
             return Arranged(t.data, owner, ownersGroup);
         }},
        {"a set-group-id bit for a group its owner, the saver, is not in",
         [](SaveSafetyTest& t) {
             // A new file takes the directory's group, but not the bit.
             ::chown(t.base.c_str(), owner, sharedGroup);
             ::chmod(t.base.c_str(), 02777);
             writeBytes(t.data, oldContents);
             ::chown(t.data.c_str(), owner, sharedGroup);
             ::chmod(t.data.c_str(), 02664);
             Arranged arranged(t.data, owner, ownersGroup);
             arranged.inPlace(WhyInPlace::IdentityNotTransferable);
             arranged.lostBits = S_ISGID;
             return arranged;
         }},
        {"a capability",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             const std::string capability = capabilityNetRaw();
             Arranged arranged(t.data);
             if (::setxattr(t.data.c_str(), "security.capability", capability.data(), capability.size(), 0) != 0)
                 arranged.skip = "no file capabilities here";
             return arranged;
         }},
        {"a capability and a second link",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             fs::create_hard_link(t.data, t.base / "second");
             const std::string capability = capabilityNetRaw();
             Arranged arranged(t.data);
             arranged.inPlace(WhyInPlace::SecondLink);
             if (::setxattr(t.data.c_str(), "security.capability", capability.data(), capability.size(), 0) != 0)
                 arranged.skip = "no file capabilities here";
             return arranged;
         }},
        {"chattr flags s, d and A",
         [](SaveSafetyTest& t) {
             writeBytes(t.data, oldContents);
             setInodeFlags(t.data, inodeFlags(t.data) | FS_SECRM_FL | FS_NODUMP_FL | FS_NOATIME_FL);
             Arranged arranged(t.data, owner, ownersGroup);
             ::chown(t.data.c_str(), owner, ownersGroup);
             fs::permissions(t.base, fs::perms::all);
             if ((inodeFlags(t.data) & FS_NODUMP_FL) == 0)
                 arranged.skip = "no chattr flags here";
             return arranged;
         }},
        {"a symbolic link to a file in another directory",
         [](SaveSafetyTest& t) {
             fs::create_directory(t.base / "real");
             writeBytes(t.base / "real" / "target", oldContents);
             ::chown((t.base / "real" / "target").c_str(), owner, ownersGroup);
             fs::create_symlink("real/target", t.data);
             return Arranged(t.data, [&t] {
                                 EXPECT_TRUE(fs::is_symlink(t.data));
                                 EXPECT_EQ(TempDir::entriesOf(t.base / "real"), Names{"target"});
                             });
         }},
    };

    const TAdresar list = listOf({"Nový", "Druhý", "Třetí"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(base);
        fs::create_directory(base);
        const Arranged arranged = row.arrange(*this);
        if (!arranged.skip.empty()) {
            arranged.undo();
            std::printf("[  SKIPPED ] %s: %s\n", row.name, arranged.skip.c_str());
            continue;
        }
        Identity before = identityOf(arranged.data);
        before.mode &= ~arranged.lostBits;
        const ino_t inode = inodeOf(arranged.data);
        const Names entries = TempDir::entriesOf(base);

        const int code = saveAs(arranged.data, arranged.uid, arranged.gid, list);
        if (code == cannotDropRoot) {
            arranged.undo();
            GTEST_SKIP() << "cannot become another user here";
        }
        EXPECT_EQ(code, outcomeCode(arranged.way, arranged.why));
        EXPECT_EQ(inodeOf(arranged.data) == inode, arranged.way == SaveWay::InPlace);
        EXPECT_EQ(readBytes(arranged.data), recordsOf(list));
        EXPECT_EQ(identityOf(arranged.data), before);
        EXPECT_EQ(TempDir::entriesOf(base), entries) << "nothing left beside the file";
        arranged.check();
        arranged.undo();
        ::chmod(base.c_str(), 0755);
    }
}


// Refusals that no real file system here can be made to give. Each names
// its reason and falls back to writing in place, which works; the file is
// the same inode, not a replaced one.
TEST_F(SaveSafetyTest, RefusalsOfTheReplaceFallBackToWritingInPlace)
{
    struct Case {
        const char* why;
        std::function<void(Faults&)> arrange;
        WhyInPlace reason;
        int faults;
    };
    const Case cases[] = {
        {"a file system that refuses chmod", [](Faults& f) { f.fail(&SystemCalls::fchmod, 1, EPERM); },
         WhyInPlace::IdentityNotTransferable, 1},
        {"neither /proc nor the right to link a descriptor",
         [](Faults& f) { f.fail(&SystemCalls::linkat, 1, ENOENT).fail(&SystemCalls::linkat, 1, ENOENT); },
         WhyInPlace::NameRefused, 2},
        {"too many links", [](Faults& f) { f.fail(&SystemCalls::linkat, 1, EMLINK); }, WhyInPlace::NameRefused, 1},
        {"another file system mounted over the name", [](Faults& f) { f.fail(&SystemCalls::renameat, 1, EBUSY); },
         WhyInPlace::RenameRefused, 1},
        {"a rename across file systems", [](Faults& f) { f.fail(&SystemCalls::renameat, 1, EXDEV); },
         WhyInPlace::RenameRefused, 1},
        {"no space for the new file", [](Faults& f) { f.fail(&SystemCalls::pwrite, 1, ENOSPC); },
         WhyInPlace::NoRoomForNewFile, 1},
        {"a quota reached by the new file", [](Faults& f) { f.fail(&SystemCalls::fsync, 1, EDQUOT); },
         WhyInPlace::NoRoomForNewFile, 1},
        {"no inode for the new file", [](Faults& f) { f.fail(&SystemCalls::openat, 1, ENOSPC, unnamedFile); },
         WhyInPlace::DirectoryRefusesNewFile, 1},
        {"a flag the new file may not take", [](Faults& f) { f.fail(&SystemCalls::setInodeFlags, 1, EPERM); },
         WhyInPlace::FlagsNotTransferable, 1},
    };
    const TAdresar list = listOf({"A", "B", "C"});
    for (const auto& c : cases) {
        writeBytes(data, oldContents);
        ::chmod(data.c_str(), 0640);
        // A flag, so that the flags are copied at all.
        setInodeFlags(data, inodeFlags(data) | FS_NODUMP_FL);
        const Identity before = identityOf(data);
        const ino_t inode = inodeOf(data);
        Faults faults;
        c.arrange(faults);
        SaveReport report;
        EXPECT_EQ(errorCode([&] { report = AddressBookFile(data, faults.calls()).save(list); }), 0) << c.why;
        EXPECT_EQ(faults.fired(), c.faults) << c.why;
        EXPECT_EQ(report.way, SaveWay::InPlace) << c.why;
        EXPECT_EQ(report.why, c.reason) << c.why;
        EXPECT_EQ(inodeOf(data), inode) << c.why;
        EXPECT_EQ(readBytes(data), recordsOf(list)) << c.why;
        EXPECT_EQ(identityOf(data), before) << c.why;
        EXPECT_EQ(TempDir::entriesOf(base), Names{"adresy.dat"}) << c.why;
    }
}

// Without /proc, the new file is named through its descriptor, which those
// allowed it (root here) may do: the file is still replaced.
TEST_F(SaveSafetyTest, WithoutProcTheNewFileIsNamedThroughItsDescriptor)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "linking a descriptor needs CAP_DAC_READ_SEARCH";
    writeBytes(data, oldContents);
    const ino_t inode = inodeOf(data);
    Faults faults;
    faults.fail(&SystemCalls::linkat, 1, ENOENT);
    const SaveReport report = AddressBookFile(data, faults.calls()).save(listOf({"A"}));
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_EQ(report.way, SaveWay::Replaced);
    EXPECT_NE(inodeOf(data), inode);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
}

// A device error is no refusal: writing in place could then ruin the old
// file too, so the save stops with the old file whole. Each fault lands in
// the replace: the unnamed file's write, its sync, its identity, its
// naming and the rename.
TEST_F(SaveSafetyTest, DeviceFaultsBeforeTheRenameKeepTheOldFile)
{
    struct Case {
        const char* step;
        std::function<void(Faults&)> arrange;
    };
    const Case cases[] = {
        {"the new file's write", [](Faults& f) { f.fail(&SystemCalls::pwrite, 1, EIO); }},
        {"the new file's sync", [](Faults& f) { f.fail(&SystemCalls::fsync, 1, EIO); }},
        // The first two are the old file's, at the open and once locked.
        {"the new file's status", [](Faults& f) { f.fail(&SystemCalls::fstat, 3, EIO); }},
        {"the new file's name", [](Faults& f) { f.fail(&SystemCalls::linkat, 1, EIO); }},
        {"the rename", [](Faults& f) { f.fail(&SystemCalls::renameat, 1, EIO); }},
    };
    for (const auto& c : cases) {
        writeBytes(data, oldContents);
        Faults faults;
        c.arrange(faults);
        EXPECT_EQ(errorCode([&] { AddressBookFile(data, faults.calls()).Ulozit(listOf({"A", "B", "C"})); }), 1117)
            << c.step;
        EXPECT_EQ(faults.fired(), 1) << c.step;
        EXPECT_EQ(readBytes(data), oldContents) << c.step;
        EXPECT_EQ(TempDir::entriesOf(base), Names{"adresy.dat"}) << c.step;
    }
}

// Past the point of no return a failure says what the file holds, and the
// file holds exactly that.
TEST_F(SaveSafetyTest, FailuresAfterTheFileChangedSayWhatItHolds)
{
    using Holds = ESaveIncomplete::Holds;
    const std::string three = recordsOf(listOf({"o1", "o2", "o3"}));
    const TAdresar two = listOf({"A", "B"});
    const std::string twoBytes = recordsOf(two);
    struct Case {
        const char* step;
        std::function<void(Faults&)> arrange;
        Holds holds;
        bool inPlace;
        std::string contents;
    };
    const Case cases[] = {
        {"the directory's sync after the rename",
         [](Faults& f) { f.fail(&SystemCalls::fsync, 2, EIO); },
         Holds::NewList, false, twoBytes},
        {"the new file's close after the rename",
         [](Faults& f) { f.fail(&SystemCalls::close, 1, EIO); },
         Holds::NewList, false, twoBytes},
        {"a write in place cut off after one record",
         [](Faults& f) { f.fail(&SystemCalls::pwrite, 2, EIO); },
         Holds::NewBytesThenOld, true, twoBytes.substr(0, recordSize) + three.substr(recordSize)},
        {"the truncation in place",
         [](Faults& f) { f.fail(&SystemCalls::ftruncate, 1, EIO); },
         Holds::NewListThenOldTail, true, twoBytes + three.substr(twoBytes.size())},
        {"the sync in place",
         [](Faults& f) { f.fail(&SystemCalls::fsync, 1, EIO); },
         Holds::NewList, true, twoBytes},
        {"the close in place",
         [](Faults& f) { f.fail(&SystemCalls::close, 1, EIO); },
         Holds::NewList, true, twoBytes},
    };
    for (const auto& c : cases) {
        fs::remove_all(base);
        fs::create_directory(base);
        writeBytes(data, three);
        if (c.inPlace)
            fs::create_hard_link(data, base / "second");
        Faults faults;
        c.arrange(faults);
        SystemCalls calls = faults.calls();
        if (c.holds == Holds::NewBytesThenOld) {
            // Each write takes one record at most, so that the second one fails midway.
            calls.pwrite = [real = calls.pwrite](int fd, const void* buffer, size_t size, off_t at) {
                return real(fd, buffer, std::min(size, recordSize), at);
            };
        }
        std::optional<Holds> holds;
        std::string message;
        try {
            AddressBookFile(data, calls).Ulozit(two);
        } catch (const ESaveIncomplete& error) {
            holds = error.holds();
            message = error.what();
        }
        EXPECT_EQ(faults.fired(), 1) << c.step;
        EXPECT_EQ(holds, c.holds) << c.step;
        EXPECT_TRUE(message.starts_with("I/O error 1117; the save may be incomplete: the file holds ")) << message;
        EXPECT_EQ(readBytes(data), c.contents) << c.step;
    }
    // The messages, whole.
    EXPECT_STREQ(ESaveIncomplete(1117, Holds::NewListThenOldTail, 2 * recordSize, 3 * recordSize).what(),
                 "I/O error 1117; the save may be incomplete: the file holds the 2 new contacts followed by the "
                 "old file's from contact 3 on");
    EXPECT_STREQ(ESaveIncomplete(1117, Holds::NewBytesThenOld, 58, 174).what(),
                 "I/O error 1117; the save may be incomplete: the file holds the first 58 bytes of the new list "
                 "followed by the old file's last 116 bytes");
}

// A truncation that fails where the old file was no longer than the new
// list leaves just the new list, and says so.
TEST_F(SaveSafetyTest, FailedTruncationOverAShorterFileHoldsTheNewList)
{
    writeBytes(data, janNovak);
    fs::create_hard_link(data, base / "second");
    Faults faults;
    faults.fail(&SystemCalls::ftruncate, 1, EIO);
    const TAdresar list = listOf({"A", "B"});
    EXPECT_EQ(incompleteSave([&] { AddressBookFile(data, faults.calls()).Ulozit(list); }),
              ESaveIncomplete::Holds::NewList);
    EXPECT_EQ(readBytes(data), recordsOf(list));
}

// Writing in place reserves the space first: where the disk or the quota is
// full, nothing of the file changes.
TEST_F(SaveSafetyTest, InPlaceSaveFailsBeforeAnyByteChangesWhenSpaceRunsOut)
{
    writeBytes(data, janNovak);
    fs::create_hard_link(data, base / "second");
    for (const int error : {ENOSPC, EDQUOT}) {
        Faults faults;
        faults.fail(&SystemCalls::fallocate, 1, error);
        EXPECT_EQ(errorCode([&] { AddressBookFile(data, faults.calls()).Ulozit(listOf({"A", "B", "C"})); }), 101)
            << error;
        EXPECT_EQ(faults.fired(), 1);
        EXPECT_EQ(readBytes(data), janNovak) << error;
    }
    // A file system that cannot reserve is written all the same.
    Faults noReserving;
    noReserving.fail(&SystemCalls::fallocate, 1, EOPNOTSUPP);
    EXPECT_EQ(errorCode([&] { AddressBookFile(data, noReserving.calls()).Ulozit(listOf({"A"})); }), 0);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
}

TEST_F(SaveSafetyTest, FullTmpfsIsDiskFullKeepsTheFileAndCreatesNone)
{
    if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    writeBytes(data, "");
    {
        std::ofstream filler(base / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    const int code = errorCode([&] { AddressBookFile(data).Ulozit(listOf({"A", "B", "C"})); });
    const std::string after = readBytes(data);
    const Names entries = TempDir::entriesOf(base);
    fs::remove(data);
    const fs::path missing = base / "nove.dat";
    const int createCode = errorCode([&] {
        (void)AddressBookFile(missing).modify(IfMissing::Create,
                                              [](TAdresar& list) { return list.Pridat("A", "B", "C"); });
    });
    const Names afterCreate = TempDir::entriesOf(base);
    ::umount2(base.c_str(), MNT_DETACH);

    EXPECT_EQ(code, 101);
    EXPECT_EQ(after, "");
    EXPECT_EQ(entries, (Names{"adresy.dat", "filler"}));
    EXPECT_EQ(createCode, 101);
    EXPECT_EQ(afterCreate, Names{"filler"}) << "a failed create leaves no file";
}

// A create that fails writing or syncing leaves no file, whether the file
// system has unnamed files or the new file is named from the start.
TEST_F(SaveSafetyTest, FailedCreateLeavesNoFile)
{
    struct Case {
        const char* what;
        std::function<void(Faults&)> arrange;
        int faults;
    };
    const Case cases[] = {
        {"unnamed, its write fails", [](Faults& f) { f.fail(&SystemCalls::pwrite, 1, ENOSPC); }, 1},
        {"unnamed, its sync fails", [](Faults& f) { f.fail(&SystemCalls::fsync, 1, EIO); }, 1},
        {"named, its write fails",
         [](Faults& f) {
             f.fail(&SystemCalls::openat, 1, EOPNOTSUPP, unnamedFile).fail(&SystemCalls::pwrite, 1, ENOSPC);
         },
         2},
        {"named, its sync fails",
         [](Faults& f) { f.fail(&SystemCalls::openat, 1, EOPNOTSUPP, unnamedFile).fail(&SystemCalls::fsync, 1, EIO); },
         2},
    };
    for (const auto& c : cases) {
        Faults faults;
        c.arrange(faults);
        const AddressBookFile file(data, faults.calls());
        const auto add = [](TAdresar& list) { return list.Pridat("A", "X", "1"); };
        EXPECT_NE(errorCode([&] { (void)file.modify(IfMissing::Create, add); }), 0) << c.what;
        EXPECT_EQ(faults.fired(), c.faults) << c.what;
        EXPECT_EQ(TempDir::entriesOf(base), Names{}) << c.what;
    }
    // Named from the start, and whole when it works.
    Faults named;
    named.fail(&SystemCalls::openat, 1, EOPNOTSUPP, unnamedFile);
    const ModifyResult created = AddressBookFile(data, named.calls()).modify(IfMissing::Create, [](TAdresar& l) {
        return l.Pridat("A", "X", "1");
    });
    EXPECT_EQ(named.fired(), 1);
    EXPECT_EQ(created.save.way, SaveWay::Created);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
}

// Named from the start, the new file is empty and unlocked for a moment.
// Another instance that opens it then and holds its lock past the wait
// owns it: the create gives up with "I/O error 33" and leaves the file, and
// what that instance wrote, in place.
TEST_F(SaveSafetyTest, CreateThatLosesTheLockLeavesTheFileToItsHolder)
{
    Faults named;
    named.fail(&SystemCalls::openat, 1, EOPNOTSUPP, unnamedFile);
    int holder = -1;
    named.before(&SystemCalls::waitForOpenFileLock, 1, [&] {
        holder = ::open(data.c_str(), O_RDWR);
        struct flock held{};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &held), 0);
        const std::string theirs = recordsOf(listOf({"B"}));
        ASSERT_EQ(::pwrite(holder, theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));
    });
    SystemCalls calls = named.calls();
    calls.waitForOpenFileLock = [wait = calls.waitForOpenFileLock](int fd, struct flock* lock,
                                                                   std::chrono::milliseconds) {
        return wait(fd, lock, std::chrono::milliseconds(100));
    };
    const int code = errorCode([&] {
        (void)AddressBookFile(data, calls).modify(IfMissing::Create, [](TAdresar& l) { return l.Pridat("A", "X", "1"); });
    });
    ::close(holder);
    EXPECT_EQ(named.fired(), 2);
    EXPECT_EQ(code, 33);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"B"})));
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
    calls.readlink = [decoy](const char*, char* buffer, size_t size) {
        const std::size_t length = std::min(decoy.size(), size);
        std::copy_n(decoy.data(), length, buffer);
        return static_cast<ssize_t>(length);
    };
    EXPECT_EQ(AddressBookFile(data, calls).save(listOf({"A"})).why, WhyInPlace::EntryNotFound);
    EXPECT_EQ(readBytes(base / "real" / "target"), recordsOf(listOf({"A"})));
    EXPECT_EQ(readBytes(base / "decoy"), "not an address book");
}

TEST_F(SaveSafetyTest, WithoutUnnamedFilesTheNewFileIsNamedAndRemovedOnFailure)
{
    Faults faults;
    faults.fail(&SystemCalls::openat, 1, EOPNOTSUPP, unnamedFile);
    SystemCalls calls = faults.calls();
    std::vector<std::string> created;
    calls.openat = [&created, real = calls.openat](int dirfd, const char* path, int flags, mode_t mode) {
        if (flags & O_CREAT)
            created.emplace_back(path);
        return real(dirfd, path, flags, mode);
    };
    writeBytes(data, oldContents);
    // A name that another save or the user holds is skipped, not taken over.
    writeBytes(base / "adresy.dat.ukladani-1", "held");
    AddressBookFile(data, calls).Ulozit(listOf({"A"}));
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
    EXPECT_EQ(created, (Names{"adresy.dat.ukladani-1", "adresy.dat.ukladani-2"}));
    EXPECT_EQ(readBytes(base / "adresy.dat.ukladani-1"), "held");
    EXPECT_EQ(TempDir::entriesOf(base), (Names{"adresy.dat", "adresy.dat.ukladani-1"}));
}

// Once every name is taken the save writes in place and names them, so that
// a caller can say so.
TEST_F(SaveSafetyTest, TakenNamesAreReported)
{
    writeBytes(data, oldContents);
    Names leftovers;
    for (int n = 1; n <= AddressBookFile::temporaryNames; ++n) {
        leftovers.push_back((base / ("adresy.dat.ukladani-" + std::to_string(n))).string());
        writeBytes(leftovers.back(), "left");
    }
    const SaveReport report = AddressBookFile(data).save(listOf({"A"}));
    EXPECT_EQ(report.way, SaveWay::InPlace);
    EXPECT_EQ(report.why, WhyInPlace::NamesTaken);
    EXPECT_EQ(report.leftovers, leftovers);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
}

TEST_F(SaveSafetyTest, FailedLoadLeavesTheListExactlyAsItWas)
{
    writeBytes(data, recordsOf(listOf({"N1", "N2", "N3"})));
    struct Case {
        const char* what;
        std::function<void(Faults&)> arrange;
        int code;
    };
    const Case cases[] = {
        {"a short read", [](Faults& f) { f.shortRead(2); }, 100},
        {"a failed read", [](Faults& f) { f.fail(&SystemCalls::read, 3, EIO); }, 1117},
        {"a failed size query", [](Faults& f) { f.fail(&SystemCalls::fstat, 2, EIO); }, 1117},
        {"a failed close", [](Faults& f) { f.fail(&SystemCalls::close, 1, EIO); }, 1117},
    };
    for (const auto& c : cases) {
        TAdresar list = listOf({"o1", "o2", "o3", "o4"});
        const TAdresar before = list;
        Faults faults;
        c.arrange(faults);
        EXPECT_EQ(errorCode([&] { (void)AddressBookFile(data, faults.calls()).Nacist(list); }), c.code) << c.what;
        EXPECT_EQ(faults.fired(), 1) << c.what;
        EXPECT_EQ(recordBytes(list, TAdresar::capacity), recordBytes(before, TAdresar::capacity)) << c.what;
        EXPECT_EQ(list.pocet(), before.pocet()) << c.what;
    }
}

// Another program (no instance: those wait for the lock) renames a file over
// the name while a change runs. The change never writes into the file that
// lost its name, nor over the new one with what it read before: it starts
// over on the file the name now names.
TEST_F(SaveSafetyTest, AFileRenamedOverTheNameDuringASaveIsTheOneChanged)
{
    struct Case {
        const char* path;
        bool inPlace;
        // A call the save makes after its lock, and before it writes.
        std::function<void(Faults&, std::function<void()>)> arrange;
    };
    const Case cases[] = {
        {"replaced by rename", false,
         [](Faults& f, std::function<void()> move) { f.before(&SystemCalls::getInodeFlags, 1, std::move(move)); }},
        {"written in place", true,
         [](Faults& f, std::function<void()> move) { f.before(&SystemCalls::fallocate, 1, std::move(move)); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(base);
        fs::create_directory(base);
        writeBytes(data, oldContents);
        if (c.inPlace)
            fs::create_hard_link(data, base / "second");
        writeBytes(base / "other", recordsOf(listOf({"other"})));
        Faults faults;
        c.arrange(faults, [this] { fs::rename(base / "other", data); });
        const auto add = [](TAdresar& list) { return list.Pridat("added", "X", "1"); };
        EXPECT_EQ(errorCode([&] { (void)AddressBookFile(data, faults.calls()).modify(IfMissing::Fail, add); }), 0)
            << c.path;
        EXPECT_EQ(faults.fired(), 1) << c.path;
        EXPECT_EQ(readBytes(data), recordsOf(listOf({"other", "added"}))) << c.path;
        if (c.inPlace) {
            EXPECT_EQ(readBytes(base / "second"), oldContents) << "the file that lost its name is untouched";
        }
    }
}

// The transaction reads, changes and writes one file under one lock: where
// another instance replaced the file between the open and the lock, the
// edit runs once, on what that instance saved.
TEST_F(SaveSafetyTest, ModifyEditsWhatTheNameNamesOnceLocked)
{
    writeBytes(data, recordsOf(listOf({"stale"})));
    writeBytes(base / "fresh", recordsOf(listOf({"fresh"})));
    Faults faults;
    faults.before(&SystemCalls::waitForOpenFileLock, 1, [this] { fs::rename(base / "fresh", data); });
    int edits = 0;
    std::string seen;
    const ModifyResult result = AddressBookFile(data, faults.calls()).modify(IfMissing::Fail, [&](TAdresar& list) {
        ++edits;
        seen = list.slot(1).jmeno.text();
        return list.Pridat("added", "X", "1");
    });
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(seen, "fresh");
    EXPECT_TRUE(result.saved);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"fresh", "added"})));
}

TEST_F(SaveSafetyTest, ModifyCreatesOnlyWhenAskedAndOnlyWithASave)
{
    const AddressBookFile file(data);
    const auto add = [](TAdresar& list) { return list.Pridat("A", "X", "1"); };
    EXPECT_EQ(errorCode([&] { (void)file.modify(IfMissing::Fail, add); }), 2);
    EXPECT_FALSE(file.modify(IfMissing::Create, [](TAdresar&) { return false; }).saved);
    EXPECT_EQ(TempDir::entriesOf(base), Names{});

    ::umask(0022);
    const ModifyResult created = file.modify(IfMissing::Create, add);
    EXPECT_TRUE(created.saved);
    EXPECT_EQ(created.save.way, SaveWay::Created);
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
    EXPECT_EQ(identityOf(data).mode, 0644u) << "as open(2) with 0666 under the umask";

    // Through a dangling symbolic link, the file is created where it points.
    fs::remove(data);
    fs::create_symlink("elsewhere.dat", data);
    EXPECT_TRUE(file.modify(IfMissing::Create, add).saved);
    EXPECT_TRUE(fs::is_symlink(data));
    EXPECT_EQ(readBytes(base / "elsewhere.dat"), recordsOf(listOf({"A"})));
}

// What the edit throws leaves the file as it was and its lock free.
TEST_F(SaveSafetyTest, AnEditThatThrowsWritesNothing)
{
    writeBytes(data, oldContents);
    const AddressBookFile file(data);
    EXPECT_THROW((void)file.modify(IfMissing::Fail,
                                   [](TAdresar& list) -> bool {
                                       list.Vyprazdnit();
                                       throw std::runtime_error("stop");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(readBytes(data), oldContents);
    const int fd = ::open(data.c_str(), O_RDWR);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &probe), 0) << "the lock is free";
    ::close(fd);
}

// While another instance holds the lock, a load and a save each wait for it
// five seconds, then give up with "I/O error 33", the list and the file as
// they were.
TEST_F(SaveSafetyTest, ALockHeldPastTheWaitFailsALoadAndASaveAlike)
{
    using namespace std::chrono;
    writeBytes(data, janNovak);
    const int holder = holdWriteLock(data);
    ASSERT_GE(holder, 0);
    TAdresar list = listOf({"A"});
    struct Outcome {
        int error = -1;
        steady_clock::duration waited{};
    };
    Outcome load, save;
    const auto timed = [](Outcome& outcome, const std::function<void()>& step) {
        const auto started = steady_clock::now();
        outcome.error = errorCode(step);
        outcome.waited = steady_clock::now() - started;
    };
    // Side by side, so that the test takes one wait's time.
    std::thread loading([&] { timed(load, [&] { (void)AddressBookFile(data).Nacist(list); }); });
    std::thread saving([&] { timed(save, [&] { AddressBookFile(data).Ulozit(listOf({"B"})); }); });
    loading.join();
    saving.join();
    ::close(holder);
    for (const auto& [what, outcome] : {std::pair{"load", load}, std::pair{"save", save}}) {
        EXPECT_EQ(outcome.error, 33) << what;
        EXPECT_GE(outcome.waited, seconds(5)) << what;
        // Loose, for a loaded machine: only a wait far longer than asked fails it.
        EXPECT_LT(outcome.waited, seconds(30)) << what << " gave up long after the wait";
    }
    EXPECT_EQ(recordsOf(list), recordsOf(listOf({"A"})));
    EXPECT_EQ(readBytes(data), janNovak);
}

// A load that may not wait answers at once while another instance changes
// the file, and leaves the list alone; once the lock is free it loads.
TEST_F(SaveSafetyTest, ALoadWithoutWaitGivesUpAtOnceWhileTheFileIsLocked)
{
    writeBytes(data, janNovak);
    const int holder = holdWriteLock(data);
    ASSERT_GE(holder, 0);
    TAdresar list = listOf({"A"});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorCode([&] {
                  (void)AddressBookFile(data).Nacist(list, Access::ReadOnly, std::chrono::milliseconds(0));
              }),
              33);
    // A load that waited would have waited out the whole wait: the lock stays held.
    EXPECT_LT(std::chrono::steady_clock::now() - started, AddressBookFile::lockTimeout);
    EXPECT_EQ(list.pocet(), 1);
    ::close(holder);
    EXPECT_EQ(errorCode([&] {
                  (void)AddressBookFile(data).Nacist(list, Access::ReadOnly, std::chrono::milliseconds(0));
              }),
              0);
    EXPECT_EQ(recordsOf(list), janNovak);
}

// The real wait blocks until the lock is free, and no longer than asked.
TEST_F(SaveSafetyTest, RealLockWaitEndsWhenTheLockIsFreedOrTheTimeIsUp)
{
    using namespace std::chrono;
    writeBytes(data, janNovak);
    const int holder = ::open(data.c_str(), O_RDWR);
    struct flock held{};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &held), 0);

    const int waiter = ::open(data.c_str(), O_RDWR);
    struct flock wanted = held;
    auto started = steady_clock::now();
    EXPECT_EQ(SystemCalls::real().waitForOpenFileLock(waiter, &wanted, milliseconds(200)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const auto timedOut = steady_clock::now() - started;
    EXPECT_GE(timedOut, milliseconds(200));
    // Loose, for a loaded machine; the lock stays held, so a wait that took
    // no notice of the time asked would not end at all.
    EXPECT_LT(timedOut, seconds(30));
    ::close(waiter);

    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(300));
        ::close(holder);
    });
    started = steady_clock::now();
    EXPECT_EQ(errorCode([&] { AddressBookFile(data).Ulozit(listOf({"A"})); }), 0);
    const auto waited = steady_clock::now() - started;
    release.join();
    EXPECT_GE(waited, milliseconds(250));
    // A save served only at the end of its wait would have failed above.
    EXPECT_LT(waited, AddressBookFile::lockTimeout) << "served when the lock was freed, not at the end of the wait";
    EXPECT_EQ(readBytes(data), recordsOf(listOf({"A"})));
}

// Instances change the same file at once, each through the transaction:
// every one keeps its own contact up to date, and every load sees one whole
// list. At the end each instance's last change is there: none was lost.
TEST_F(SaveSafetyTest, ConcurrentTransactionsLoseNoChange)
{
    constexpr int instances = 3, rounds = 100;
    // On a loaded machine the others' saves may keep an instance waiting for
    // the lock past its five seconds; what is checked here is that no change
    // is lost, so each wait for the lock is long.
    SystemCalls patientCalls = SystemCalls::real();
    patientCalls.waitForOpenFileLock = [](int fd, struct flock* lock, std::chrono::milliseconds) {
        return SystemCalls::real().waitForOpenFileLock(fd, lock, std::chrono::minutes(10));
    };
    for (const bool inPlace : {false, true}) {
        for (const bool existing : {true, false}) {
            if (inPlace && !existing)
                continue;
            SCOPED_TRACE(std::string(inPlace ? "written in place" : "replaced by rename") +
                         (existing ? "" : ", created by the first"));
            fs::remove_all(base);
            fs::create_directory(base);
            if (existing)
                writeBytes(data, "");
            if (inPlace)
                fs::create_hard_link(data, base / "second");
            const AddressBookFile file(data, patientCalls);

            std::vector<pid_t> children;
            for (int who = 0; who < instances; ++who) {
                const pid_t child = ::fork();
                if (child == 0) {
                    // Ends only a hang, however loaded the machine.
                    ::alarm(600);
                    const std::string me = std::to_string(who) + "/";
                    for (int round = 1; round <= rounds; ++round) {
                        // This instance's contact, named by it, with its round as the phone.
                        const auto edit = [&](TAdresar& list) {
                            for (int i = 1; i <= list.pocet(); ++i) {
                                if (std::string(list.slot(i).jmeno.text()) == me) {
                                    if (std::stoi(std::string(list.slot(i).telefon.text())) != round - 1)
                                        ::_exit(3);
                                    (void)list.Odebrat(i);
                                    return list.Pridat(me, "X", std::to_string(round));
                                }
                            }
                            ::_exit(3);
                        };
                        if (round == 1) {
                            // The first round may find its contact missing.
                            const auto first = [&](TAdresar& list) { return list.Pridat(me, "X", "1"); };
                            if (errorCode([&] { (void)file.modify(IfMissing::Create, first); }) != 0)
                                ::_exit(1);
                            continue;
                        }
                        if (errorCode([&] { (void)file.modify(IfMissing::Fail, edit); }) != 0)
                            ::_exit(1);
                        TAdresar loaded;
                        if (errorCode([&] { (void)file.Nacist(loaded); }) != 0)
                            ::_exit(2);
                    }
                    ::_exit(0);
                }
                children.push_back(child);
            }
            for (const pid_t child : children) {
                int status = 0;
                ::waitpid(child, &status, 0);
                // 1: a failed change, 2: a failed load, 3: an own change lost.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
            TAdresar final;
            ASSERT_EQ(errorCode([&] { (void)file.Nacist(final); }), 0);
            std::vector<std::string> lines = final.Vypis();
            std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
                return a.substr(a.find(' ')) < b.substr(b.find(' '));
            });
            ASSERT_EQ(final.pocet(), instances);
            for (int who = 0; who < instances; ++who)
                EXPECT_EQ(lines[static_cast<std::size_t>(who)].substr(lines[static_cast<std::size_t>(who)].find(' ')),
                          " " + std::to_string(who) + "/ X: " + std::to_string(rounds));
            const Names expectedEntries = inPlace ? Names{"adresy.dat", "second"} : Names{"adresy.dat"};
            EXPECT_EQ(TempDir::entriesOf(base), expectedEntries);
        }
    }
}
