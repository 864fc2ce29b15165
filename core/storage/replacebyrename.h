#pragma once

#include "addressbookfile.h"
#include "fileaccess.h"

#include <string>

namespace datafile {

// Replaces the opened file by a new one that takes its records and its
// identity and is renamed over it: a kill leaves the old file or the new
// one. Refused, with the reason in `report`, wherever the new file would
// lose something of the old one or the directory will not have it; a device
// error (EIO) is no refusal and stops the save. NameMoved where `path` no
// longer names the opened file.
Attempt replaceByRename(const SystemCalls& sys, const char* path, const OpenedFile& file, const std::string& records,
                        SaveReport& report);

} // namespace datafile
