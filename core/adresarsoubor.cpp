#include "adresarsoubor.h"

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

namespace {

using namespace std::chrono_literals;

// How long a load or save waits for another instance's save: 100 tries, 50 ms apart.
constexpr int lockAttempts = 100;
constexpr auto lockPause = 50ms;
// How often a save starts over because another instance replaced the file
// between its open and its lock.
constexpr int reopenAttempts = 100;

[[noreturn]] void fail(int error, FileStep step = FileStep::Other)
{
    throw EInOutError(windowsErrorCode(error, step));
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

// Opens the data file relative to the working directory of this moment. It
// never blocks, and refuses anything but a regular file: a FIFO or a device
// would take a save and give nothing back.
OpenedFile openDataFile(const SystemCalls& sys, const char* path, int flags, mode_t mode = 0)
{
    const auto opened = attempt([&] { return sys.openat(AT_FDCWD, path, flags | O_CLOEXEC | O_NONBLOCK, mode); });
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

// Takes the lock that instances of the program hold while they read or
// change the file, waiting a bounded time for another one's save. Where the
// file system has no such locks, the file stays shared as it always was.
void lock(const SystemCalls& sys, int fd, short type)
{
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    for (int tries = 0; tries < lockAttempts; ++tries) {
        const auto locked = attempt([&] { return sys.setOpenFileLock(fd, &request); });
        if (!locked.error || (locked.error != EAGAIN && locked.error != EACCES))
            return;
        sys.sleep(lockPause);
    }
    throw EInOutError(EInOutError::lockViolation);
}

// Opens the file that `path` names at the moment the lock is held: another
// instance's save may have renamed a new file into its place meanwhile.
OpenedFile openLocked(const SystemCalls& sys, const char* path, int flags, mode_t mode = 0)
{
    for (int tries = 0; tries < reopenAttempts; ++tries) {
        OpenedFile file = openDataFile(sys, path, flags, mode);
        lock(sys, file.fd.get(), F_WRLCK);
        struct stat named{};
        if (sys.fstatat(AT_FDCWD, path, &named, 0) == 0 && sameFile(named, file.status)) {
            if (sys.fstat(file.fd.get(), &file.status) != 0)
                fail(errno);
            return file;
        }
    }
    throw EInOutError(EInOutError::lockViolation);
}

// Writes all of `bytes` from the file's start; 0, or why not.
int writeAll(const SystemCalls& sys, int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto written = attempt([&] {
            return sys.pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        });
        if (written.error)
            return written.error;
        if (written.value == 0)
            return ENOSPC;
        done += static_cast<std::size_t>(written.value);
    }
    return 0;
}

int syncError(const SystemCalls& sys, int fd)
{
    return attempt([&] { return sys.fsync(fd); }).error;
}

std::string recordsOf(const TAdresar& list)
{
    std::string bytes;
    bytes.reserve(recordSize * static_cast<std::size_t>(list.pocet()));
    for (int i = 1; i <= list.pocet(); ++i)
        bytes.append(reinterpret_cast<const char*>(&list.slot(i)), recordSize);
    return bytes;
}

// A size limit (ulimit -f) stops a write midway, or kills the process where
// a write starts at it: refuse beforehand what could not be written whole.
void checkSizeLimit(const SystemCalls& sys, std::size_t size)
{
    struct rlimit limit{};
    if (sys.getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        throw EInOutError(EInOutError::diskFull);
}

void writeInPlace(const SystemCalls& sys, OpenedFile& file, const std::string& records)
{
    const int fd = file.fd.get();
    if (!records.empty()) {
        const auto reserved = attempt([&] {
            return sys.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(records.size()));
        });
        if (reserved.error && reserved.error != EOPNOTSUPP && reserved.error != ENOSYS)
            fail(reserved.error, FileStep::Write);
    }
    if (const int error = writeAll(sys, fd, records))
        fail(error, FileStep::Write);
    if (const auto truncated = attempt([&] { return sys.ftruncate(fd, static_cast<off_t>(records.size())); });
        truncated.error)
        fail(truncated.error, FileStep::Write);
    if (const int error = syncError(sys, fd))
        fail(error, FileStep::Write);
    if (const int error = file.fd.close())
        fail(error, FileStep::Write);
}

// --- Replacing the file by rename ---

// In the replace path every refusal means "write in place instead"; only a
// device fault is an error, since writing in place would risk the old file.
bool refused(int error)
{
    if (error == EIO)
        fail(error, FileStep::Write);
    return error != 0;
}

// The directory entry of the file a save replaces.
struct Location {
    Descriptor directory;
    // cppcheck-suppress unusedStructMember
    std::string name;
};

// Where the opened file lives. For a symbolic link that is the file the open
// reached, so that the kernel's checks on following links still decide.
std::optional<Location> locate(const SystemCalls& sys, const char* path, const OpenedFile& file)
{
    struct stat link{};
    if (sys.fstatat(AT_FDCWD, path, &link, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    std::filesystem::path real = path;
    if (S_ISLNK(link.st_mode)) {
        std::array<char, PATH_MAX> target{};
        const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
        const ssize_t length = sys.readlink(self.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size())
            return std::nullopt;
        real = std::string(target.data(), static_cast<std::size_t>(length));
    }
    std::filesystem::path directory = real.parent_path();
    if (directory.empty())
        directory = ".";
    // Read access, which the directory's sync needs.
    const auto opened = attempt([&] {
        return sys.openat(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    if (refused(opened.error))
        return std::nullopt;
    return Location{Descriptor(sys, opened.value), real.filename().string()};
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

// Makes the new file the old one in everything but its contents; 0, or why
// it cannot be.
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
    // After the owner (which clears set-id bits) and the ACL (which sets the group bits).
    const mode_t mode = old.status.st_mode & 07777;
    if (sys.fstat(fd, &status) != 0)
        return errno;
    if ((status.st_mode & 07777) != mode && sys.fchmod(fd, mode) != 0)
        return errno;
    if (sys.fstat(fd, &status) != 0)
        return errno;
    const bool same = status.st_uid == old.status.st_uid && status.st_gid == old.status.st_gid &&
                      (status.st_mode & 07777) == mode;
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

    // 0, or why the directory takes no new file.
    int create()
    {
        const auto unnamed = attempt([&] {
            return sys_.openat(directory_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        });
        if (!unnamed.error) {
            fd_.emplace(sys_, unnamed.value);
            return 0;
        }
        // EISDIR: a kernel without O_TMPFILE.
        if (unnamed.error != EOPNOTSUPP && unnamed.error != EISDIR)
            return unnamed.error;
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

    // Names an unnamed file, the step before its rename.
    int link()
    {
        if (!name_.empty())
            return 0;
        return claimName([&](const char* name) { return sys_.linkat(fd(), directory_, name) == 0 ? 0 : errno; });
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

// Puts a new file with `records` in place of the opened one. False where it
// cannot be done without losing something of the old file; nothing has
// changed then.
bool replaceByRename(const SystemCalls& sys, const char* path, const OpenedFile& file, const std::string& records)
{
    if (file.status.st_nlink != 1)
        return false;
    const std::optional<Location> location = locate(sys, path, file);
    if (!location || directoryKeepsEntries(sys, location->directory.get()))
        return false;
    const int directory = location->directory.get();

    TemporaryFile temporary(sys, directory, location->name);
    if (refused(temporary.create()) || refused(takeIdentity(sys, file, temporary.fd())) ||
        refused(writeAll(sys, temporary.fd(), records)) || refused(syncError(sys, temporary.fd())))
        return false;
    // Only the very file the open reached is replaced. Other instances wait
    // for the lock, so only someone else can have moved it meanwhile.
    struct stat entry{};
    if (sys.fstatat(directory, location->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(entry, file.status))
        return false;
    // The name lives from here to the rename, the only moment a kill can
    // leave it behind. A sticky directory or a file mounted over the name
    // refuses the rename, which then changes nothing.
    if (refused(temporary.link()) || refused(temporary.renameOverTarget()))
        return false;

    // The new file is in place: what fails now is reported.
    if (const int error = syncError(sys, directory))
        fail(error, FileStep::Write);
    if (const int error = temporary.close())
        fail(error, FileStep::Write);
    return true;
}

} // namespace

AddressBookFile::AddressBookFile(std::filesystem::path path, SystemCalls calls)
    : sys_(std::move(calls)), path_(std::move(path))
{
}

void AddressBookFile::NovyAdresar(TAdresar& list) const
{
    OpenedFile file = openLocked(sys_, path_.c_str(), O_RDWR | O_CREAT, 0666);
    if (const auto emptied = attempt([&] { return sys_.ftruncate(file.fd.get(), 0); }); emptied.error)
        fail(emptied.error);
    if (const int error = file.fd.close())
        fail(error);
    list.Vyprazdnit();
}

void AddressBookFile::Ulozit(const TAdresar& list) const
{
    // Opening the existing file first keeps its errors: no address book yet,
    // no access to it.
    OpenedFile file = openLocked(sys_, path_.c_str(), O_RDWR);
    const std::string records = recordsOf(list);
    checkSizeLimit(sys_, records.size());
    if (!replaceByRename(sys_, path_.c_str(), file, records))
        writeInPlace(sys_, file, records);
}

LoadResult AddressBookFile::Nacist(TAdresar& list, Access access) const
{
    OpenedFile file = openDataFile(sys_, path_.c_str(), access == Access::ReadWrite ? O_RDWR : O_RDONLY);
    lock(sys_, file.fd.get(), F_RDLCK);
    struct stat status{};
    if (sys_.fstat(file.fd.get(), &status) != 0)
        fail(errno);
    const auto records = static_cast<std::size_t>(status.st_size) / recordSize;
    const int count = static_cast<int>(std::min<std::size_t>(records, TAdresar::kapacita));

    std::array<TKontakt, TAdresar::kapacita> loaded{};
    for (int i = 0; i < count; ++i) {
        const auto got = attempt([&] { return sys_.read(file.fd.get(), &loaded[static_cast<std::size_t>(i)], recordSize); });
        if (got.error)
            fail(got.error);
        if (static_cast<std::size_t>(got.value) < recordSize)
            throw EInOutError(EInOutError::readBeyondEnd);
    }
    if (const int error = file.fd.close())
        fail(error);

    // Only a load that read everything changes the list.
    for (int i = 1; i <= count; ++i)
        list.slot(i) = loaded[static_cast<std::size_t>(i - 1)];
    list.setPocet(count);
    return records > static_cast<std::size_t>(count) ? LoadResult::OnlyFirstTen : LoadResult::Complete;
}
