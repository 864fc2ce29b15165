/*
 * Builds a new file beside the target and renames it over the target. The calls go create, link,
 * renameOverTarget, with the contents written before link. name_ is set only while a directory
 * entry exists, which tells link whether one is still needed and the destructor whether to remove
 * one.
 */
#include "temporaryfile.h"

#include "addressbookfile.h"

#include <cerrno>
#include <utility>

namespace datafile {

TemporaryFile::TemporaryFile(const SystemCalls& sys, int directory, std::string target)
    : sys_(sys), directory_(directory), target_(std::move(target))
{
}

TemporaryFile::~TemporaryFile()
{
    fd_.reset();
    if (!name_.empty())
        sys_.unlinkat(directory_, name_.c_str());
}

int TemporaryFile::createUnnamed(mode_t mode)
{
    // No O_EXCL here: together with O_TMPFILE it would forbid the later linkat.
    const auto unnamed = retryOnInterrupt([&] { return sys_.openat(directory_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
    if (!unnamed.error)
        fd_.emplace(sys_, unnamed.value);
    return unnamed.error;
}

int TemporaryFile::create()
{
    const int error = createUnnamed(0600);
    // EISDIR: a kernel without O_TMPFILE.
    if (error != EOPNOTSUPP && error != EISDIR)
        return error;
    return claimName([&](const char* name) {
        const auto named = retryOnInterrupt([&] {
            return sys_.openat(directory_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (!named.error)
            fd_.emplace(sys_, named.value);
        return named.error;
    });
}

int TemporaryFile::link()
{
    if (!name_.empty())
        return 0;
    return claimName([&](const char* name) { return linkAs(name); });
}

int TemporaryFile::linkAs(const char* name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd());
    if (sys_.linkat(AT_FDCWD, self.c_str(), directory_, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    // ENOENT can mean that /proc is not mounted; the descriptor is then linked directly, which may
    // need a capability.
    if (errno != ENOENT)
        return errno;
    return sys_.linkat(fd(), "", directory_, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int TemporaryFile::renameOverTarget()
{
    if (sys_.renameat(directory_, name_.c_str(), target_.c_str()) != 0)
        return errno;
    // The entry now is the target's; with the name cleared, the destructor has nothing to unlink.
    name_.clear();
    return 0;
}

// Tries the target's name with .ukladani-1, then -2 and so on. A taken name moves on to the next,
// any other error ends the search, and EEXIST at the end means all were taken.
template <typename Claim>
int TemporaryFile::claimName(Claim claim)
{
    for (int n = 1; n <= AddressBookFile::temporaryNames; ++n) {
        std::string name = target_ + ".ukladani-" + std::to_string(n);
        const int error = claim(name.c_str());
        if (!error) {
            name_ = std::move(name);
            return 0;
        }
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

} // namespace datafile
