#pragma once

#include <filesystem>
#include <string>

// A copy of a folder of cards and its address book in a new temporary
// directory, on which a sync can run to show what it would do while the
// user's files stay as they are. Every entry of the folder that a sync
// reads is copied as what it is: regular files with their bytes, symbolic
// links as links (not followed), FIFOs as FIFOs; the sync's own
// subdirectory with its files; other subdirectories, which a sync never
// reads, are left out. The address book is copied where it exists. The copy
// is removed with the object.
class ScratchCopy {
public:
    // `bookInFolder`: the data file lives in the folder itself, and is copied with it.
    ScratchCopy(const std::filesystem::path& folder, const std::filesystem::path& dataFile, bool bookInFolder);
    ScratchCopy(const ScratchCopy&) = delete;
    ScratchCopy& operator=(const ScratchCopy&) = delete;
    ~ScratchCopy();

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    [[nodiscard]] const std::filesystem::path& dataFile() const { return dataFile_; }

private:
    std::filesystem::path root_, folder_, dataFile_;
};
