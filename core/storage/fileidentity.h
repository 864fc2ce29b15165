#pragma once

// What makes a file the one it is besides its contents: owner, group, mode,
// ACL and other extended attributes, chattr flags. A replacing file takes
// them from the old one; a file written in place gets back what the write
// cleared.

#include "fileaccess.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace datafile {

// What a write or truncation of a file clears, to be put back after it: the
// set-id bits, and a capability.
struct Privileges {
    mode_t mode;
    std::optional<std::string> capability;
};

Privileges privilegesOf(const SystemCalls& sys, const OpenedFile& file);

// Only the owner may put them back, root a capability too; for anyone else
// the kernel's clearing stands.
void restorePrivileges(const SystemCalls& sys, int fd, const Privileges& privileges);

// The names of a file's extended attributes (ACLs among them); 0, or why not.
int attributeNames(const SystemCalls& sys, int fd, std::vector<std::string>& names);

// The value of one extended attribute; 0, or why not.
int attributeValue(const SystemCalls& sys, int fd, const std::string& name, std::string& value);

// Gives the new file exactly the old one's extended attributes: its ACL, and
// none that the directory's default ACL handed it.
int copyAttributes(const SystemCalls& sys, int from, int to);

// Gives the new file exactly the old one's chattr flags; 0, or why not.
// Before its contents, which some flags (no copy on write) need.
int copyInodeFlags(const SystemCalls& sys, int from, int to);

// Makes the new file, its records written, the old one in everything but
// its contents and chattr flags; 0, or why it cannot be. After the records,
// since writing clears set-id bits and a capability; the owner first, since
// changing it clears them too; the mode after the ACL, which sets the group
// bits.
int takeIdentity(const SystemCalls& sys, const OpenedFile& old, int fd);

} // namespace datafile
