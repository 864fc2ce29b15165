#pragma once

#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

// The POSIX calls the data file goes through. Tests replace single calls to
// produce faults that a real file cannot (a short read, a failed rename).
struct SystemCalls {
    std::function<int(int dirfd, const char* path, int flags, mode_t mode)> openat;
    std::function<ssize_t(int fd, void* buf, size_t count)> read;
    std::function<ssize_t(int fd, const void* buf, size_t count)> write;
    std::function<int(int fd, struct stat* st)> fstat;
    std::function<int(int fd, off_t length)> ftruncate;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    std::function<int(int dirfd, const char* from, const char* to)> renameat;
    std::function<int(int dirfd, const char* path)> unlinkat;
    // Gives the open unnamed file `fd` the name `path` in `dirfd`.
    std::function<int(int fd, int dirfd, const char* path)> linkat;

    // The operating system's own calls.
    [[nodiscard]] static const SystemCalls& real();
};
