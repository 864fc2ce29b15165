#pragma once

#include "fileaccess.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace datafile {

// The new file, beside the old one. Where the file system allows, it has no
// name until just before its rename; otherwise it is named from the start.
// Its names are "<name>.ukladani-1" to "-temporaryNames", each created
// exclusively, so that a save only ever removes a name it made itself, and
// what a kill leaves stays bounded.
class TemporaryFile {
public:
    TemporaryFile(const SystemCalls& sys, int directory, std::string target);
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // An unnamed file; 0, or why the directory takes none.
    int createUnnamed(mode_t mode);

    // 0, or why the directory takes no new file.
    int create();

    [[nodiscard]] int fd() const { return fd_->get(); }

    // Names an unnamed file, the step before its rename; EEXIST when every
    // name is taken.
    int link();

    // Gives the unnamed file `name`, which must be free. Through /proc needs
    // no privilege; without /proc, naming the descriptor itself works for
    // those allowed it.
    int linkAs(const char* name);

    int renameOverTarget();

    int close() { return fd_->close(); }

private:
    template <typename Claim>
    int claimName(Claim claim);

    const SystemCalls& sys_;
    int directory_;
    std::string target_;
    std::string name_;
    std::optional<Descriptor> fd_;
};

} // namespace datafile
