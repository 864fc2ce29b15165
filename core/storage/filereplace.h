#pragma once

#include "systemcalls.h"

#include <filesystem>
#include <string>

// Puts `bytes` in place of the contents of the file that `path` names, the
// way AddressBookFile::Ulozit puts the records in place of the address
// book's: the size is checked against the file size limit first; a new file
// that takes on the old one's identity is renamed over it, or, where that
// cannot be, the file is rewritten in place after its space is reserved. A
// full disk or the size limit leaves the old contents whole. A missing file
// is created as AddressBookFile creates the data file. Only regular files
// are replaced. Throws EInOutError, or ESaveIncomplete once the file has
// begun to change.
void replaceFileContents(const std::filesystem::path& path, const std::string& bytes,
                         const SystemCalls& sys = SystemCalls::real());
