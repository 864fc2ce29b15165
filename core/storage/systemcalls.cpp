#include "systemcalls.h"

#include <cerrno>
#include <ctime>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct LockWait {
    int fd;
    struct flock lock;
    int result = -1;
    int error = 0;
};

void* blockOnLock(void* argument)
{
    auto* wait = static_cast<LockWait*>(argument);
    wait->result = ::fcntl(wait->fd, F_OFD_SETLKW, &wait->lock);
    wait->error = errno;
    return nullptr;
}

// The kernel wakes a blocked waiter the moment the lock is free, where
// retrying now and then can miss every gap between another process's saves.
// The wait runs in a thread of its own, cancelled when the time is up: its
// fcntl is a cancellation point, and cancelling needs no signal handler of
// ours.
int lockWithin(int fd, struct flock* lock, std::chrono::milliseconds timeout)
{
    const int tried = ::fcntl(fd, F_OFD_SETLK, lock);
    if (tried == 0 || (errno != EAGAIN && errno != EACCES))
        return tried;
    if (timeout.count() <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    LockWait wait{fd, *lock};
    pthread_t thread{};
    if (const int error = ::pthread_create(&thread, nullptr, blockOnLock, &wait)) {
        errno = error;
        return -1;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    deadline.tv_sec += static_cast<time_t>(seconds.count());
    deadline.tv_nsec += static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count());
    if (deadline.tv_nsec >= 1'000'000'000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1'000'000'000;
    }
    if (::pthread_clockjoin_np(thread, nullptr, CLOCK_MONOTONIC, &deadline) != 0) {
        ::pthread_cancel(thread);
        ::pthread_join(thread, nullptr);
        // A wait cancelled just as it got the lock reports the time out; the
        // caller's close of the file then releases that lock.
        if (wait.result != 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    errno = wait.error;
    return wait.result;
}

} // namespace

const SystemCalls& SystemCalls::real()
{
    static const SystemCalls calls{
        .openat = [](int dirfd, const char* path, int flags, mode_t mode) {
            return ::openat(dirfd, path, flags, mode);
        },
        .read = ::read,
        .pwrite = ::pwrite,
        .fstat = ::fstat,
        .fstatat = ::fstatat,
        .setStatusFlags = [](int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); },
        .waitForOpenFileLock = lockWithin,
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
        .setInodeFlags = [](int fd, const int* flags) { return ::ioctl(fd, FS_IOC_SETFLAGS, flags); },
        .readlink = ::readlink,
        .fsync = ::fsync,
        .close = ::close,
        .renameat = [](int dirfd, const char* from, const char* to) {
            return ::renameat(dirfd, from, dirfd, to);
        },
        .unlinkat = [](int dirfd, const char* path) { return ::unlinkat(dirfd, path, 0); },
        .linkat = ::linkat,
        .getrlimit = [](int resource, struct rlimit* limit) {
            return ::getrlimit(static_cast<__rlimit_resource>(resource), limit);
        },
    };
    return calls;
}
