#pragma once

#include "filelock.h"

#include <string>

namespace datafile {

// Creates the missing file with `records`. False where another instance or
// program created it meanwhile: nothing was written. Where the file system
// has unnamed files, the file appears only once whole, and a failure leaves
// none. Otherwise it is named from the start, empty, then locked and
// written; a failed write or sync removes it again. A lock that cannot be
// had in time ("I/O error 33") means another instance opened the new file
// first and is saving into it: the file is that instance's, and stays.
bool createWith(const SystemCalls& sys, const char* path, const std::string& records, const Deadline& deadline);

} // namespace datafile
