#include "adresarsoubor.h"

#include "inouterror.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>

AddressBookFile datovySoubor;

namespace {

[[noreturn]] void fail(FileStep step = FileStep::Other)
{
    throw EInOutError(windowsErrorCode(errno, step));
}

template <typename Call>
auto retryOnInterrupt(Call call)
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// An open descriptor that is closed on every path; close() reports the error
// of a close the operation depends on.
class Descriptor {
public:
    Descriptor(const SystemCalls& sys, int fd) : sys_(sys), fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            sys_.close(fd_);
    }

    [[nodiscard]] int get() const noexcept { return fd_; }

    void close()
    {
        const int fd = std::exchange(fd_, -1);
        if (sys_.close(fd) != 0 && errno != EINTR)
            fail();
    }

private:
    const SystemCalls& sys_;
    int fd_;
};

// Opens a path relative to the working directory of this moment.
Descriptor openOrFail(const SystemCalls& sys, const char* path, int flags, mode_t mode = 0)
{
    const int fd = retryOnInterrupt([&] { return sys.openat(AT_FDCWD, path, flags | O_CLOEXEC, mode); });
    if (fd < 0)
        fail();
    return {sys, fd};
}

void writeRecords(const SystemCalls& sys, int fd, const TAdresar& list)
{
    for (int i = 1; i <= list.pocet(); ++i) {
        const ssize_t written =
            retryOnInterrupt([&] { return sys.write(fd, &list.slot(i), recordSize); });
        if (written < 0)
            fail(FileStep::Write);
        if (static_cast<std::size_t>(written) < recordSize)
            throw EInOutError(EInOutError::diskFull);
    }
}

void syncOrFail(const SystemCalls& sys, int fd)
{
    if (retryOnInterrupt([&] { return sys.fsync(fd); }) != 0)
        fail(FileStep::Write);
}

// A file beside the data file that takes the new contents. Where the file
// system allows, it gets a name only just before its rename, so a crash
// leaves at most that one name behind; otherwise it is named from the start.
// Either way it is removed on every path but its rename.
class TemporaryFile {
public:
    TemporaryFile(const SystemCalls& sys, int dirfd, std::string baseName)
        : sys_(sys), dirfd_(dirfd), baseName_(std::move(baseName))
    {
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        fd_.reset();
        if (!name_.empty())
            sys_.unlinkat(dirfd_, name_.c_str());
    }

    // Returns false, with errno set, where the directory refuses new files.
    bool create()
    {
        const int unnamed = retryOnInterrupt([&] {
            return sys_.openat(dirfd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        });
        if (unnamed >= 0) {
            fd_.emplace(sys_, unnamed);
            return true;
        }
        if (refusesNewFiles(errno))
            return false;
        // No unnamed files here (EOPNOTSUPP, EISDIR on older kernels): a named one.
        return nameFreshly([&](const char* name) {
            const int fd = retryOnInterrupt([&] {
                return sys_.openat(dirfd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            });
            if (fd >= 0)
                fd_.emplace(sys_, fd);
            return fd >= 0;
        });
    }

    [[nodiscard]] int fd() const { return fd_->get(); }

    // Puts the complete file in place of `target`.
    void replace(const std::string& target)
    {
        // The contents are synced already: the rename follows the link at
        // once, and the close comes last.
        if (name_.empty())
            linkUnderFixedName();
        if (sys_.renameat(dirfd_, name_.c_str(), target.c_str()) != 0)
            fail();
        name_.clear();
        fd_->close();
    }

    static bool refusesNewFiles(int error) { return error == EACCES || error == EPERM || error == EROFS; }

private:
    // The name only lives between the link and the rename. One that a killed
    // save left behind is taken over, so that at most one is ever left.
    void linkUnderFixedName()
    {
        std::string name = baseName_ + ".tmp";
        if (sys_.linkat(fd(), dirfd_, name.c_str()) != 0) {
            if (errno != EEXIST || sys_.unlinkat(dirfd_, name.c_str()) != 0 ||
                sys_.linkat(fd(), dirfd_, name.c_str()) != 0)
                fail();
        }
        name_ = std::move(name);
    }

    // Tries `attempt` with unused names until one succeeds; errno tells why not.
    template <typename Attempt>
    bool nameFreshly(Attempt attempt)
    {
        std::random_device seed;
        std::mt19937 random(seed());
        for (int tries = 0; tries < 100; ++tries) {
            std::string name = baseName_ + '.' + std::to_string(random() % 1000000) + ".tmp";
            if (attempt(name.c_str())) {
                name_ = std::move(name);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    const SystemCalls& sys_;
    int dirfd_;
    std::string baseName_;
    std::string name_;
    std::optional<Descriptor> fd_;
};

} // namespace

AddressBookFile::AddressBookFile(std::filesystem::path path, SystemCalls calls)
    : sys_(std::move(calls)), path_(std::move(path))
{
}

void AddressBookFile::NovyAdresar(TAdresar& list) const
{
    Descriptor file = openOrFail(sys_, path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    file.close();
    list.Vyprazdnit();
}

void AddressBookFile::Ulozit(const TAdresar& list) const
{
    // Opening the existing file first keeps its errors: no address book yet,
    // no access to it.
    Descriptor file = openOrFail(sys_, path_.c_str(), O_RDWR);

    struct stat fileStat{};
    if (sys_.fstat(file.get(), &fileStat) != 0)
        fail();

    const auto rewriteInPlace = [&] {
        writeRecords(sys_, file.get(), list);
        if (S_ISREG(fileStat.st_mode)) {
            const auto size = static_cast<off_t>(recordSize * static_cast<std::size_t>(list.pocet()));
            if (retryOnInterrupt([&] { return sys_.ftruncate(file.get(), size); }) != 0)
                fail(FileStep::Write);
            syncOrFail(sys_, file.get());
        }
        file.close();
    };

    // A rename would replace a link with a plain file, or a device with one.
    struct stat linkStat{};
    const bool isLink = ::lstat(path_.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode);
    if (isLink || !S_ISREG(fileStat.st_mode)) {
        rewriteInPlace();
        return;
    }

    std::filesystem::path directory = path_.parent_path();
    if (directory.empty())
        directory = ".";
    Descriptor dir = openOrFail(sys_, directory.c_str(), O_RDONLY | O_DIRECTORY);

    const std::string name = path_.filename().string();
    TemporaryFile temporary(sys_, dir.get(), name);
    if (!temporary.create()) {
        // A writable file in a directory that takes no new files: rewrite it
        // as it always could be.
        if (TemporaryFile::refusesNewFiles(errno)) {
            rewriteInPlace();
            return;
        }
        fail();
    }
    if (sys_.fchmod(temporary.fd(), fileStat.st_mode & 07777) != 0)
        fail();
    writeRecords(sys_, temporary.fd(), list);
    syncOrFail(sys_, temporary.fd());
    temporary.replace(name);
    syncOrFail(sys_, dir.get());
    file.close();
}

LoadResult AddressBookFile::Nacist(TAdresar& list) const
{
    // Read and write access, as the file has always been opened for loading.
    Descriptor file = openOrFail(sys_, path_.c_str(), O_RDWR);

    struct stat fileStat{};
    if (sys_.fstat(file.get(), &fileStat) != 0)
        fail();
    const auto records = static_cast<std::size_t>(fileStat.st_size) / recordSize;
    const int count = static_cast<int>(std::min<std::size_t>(records, TAdresar::kapacita));

    list.setPocet(count);
    for (int i = 1; i <= count; ++i) {
        std::array<char, recordSize> buffer;
        const ssize_t got =
            retryOnInterrupt([&] { return sys_.read(file.get(), buffer.data(), buffer.size()); });
        if (got < 0)
            fail();
        if (static_cast<std::size_t>(got) < recordSize)
            throw EInOutError(EInOutError::readBeyondEnd);
        std::memcpy(&list.slot(i), buffer.data(), recordSize);
    }
    file.close();
    return records > static_cast<std::size_t>(count) ? LoadResult::OnlyFirstTen : LoadResult::Complete;
}
