/*
 * Locks the data file and makes sure the lock is on the file the path still names, since a rename
 * during the wait would leave it on a replaced one.
 */
#include "filelock.h"

#include <cerrno>

namespace datafile {

void lock(const SystemCalls& sys, int fd, short type, const Deadline& deadline)
{
    // Zeroed start and length, counted from SEEK_SET, cover the whole file however far it grows.
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    const auto locked = retryOnInterrupt([&] { return sys.waitForOpenFileLock(fd, &request, deadline.left()); });
    if (locked.error == ETIMEDOUT)
        throw EInOutError(EInOutError::lockViolation);
}

std::optional<OpenedFile> openLocked(const SystemCalls& sys, const char* path, const Deadline& deadline,
                                     bool missingAllowed)
{
    for (;;) {
        std::optional<OpenedFile> file = openDataFile(sys, path, O_RDWR, missingAllowed);
        if (!file)
            return std::nullopt;
        lock(sys, file->fd.get(), F_WRLCK, deadline);
        if (pathNames(sys, path, *file)) {
            // The wait may have let another instance change the file in place, so its status is
            // read anew under the lock.
            if (sys.fstat(file->fd.get(), &file->status) != 0)
                fail(errno);
            return file;
        }
        if (deadline.left().count() == 0)
            throw EInOutError(EInOutError::lockViolation);
    }
}

} // namespace datafile
