#include "systemcalls.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

const SystemCalls& SystemCalls::real()
{
    static const SystemCalls calls{
        .openat = [](int dirfd, const char* path, int flags, mode_t mode) {
            return ::openat(dirfd, path, flags, mode);
        },
        .read = ::read,
        .write = ::write,
        .fstat = ::fstat,
        .ftruncate = ::ftruncate,
        .fchmod = ::fchmod,
        .fsync = ::fsync,
        .close = ::close,
        .renameat = [](int dirfd, const char* from, const char* to) {
            return ::renameat(dirfd, from, dirfd, to);
        },
        .unlinkat = [](int dirfd, const char* path) { return ::unlinkat(dirfd, path, 0); },
        .linkat = [](int fd, int dirfd, const char* path) {
            // Through /proc needs no privilege; without /proc, the direct form
            // works for those allowed it.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            const int linked = ::linkat(AT_FDCWD, self.c_str(), dirfd, path, AT_SYMLINK_FOLLOW);
            if (linked == 0 || errno != ENOENT)
                return linked;
            return ::linkat(fd, "", dirfd, path, AT_EMPTY_PATH);
        },
    };
    return calls;
}
