#pragma once

#include "fileaccess.h"

#include <string>

namespace datafile {

// Rewrites the opened file with `records`: space reserved first where the
// file system can, one write, a truncation, a sync. The file keeps its
// identity; set-id bits and a capability the write cleared are put back.
// NameMoved, with nothing written, where `path` no longer names the file.
// From the first byte written, a failure throws ESaveIncomplete.
Attempt writeInPlace(const SystemCalls& sys, const char* path, OpenedFile& file, const std::string& records);

} // namespace datafile
