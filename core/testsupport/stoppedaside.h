#pragma once

// For targets that link core_sync: a card a sync stopped midway set aside.

#include "syncfolder.h"
#include "testsupport.h"

#include <filesystem>
#include <string>

// The card `name` set aside with `bytes` in the folder's own directory, as
// a sync makes it (0700).
inline void stoppedSyncsAside(const std::filesystem::path& folder, const std::string& name, const std::string& bytes)
{
    const std::filesystem::path aside = folder / SyncFolder::ownDirectoryName / "aside";
    std::filesystem::create_directories(aside);
    std::filesystem::permissions(aside.parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(aside, std::filesystem::perms::owner_all);
    writeBytes(aside / name, bytes);
}
