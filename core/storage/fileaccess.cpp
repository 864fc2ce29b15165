/*
 * Opens the data file, writes and syncs its bytes, and turns errno values into exceptions.
 * openDataFile keeps the descriptor together with its stat, which pathNames later compares with
 * what the path leads to. The write and sync helpers return an errno value instead of throwing, so
 * that a caller such as createWith can remove a half-made file before it calls fail().
 */
#include "fileaccess.h"

#include <cerrno>

namespace datafile {

[[noreturn]] void fail(int error, FileStep step)
{
    throw EInOutError(windowsErrorCode(error, step));
}

[[noreturn]] void failIncomplete(int error, ESaveIncomplete::Holds holds, std::size_t newBytes,
                                 std::size_t oldBytes)
{
    throw ESaveIncomplete(windowsErrorCode(error, FileStep::Write), holds, newBytes, oldBytes);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool pathNames(const SystemCalls& sys, const char* path, const OpenedFile& file)
{
    struct stat named{};
    return sys.fstatat(AT_FDCWD, path, &named, 0) == 0 && sameFile(named, file.status);
}

std::optional<OpenedFile> openDataFile(const SystemCalls& sys, const char* path, int flags, bool missingAllowed)
{
    const auto opened = retryOnInterrupt([&] { return sys.openat(AT_FDCWD, path, flags | O_CLOEXEC | O_NONBLOCK, 0); });
    if (opened.error == ENOENT && missingAllowed)
        return std::nullopt;
    if (opened.error)
        fail(opened.error);
    OpenedFile file{Descriptor(sys, opened.value), {}};
    if (sys.fstat(file.fd.get(), &file.status) != 0)
        fail(errno);
    if (!S_ISREG(file.status.st_mode))
        throw EInOutError(EInOutError::accessDenied);
    // O_NONBLOCK served the open alone, which could otherwise hang on a FIFO; it goes once the
    // file is known to be regular.
    if (sys.setStatusFlags(file.fd.get(), 0) != 0)
        fail(errno);
    return file;
}

int writeAll(const SystemCalls& sys, int fd, const std::string& bytes, std::size_t& written)
{
    written = 0;
    while (written < bytes.size()) {
        const auto done = retryOnInterrupt([&] {
            return sys.pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        });
        if (done.error)
            return done.error;
        // A write that takes nothing would repeat this loop forever, so it counts as a full disk.
        if (done.value == 0)
            return ENOSPC;
        // A short write goes on where it stopped: of 10 bytes with 4 taken, the next call writes 6
        // at offset 4.
        written += static_cast<std::size_t>(done.value);
    }
    return 0;
}

int syncError(const SystemCalls& sys, int fd)
{
    return retryOnInterrupt([&] { return sys.fsync(fd); }).error;
}

void checkSizeLimit(const SystemCalls& sys, std::size_t size)
{
    struct rlimit limit{};
    if (sys.getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        throw EInOutError(EInOutError::diskFull);
}

} // namespace datafile
