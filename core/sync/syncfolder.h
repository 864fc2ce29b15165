#pragma once

#include "cardcache.h"
#include "vcardsync.h"

#include <chrono>
#include <dirent.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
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
    std::function<int(int fromDirfd, const char* from, int toDirfd, const char* to, unsigned flags)> renameat2;
    std::function<int(int dirfd, const char* path, mode_t mode)> mkdirat;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd, int operation)> flock;
    std::function<int(int fd, const struct timespec times[2])> futimens;
    std::function<int(int fd, struct statfs* st)> fstatfs;
    // clock_gettime(2) of CLOCK_REALTIME_COARSE: the clock the file system stamps files with.
    std::function<int(timespec* now)> clock;

    [[nodiscard]] static const FolderCalls& real();
};

// A failed step on the folder; the sync stops there. The message names the
// file and the system's reason, or what is wrong with it and what to do.
class FolderError : public std::runtime_error {
public:
    FolderError(const std::string& path, int error);
    // Where the system's reason would not say what is wrong, nor what to do.
    FolderError(const std::string& path, int error, const std::string& reason);
    [[nodiscard]] int error() const noexcept { return error_; }

private:
    int error_;
};

// The folder of cards, as a sync changes it. Every change keeps the folder
// whole at every moment: a card is there with all its bytes or not at all,
// and a sync killed at any point leaves nothing that the next one does not
// put right (see tidy).
//
// Every *.vcf file of the folder is a card, whoever wrote it, and nothing
// else is: vdirsyncer names its items so, and reads no subdirectory. The
// sync's own files never end in .vcf: its state (syncStateFileName and the
// two beside it), and, in its own subdirectory ownDirectoryName, its
// temporary files and the cards it has set aside. A card set aside whose
// name was taken before it could go back is kept there, and named by tidy
// until its name is free; a later card of that name is set aside beside it.
// The own directory and each of its directories are ours alone: made 0700,
// opened without following a link, and used only where this user owns them
// and nobody else can write to them, so that no card another user put
// there comes into the folder (see openOwn). The sync stops on one that is
// not, with a message naming it. Nothing in the folder is
// followed through a symbolic link or waited on: a link, a FIFO or a
// directory where a file is read is told apart from a file, and not read.
class SyncFolder {
public:
    // Made on first need and removed again once empty.
    static constexpr const char* ownDirectoryName = ".adresar-sync.d";

    explicit SyncFolder(const std::string& path, FolderCalls calls = FolderCalls::real());
    // The folder at `path`, named `shownAs` in every message (a copy that
    // stands in for the folder the user named).
    SyncFolder(const std::string& path, const std::string& shownAs);
    SyncFolder(const SyncFolder&) = delete;
    SyncFolder& operator=(const SyncFolder&) = delete;
    ~SyncFolder();

    // One sync of a folder at a time: waits for another to finish, at most
    // `wait`, calling `waiting` between tries; false where it did not finish.
    [[nodiscard]] bool lockAgainstOtherSyncs(std::chrono::milliseconds wait, const std::function<void()>& waiting) const;

    // Puts right what a sync stopped midway left in the sync's own
    // subdirectory: a card set aside goes back under its name (or, where an
    // update of it was done, its name holding the new bytes, is dropped),
    // and temporary files are removed. Nothing outside that subdirectory is
    // touched. Notes say what could not be put back, and which directory of
    // ours was made this user's alone.
    [[nodiscard]] std::vector<std::string> tidy() const;

    struct FileRead {
        enum class Found { File, Missing, NotRegularFile };
        Found found = Found::Missing;
        std::string bytes;  // a regular file's
        CardIdentity identity;  // a regular file's, taken before its bytes were read
        [[nodiscard]] bool holds(std::string_view expected) const
        {
            return found == Found::File && bytes == expected;
        }
    };
    // What is under `name`: a regular file and its bytes, nothing, or
    // something else (a link, a FIFO, a directory), which is not read.
    [[nodiscard]] FileRead read(const std::string& name) const;

    struct Cards {
        // Every regular *.vcf file, as vdirsyncer and khard see the folder.
        std::vector<VdirFile> readable;
        // The *.vcf names that hold something else: cards that cannot be
        // read, to be left alone.
        std::vector<std::string> notRegularFiles;
    };
    // A failure to list the folder is an error, never its end.
    [[nodiscard]] Cards cards() const;

    struct CardsRead {
        // Every regular *.vcf file, as cards() lists them, in the order of
        // their names, without its bytes, and its summary in `summaries`.
        std::vector<VdirFile> readable;
        std::vector<CardSummary> summaries;
        std::vector<std::string> notRegularFiles;
        // Each readable card's identity, where the cache may hold its
        // summary for a later sync (isSettled, on the folder's own file
        // system, one that keepsChangeTimes), in the order of `readable`.
        std::vector<std::optional<CardIdentity>> identities;
        std::size_t fromCache = 0;  // the summaries taken from the cache
        std::size_t cached = 0;  // the cards the cache held
        bool cacheNotRegularFile = false;
    };
    // The folder's cards, each read (one card's bytes in memory at a time)
    // unless the cache (CardCache), the sync's own file `cacheName`, holds
    // its summary for the identity its file has now.
    [[nodiscard]] CardsRead readCards(const std::string& cacheName) const;

    // Writes a card under a name that must not exist yet. The file is
    // written and synced before it has a name, so no kill leaves part of
    // it, and no existing file is ever opened for writing. False where the
    // name is taken (by anything, a link too) or is no card's name.
    [[nodiscard]] bool create(const std::string& name, const std::string& bytes) const;

    enum class Removal { Removed, ChangedMeanwhile, Gone };
    // Deletes a card only while its bytes have `hash`: the card is first
    // moved aside, out of reach of every client that opens or replaces it by
    // its name (one holding it open already could still write to it), then
    // checked;
    // a changed card goes back under its name, never over a file: where the
    // name was taken meanwhile, it stays set aside, and tidy names it. Gone
    // where there is no card of that name, or it is no card's name.
    [[nodiscard]] Removal removeIfUnchanged(const std::string& name, const std::string& hash) const;

    enum class Update { Updated, ChangedMeanwhile, Gone };
    // Replaces a card's bytes by `bytes` only while they have `hash`: the
    // new bytes are written and synced first, the card is moved aside and
    // checked, and the new bytes are linked under its name, never over a
    // file. Where the card changed, or its name was taken meanwhile, it
    // goes back as removeIfUnchanged's does. Updated at once where the name
    // holds `bytes` already, so that a stopped update, tidied, is done by
    // running it again. Gone as removeIfUnchanged.
    [[nodiscard]] Update updateIfUnchanged(const std::string& name, const std::string& hash,
                                           const std::string& bytes) const;

    // Gives a card a new modification time, its bytes as they are, while
    // they still have `hash`. vdirsyncer (0.19) keeps, for a card it brought
    // from the server, the hash of the bytes the card had before: until the
    // card's time changes, an update of the card back to those bytes looks
    // unchanged to it, and never reaches the server. A new time makes it
    // read the card again (and send the server the bytes it holds already).
    // Nothing where the card is gone, changed, or not ours to touch.
    void refresh(const std::string& name, const std::string& hash) const;

    // Replaces one of the sync's own hidden files whole, by rename.
    void replace(const std::string& name, const std::string& bytes) const;

    // Removes one of the sync's own hidden files; nothing where it is missing.
    void remove(const std::string& name) const;

    void syncDirectory() const;

    // As messages name it.
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string where(const std::string& name) const { return path_ + '/' + name; }

private:
    // New bytes, written and synced, before they have a card's name: an
    // unnamed file, or a temporary one where the file system has none.
    struct NewFile {
        int fd = -1;
        std::string temporary;
    };

    // The sync's own directory `name` of `parent` (ownDirectoryName, or a
    // directory of it) open, made 0700 where `make`; -1 where missing and
    // not made. It is never followed through a link, and used only where
    // this user owns it and nobody else can write to it; else the error
    // says what it is and what to do. One open to others to read is made
    // this user's alone, and `notes` (where given) says so.
    [[nodiscard]] int openOwn(int parent, const std::string& name, const std::string& shown, bool make,
                              std::vector<std::string>* notes) const;
    // Runs `step` with the directory `name` of `parent` open as openOwn
    // opens it, then removes it where empty.
    template <typename Step>
    auto inDirectory(int parent, const std::string& name, const std::string& shown, bool make,
                     std::vector<std::string>* notes, Step step) const;
    [[nodiscard]] std::vector<std::string> list(int dirfd, const std::string& shown) const;
    [[nodiscard]] FileRead readAt(int dirfd, const std::string& name, const std::string& shown) const;
    // The regular file `name` open for reading, and its identity in `file`;
    // -1 where it is missing or something else, which `file` says.
    [[nodiscard]] int openRegular(int dirfd, const std::string& name, const std::string& shown, FileRead& file) const;
    // read(2) of `fd`, again where interrupted; a failure throws.
    [[nodiscard]] std::size_t readSome(int fd, char* buffer, std::size_t size, const std::string& shown) const;
    // One card of readCards into `found`: its summary from `cache` (where
    // given) where it holds one for the file's identity now, else from its
    // bytes; its identity kept where `settled`.
    void readCard(std::string name, CardCache* cache, const std::function<bool(const CardIdentity&)>& settled,
                  CardsRead& found) const;
    void writeAll(int fd, std::string_view bytes, const std::string& name) const;
    // A new temporary file in the own directory `own`, written and synced;
    // its name. Removed again where that fails.
    [[nodiscard]] std::string writeTemporary(int own, const std::string& name, const std::string& bytes) const;
    [[nodiscard]] NewFile writeNew(int own, const std::string& name, const std::string& bytes) const;
    // Links the new file under `name`, never over a file: 0, or the error.
    [[nodiscard]] int linkNew(NewFile& file, int own, const std::string& name, const std::string& bytes) const;
    void dropNew(const NewFile& file, int own) const;
    // Runs `step(aside, shownAside)` with a directory `aside` of the own
    // directory `own` to set the card `name` aside in: `place`, made where
    // missing, or where `step` finds a card kept there under that name
    // (and returns nullopt), a new one beside it. The card kept is never
    // touched, and blocks no later sync.
    template <typename Step>
    auto inAsidePlace(int own, const std::string& place, const std::string& name, Step step) const;
    // Moves the card `name` into the aside directory `aside` and checks
    // that its bytes have `hash`; a changed one goes back. Taken where a
    // card kept in `aside` has the name: nothing is moved.
    enum class SetAside { Unchanged, Changed, Gone, Taken };
    [[nodiscard]] SetAside setAsideIfUnchanged(int aside, const std::string& name, const std::string& hash,
                                               const std::string& shownAside) const;
    // Moves it back, never over a file; false where its name is taken.
    [[nodiscard]] bool putBack(int aside, const std::string& name, const std::string& shownAside) const;

    FolderCalls sys_;
    std::string path_;
    int fd_ = -1;
};
