#include "bookinuse.h"

#include "inouterror.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The directory the file lives in, through any symbolic link, so that a
// window and a sync that name the file differently meet at one lock.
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

// flock, again after a signal; the result is 0 or errno.
int lockDirectory(int fd, int operation)
{
    while (::flock(fd, operation) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

} // namespace

BookInUseLock::BookInUseLock(BookInUseLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BookInUseLock& BookInUseLock::operator=(BookInUseLock&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

BookInUseLock::~BookInUseLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

BookInUseLock BookInUseLock::forWindow(const std::filesystem::path& dataFile)
{
    BookInUseLock lock(openDirectory(dataFile));
    if (!lock.held())
        return lock;  // the open of the file itself will say what is wrong
    for (int tries = 0; tries < 100; ++tries) {
        const int error = lockDirectory(lock.fd_, LOCK_SH | LOCK_NB);
        if (error == 0)
            return lock;
        if (error != EWOULDBLOCK)
            return {};
        std::this_thread::sleep_for(50ms);
    }
    throw EInOutError(EInOutError::lockViolation);
}

std::optional<BookInUseLock> BookInUseLock::forSync(const std::filesystem::path& dataFile)
{
    BookInUseLock lock(openDirectory(dataFile));
    if (!lock.held())
        return lock;
    const int error = lockDirectory(lock.fd_, LOCK_EX | LOCK_NB);
    if (error == EWOULDBLOCK)
        return std::nullopt;
    if (error != 0)
        return BookInUseLock();
    return lock;
}
