#include "synclock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The directory the file lives in, through any symbolic link, so that syncs
// that name the file differently meet at one lock.
int openDirectory(const std::filesystem::path& dataFile)
{
    std::error_code error;
    std::filesystem::path file = std::filesystem::canonical(dataFile, error);
    if (error)
        file = std::filesystem::absolute(dataFile, error);
    if (error)
        return -1;
    return ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

SyncLock::SyncLock(SyncLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SyncLock& SyncLock::operator=(SyncLock&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SyncLock::~SyncLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<SyncLock> SyncLock::take(const std::filesystem::path& dataFile)
{
    SyncLock lock(openDirectory(dataFile));
    if (lock.fd_ < 0)
        return lock;  // the open of the file itself will say what is wrong
    int error = 0;
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0 && (error = errno) == EINTR)
        error = 0;
    if (error == EWOULDBLOCK)
        return std::nullopt;
    if (error != 0)
        ::close(std::exchange(lock.fd_, -1));  // not held, so no directory's lock
    return lock;
}

bool SyncLock::holds(const std::filesystem::path& directory) const
{
    struct stat held{}, named{};
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::stat(directory.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
