#pragma once

#include "vcardsync.h"

#include <chrono>
#include <dirent.h>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// The system calls the folder of cards goes through, every one of them. Each
// returns what the call returns and sets errno as it does. Tests replace
// single calls to produce faults a real folder cannot (a failing readdir, a
// card changed between two steps).
struct FolderCalls {
    std::function<int(int dirfd, const char* path, int flags, mode_t mode)> openat;
    std::function<ssize_t(int fd, void* buf, size_t count)> read;
    std::function<ssize_t(int fd, const void* buf, size_t count)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    // readdir(3): nullptr at the end with errno untouched, nullptr with errno set on a failure.
    std::function<dirent*(DIR* dir)> readdir;
    std::function<int(int dirfd, const char* path, struct stat* st, int flags)> fstatat;
    std::function<int(int fromDirfd, const char* from, int toDirfd, const char* to, int flags)> linkat;
    std::function<int(int dirfd, const char* path, int flags)> unlinkat;
    // renameat2(2); RENAME_NOREPLACE in `flags` fails where `to` exists.
    std::function<int(int dirfd, const char* from, const char* to, unsigned flags)> renameat2;
    std::function<int(int fd, int operation)> flock;

    [[nodiscard]] static const FolderCalls& real();
};

// A failed step on the folder; the sync stops there. The message names the
// file and the system's reason.
class FolderError : public std::runtime_error {
public:
    FolderError(const std::string& path, int error);
    [[nodiscard]] int error() const noexcept { return error_; }

private:
    int error_;
};

// The folder of cards, as a sync changes it. Every change keeps the folder
// whole at every moment: a card is there with all its bytes or not at all,
// and a sync killed at any point leaves nothing that the next one does not
// put right (see tidy).
class SyncFolder {
public:
    explicit SyncFolder(const std::string& path, FolderCalls calls = FolderCalls::real());
    SyncFolder(const SyncFolder&) = delete;
    SyncFolder& operator=(const SyncFolder&) = delete;
    ~SyncFolder();

    // One sync of a folder at a time: waits for another to finish, at most
    // `wait`, calling `waiting` between tries; false where it did not finish.
    [[nodiscard]] bool lockAgainstOtherSyncs(std::chrono::milliseconds wait, const std::function<void()>& waiting) const;

    // Puts right what a sync stopped midway left: a card set aside for
    // deletion goes back under its name, and the sync's own temporary files
    // are removed. Notes say what was put back.
    [[nodiscard]] std::vector<std::string> tidy() const;

    // The file's bytes; nullopt when it does not exist.
    [[nodiscard]] std::optional<std::string> read(const std::string& name) const;

    // Every regular *.vcf file, as vdirsyncer and khard see the folder. A
    // failure to list the folder is an error, never its end.
    [[nodiscard]] std::vector<VdirFile> cards() const;

    // Writes a card under a name that must not exist yet. The file is
    // written and synced before it has a name, so no kill leaves part of
    // it, and no existing file is ever opened for writing. False where the
    // name was taken meanwhile.
    [[nodiscard]] bool create(const std::string& name, const std::string& bytes) const;

    enum class Removal { Removed, ChangedMeanwhile, Gone, Kept };
    // Deletes a card only while its bytes have `hash`: the card is first
    // renamed aside, so that no client can change it any more, then checked;
    // a changed card goes back under its name. Kept where the name is too
    // long to set aside.
    [[nodiscard]] Removal removeIfUnchanged(const std::string& name, const std::string& hash) const;

    enum class Update { Updated, AlreadyDone, ChangedMeanwhile, Gone, Kept };
    // Makes a card `bytes` only while its bytes have `hash`: set aside, checked,
    // and the new bytes linked under its name without replacing anything; a
    // card changed meanwhile goes back under its name. AlreadyDone where the
    // name holds `bytes` already.
    [[nodiscard]] Update updateIfUnchanged(const std::string& name, const std::string& hash, const std::string& bytes) const;

    // Replaces one of the sync's own hidden files whole, by rename.
    void replace(const std::string& name, const std::string& bytes) const;

    // Renames one of the sync's own hidden files; nothing where `from` is missing.
    void rename(const std::string& from, const std::string& to) const;
    // Removes one of the sync's own hidden files; nothing where it is missing.
    void remove(const std::string& name) const;

    void syncDirectory() const;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string where(const std::string& name) const { return path_ + '/' + name; }

private:
    void writeAll(int fd, std::string_view bytes, const std::string& name) const;
    [[nodiscard]] bool createNamed(const std::string& name, const std::string& bytes) const;
    // A new hidden file of this process, named `prefix` and a unique suffix,
    // written and synced; its name. Removed again where that fails.
    [[nodiscard]] std::string writeTemporary(const std::string& prefix, const std::string& name,
                                             const std::string& bytes) const;

    FolderCalls sys_;
    std::string path_;
    int fd_ = -1;
};
