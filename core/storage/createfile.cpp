#include "createfile.h"

#include "temporaryfile.h"

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

namespace datafile {

namespace {

// The file a missing `path` is created as: through a dangling symbolic
// link, where it points, as open(2) would create it.
std::filesystem::path creationTarget(const SystemCalls& sys, const char* path)
{
    std::filesystem::path target = path;
    for (int links = 0;; ++links) {
        std::array<char, PATH_MAX> buffer{};
        const ssize_t length = sys.readlink(target.c_str(), buffer.data(), buffer.size());
        if (length < 0 && (errno == EINVAL || errno == ENOENT))
            return target;
        if (length < 0)
            fail(errno);
        if (links == 40 || static_cast<std::size_t>(length) == buffer.size())
            fail(ELOOP);
        const std::filesystem::path next(std::string(buffer.data(), static_cast<std::size_t>(length)));
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
}

} // namespace

bool createWith(const SystemCalls& sys, const char* path, const std::string& records, const Deadline& deadline)
{
    const std::filesystem::path target = creationTarget(sys, path);
    const std::filesystem::path directoryPath = target.parent_path();
    const std::string name = target.filename().string();
    // Read access for the directory's sync; a directory that only lets its
    // users in and create files gets none.
    auto opened = retryOnInterrupt([&] {
        return sys.openat(AT_FDCWD, directoryPath.empty() ? "." : directoryPath.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    const bool syncable = opened.error != EACCES;
    if (!syncable)
        opened = retryOnInterrupt([&] {
            return sys.openat(AT_FDCWD, directoryPath.empty() ? "." : directoryPath.c_str(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        });
    if (opened.error)
        fail(opened.error);
    Descriptor directory(sys, opened.value);
    using Holds = ESaveIncomplete::Holds;
    const auto finish = [&](int error) {
        if (!error && syncable)
            error = syncError(sys, directory.get());
        if (error)
            failIncomplete(error, Holds::NewList, records.size());
        return true;
    };
    std::size_t written = 0;

    // Unnamed until it is whole; a failure leaves nothing.
    TemporaryFile unnamed(sys, directory.get(), name);
    int error = unnamed.createUnnamed(0666);
    if (!error) {
        if ((error = writeAll(sys, unnamed.fd(), records, written)) || (error = syncError(sys, unnamed.fd())))
            fail(error, FileStep::Write);
        error = unnamed.linkAs(name.c_str());
        if (error == EEXIST)
            return false;
        if (!error)
            return finish(unnamed.close());
        if (error == EIO)
            fail(error, FileStep::Write);
    } else if (error != EOPNOTSUPP && error != EISDIR) {
        fail(error);
    }

    // Named from the start, and locked: removed again on any failure until
    // its records are synced.
    const auto created = retryOnInterrupt([&] {
        return sys.openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (created.error == EEXIST)
        return false;
    if (created.error)
        fail(created.error);
    Descriptor file(sys, created.value);
    lock(sys, file.get(), F_WRLCK, deadline);
    // Another instance may have opened it before the lock and saved.
    struct stat status{}, entry{};
    if (sys.fstat(file.get(), &status) != 0 || status.st_size != 0 ||
        sys.fstatat(directory.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(entry, status))
        return false;
    if ((error = writeAll(sys, file.get(), records, written)) || (error = syncError(sys, file.get()))) {
        sys.unlinkat(directory.get(), name.c_str());
        fail(error, FileStep::Write);
    }
    return finish(file.close());
}

} // namespace datafile
