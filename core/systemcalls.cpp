#include "systemcalls.h"

#include <fcntl.h>
#include <stdio.h>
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
    };
    return calls;
}
