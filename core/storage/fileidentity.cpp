/*
 * Carries owner, mode, extended attributes and inode flags from an old data file to the one that
 * replaces it, and puts back mode and capability on a file after its privileges were dropped.
 * takeIdentity works in a fixed order, owner, attributes, mode, and then reads the result back,
 * since a call that succeeds need not have set all it was given. The functions that return int
 * give 0 or an errno value, with EPERM for a result that does not match; restorePrivileges reports
 * nothing.
 */
#include "fileidentity.h"

#include <algorithm>
#include <cerrno>
#include <linux/fs.h>
#include <utility>

namespace datafile {

namespace {

constexpr const char* capabilityAttribute = "security.capability";

// The chattr flags a file keeps when a new one replaces it. Append-only and
// immutable files are never opened for writing, and the rest belong to the
// file system.
constexpr int copiedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                            FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

} // namespace

Privileges privilegesOf(const SystemCalls& sys, const OpenedFile& file)
{
    Privileges privileges{file.status.st_mode & 07777, std::nullopt};
    // Any failure to read the attribute, not just its absence, leaves the capability empty, and
    // restorePrivileges then leaves that attribute alone.
    if (std::string value; attributeValue(sys, file.fd.get(), capabilityAttribute, value) == 0)
        privileges.capability = std::move(value);
    return privileges;
}

// Linux may clear the set-ID bits and the file capability when a file is written, so this belongs
// after the last write. It sets only what differs, and a refusal is ignored.
void restorePrivileges(const SystemCalls& sys, int fd, const Privileges& privileges)
{
    struct stat status{};
    if (sys.fstat(fd, &status) == 0 && (status.st_mode & 07777) != privileges.mode)
        (void)sys.fchmod(fd, privileges.mode);
    std::string capability;
    if (privileges.capability && (attributeValue(sys, fd, capabilityAttribute, capability) != 0 ||
                                  capability != *privileges.capability))
        (void)sys.fsetxattr(fd, capabilityAttribute, privileges.capability->data(), privileges.capability->size());
}

int attributeNames(const SystemCalls& sys, int fd, std::vector<std::string>& names)
{
    std::string list;
    for (;;) {
        // The first call asks for the size, the second fetches the list. If the list grew in
        // between, the second gives ERANGE and both run again; if it shrank, the resize cuts the
        // rest.
        const ssize_t size = sys.flistxattr(fd, nullptr, 0);
        if (size <= 0)
            return size == 0 || errno == EOPNOTSUPP ? 0 : errno;
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = sys.flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return errno;
    }
    // Names come back to back, each ended by a zero byte: "user.a\0user.b\0" gives user.a from 0,
    // then user.b from 7, and the loop ends at 14.
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        names.push_back(list.substr(start, end - start));
        start = end == std::string::npos ? list.size() : end + 1;
    }
    return 0;
}

int attributeValue(const SystemCalls& sys, int fd, const std::string& name, std::string& value)
{
    for (;;) {
        const ssize_t size = sys.fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0)
            return errno;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = sys.fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE)
            return errno;
    }
}

int copyAttributes(const SystemCalls& sys, int from, int to)
{
    std::vector<std::string> wanted, present;
    if (const int error = attributeNames(sys, from, wanted))
        return error;
    if (const int error = attributeNames(sys, to, present))
        return error;
    // A new file can start with attributes of its own, such as an access list inherited from its
    // directory; those the old file lacks must go.
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            sys.fremovexattr(to, name.c_str()) != 0)
            return errno;
    }
    for (const std::string& name : wanted) {
        std::string value;
        if (const int error = attributeValue(sys, from, name, value))
            return error;
        if (sys.fsetxattr(to, name.c_str(), value.data(), value.size()) != 0)
            return errno;
    }
    return 0;
}

int copyInodeFlags(const SystemCalls& sys, int from, int to)
{
    int wanted = 0;
    // These errors mean the old file's file system has no such flags, so there is nothing to copy.
    if (sys.getInodeFlags(from, &wanted) != 0)
        return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL ? 0 : errno;
    int present = 0;
    // A new file whose flags cannot be read matters only if the old one has a flag to pass on.
    if (sys.getInodeFlags(to, &present) != 0)
        return (wanted & copiedFlags) != 0 ? errno : 0;
    if ((present & copiedFlags) == (wanted & copiedFlags))
        return 0;
    // Flags outside copiedFlags stay as the new file has them, because setting replaces the whole
    // word.
    const int flags = (present & ~copiedFlags) | (wanted & copiedFlags);
    if (sys.setInodeFlags(to, &flags) != 0)
        return errno;
    if (sys.getInodeFlags(to, &present) != 0)
        return errno;
    return (present & copiedFlags) == (wanted & copiedFlags) ? 0 : EPERM;
}

int takeIdentity(const SystemCalls& sys, const OpenedFile& old, int fd)
{
    struct stat status{};
    if (sys.fstat(fd, &status) != 0)
        return errno;
    // The owner comes first because a change of owner can clear the set-ID bits and the
    // capability, which the later steps set.
    if ((status.st_uid != old.status.st_uid || status.st_gid != old.status.st_gid) &&
        sys.fchown(fd, old.status.st_uid, old.status.st_gid) != 0)
        return errno;
    if (const int error = copyAttributes(sys, old.fd.get(), fd))
        return error;
    const mode_t mode = old.status.st_mode & 07777;
    // The status is read afresh, as the change of owner and a copied access list can both have
    // altered the mode.
    if (sys.fstat(fd, &status) != 0)
        return errno;
    if ((status.st_mode & 07777) != mode && sys.fchmod(fd, mode) != 0)
        return errno;
    // The kernel quietly drops what the saver may not set: a set-group-id
    // bit for a group it is not in.
    if (sys.fstat(fd, &status) != 0)
        return errno;
    std::vector<std::string> wanted, present;
    if (const int error = attributeNames(sys, old.fd.get(), wanted))
        return error;
    if (const int error = attributeNames(sys, fd, present))
        return error;
    // The order of the listed names is not fixed, so both lists are sorted before the comparison.
    // Only names are compared here, not values.
    std::sort(wanted.begin(), wanted.end());
    std::sort(present.begin(), present.end());
    const bool same = status.st_uid == old.status.st_uid && status.st_gid == old.status.st_gid &&
                      (status.st_mode & 07777) == mode && wanted == present;
    return same ? 0 : EPERM;
}

} // namespace datafile
