#pragma once

#include <filesystem>
#include <optional>

// A lock that says an address book window has a data file open, so that a
// sync keeps away from the file: the window would otherwise save its older
// list over what the sync brought in. Saves replace the file by rename, so
// the lock sits on the file's directory (flock(2), which belongs to the open
// directory and ends with it). Windows share it; a sync wants it alone.
// Where the file system has no such locks, nobody holds it and nobody waits.
class BookInUseLock {
public:
    BookInUseLock() = default;  // holds nothing
    BookInUseLock(BookInUseLock&& other) noexcept;
    BookInUseLock& operator=(BookInUseLock&& other) noexcept;
    BookInUseLock(const BookInUseLock&) = delete;
    BookInUseLock& operator=(const BookInUseLock&) = delete;
    ~BookInUseLock();

    // The window's share. Waits up to 5 seconds for a running sync, then
    // throws EInOutError 33, as a load waits for another instance's save.
    [[nodiscard]] static BookInUseLock forWindow(const std::filesystem::path& dataFile);

    // The sync's, alone; nullopt while a window (or another sync) holds it.
    [[nodiscard]] static std::optional<BookInUseLock> forSync(const std::filesystem::path& dataFile);

    [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

private:
    explicit BookInUseLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};
