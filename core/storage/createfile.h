#pragma once

#include "filelock.h"

#include <string>

namespace datafile {

// Creates the missing file with `records`, whole or not at all. False where
// another instance or program created it meanwhile: nothing was written.
bool createWith(const SystemCalls& sys, const char* path, const std::string& records, const Deadline& deadline);

} // namespace datafile
