#include "adresarsoubor.h"

#include "filereplace.h"
#include "inouterror.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

std::string recordBytes(const TAdresar& list, int count)
{
    std::string bytes;
    bytes.reserve(recordSize * static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i)
        bytes.append(reinterpret_cast<const char*>(&list.slot(i)), recordSize);
    return bytes;
}

namespace {

[[noreturn]] void fail(int error, FileStep step = FileStep::Other)
{
    throw EInOutError(windowsErrorCode(error, step));
}

// A save that failed once the file began to change.
[[noreturn]] void failIncomplete(int error, ESaveIncomplete::Holds holds, std::size_t newBytes,
                                 std::size_t oldBytes = 0)
{
    throw ESaveIncomplete(windowsErrorCode(error, FileStep::Write), holds, newBytes, oldBytes);
}

// A system call's result, and its errno when it failed (0 when it worked).
// cppcheck does not see the members used through attempt()'s callers.
template <typename T>
struct Outcome {
    T value;
    // cppcheck-suppress unusedStructMember
    int error;
};

template <typename Call>
auto attempt(Call call)
{
    using Result = decltype(call());
    for (;;) {
        const Result value = call();
        if (value >= 0)
            return Outcome<Result>{value, 0};
        if (errno != EINTR)
            return Outcome<Result>{value, errno};
    }
}

// An open descriptor that is closed on every path.
class Descriptor {
public:
    Descriptor(const SystemCalls& sys, int fd) : sys_(&sys), fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : sys_(other.sys_), fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            sys_->close(fd_);
    }

    [[nodiscard]] int get() const noexcept { return fd_; }

    // 0, or the error of the close, which for a file just written may report
    // a write that was lost.
    int close()
    {
        const int fd = std::exchange(fd_, -1);
        if (sys_->close(fd) != 0 && errno != EINTR)
            return errno;
        return 0;
    }

private:
    const SystemCalls* sys_;
    int fd_;
};

struct OpenedFile {
    Descriptor fd;
    struct stat status;
};

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the opened file.
bool pathNames(const SystemCalls& sys, const char* path, const OpenedFile& file)
{
    struct stat named{};
    return sys.fstatat(AT_FDCWD, path, &named, 0) == 0 && sameFile(named, file.status);
}

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds within) : at_(std::chrono::steady_clock::now() + within) {}

    [[nodiscard]] std::chrono::milliseconds left() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

private:
    std::chrono::steady_clock::time_point at_;
};

// Opens the data file relative to the working directory of this moment. It
// never blocks, and refuses anything but a regular file: a FIFO or a device
// would take a save and give nothing back. nullopt for a missing file where
// that is allowed.
std::optional<OpenedFile> openDataFile(const SystemCalls& sys, const char* path, int flags, bool missingAllowed = false)
{
    const auto opened = attempt([&] { return sys.openat(AT_FDCWD, path, flags | O_CLOEXEC | O_NONBLOCK, 0); });
    if (opened.error == ENOENT && missingAllowed)
        return std::nullopt;
    if (opened.error)
        fail(opened.error);
    OpenedFile file{Descriptor(sys, opened.value), {}};
    if (sys.fstat(file.fd.get(), &file.status) != 0)
        fail(errno);
    if (!S_ISREG(file.status.st_mode))
        throw EInOutError(EInOutError::accessDenied);
    if (sys.setStatusFlags(file.fd.get(), 0) != 0)
        fail(errno);
    return file;
}

// Takes the lock on the whole file that instances of the program hold while
// they read (F_RDLCK) or change (F_WRLCK) it, blocking until it is free or
// the deadline has passed; then "I/O error 33". Any other refusal (a file
// system without such locks) leaves the file unlocked and shared, as it
// always was.
void lock(const SystemCalls& sys, int fd, short type, const Deadline& deadline)
{
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    const auto locked = attempt([&] { return sys.waitForOpenFileLock(fd, &request, deadline.left()); });
    if (locked.error == ETIMEDOUT)
        throw EInOutError(EInOutError::lockViolation);
}

// Opens and locks for writing the file that `path` names at the moment the
// lock is held: another instance's save may have renamed a new file into its
// place meanwhile. nullopt for a missing file where that is allowed. Each
// time the name has moved on, the open starts over within the same
// deadline: under instances that keep saving, a count of tries would run out
// long before a fair share of the time has.
std::optional<OpenedFile> openLocked(const SystemCalls& sys, const char* path, const Deadline& deadline,
                                     bool missingAllowed)
{
    for (;;) {
        std::optional<OpenedFile> file = openDataFile(sys, path, O_RDWR, missingAllowed);
        if (!file)
            return std::nullopt;
        lock(sys, file->fd.get(), F_WRLCK, deadline);
        if (pathNames(sys, path, *file)) {
            if (sys.fstat(file->fd.get(), &file->status) != 0)
                fail(errno);
            return file;
        }
        if (deadline.left().count() == 0)
            throw EInOutError(EInOutError::lockViolation);
    }
}

// The whole records of a file, read before any list changes.
struct Records {
    std::array<TKontakt, TAdresar::kapacita> slots{};
    int count = 0;
    LoadResult result = LoadResult::Complete;

    void into(TAdresar& list) const
    {
        for (int i = 1; i <= count; ++i)
            list.slot(i) = slots[static_cast<std::size_t>(i - 1)];
        list.setPocet(count);
    }
};

Records readRecords(const SystemCalls& sys, int fd)
{
    struct stat status{};
    if (sys.fstat(fd, &status) != 0)
        fail(errno);
    const auto whole = static_cast<std::size_t>(status.st_size) / recordSize;
    Records records;
    records.count = static_cast<int>(std::min<std::size_t>(whole, TAdresar::kapacita));
    records.result = whole > static_cast<std::size_t>(records.count) ? LoadResult::OnlyFirstTen : LoadResult::Complete;
    for (int i = 0; i < records.count; ++i) {
        const auto got = attempt([&] { return sys.read(fd, &records.slots[static_cast<std::size_t>(i)], recordSize); });
        if (got.error)
            fail(got.error);
        if (static_cast<std::size_t>(got.value) < recordSize)
            throw EInOutError(EInOutError::readBeyondEnd);
    }
    return records;
}

// Writes all of `bytes` from the file's start, counting in `written` what
// is there; 0, or why not all.
int writeAll(const SystemCalls& sys, int fd, const std::string& bytes, std::size_t& written)
{
    written = 0;
    while (written < bytes.size()) {
        const auto done = attempt([&] {
            return sys.pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        });
        if (done.error)
            return done.error;
        if (done.value == 0)
            return ENOSPC;
        written += static_cast<std::size_t>(done.value);
    }
    return 0;
}

int syncError(const SystemCalls& sys, int fd)
{
    return attempt([&] { return sys.fsync(fd); }).error;
}

// A size limit (ulimit -f) stops a write midway, or kills the process where
// a write starts at it: refuse beforehand what could not be written whole.
void checkSizeLimit(const SystemCalls& sys, std::size_t size)
{
    struct rlimit limit{};
    if (sys.getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        throw EInOutError(EInOutError::diskFull);
}

// What a save may give up to another program's file: a name that no longer
// names the opened file sends it back to the open.
enum class Attempt { Done, Refused, NameMoved };

// --- Writing in place ---

constexpr const char* capabilityAttribute = "security.capability";

// What a write or truncation of a file clears, to be put back after it: the
// set-id bits, and a capability.
struct Privileges {
    mode_t mode;
    std::optional<std::string> capability;
};

int attributeValue(const SystemCalls& sys, int fd, const std::string& name, std::string& value);

Privileges privilegesOf(const SystemCalls& sys, const OpenedFile& file)
{
    Privileges privileges{file.status.st_mode & 07777, std::nullopt};
    if (std::string value; attributeValue(sys, file.fd.get(), capabilityAttribute, value) == 0)
        privileges.capability = std::move(value);
    return privileges;
}

// Only the owner may put them back, root a capability too; for anyone else
// the kernel's clearing stands.
void restorePrivileges(const SystemCalls& sys, int fd, const Privileges& privileges)
{
    struct stat status{};
    if (sys.fstat(fd, &status) == 0 && (status.st_mode & 07777) != privileges.mode)
        (void)sys.fchmod(fd, privileges.mode);
    std::string capability;
    if (privileges.capability && (attributeValue(sys, fd, capabilityAttribute, capability) != 0 ||
                                  capability != *privileges.capability))
        (void)sys.fsetxattr(fd, capabilityAttribute, privileges.capability->data(), privileges.capability->size());
}

Attempt writeInPlace(const SystemCalls& sys, const char* path, OpenedFile& file, const std::string& records)
{
    const int fd = file.fd.get();
    // Before the reservation, which clears them too.
    const Privileges privileges = privilegesOf(sys, file);
    if (!records.empty()) {
        const auto reserved = attempt([&] {
            return sys.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(records.size()));
        });
        if (reserved.error && reserved.error != EOPNOTSUPP && reserved.error != ENOSYS)
            fail(reserved.error, FileStep::Write);
    }
    // Written into a file the name no longer names, the save would land nowhere.
    if (!pathNames(sys, path, file))
        return Attempt::NameMoved;
    const auto oldSize = static_cast<std::size_t>(file.status.st_size);

    // From the first byte written, a failure says what the file holds.
    using Holds = ESaveIncomplete::Holds;
    std::size_t written = 0;
    if (const int error = writeAll(sys, fd, records, written)) {
        if (written == 0)
            fail(error, FileStep::Write);
        failIncomplete(error, Holds::NewBytesThenOld, written, oldSize);
    }
    if (const auto truncated = attempt([&] { return sys.ftruncate(fd, static_cast<off_t>(records.size())); });
        truncated.error) {
        if (oldSize > records.size())
            failIncomplete(truncated.error, Holds::NewListThenOldTail, records.size(), oldSize);
        failIncomplete(truncated.error, Holds::NewList, records.size());
    }
    restorePrivileges(sys, fd, privileges);
    if (const int error = syncError(sys, fd))
        failIncomplete(error, Holds::NewList, records.size());
    if (const int error = file.fd.close())
        failIncomplete(error, Holds::NewList, records.size());
    return Attempt::Done;
}

// --- Replacing the file by rename ---

// The directory entry of the file a save replaces.
struct Location {
    Descriptor directory;
    // cppcheck-suppress unusedStructMember
    std::filesystem::path directoryPath;
    // cppcheck-suppress unusedStructMember
    std::string name;
};

// Where the opened file lives. For a symbolic link that is the file the open
// reached, so that the kernel's checks on following links still decide.
// nullopt, with the reason in `error` where there is one, if it cannot be opened.
std::optional<Location> locate(const SystemCalls& sys, const char* path, const OpenedFile& file, int& error)
{
    struct stat link{};
    if (sys.fstatat(AT_FDCWD, path, &link, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return std::nullopt;
    }
    std::filesystem::path real = path;
    if (S_ISLNK(link.st_mode)) {
        std::array<char, PATH_MAX> target{};
        const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
        const ssize_t length = sys.readlink(self.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
            error = length < 0 ? errno : 0;
            return std::nullopt;
        }
        real = std::string(target.data(), static_cast<std::size_t>(length));
    }
    const std::filesystem::path directory = real.parent_path();
    // Read access, which the directory's sync needs.
    const auto opened = attempt([&] {
        return sys.openat(AT_FDCWD, directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    if (opened.error) {
        error = opened.error;
        return std::nullopt;
    }
    return Location{Descriptor(sys, opened.value), directory, real.filename().string()};
}

// An append-only or immutable directory takes a new file but not its rename,
// and would keep it.
bool directoryKeepsEntries(const SystemCalls& sys, int directory)
{
    int flags = 0;
    return sys.getInodeFlags(directory, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// The names of a file's extended attributes (ACLs among them); 0, or why not.
int attributeNames(const SystemCalls& sys, int fd, std::vector<std::string>& names)
{
    std::string list;
    for (;;) {
        const ssize_t size = sys.flistxattr(fd, nullptr, 0);
        if (size <= 0)
            return size == 0 || errno == EOPNOTSUPP ? 0 : errno;
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = sys.flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return errno;
    }
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        names.push_back(list.substr(start, end - start));
        start = end == std::string::npos ? list.size() : end + 1;
    }
    return 0;
}

int attributeValue(const SystemCalls& sys, int fd, const std::string& name, std::string& value)
{
    for (;;) {
        const ssize_t size = sys.fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0)
            return errno;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = sys.fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE)
            return errno;
    }
}

// Gives the new file exactly the old one's extended attributes: its ACL, and
// none that the directory's default ACL handed it.
int copyAttributes(const SystemCalls& sys, int from, int to)
{
    std::vector<std::string> wanted, present;
    if (const int error = attributeNames(sys, from, wanted))
        return error;
    if (const int error = attributeNames(sys, to, present))
        return error;
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            sys.fremovexattr(to, name.c_str()) != 0)
            return errno;
    }
    for (const std::string& name : wanted) {
        std::string value;
        if (const int error = attributeValue(sys, from, name, value))
            return error;
        if (sys.fsetxattr(to, name.c_str(), value.data(), value.size()) != 0)
            return errno;
    }
    return 0;
}

// The chattr flags a file keeps when a new one replaces it. Append-only and
// immutable files are never opened for writing, and the rest belong to the
// file system.
constexpr int copiedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                            FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

// Gives the new file exactly the old one's chattr flags; 0, or why not.
// Before its contents, which some flags (no copy on write) need.
int copyInodeFlags(const SystemCalls& sys, int from, int to)
{
    int wanted = 0;
    if (sys.getInodeFlags(from, &wanted) != 0)
        return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL ? 0 : errno;
    int present = 0;
    if (sys.getInodeFlags(to, &present) != 0)
        return (wanted & copiedFlags) != 0 ? errno : 0;
    if ((present & copiedFlags) == (wanted & copiedFlags))
        return 0;
    const int flags = (present & ~copiedFlags) | (wanted & copiedFlags);
    if (sys.setInodeFlags(to, &flags) != 0)
        return errno;
    if (sys.getInodeFlags(to, &present) != 0)
        return errno;
    return (present & copiedFlags) == (wanted & copiedFlags) ? 0 : EPERM;
}

// Makes the new file, its records written, the old one in everything but
// its contents and chattr flags; 0, or why it cannot be. After the records,
// since writing clears set-id bits and a capability; the owner first, since
// changing it clears them too; the mode after the ACL, which sets the group
// bits.
int takeIdentity(const SystemCalls& sys, const OpenedFile& old, int fd)
{
    struct stat status{};
    if (sys.fstat(fd, &status) != 0)
        return errno;
    if ((status.st_uid != old.status.st_uid || status.st_gid != old.status.st_gid) &&
        sys.fchown(fd, old.status.st_uid, old.status.st_gid) != 0)
        return errno;
    if (const int error = copyAttributes(sys, old.fd.get(), fd))
        return error;
    const mode_t mode = old.status.st_mode & 07777;
    if (sys.fstat(fd, &status) != 0)
        return errno;
    if ((status.st_mode & 07777) != mode && sys.fchmod(fd, mode) != 0)
        return errno;
    // The kernel quietly drops what the saver may not set: a set-group-id
    // bit for a group it is not in.
    if (sys.fstat(fd, &status) != 0)
        return errno;
    std::vector<std::string> wanted, present;
    if (const int error = attributeNames(sys, old.fd.get(), wanted))
        return error;
    if (const int error = attributeNames(sys, fd, present))
        return error;
    std::sort(wanted.begin(), wanted.end());
    std::sort(present.begin(), present.end());
    const bool same = status.st_uid == old.status.st_uid && status.st_gid == old.status.st_gid &&
                      (status.st_mode & 07777) == mode && wanted == present;
    return same ? 0 : EPERM;
}

// The new file, beside the old one. Where the file system allows, it has no
// name until just before its rename; otherwise it is named from the start.
// Its names are "<name>.ukladani-1" to "-temporaryNames", each created
// exclusively, so that a save only ever removes a name it made itself, and
// what a kill leaves stays bounded.
class TemporaryFile {
public:
    TemporaryFile(const SystemCalls& sys, int directory, std::string target)
        : sys_(sys), directory_(directory), target_(std::move(target))
    {
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        fd_.reset();
        if (!name_.empty())
            sys_.unlinkat(directory_, name_.c_str());
    }

    // An unnamed file; 0, or why the directory takes none.
    int createUnnamed(mode_t mode)
    {
        const auto unnamed = attempt([&] {
            return sys_.openat(directory_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        });
        if (!unnamed.error)
            fd_.emplace(sys_, unnamed.value);
        return unnamed.error;
    }

    // 0, or why the directory takes no new file.
    int create()
    {
        const int error = createUnnamed(0600);
        // EISDIR: a kernel without O_TMPFILE.
        if (error != EOPNOTSUPP && error != EISDIR)
            return error;
        return claimName([&](const char* name) {
            const auto named = attempt([&] {
                return sys_.openat(directory_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            });
            if (!named.error)
                fd_.emplace(sys_, named.value);
            return named.error;
        });
    }

    [[nodiscard]] int fd() const { return fd_->get(); }

    // Names an unnamed file, the step before its rename; EEXIST when every
    // name is taken.
    int link()
    {
        if (!name_.empty())
            return 0;
        return claimName([&](const char* name) { return linkAs(name); });
    }

    // Gives the unnamed file `name`, which must be free. Through /proc needs
    // no privilege; without /proc, naming the descriptor itself works for
    // those allowed it.
    int linkAs(const char* name)
    {
        const std::string self = "/proc/self/fd/" + std::to_string(fd());
        if (sys_.linkat(AT_FDCWD, self.c_str(), directory_, name, AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != ENOENT)
            return errno;
        return sys_.linkat(fd(), "", directory_, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
    }

    int renameOverTarget()
    {
        if (sys_.renameat(directory_, name_.c_str(), target_.c_str()) != 0)
            return errno;
        name_.clear();
        return 0;
    }

    int close() { return fd_->close(); }

private:
    template <typename Claim>
    int claimName(Claim claim)
    {
        for (int n = 1; n <= AddressBookFile::temporaryNames; ++n) {
            std::string name = target_ + ".ukladani-" + std::to_string(n);
            const int error = claim(name.c_str());
            if (!error) {
                name_ = std::move(name);
                return 0;
            }
            if (error != EEXIST)
                return error;
        }
        return EEXIST;
    }

    const SystemCalls& sys_;
    int directory_;
    std::string target_;
    std::string name_;
    std::optional<Descriptor> fd_;
};

// How a save goes. There are two strategies, tried in this order:
//
//   Replace   a new file takes the records and the old file's identity and
//             is renamed over it: a kill leaves the old file or the new one.
//   In place  the old file is rewritten: its identity is never at risk, but
//             a kill can leave a mix.
//
// Replacing is refused, with the reason in the report, wherever the new
// file would lose something of the old one or the directory will not have
// it; the save then writes in place. A device error (EIO) is no refusal:
// writing in place could then ruin the old file too, so it stops the save.
// A name that no longer names the opened file is no refusal either: the
// save starts over on the file it now names.
Attempt replaceByRename(const SystemCalls& sys, const char* path, const OpenedFile& file, const std::string& records,
                        SaveReport& report)
{
    const auto refuse = [&](WhyInPlace why, int error = 0) {
        if (error == EIO)
            fail(error, FileStep::Write);
        report.why = why;
        return Attempt::Refused;
    };
    if (file.status.st_nlink != 1)
        return refuse(WhyInPlace::SecondLink);
    int error = 0;
    const std::optional<Location> location = locate(sys, path, file, error);
    if (!location)
        return refuse(WhyInPlace::DirectoryNotOpened, error);
    const int directory = location->directory.get();
    struct stat entry{};
    if (sys.fstatat(directory, location->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(WhyInPlace::EntryNotFound, errno);
    if (!sameFile(entry, file.status))
        return refuse(WhyInPlace::EntryNotFound);
    if (directoryKeepsEntries(sys, directory))
        return refuse(WhyInPlace::DirectoryKeepsEntries);

    TemporaryFile temporary(sys, directory, location->name);
    std::size_t written = 0;
    if ((error = temporary.create()))
        return refuse(WhyInPlace::DirectoryRefusesNewFile, error);
    if ((error = copyInodeFlags(sys, file.fd.get(), temporary.fd())))
        return refuse(WhyInPlace::FlagsNotTransferable, error);
    if ((error = writeAll(sys, temporary.fd(), records, written)))
        return refuse(WhyInPlace::NoRoomForNewFile, error);
    if ((error = takeIdentity(sys, file, temporary.fd())))
        return refuse(WhyInPlace::IdentityNotTransferable, error);
    if ((error = syncError(sys, temporary.fd())))
        return refuse(WhyInPlace::NoRoomForNewFile, error);
    // Only the very file the open reached is replaced. Other instances wait
    // for the lock, so only another program can have moved it meanwhile.
    if (!pathNames(sys, path, file) ||
        sys.fstatat(directory, location->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(entry, file.status))
        return Attempt::NameMoved;
    // The name lives from here to the rename, the only moment a kill can
    // leave it behind.
    if ((error = temporary.link())) {
        if (error != EEXIST)
            return refuse(WhyInPlace::NameRefused, error);
        for (int n = 1; n <= AddressBookFile::temporaryNames; ++n)
            report.leftovers.push_back(
                (location->directoryPath / (location->name + ".ukladani-" + std::to_string(n))).string());
        return refuse(WhyInPlace::NamesTaken);
    }
    if ((error = temporary.renameOverTarget()))
        return refuse(WhyInPlace::RenameRefused, error);

    // The new file is in place: what fails now says so.
    if ((error = syncError(sys, directory)) || (error = temporary.close()))
        failIncomplete(error, ESaveIncomplete::Holds::NewList, records.size());
    return Attempt::Done;
}

Attempt saveInto(const SystemCalls& sys, const char* path, OpenedFile& file, const std::string& records,
                 SaveReport& report)
{
    const Attempt replaced = replaceByRename(sys, path, file, records, report);
    if (replaced == Attempt::Done)
        report.way = SaveWay::Replaced;
    if (replaced != Attempt::Refused)
        return replaced;
    const Attempt written = writeInPlace(sys, path, file, records);
    if (written == Attempt::Done)
        report.way = SaveWay::InPlace;
    return written;
}

// --- Creating the file ---

// The file a missing `path` is created as: through a dangling symbolic
// link, where it points, as open(2) would create it.
std::filesystem::path creationTarget(const SystemCalls& sys, const char* path)
{
    std::filesystem::path target = path;
    for (int links = 0;; ++links) {
        std::array<char, PATH_MAX> buffer{};
        const ssize_t length = sys.readlink(target.c_str(), buffer.data(), buffer.size());
        if (length < 0 && (errno == EINVAL || errno == ENOENT))
            return target;
        if (length < 0)
            fail(errno);
        if (links == 40 || static_cast<std::size_t>(length) == buffer.size())
            fail(ELOOP);
        const std::filesystem::path next(std::string(buffer.data(), static_cast<std::size_t>(length)));
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
}

// Creates the missing file with `records`, whole or not at all. False where
// another instance or program created it meanwhile: nothing was written.
bool createWith(const SystemCalls& sys, const char* path, const std::string& records, const Deadline& deadline)
{
    const std::filesystem::path target = creationTarget(sys, path);
    const std::filesystem::path directoryPath = target.parent_path();
    const std::string name = target.filename().string();
    // Read access for the directory's sync; a directory that only lets its
    // users in and create files gets none.
    auto opened = attempt([&] {
        return sys.openat(AT_FDCWD, directoryPath.empty() ? "." : directoryPath.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    const bool syncable = opened.error != EACCES;
    if (!syncable)
        opened = attempt([&] {
            return sys.openat(AT_FDCWD, directoryPath.empty() ? "." : directoryPath.c_str(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        });
    if (opened.error)
        fail(opened.error);
    Descriptor directory(sys, opened.value);
    using Holds = ESaveIncomplete::Holds;
    const auto finish = [&](int error) {
        if (!error && syncable)
            error = syncError(sys, directory.get());
        if (error)
            failIncomplete(error, Holds::NewList, records.size());
        return true;
    };
    std::size_t written = 0;

    // Unnamed until it is whole; a failure leaves nothing.
    TemporaryFile unnamed(sys, directory.get(), name);
    int error = unnamed.createUnnamed(0666);
    if (!error) {
        if ((error = writeAll(sys, unnamed.fd(), records, written)) || (error = syncError(sys, unnamed.fd())))
            fail(error, FileStep::Write);
        error = unnamed.linkAs(name.c_str());
        if (error == EEXIST)
            return false;
        if (!error)
            return finish(unnamed.close());
        if (error == EIO)
            fail(error, FileStep::Write);
    } else if (error != EOPNOTSUPP && error != EISDIR) {
        fail(error);
    }

    // Named from the start, and locked: removed again on any failure until
    // its records are synced.
    const auto created = attempt([&] {
        return sys.openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (created.error == EEXIST)
        return false;
    if (created.error)
        fail(created.error);
    Descriptor file(sys, created.value);
    lock(sys, file.get(), F_WRLCK, deadline);
    // Another instance may have opened it before the lock and saved.
    struct stat status{}, entry{};
    if (sys.fstat(file.get(), &status) != 0 || status.st_size != 0 ||
        sys.fstatat(directory.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(entry, status))
        return false;
    if ((error = writeAll(sys, file.get(), records, written)) || (error = syncError(sys, file.get()))) {
        sys.unlinkat(directory.get(), name.c_str());
        fail(error, FileStep::Write);
    }
    return finish(file.close());
}

// Puts `bytes` in place of the opened file's contents, or creates the
// missing file with them. False where the name no longer names the opened
// file, or another instance created it meanwhile: nothing was written, and
// the caller starts over from the open. cppcheck takes `file` for const,
// though a save writes through it.
// cppcheck-suppress constParameter
bool putContents(const SystemCalls& sys, const char* path, std::optional<OpenedFile>& file, const std::string& bytes,
                 const Deadline& deadline, SaveReport& report)
{
    checkSizeLimit(sys, bytes.size());
    if (!file) {
        if (!createWith(sys, path, bytes, deadline))
            return false;
        report.way = SaveWay::Created;
        return true;
    }
    return saveInto(sys, path, *file, bytes, report) != Attempt::NameMoved;
}

} // namespace

AddressBookFile::AddressBookFile(std::filesystem::path path, SystemCalls calls)
    : sys_(std::move(calls)), path_(std::move(path))
{
}

ModifyResult AddressBookFile::transaction(IfMissing ifMissing, Load load,
                                          const std::function<bool(TAdresar&)>& edit) const
{
    const Deadline deadline(lockTimeout);
    for (int attempt = 0; attempt < restartAttempts; ++attempt) {
        std::optional<OpenedFile> file = openLocked(sys_, path_.c_str(), deadline, ifMissing == IfMissing::Create);
        ModifyResult result;
        TAdresar list;
        if (file && load == Load::Read) {
            const Records records = readRecords(sys_, file->fd.get());
            records.into(list);
            result.loaded = records.result;
        }
        if (!edit(list))
            return result;
        if (!putContents(sys_, path_.c_str(), file, recordsOf(list), deadline, result.save))
            continue;
        result.saved = true;
        return result;
    }
    throw EInOutError(EInOutError::sharingViolation);
}

ModifyResult AddressBookFile::modify(IfMissing ifMissing, const std::function<bool(TAdresar&)>& edit) const
{
    return transaction(ifMissing, Load::Read, edit);
}

void AddressBookFile::NovyAdresar(TAdresar& list) const
{
    (void)transaction(IfMissing::Create, Load::Skip, [](TAdresar& emptied) {
        emptied.Vyprazdnit();
        return true;
    });
    list.Vyprazdnit();
}

SaveReport AddressBookFile::save(const TAdresar& list) const
{
    return transaction(IfMissing::Fail, Load::Skip, [&list](TAdresar& saved) {
               saved = list;
               return true;
           }).save;
}

LoadResult AddressBookFile::Nacist(TAdresar& list, Access access, std::chrono::milliseconds wait) const
{
    std::optional<OpenedFile> file = openDataFile(sys_, path_.c_str(), access == Access::ReadWrite ? O_RDWR : O_RDONLY);
    lock(sys_, file->fd.get(), F_RDLCK, Deadline(wait));
    const Records records = readRecords(sys_, file->fd.get());
    if (const int error = file->fd.close())
        fail(error);
    // Only a load that read everything changes the list.
    records.into(list);
    return records.result;
}

void replaceFileContents(const std::filesystem::path& path, const std::string& bytes, const SystemCalls& sys)
{
    const Deadline deadline(AddressBookFile::lockTimeout);
    for (int attempt = 0; attempt < AddressBookFile::restartAttempts; ++attempt) {
        std::optional<OpenedFile> file = openLocked(sys, path.c_str(), deadline, true);
        SaveReport report;
        if (putContents(sys, path.c_str(), file, bytes, deadline, report))
            return;
    }
    throw EInOutError(EInOutError::sharingViolation);
}
