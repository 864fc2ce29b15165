#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// Creates a new directory under the system's temporary directory, named
// after `prefix`, that no one else uses; the caller removes it.
inline std::filesystem::path makeTemporaryDirectory(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a directory like " + pattern);
    return pattern;
}
