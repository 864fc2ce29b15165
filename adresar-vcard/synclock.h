#pragma once

#include <filesystem>
#include <optional>

// Keeps a second sync of an address book away while one runs: it would plan
// from cards and a state that the first is still changing. Saves replace the
// data file by rename, so the lock sits on the file's directory (flock(2),
// which belongs to the open directory and ends with it, however the sync
// ends). Windows and imports do not take it: each of their changes is one
// transaction under the file's own lock. Where the file system has no such
// locks, nobody holds it.
//
// The folder of cards has a lock of the same kind. Where the file lives in
// that folder, one lock serves for both: a second flock on the directory
// through another descriptor would wait for this one, held by the same sync.
class SyncLock {
public:
    SyncLock(SyncLock&& other) noexcept;
    SyncLock& operator=(SyncLock&& other) noexcept;
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;
    ~SyncLock();

    // nullopt while another sync holds it.
    [[nodiscard]] static std::optional<SyncLock> take(const std::filesystem::path& dataFile);

    // Whether this lock is held on `directory`, however it is named (its
    // device and inode, through any link): then it is that directory's lock
    // too.
    [[nodiscard]] bool holds(const std::filesystem::path& directory) const;

private:
    explicit SyncLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};
