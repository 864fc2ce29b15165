#include "replacebyrename.h"

#include "fileidentity.h"
#include "temporaryfile.h"

#include <array>
#include <cerrno>
#include <climits>
#include <linux/fs.h>
#include <optional>
#include <string>

namespace datafile {

namespace {

// The directory entry of the file a save replaces.
struct Location {
    Descriptor directory;
    // cppcheck-suppress unusedStructMember
    std::filesystem::path directoryPath;
    // cppcheck-suppress unusedStructMember
    std::string name;
};

// Where the opened file lives. For a symbolic link that is the file the open
// reached, so that the kernel's checks on following links still decide.
// nullopt, with the reason in `error` where there is one, if it cannot be opened.
std::optional<Location> locate(const SystemCalls& sys, const char* path, const OpenedFile& file, int& error)
{
    struct stat link{};
    if (sys.fstatat(AT_FDCWD, path, &link, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return std::nullopt;
    }
    std::filesystem::path real = path;
    if (S_ISLNK(link.st_mode)) {
        std::array<char, PATH_MAX> target{};
        const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
        const ssize_t length = sys.readlink(self.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
            error = length < 0 ? errno : 0;
            return std::nullopt;
        }
        real = std::string(target.data(), static_cast<std::size_t>(length));
    }
    const std::filesystem::path directory = real.parent_path();
    // Read access, which the directory's sync needs.
    const auto opened = retryOnInterrupt([&] {
        return sys.openat(AT_FDCWD, directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    if (opened.error) {
        error = opened.error;
        return std::nullopt;
    }
    return Location{Descriptor(sys, opened.value), directory, real.filename().string()};
}

// An append-only or immutable directory takes a new file but not its rename,
// and would keep it.
bool directoryKeepsEntries(const SystemCalls& sys, int directory)
{
    int flags = 0;
    return sys.getInodeFlags(directory, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

} // namespace

Attempt replaceByRename(const SystemCalls& sys, const char* path, const OpenedFile& file, const std::string& records,
                        SaveReport& report)
{
    const auto refuse = [&](WhyInPlace why, int error = 0) {
        if (error == EIO)
            fail(error, FileStep::Write);
        report.why = why;
        return Attempt::Refused;
    };
    if (file.status.st_nlink != 1)
        return refuse(WhyInPlace::SecondLink);
    int error = 0;
    const std::optional<Location> location = locate(sys, path, file, error);
    if (!location)
        return refuse(WhyInPlace::DirectoryNotOpened, error);
    const int directory = location->directory.get();
    struct stat entry{};
    if (sys.fstatat(directory, location->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(WhyInPlace::EntryNotFound, errno);
    if (!sameFile(entry, file.status))
        return refuse(WhyInPlace::EntryNotFound);
    if (directoryKeepsEntries(sys, directory))
        return refuse(WhyInPlace::DirectoryKeepsEntries);

    TemporaryFile temporary(sys, directory, location->name);
    std::size_t written = 0;
    if ((error = temporary.create()))
        return refuse(WhyInPlace::DirectoryRefusesNewFile, error);
    if ((error = copyInodeFlags(sys, file.fd.get(), temporary.fd())))
        return refuse(WhyInPlace::FlagsNotTransferable, error);
    if ((error = writeAll(sys, temporary.fd(), records, written)))
        return refuse(WhyInPlace::NoRoomForNewFile, error);
    if ((error = takeIdentity(sys, file, temporary.fd())))
        return refuse(WhyInPlace::IdentityNotTransferable, error);
    if ((error = syncError(sys, temporary.fd())))
        return refuse(WhyInPlace::NoRoomForNewFile, error);
    // Only the very file the open reached is replaced. Other instances wait
    // for the lock, so only another program can have moved it meanwhile.
    if (!pathNames(sys, path, file) ||
        sys.fstatat(directory, location->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(entry, file.status))
        return Attempt::NameMoved;
    // The name lives from here to the rename, the only moment a kill can
    // leave it behind.
    if ((error = temporary.link())) {
        if (error != EEXIST)
            return refuse(WhyInPlace::NameRefused, error);
        for (int n = 1; n <= AddressBookFile::temporaryNames; ++n)
            report.leftovers.push_back(
                (location->directoryPath / (location->name + ".ukladani-" + std::to_string(n))).string());
        return refuse(WhyInPlace::NamesTaken);
    }
    if ((error = temporary.renameOverTarget()))
        return refuse(WhyInPlace::RenameRefused, error);

    // The new file is in place: what fails now says so.
    if ((error = syncError(sys, directory)) || (error = temporary.close()))
        failIncomplete(error, ESaveIncomplete::Holds::NewList, records.size());
    return Attempt::Done;
}

} // namespace datafile
