#pragma once

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

// The system calls the data file goes through, every one of them. Each
// returns what the call returns and sets errno as it does. Tests replace
// single calls to produce faults that a real file cannot (a short read, a
// failed rename).
struct SystemCalls {
    std::function<int(int dirfd, const char* path, int flags, mode_t mode)> openat;
    std::function<ssize_t(int fd, void* buf, size_t count)> read;
    std::function<ssize_t(int fd, const void* buf, size_t count, off_t offset)> pwrite;
    std::function<int(int fd, struct stat* st)> fstat;
    // fstatat(2); AT_SYMLINK_NOFOLLOW in `flags` makes it lstat.
    std::function<int(int dirfd, const char* path, struct stat* st, int flags)> fstatat;
    std::function<int(int fd, int flags)> setStatusFlags;
    // Takes the open file description lock `lock` (F_OFD_SETLKW), waiting at
    // most `timeout` for it; -1 with ETIMEDOUT when the time ran out.
    std::function<int(int fd, struct flock* lock, std::chrono::milliseconds timeout)> waitForOpenFileLock;
    std::function<int(int fd, int mode, off_t offset, off_t length)> fallocate;
    std::function<int(int fd, off_t length)> ftruncate;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd, uid_t owner, gid_t group)> fchown;
    std::function<ssize_t(int fd, char* list, size_t size)> flistxattr;
    std::function<ssize_t(int fd, const char* name, void* value, size_t size)> fgetxattr;
    std::function<int(int fd, const char* name, const void* value, size_t size)> fsetxattr;
    std::function<int(int fd, const char* name)> fremovexattr;
    // The inode flags of chattr(1) (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS).
    std::function<int(int fd, int* flags)> getInodeFlags;
    std::function<int(int fd, const int* flags)> setInodeFlags;
    std::function<ssize_t(const char* path, char* buf, size_t size)> readlink;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    std::function<int(int dirfd, const char* from, const char* to)> renameat;
    std::function<int(int dirfd, const char* path)> unlinkat;
    std::function<int(int fromDirfd, const char* from, int toDirfd, const char* to, int flags)> linkat;
    std::function<int(int resource, struct rlimit* limit)> getrlimit;

    // The operating system's own calls.
    [[nodiscard]] static const SystemCalls& real();
};
