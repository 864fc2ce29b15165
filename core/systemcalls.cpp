/*
 * Binds the slots of the call table to the operating system's own functions, so that code written
 * against the table works on real files, while a caller can copy the table and swap single
 * entries. Lambdas stand where the system function is variadic, needs a fixed argument or a cast,
 * or takes one directory for both names.
 */
#include "systemcalls.h"

#include <cerrno>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

const SystemCalls& SystemCalls::real()
{
    // Built once, on the first call, which the language makes thread-safe; later calls return the
    // same table.
    static const SystemCalls calls{
        .openat = [](int dirfd, const char* path, int flags, mode_t mode) {
            return ::openat(dirfd, path, flags, mode);
        },
        .read = ::read,
        .pwrite = ::pwrite,
        .fstat = ::fstat,
        .fstatat = ::fstatat,
        .setStatusFlags = [](int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); },
        .setOpenFileLock = [](int fd, struct flock* lock) { return ::fcntl(fd, F_OFD_SETLK, lock); },
        .fallocate = ::fallocate,
        .ftruncate = ::ftruncate,
        .fchmod = ::fchmod,
        .fchown = ::fchown,
        .flistxattr = ::flistxattr,
        .fgetxattr = ::fgetxattr,
        .fsetxattr = [](int fd, const char* name, const void* value, size_t size) {
            return ::fsetxattr(fd, name, value, size, 0);
        },
        .fremovexattr = ::fremovexattr,
        .getInodeFlags = [](int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); },
        .readlink = ::readlink,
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
            // The /proc entry is itself a symbolic link; without AT_SYMLINK_FOLLOW the call would
            // try to link that entry, not the open file.
            const int linked = ::linkat(AT_FDCWD, self.c_str(), dirfd, path, AT_SYMLINK_FOLLOW);
            // Errors other than ENOENT, such as EEXIST for a taken name, go straight back to the
            // caller.
            if (linked == 0 || errno != ENOENT)
                return linked;
            return ::linkat(fd, "", dirfd, path, AT_EMPTY_PATH);
        },
        .getrlimit = [](int resource, struct rlimit* limit) {
            return ::getrlimit(static_cast<__rlimit_resource>(resource), limit);
        },
        .sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
    };
    return calls;
}
