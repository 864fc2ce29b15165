#include "syncfolder.h"

#include "contactuid.h"
#include "messagetext.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

// The sync's own names in the folder; none ends in .vcf, so no client reads them.
constexpr std::string_view asidePrefix = ".adresar-sync-aside-";
constexpr std::string_view newPrefix = ".adresar-sync-new";
constexpr std::string_view temporaryPrefix = ".adresar-sync-tmp-";
// Room in a name for the aside prefix (NAME_MAX is 255).
constexpr std::size_t longestAsideName = 255 - asidePrefix.size();

std::string uniqueSuffix()
{
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + '-' + std::to_string(counter++);
}

} // namespace

const FolderCalls& FolderCalls::real()
{
    static const FolderCalls calls{
        [](int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); },
        [](int fd, void* buf, size_t count) { return ::read(fd, buf, count); },
        [](int fd, const void* buf, size_t count) { return ::write(fd, buf, count); },
        [](int fd) { return ::fsync(fd); },
        [](int fd) { return ::close(fd); },
        [](DIR* dir) { return ::readdir(dir); },
        [](int dirfd, const char* path, struct stat* st, int flags) { return ::fstatat(dirfd, path, st, flags); },
        [](int fromDirfd, const char* from, int toDirfd, const char* to, int flags) {
            return ::linkat(fromDirfd, from, toDirfd, to, flags);
        },
        [](int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); },
        [](int dirfd, const char* from, const char* to, unsigned flags) {
            return ::renameat2(dirfd, from, dirfd, to, flags);
        },
        [](int fd, int operation) { return ::flock(fd, operation); },
    };
    return calls;
}

FolderError::FolderError(const std::string& path, int error)
    : std::runtime_error(shownName(path) + ": " + systemErrorText(error)), error_(error)
{
}

SyncFolder::SyncFolder(const std::string& path, FolderCalls calls) : sys_(std::move(calls)), path_(path)
{
    fd_ = sys_.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd_ < 0)
        throw FolderError(path, errno);
}

SyncFolder::~SyncFolder()
{
    sys_.close(fd_);
}

bool SyncFolder::lockAgainstOtherSyncs(std::chrono::milliseconds wait, const std::function<void()>& waiting) const
{
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (sys_.flock(fd_, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw FolderError(path_, errno);
        if (std::chrono::steady_clock::now() >= until)
            return false;
        waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> SyncFolder::tidy() const
{
    const int fd = ::dup(fd_);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir)
        throw FolderError(path_, errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = sys_.readdir(dir)) {
        names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw FolderError(path_, error);

    std::vector<std::string> notes;
    for (const std::string& name : names) {
        if (name.starts_with(asidePrefix)) {
            const std::string original = name.substr(asidePrefix.size());
            if (sys_.renameat2(fd_, name.c_str(), original.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno != EEXIST)
                    throw FolderError(where(name), errno);
                notes.push_back(say("%1: set aside by a sync that was stopped, and its name taken since; left as it is",
                                    "%1: odložena zastavenou synchronizací a její jméno je mezitím obsazené; "
                                    "zůstala, jak je",
                                    {shownName(where(name))}));
            }
        } else if (name.starts_with(newPrefix) || name.starts_with(temporaryPrefix)) {
            if (sys_.unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
                throw FolderError(where(name), errno);
        }
    }
    return notes;
}

std::optional<std::string> SyncFolder::read(const std::string& name) const
{
    const int fd = sys_.openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw FolderError(where(name), errno);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = sys_.read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            sys_.close(fd);
            throw FolderError(where(name), error);
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    sys_.close(fd);
    return bytes;
}

std::vector<VdirFile> SyncFolder::cards() const
{
    const int fd = ::dup(fd_);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir)
        throw FolderError(path_, errno);
    ::rewinddir(dir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = sys_.readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st{};
        if (name.size() > 4 && name.ends_with(".vcf") &&
            sys_.fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw FolderError(path_, error);
    std::vector<VdirFile> files;
    for (const std::string& name : names)
        if (std::optional<std::string> bytes = read(name))
            files.push_back({name, std::move(*bytes)});
    return files;
}

void SyncFolder::writeAll(int fd, std::string_view bytes, const std::string& name) const
{
    int error = 0;
    while (!bytes.empty() && error == 0) {
        const ssize_t written = sys_.write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (error == 0 && sys_.fsync(fd) != 0)
        error = errno;
    if (error != 0) {
        sys_.close(fd);
        throw FolderError(where(name), error);
    }
}

bool SyncFolder::create(const std::string& name, const std::string& bytes) const
{
    const int fd = sys_.openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return createNamed(name, bytes);  // no unnamed files on this file system
        throw FolderError(where(name), errno);
    }
    writeAll(fd, bytes, name);
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
    const int linked = sys_.linkat(AT_FDCWD, unnamed.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW);
    const int error = errno;
    sys_.close(fd);
    if (linked == 0)
        return true;
    if (error == EEXIST)
        return false;
    if (error == ENOENT)
        return createNamed(name, bytes);  // no /proc
    throw FolderError(where(name), error);
}

// A hidden name of this process only, removed right after the link; one
// that a kill leaves is removed by the next sync's tidy.
bool SyncFolder::createNamed(const std::string& name, const std::string& bytes) const
{
    const std::string temporary = writeTemporary(std::string(newPrefix) + '-', name, bytes);
    const bool linked = sys_.linkat(fd_, temporary.c_str(), fd_, name.c_str(), 0) == 0;
    const int error = errno;
    sys_.unlinkat(fd_, temporary.c_str(), 0);
    if (!linked && error != EEXIST)
        throw FolderError(where(name), error);
    return linked;
}

SyncFolder::Removal SyncFolder::removeIfUnchanged(const std::string& name, const std::string& hash) const
{
    if (name.size() > longestAsideName)
        return Removal::Kept;
    const std::string aside = std::string(asidePrefix) + name;
    if (sys_.renameat2(fd_, name.c_str(), aside.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT)
            return Removal::Gone;
        throw FolderError(where(name), errno);
    }
    const std::optional<std::string> bytes = read(aside);
    if (bytes && contentHash(*bytes) == hash) {
        if (sys_.unlinkat(fd_, aside.c_str(), 0) != 0) {
            const int error = errno;
            (void)sys_.renameat2(fd_, aside.c_str(), name.c_str(), RENAME_NOREPLACE);
            throw FolderError(where(name), error);
        }
        return Removal::Removed;
    }
    if (sys_.renameat2(fd_, aside.c_str(), name.c_str(), RENAME_NOREPLACE) != 0)
        throw FolderError(where(aside), errno);
    return Removal::ChangedMeanwhile;
}

SyncFolder::Update SyncFolder::updateIfUnchanged(const std::string& name, const std::string& hash,
                                                 const std::string& bytes) const
{
    if (const std::optional<std::string> now = read(name); now && *now == bytes)
        return Update::AlreadyDone;
    if (name.size() > longestAsideName)
        return Update::Kept;
    const std::string aside = std::string(asidePrefix) + name;
    if (sys_.renameat2(fd_, name.c_str(), aside.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT)
            return Update::Gone;
        throw FolderError(where(name), errno);
    }
    const std::optional<std::string> before = read(aside);
    if (!before || contentHash(*before) != hash || !create(name, bytes)) {
        if (sys_.renameat2(fd_, aside.c_str(), name.c_str(), RENAME_NOREPLACE) != 0)
            throw FolderError(where(aside), errno);
        return Update::ChangedMeanwhile;
    }
    if (sys_.unlinkat(fd_, aside.c_str(), 0) != 0)
        throw FolderError(where(aside), errno);
    return Update::Updated;
}

std::string SyncFolder::writeTemporary(const std::string& prefix, const std::string& name,
                                       const std::string& bytes) const
{
    std::string temporary = prefix + uniqueSuffix();
    const int fd = sys_.openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        throw FolderError(where(temporary), errno);
    try {
        writeAll(fd, bytes, name);
    } catch (const FolderError&) {
        sys_.unlinkat(fd_, temporary.c_str(), 0);
        throw;
    }
    sys_.close(fd);
    return temporary;
}

void SyncFolder::replace(const std::string& name, const std::string& bytes) const
{
    const std::string temporary = writeTemporary(std::string(temporaryPrefix), name, bytes);
    if (sys_.renameat2(fd_, temporary.c_str(), name.c_str(), 0) != 0) {
        const int error = errno;
        sys_.unlinkat(fd_, temporary.c_str(), 0);
        throw FolderError(where(name), error);
    }
}

void SyncFolder::rename(const std::string& from, const std::string& to) const
{
    if (sys_.renameat2(fd_, from.c_str(), to.c_str(), 0) != 0 && errno != ENOENT)
        throw FolderError(where(from), errno);
}

void SyncFolder::remove(const std::string& name) const
{
    if (sys_.unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
        throw FolderError(where(name), errno);
}

void SyncFolder::syncDirectory() const
{
    if (sys_.fsync(fd_) != 0 && errno != EINVAL)
        throw FolderError(path_, errno);
}
