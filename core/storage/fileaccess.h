#pragma once

// What every step of a load or a save uses: system calls retried on EINTR,
// descriptors closed on every path, the data file's open, whole writes and
// syncs, and the errors that stop a save. The steps themselves live beside
// this file: filelock (the lock and its wait), writeinplace, replacebyrename,
// fileidentity (what a new file takes of the old one) and createfile.

#include "inouterror.h"
#include "systemcalls.h"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace datafile {

[[noreturn]] void fail(int error, FileStep step = FileStep::Other);

// A save that failed once the file began to change.
[[noreturn]] void failIncomplete(int error, ESaveIncomplete::Holds holds, std::size_t newBytes,
                                 std::size_t oldBytes = 0);

// A system call's result, and its errno when it failed (0 when it worked).
// cppcheck does not see the members used through retryOnInterrupt()'s callers.
template <typename T>
struct Outcome {
    T value;
    // cppcheck-suppress unusedStructMember
    int error;
};

// Calls `call` until it is not interrupted by a signal (EINTR).
template <typename Call>
auto retryOnInterrupt(Call call)
{
    using Result = decltype(call());
    for (;;) {
        const Result value = call();
        if (value >= 0)
            return Outcome<Result>{value, 0};
        if (errno != EINTR)
            return Outcome<Result>{value, errno};
    }
}

// An open descriptor that is closed on every path.
class Descriptor {
public:
    Descriptor(const SystemCalls& sys, int fd) : sys_(&sys), fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : sys_(other.sys_), fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            sys_->close(fd_);
    }

    [[nodiscard]] int get() const noexcept { return fd_; }

    // 0, or the error of the close, which for a file just written may report
    // a write that was lost.
    int close()
    {
        const int fd = std::exchange(fd_, -1);
        if (sys_->close(fd) != 0 && errno != EINTR)
            return errno;
        return 0;
    }

private:
    const SystemCalls* sys_;
    int fd_;
};

struct OpenedFile {
    Descriptor fd;
    struct stat status;
};

bool sameFile(const struct stat& a, const struct stat& b);

// Whether `path` still names the opened file.
bool pathNames(const SystemCalls& sys, const char* path, const OpenedFile& file);

// Opens the data file relative to the working directory of this moment. It
// never blocks, and refuses anything but a regular file: a FIFO or a device
// would take a save and give nothing back. nullopt for a missing file where
// that is allowed.
std::optional<OpenedFile> openDataFile(const SystemCalls& sys, const char* path, int flags,
                                       bool missingAllowed = false);

// Writes all of `bytes` from the file's start, counting in `written` what
// is there; 0, or why not all.
int writeAll(const SystemCalls& sys, int fd, const std::string& bytes, std::size_t& written);

// 0, or the error of fsync(2).
int syncError(const SystemCalls& sys, int fd);

// A size limit (ulimit -f) stops a write midway, or kills the process where
// a write starts at it: refuse beforehand what could not be written whole.
void checkSizeLimit(const SystemCalls& sys, std::size_t size);

// What a save may give up to another program's file: a name that no longer
// names the opened file sends it back to the open.
enum class Attempt { Done, Refused, NameMoved };

} // namespace datafile
