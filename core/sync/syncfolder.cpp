/*
 * Changes one folder of cards through a directory descriptor kept open for the object's life, so
 * later steps name files relative to it. A removal or update renames the old card into a private
 * subdirectory, checks its hash there, and then deletes it, links new bytes under its name, or
 * renames it back. New cards and cards going back take their names by calls that fail where the
 * name exists, so a file put there meanwhile survives. The names of the private directories record
 * what was under way, and tidy reads them to finish or undo it. Since tidy deletes temporary files
 * whoever made them, the lock has to be held before it runs.
 */
#include "syncfolder.h"

#include "contactuid.h"
#include "messagetext.h"
#include "syncformat.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Entries of the sync's own directory: temporary files, and the directories
// of cards set aside, to be deleted or to be replaced (see replacementPlace).
constexpr std::string_view folderTemporaryPrefix = "tmp-";
// A card found here by tidy goes back under its name if that is free: the directory name holds no
// hashes, so a deletion stopped midway is undone, not finished.
constexpr std::string_view asideToDelete = "aside";
constexpr std::string_view asideToReplacePrefix = "replaced-";

// Where a card whose bytes have `oldHash` waits while bytes of `newHash`
// take its name; once they have, it can go.
std::string replacementPlace(const std::string& oldHash, const std::string& newHash)
{
    // With hashes a1 and b2 this gives "replaced-a1-by-b2". tidy builds the same name from the
    // bytes it finds, and drops the old card only where the two names agree, so a change here must
    // keep both sides in step.
    return std::string(asideToReplacePrefix) + oldHash + "-by-" + newHash;
}

std::string uniqueSuffix()
{
    // The counter separates calls within the process, the process id separates processes running
    // together: process 4120 gets "4120-0", then "4120-1". The counter is atomic, so threads may
    // call this at once.
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + '-' + std::to_string(counter++);
}

// A place made beside `place` where a card kept there had the name of the
// card to set aside. It sorts after `place`.
constexpr std::string_view besidePlace = "-beside-";

// Whether the own directory's `entry` is `place`, or one made beside it.
bool isPlace(std::string_view entry, std::string_view place)
{
    // The text after `place` has to be empty or begin with the beside marker: "aside" and
    // "aside-beside-4120-0" match "aside", while "asides" does not.
    return entry.starts_with(place) &&
           (entry.size() == place.size() || entry.substr(place.size()).starts_with(besidePlace));
}

// How many places beside the first one a card is set aside in, at most,
// before that counts as a failure.
constexpr int placesBeside = 100;

std::string inOwnDirectory(const std::string& entry)
{
    return std::string(SyncFolder::ownDirectoryName) + '/' + entry;
}

// Whether `text` can be a contentHash, and so part of a name of ours.
bool isHashText(std::string_view text)
{
    // The hash becomes part of a directory name in replacementPlace. Allowing hex digits alone
    // also keeps a '/' out of it, which would make the name a path to somewhere else.
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// What a message calls an entry of a directory's `mode`, where a directory was looked for.
std::string kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return say("a symbolic link", "symbolický odkaz");
    if (S_ISFIFO(mode))
        return say("a FIFO", "roura FIFO");
    if (S_ISSOCK(mode))
        return say("a socket", "soket");
    if (S_ISREG(mode))
        return say("a file", "soubor");
    // A block or character device is what remains, as openOwn asks only about an entry that failed
    // to open as a directory.
    return say("a device", "zařízení");
}

std::string modeText(mode_t mode)
{
    // The mask leaves at most four octal digits, so the text and its final zero fit in 8 bytes: a
    // directory's 040755 becomes "0755".
    std::array<char, 8> text{};
    (void)std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
    return text.data();
}

bool hasHash(const SyncFolder::FileRead& file, const std::string& hash)
{
    // The kind is tested first because a missing file also has empty bytes, and would otherwise
    // match the hash of an empty card.
    return file.found == SyncFolder::FileRead::Found::File && contentHash(file.bytes) == hash;
}

} // namespace

const FolderCalls& FolderCalls::real()
{
    // Built once, on the first call. The constructor takes its calls by value, so replacing one in
    // a copy leaves this table and other folders as they are.
    static const FolderCalls calls{
        [](int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); },
        [](int fd, void* buf, size_t count) { return ::read(fd, buf, count); },
        [](int fd, const void* buf, size_t count) { return ::write(fd, buf, count); },
        [](int fd) { return ::fsync(fd); },
        [](int fd) { return ::close(fd); },
        [](DIR* dir) { return ::readdir(dir); },
        [](int dirfd, const char* path, struct stat* st, int flags) { return ::fstatat(dirfd, path, st, flags); },
        [](int fromDirfd, const char* from, int toDirfd, const char* to, int flags) {
            return ::linkat(fromDirfd, from, toDirfd, to, flags);
        },
        [](int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); },
        [](int fromDirfd, const char* from, int toDirfd, const char* to, unsigned flags) {
            return ::renameat2(fromDirfd, from, toDirfd, to, flags);
        },
        [](int dirfd, const char* path, mode_t mode) { return ::mkdirat(dirfd, path, mode); },
        [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
        [](int fd, int operation) { return ::flock(fd, operation); },
        [](int fd, const struct timespec times[2]) { return ::futimens(fd, times); },
        [](int fd, struct statfs* st) { return ::fstatfs(fd, st); },
        [](timespec* now) { return ::clock_gettime(CLOCK_REALTIME_COARSE, now); },
    };
    return calls;
}

FolderError::FolderError(const std::string& path, int error)
    : std::runtime_error(shownName(path) + ": " + systemErrorText(error)), error_(error)
{
}

FolderError::FolderError(const std::string& path, int error, const std::string& reason)
    : std::runtime_error(shownName(path) + ": " + reason), error_(error)
{
}

SyncFolder::SyncFolder(const std::string& path, FolderCalls calls) : sys_(std::move(calls)), path_(path)
{
    // The path is resolved here once, links in it included; if the folder is renamed later, the
    // descriptor still leads to it. O_CLOEXEC keeps the descriptor out of programs this process
    // starts.
    fd_ = sys_.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd_ < 0)
        throw FolderError(path, errno);
}

SyncFolder::SyncFolder(const std::string& path, const std::string& shownAs) : SyncFolder(path)
{
    // Only the messages change: the system calls go through fd_, which the other constructor has
    // opened from `path`.
    path_ = shownAs;
}

SyncFolder::~SyncFolder()
{
    // This also gives up the flock, which belongs to the open directory and lasts until its last
    // descriptor is closed.
    sys_.close(fd_);
}

bool SyncFolder::lockAgainstOtherSyncs(std::chrono::milliseconds wait, const std::function<void()>& waiting) const
{
    // The steady clock is used so that setting the system's time neither stretches nor cuts the
    // wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The try comes before the look at the clock, so a wait of 0 still tries once. With a wait
        // of 50 ms and a quick `waiting`, tries come at about 0, 20, 40 and 60 ms, and the last
        // one gives up. An interrupted call counts as one more failed try.
        if (sys_.flock(fd_, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw FolderError(path_, errno);
        if (std::chrono::steady_clock::now() >= until)
            return false;
        waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The directory is opened first and then checked through its descriptor, so what was checked is
// what gets used, even if the name is given to something else in between. The caller closes the
// descriptor returned; where this throws, it is closed already.
int SyncFolder::openOwn(int parent, const std::string& name, const std::string& shown, bool make,
                        std::vector<std::string>* notes) const
{
    // An entry that exists already is no failure here, whatever it is: the open and the checks
    // below decide whether it can be used.
    if (make && sys_.mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        throw FolderError(shown, errno);
    const int fd = sys_.openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        // Kept at once, because the fstatat below may overwrite errno.
        const int error = errno;
        if (error == ENOENT && !make)
            return -1;
        struct stat st{};
        // A symbolic link opened with these flags may be reported by either error. The second look
        // serves the message alone; where it fails too, the system's own reason is given.
        if ((error == ENOTDIR || error == ELOOP) && sys_.fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            throw FolderError(shown, error,
                              say("%1, not a directory; the sync keeps its own files in a directory of its own, "
                                  "and follows no link to one. Remove it, and the next sync makes the directory",
                                  "%1, ne složka; synchronizace drží své soubory ve vlastní složce a k žádné "
                                  "nejde po odkazu. Odstraňte ho a příští synchronizace složku vytvoří",
                                  {kindOf(st.st_mode)}));
        throw FolderError(shown, error);
    }
    // Closes the descriptor before throwing, as the caller gets none to close. The error is passed
    // by value, so closing cannot change it.
    const auto refuse = [&](int error, const std::string& reason) {
        sys_.close(fd);
        throw FolderError(shown, error, reason);
    };
    struct stat st{};
    // The empty path with AT_EMPTY_PATH asks about the open descriptor itself, not about whatever
    // has the name by now.
    if (sys_.fstatat(fd, "", &st, AT_EMPTY_PATH) != 0)
        refuse(errno, systemErrorText(errno));
    const std::string theRest = say(
        "; the sync keeps its own files only in a directory of its user's alone, and takes nothing from this one. "
        "Move out of it what is yours, remove it, and the next sync makes its own",
        "; synchronizace drží své soubory jen ve složce, kterou má její uživatel sám pro sebe, a z této nevezme nic. "
        "Přesuňte z ní, co je vaše, odstraňte ji a příští synchronizace si vytvoří vlastní");
    // An owner can open the directory to others at any time, so one owned by another user is
    // refused whatever its mode is now.
    if (st.st_uid != ::geteuid())
        refuse(EPERM, say("owned by another user (uid %1)", "patří jinému uživateli (uid %1)",
                          {std::to_string(st.st_uid)}) + theRest);
    // What holds it bounds what it may allow others: on a file system that
    // gives every file one mode (vfat, a share) the folder's cards are as
    // open as it, and a planted card could as well be put among them.
    struct stat holder{};
    if (sys_.fstatat(parent, "", &holder, AT_EMPTY_PATH) != 0)
        refuse(errno, systemErrorText(errno));
    // Tells whether the directory grants any of `bits` that its holder does not. A directory of
    // 0775 in a holder of 0755 has the group's write bit beyond it and is refused; with both at
    // 0777, as on a file system with one mode for all, nothing is beyond.
    const auto beyondHolder = [&](mode_t bits) { return (st.st_mode & bits & ~holder.st_mode) != 0; };
    if (beyondHolder(S_IWGRP | S_IWOTH))
        refuse(EPERM, say("writable by others (mode %1)", "mohou do ní zapisovat i jiní (práva %1)",
                          {modeText(st.st_mode)}) + theRest);
    // Made so by hand or by a copy, or where modes are the file system's.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // Kept for the note, since the second fstatat below writes the new mode into `st`.
        const mode_t was = st.st_mode;
        // The mode is read again after the change because some file systems report success and
        // leave it as it was.
        if (sys_.fchmod(fd, 0700) == 0 && sys_.fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 &&
            (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
            if (notes)
                notes->push_back(say("%1: open to others to read (mode %2); now this user's alone (0700)",
                                     "%1: mohli ji číst i jiní (práva %2); nyní ji má tento uživatel sám pro sebe (0700)",
                                     {shownName(shown), modeText(was)}));
        } else if (beyondHolder(S_IRWXG | S_IRWXO)) {
            // Reached where the mode stayed open and gives others more than the holder does. With
            // both fixed at 0755 neither branch applies, and the directory is used as it is.
            refuse(EPERM, say("open to others (mode %1), and its mode cannot be changed here",
                              "přístupná i jiným (práva %1) a její práva zde nelze změnit", {modeText(st.st_mode)}) +
                              theRest);
        }
    }
    return fd;
}

template <typename Step>
auto SyncFolder::inDirectory(int parent, const std::string& name, const std::string& shown, bool make,
                             std::vector<std::string>* notes, Step step) const
{
    // The descriptor is -1 only where `make` is false and the directory is missing; a `step` run
    // with `make` false has to expect that.
    const int fd = openOwn(parent, name, shown, make, notes);
    // Removing a directory that still holds something fails, and that failure is relied on: a card
    // kept aside holds its directory in place. It runs after `step` on both ways out, so a failed
    // step leaves no empty directory behind either.
    const auto leave = [&] {
        if (fd < 0)
            return;
        sys_.close(fd);
        (void)sys_.unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // only where empty
    };
    try {
        // The result is stored first, so that the directory is left only once the step is over.
        auto result = step(fd);
        leave();
        return result;
    } catch (...) {
        leave();
        throw;
    }
}

template <typename Step>
auto SyncFolder::inAsidePlace(int own, const std::string& place, const std::string& name, Step step) const
{
    // Round 0 uses `place` itself, and each later round a fresh name beside it. With placesBeside
    // at 100 that makes 101 tries before the error.
    for (int beside = 0;; ++beside) {
        const std::string at = beside == 0 ? place : place + std::string(besidePlace) + uniqueSuffix();
        const std::string shownAt = where(inOwnDirectory(at));
        std::string shownAside = shownAt;
        shownAside += '/';
        shownAside += name;
        // The directory is made where missing, so `aside` is a valid descriptor here. If the step
        // throws, inDirectory closes it and the exception ends the loop.
        auto done = inDirectory(own, at, shownAt, true, nullptr, [&](int aside) { return step(aside, shownAside); });
        // An empty result means that the name was taken in this place and nothing was moved, so
        // the next place can be tried. Any other outcome, a failed hash check included, ends the
        // search.
        if (done)
            return *done;
        if (beside == placesBeside)
            throw FolderError(shownAside, EEXIST);
    }
}

std::vector<std::string> SyncFolder::list(int dirfd, const std::string& shown) const
{
    // closedir also closes the descriptor given to fdopendir. Handing over a duplicate keeps
    // `dirfd` open for the caller.
    const int fd = ::dup(dirfd);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw FolderError(shown, error);
    }
    // The duplicate shares its offset with `dirfd`, which an earlier listing left at the end.
    ::rewinddir(dir);
    // The names are gathered in full before returning, so callers can rename and delete entries
    // without disturbing a listing under way.
    std::vector<std::string> names;
    // readdir returns nullptr both at the end and on a failure, and errno alone tells them apart.
    // It is cleared before each call, as storing a name may set it; without that, a complete
    // listing could pass for a failed one.
    errno = 0;
    while (const dirent* entry = sys_.readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    // Taken before closedir, which may set errno itself.
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw FolderError(shown, error);
    return names;
}

std::vector<std::string> SyncFolder::tidy() const
{
    std::vector<std::string> notes;
    const std::string own = ownDirectoryName;
    (void)inDirectory(fd_, own, where(own), false, &notes, [&](int ownFd) {
        // No own directory means that no sync left anything, and `make` being false keeps this
        // from creating one.
        if (ownFd < 0)
            return 0;
        // A place beside another first: a card set aside there by a sync
        // stopped midway had its name last, and takes it back before a card
        // kept since earlier.
        std::vector<std::string> entries = list(ownFd, where(own));
        // Descending order puts "aside-beside-4120-0" ahead of "aside", since the longer name
        // sorts after its own beginning.
        std::sort(entries.begin(), entries.end(), std::greater<>());
        for (const std::string& entry : entries) {
            const std::string shownEntry = where(inOwnDirectory(entry));
            if (entry.starts_with(folderTemporaryPrefix)) {
                // A temporary file can go even if it was linked under a card's name already: this
                // takes away one of its two names, and the card keeps the other.
                if (sys_.unlinkat(ownFd, entry.c_str(), 0) != 0 && errno != ENOENT)
                    throw FolderError(shownEntry, errno);
                continue;
            }
            // Entries of other names are left alone; while one is there, the own directory is not
            // empty and stays.
            if (!isPlace(entry, asideToDelete) && !entry.starts_with(asideToReplacePrefix))
                continue;
            (void)inDirectory(ownFd, entry, shownEntry, false, &notes, [&](int aside) {
                if (aside < 0)
                    return 0;
                // Each card is judged by itself: one that cannot go back adds a note, and the loop
                // goes on to the others.
                for (const std::string& name : list(aside, shownEntry)) {
                    std::string shownAside = shownEntry;
                    shownAside += '/';
                    shownAside += name;
                    if (!isCardFileName(name))
                        continue;
                    const FileRead now = read(name);
                    const FileRead was = readAt(aside, name, shownAside);
                    // In "replaced-a1-by-b2", a card with hash a1 is dropped if its name in the
                    // folder now holds bytes of hash b2. If the name holds c3 instead, the card
                    // cannot go back and a note is made; if the name is free, the card returns to
                    // it. Both must be regular files, as bytes are read from nothing else.
                    if (now.found == FileRead::Found::File && was.found == FileRead::Found::File &&
                        isPlace(entry, replacementPlace(contentHash(was.bytes), contentHash(now.bytes)))) {
                        // Its update was done: the name holds the new bytes.
                        if (sys_.unlinkat(aside, name.c_str(), 0) != 0 && errno != ENOENT)
                            throw FolderError(shownAside, errno);
                    } else if (!putBack(aside, name, shownAside)) {
                        notes.push_back(say("%1: a card a sync set aside, whose name %2 another card has taken "
                                            "since; kept here, and put back once the name is free. To keep both, "
                                            "move it into the folder under a name of its own; else delete it",
                                            "%1: vizitka odložená synchronizací, jejíž jméno %2 mezitím obsadila "
                                            "jiná; zůstává zde a vrátí se, až bude jméno volné. Chcete-li obě, "
                                            "přesuňte ji do složky pod jménem, které je jen její; jinak ji smažte",
                                            {shownName(shownAside), shownName(name)}));
                    }
                }
                return 0;
            });
        }
        return 0;
    });
    return notes;
}

SyncFolder::FileRead SyncFolder::read(const std::string& name) const
{
    return readAt(fd_, name, where(name));
}

int SyncFolder::openRegular(int dirfd, const std::string& name, const std::string& shown, FileRead& file) const
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, O_NOFOLLOW makes a link fail
    // with ELOOP, and O_NOCTTY keeps a terminal from becoming the process's own.
    const int fd = sys_.openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) {
        // `file.found` stays as the caller set it up, which is Missing for a new FileRead.
        if (errno == ENOENT)
            return -1;
        if (errno != ELOOP && errno != ENXIO)  // a link; a socket
            throw FolderError(shown, errno);
        file.found = FileRead::Found::NotRegularFile;
        return -1;
    }
    struct stat st{};
    // Asking the descriptor ties the identity to the very file whose bytes are read next, even if
    // another takes its name in between.
    if (sys_.fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) {
        const int error = errno;
        sys_.close(fd);
        throw FolderError(shown, error);
    }
    // A directory or a FIFO opens without an error under these flags, so the mode has to tell it
    // from a file.
    if (!S_ISREG(st.st_mode)) {
        sys_.close(fd);
        file.found = FileRead::Found::NotRegularFile;
        return -1;
    }
    file.found = FileRead::Found::File;
    file.identity = identityOf(st);
    return fd;
}

std::size_t SyncFolder::readSome(int fd, char* buffer, std::size_t size, const std::string& shown) const
{
    // An interrupted read is simply repeated. A result of 0 is passed on and means the end of the
    // file.
    for (;;) {
        const ssize_t got = sys_.read(fd, buffer, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw FolderError(shown, errno);
    }
}

SyncFolder::FileRead SyncFolder::readAt(int dirfd, const std::string& name, const std::string& shown) const
{
    FileRead file;
    const int fd = openRegular(dirfd, name, shown, file);
    if (fd < 0)
        return file;
    try {
        // Its size as it was opened, up to a bound: a file may grow, or be sparse.
        file.bytes.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(file.identity.size, 0, 1 << 24)));
        // Reading goes on until a read gives 0, whatever size was reserved. A file of 150000 bytes
        // may come as 65536, 65536 and 18928 bytes, and one above the 16 MiB bound is still read
        // whole.
        char buffer[65536];
        while (const std::size_t got = readSome(fd, buffer, sizeof buffer, shown))
            file.bytes.append(buffer, got);
    } catch (...) {
        sys_.close(fd);
        throw;
    }
    sys_.close(fd);
    return file;
}

SyncFolder::Cards SyncFolder::cards() const
{
    Cards cards;
    for (const std::string& name : list(fd_, path_)) {
        if (!isCardFileName(name))
            continue;
        // A card deleted since the listing reads as Missing and goes into neither list.
        FileRead file = read(name);
        if (file.found == FileRead::Found::File)
            cards.readable.push_back({name, std::move(file.bytes)});
        else if (file.found == FileRead::Found::NotRegularFile)
            cards.notRegularFiles.push_back(name);
    }
    return cards;
}

SyncFolder::CardsRead SyncFolder::readCards(const std::string& cacheName) const
{
    CardsRead found;
    // Taken before any card's identity: a change after it gives a change time from it on.
    timespec now{};
    if (sys_.clock(&now) != 0)
        throw FolderError(path_, errno);
    struct statfs fileSystem{};
    struct stat folder{};
    if (sys_.fstatfs(fd_, &fileSystem) != 0 || sys_.fstatat(fd_, "", &folder, AT_EMPTY_PATH) != 0)
        throw FolderError(path_, errno);
    // Where this is false, the cache file is not opened and no newly read card keeps an identity,
    // so each card is read in full.
    const bool remembering = keepsChangeTimes(static_cast<long>(fileSystem.f_type)) && !programBuild().empty();
    // A card mounted from elsewhere has another file system's times.
    const std::function<bool(const CardIdentity&)> settled = [&](const CardIdentity& identity) {
        return remembering && identity.device == static_cast<std::uint64_t>(folder.st_dev) && isSettled(identity, now);
    };
    FileRead cacheFile;
    const std::string shownCache = where(cacheName);
    const int cacheFd = remembering ? openRegular(fd_, cacheName, shownCache, cacheFile) : -1;
    // Stays false where the cache was not looked for, since `cacheFile` then still says Missing.
    found.cacheNotRegularFile = cacheFile.found == FileRead::Found::NotRegularFile;
    const auto closeCache = [&] {
        if (cacheFd >= 0)
            sys_.close(cacheFd);
    };
    try {
        // The cache gets a function that reads from `cacheFd`, so the descriptor stays open until
        // the last card is looked up and closes only after that.
        CardCache cache;
        if (cacheFd >= 0)
            cache = CardCache(
                [&](char* buffer, std::size_t size) { return readSome(cacheFd, buffer, size, shownCache); },
                programBuild());
        std::vector<std::string> names = list(fd_, path_);
        std::erase_if(names, [](const std::string& name) { return !isCardFileName(name); });
        std::sort(names.begin(), names.end());
        // An upper bound: names that turn out to be links, directories or gone take no place in
        // these three.
        found.readable.reserve(names.size());
        found.summaries.reserve(names.size());
        found.identities.reserve(names.size());
        // Without an open cache file the pointer is null, which spares readCard a look at the
        // file's identity that could find nothing.
        for (std::string& name : names)
            readCard(std::move(name), cacheFd >= 0 ? &cache : nullptr, settled, found);
        found.cached = cache.cardsHeld();
    } catch (...) {
        closeCache();
        throw;
    }
    closeCache();
    return found;
}

void SyncFolder::readCard(std::string name, CardCache* cache,
                          const std::function<bool(const CardIdentity&)>& settled, CardsRead& found) const
{
    struct stat st{};
    // A hit costs this one call and no open. Links are not followed, and anything but a regular
    // file goes on to read(), which sorts it out.
    if (cache && sys_.fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        const CardIdentity identity = identityOf(st);
        if (std::optional<CardSummary> known = cache->find(name, identity)) {
            // Here and at the end of the method, `readable`, `summaries` and `identities` each
            // grow by one, so that one index means the same card in all three. An entry added to
            // one alone would shift the cards after it.
            found.readable.push_back({std::move(name), {}});
            found.summaries.push_back(std::move(*known));
            found.identities.emplace_back(identity);
            ++found.fromCache;
            return;
        }
    }
    FileRead file = read(name);
    if (file.found == FileRead::Found::NotRegularFile) {
        found.notRegularFiles.push_back(std::move(name));
        return;
    }
    // The card was deleted after the listing, and counts as not there.
    if (file.found != FileRead::Found::File)
        return;
    found.readable.push_back({std::move(name), {}});
    found.summaries.push_back(summaryOf(file.bytes));
    // A card not settled yet keeps its place with an empty identity, so the lists stay aligned and
    // a later sync reads it again.
    found.identities.push_back(settled(file.identity) ? std::optional(file.identity) : std::nullopt);
}

// On failure this closes `fd` itself before throwing, so callers must not close it again; on
// success it stays open for them.
void SyncFolder::writeAll(int fd, std::string_view bytes, const std::string& name) const
{
    int error = 0;
    while (!bytes.empty() && error == 0) {
        // A write may take fewer bytes than offered: of 10 bytes it may take 6, and the next round
        // offers the other 4. After an interruption the same bytes are offered again.
        const ssize_t written = sys_.write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Synced before the caller gives the file a name, so a crash cannot leave a card's name on
    // bytes that never reached the disk.
    if (error == 0 && sys_.fsync(fd) != 0)
        error = errno;
    if (error != 0) {
        sys_.close(fd);
        throw FolderError(where(name), error);
    }
}

std::string SyncFolder::writeTemporary(int own, const std::string& name, const std::string& bytes) const
{
    std::string temporary = std::string(folderTemporaryPrefix) + uniqueSuffix();
    // O_EXCL turns a name left over from a stopped sync into an error instead of writing into that
    // file. The mode is 0666 less the umask, though the directory is private, because the file
    // keeps its mode once it is linked or renamed into the folder.
    const int fd = sys_.openat(own, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        throw FolderError(where(inOwnDirectory(temporary)), errno);
    try {
        // After a failure the descriptor is closed already, and only the name has to be removed.
        writeAll(fd, bytes, name);
    } catch (const FolderError&) {
        (void)sys_.unlinkat(own, temporary.c_str(), 0);
        throw;
    }
    sys_.close(fd);
    return temporary;
}

SyncFolder::NewFile SyncFolder::writeNew(int own, const std::string& name, const std::string& bytes) const
{
    // Made in the folder itself, so that it is on the file system where it is linked later. Having
    // no name, it vanishes with its last descriptor if the sync is killed. O_EXCL is left out, as
    // with O_TMPFILE it would forbid that link.
    const int fd = sys_.openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        writeAll(fd, bytes, name);
        return {fd, {}};
    }
    // These errors are taken to mean that unnamed files are not to be had here. Others, a full
    // disk for one, would hit a temporary file as well and are reported.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw FolderError(where(name), errno);
    return {-1, writeTemporary(own, name, bytes)};  // no unnamed files on this file system
}

int SyncFolder::linkNew(NewFile& file, int own, const std::string& name, const std::string& bytes) const
{
    if (file.fd >= 0) {
        // The entry in /proc is a link to the open file; AT_SYMLINK_FOLLOW makes linkat name the
        // file behind it and not the entry.
        const std::string unnamed = "/proc/self/fd/" + std::to_string(file.fd);
        if (sys_.linkat(AT_FDCWD, unnamed.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        // EEXIST comes back from here as a result and not as an exception, since callers treat a
        // taken name as an ordinary outcome.
        if (errno != ENOENT)
            return errno;
        file.temporary = writeTemporary(own, name, bytes);  // no /proc
    }
    // This gives the temporary file a second name. dropNew then removes the first, and the card
    // stays under the other.
    return sys_.linkat(own, file.temporary.c_str(), fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

// After linkNew has fallen back to a temporary file both members are set, so both are checked.
// Once the card is linked, neither step here harms it.
void SyncFolder::dropNew(const NewFile& file, int own) const
{
    if (file.fd >= 0)
        sys_.close(file.fd);
    if (!file.temporary.empty())
        (void)sys_.unlinkat(own, file.temporary.c_str(), 0);
}

bool SyncFolder::create(const std::string& name, const std::string& bytes) const
{
    if (!isCardFileName(name))
        return false;
    const std::string own = ownDirectoryName;
    return inDirectory(fd_, own, where(own), true, nullptr, [&](int ownFd) {
        NewFile file = writeNew(ownFd, name, bytes);
        int error = 0;
        try {
            // The link is the moment the card appears, with its bytes already synced. An exception
            // can still come from the temporary file written as a fallback, hence the cleanup on
            // both ways out.
            error = linkNew(file, ownFd, name, bytes);
        } catch (...) {
            dropNew(file, ownFd);
            throw;
        }
        dropNew(file, ownFd);
        if (error != 0 && error != EEXIST)
            throw FolderError(where(name), error);
        return error == 0;
    });
}

SyncFolder::SetAside SyncFolder::setAsideIfUnchanged(int aside, const std::string& name, const std::string& hash,
                                                    const std::string& shownAside) const
{
    // Never over a card kept there.
    if (sys_.renameat2(fd_, name.c_str(), aside, name.c_str(), RENAME_NOREPLACE) != 0) {
        // The move failed, so the card, if there is one, is still under its name in these cases.
        if (errno == ENOENT)
            return SetAside::Gone;
        if (errno == EEXIST)
            return SetAside::Taken;
        throw FolderError(where(name), errno);
    }
    // Checked after the move and not before: a program that replaces the card by its name can no
    // longer reach this file between the check and the deletion. If reading fails, the exception
    // leaves the card aside for tidy.
    if (hasHash(readAt(aside, name, shownAside), hash))
        return SetAside::Unchanged;
    (void)putBack(aside, name, shownAside);  // where its name was taken meanwhile, tidy names it
    return SetAside::Changed;
}

bool SyncFolder::putBack(int aside, const std::string& name, const std::string& shownAside) const
{
    // A card no longer in the aside directory counts as put back, since nothing is left there to
    // return.
    if (sys_.renameat2(aside, name.c_str(), fd_, name.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT)
        return true;
    if (errno == EEXIST)
        return false;
    throw FolderError(shownAside, errno);
}

SyncFolder::Removal SyncFolder::removeIfUnchanged(const std::string& name, const std::string& hash) const
{
    if (!isCardFileName(name))
        return Removal::Gone;
    const std::string own = ownDirectoryName;
    return inDirectory(fd_, own, where(own), true, nullptr, [&](int ownFd) {
        return inAsidePlace(ownFd, std::string(asideToDelete), name, [&](int aside, const std::string& shownAside) {
            // Taken becomes an empty result, which sends inAsidePlace on to another directory. The
            // other outcomes end the search.
            switch (setAsideIfUnchanged(aside, name, hash, shownAside)) {
            case SetAside::Taken: return std::optional<Removal>();
            case SetAside::Gone: return std::optional(Removal::Gone);
            case SetAside::Changed: return std::optional(Removal::ChangedMeanwhile);
            case SetAside::Unchanged: break;
            }
            if (sys_.unlinkat(aside, name.c_str(), 0) != 0) {
                // Kept before putBack, whose own calls may change errno. The card goes back, so a
                // failed deletion leaves the folder as it was if the name is still free.
                const int error = errno;
                (void)putBack(aside, name, shownAside);
                throw FolderError(where(name), error);
            }
            return std::optional(Removal::Removed);
        });
    });
}

SyncFolder::Update SyncFolder::updateIfUnchanged(const std::string& name, const std::string& hash,
                                                 const std::string& bytes) const
{
    if (!isCardFileName(name))
        return Update::Gone;
    const FileRead now = read(name);
    // Comes before the look at `hash`, so repeating a finished update succeeds although the old
    // bytes are gone.
    if (now.holds(bytes))
        return Update::Updated;
    if (!isHashText(hash))  // no bytes have it
        return now.found == FileRead::Found::Missing ? Update::Gone : Update::ChangedMeanwhile;
    const std::string own = ownDirectoryName;
    return inDirectory(fd_, own, where(own), true, nullptr, [&](int ownFd) {
        // Written before the card is set aside, so that its name is empty for the shortest time.
        NewFile file = writeNew(ownFd, name, bytes);
        // Uses the hash the card is expected to have. A card that turns out to have another one
        // does not match this name, so tidy puts it back instead of dropping it.
        const std::string place = replacementPlace(hash, contentHash(bytes));
        Update update = Update::Gone;
        try {
            // The step may run in several places, but it reaches linkNew only after a successful
            // move, so the new file is linked at most once.
            update = inAsidePlace(ownFd, place, name, [&](int aside, const std::string& shownAside) {
                switch (setAsideIfUnchanged(aside, name, hash, shownAside)) {
                case SetAside::Taken: return std::optional<Update>();
                case SetAside::Gone: return std::optional(Update::Gone);
                case SetAside::Changed: return std::optional(Update::ChangedMeanwhile);
                case SetAside::Unchanged: break;
                }
                // The card's name is empty from the move above until this link. A sync killed in
                // between leaves the old card in `aside`, and tidy returns it.
                const int error = linkNew(file, ownFd, name, bytes);
                if (error != 0) {
                    (void)putBack(aside, name, shownAside);
                    // Another file took the name in that moment and is kept. The old card could
                    // not go back if the file is still there, so it waits aside until tidy finds
                    // the name free.
                    if (error != EEXIST)
                        throw FolderError(where(name), error);
                    return std::optional(Update::ChangedMeanwhile);
                }
                // Left behind, the old bytes are dropped by tidy, the name holding the new ones.
                if (sys_.unlinkat(aside, name.c_str(), 0) != 0)
                    throw FolderError(shownAside, errno);
                return std::optional(Update::Updated);
            });
        } catch (...) {
            dropNew(file, ownFd);
            throw;
        }
        dropNew(file, ownFd);
        return update;
    });
}

void SyncFolder::refresh(const std::string& name, const std::string& hash) const
{
    if (!isCardFileName(name))
        return;
    // Failures in this method are passed over in silence: without the new time, the card's bytes
    // are still right.
    const int fd = sys_.openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0)
        return;
    struct stat st{};
    std::string bytes;
    // Set only when reading reached the end of the file, so a card cut short by a read error is
    // not compared by the part that was read.
    bool whole = false;
    if (sys_.fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISREG(st.st_mode)) {
        char buffer[65536];
        ssize_t got = 0;
        // An interrupted read gives -1 and stays in the loop; the max turns it into an append of 0
        // bytes.
        while ((got = sys_.read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            bytes.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        whole = got == 0;
    }
    // Another user's card, or one on a file system that keeps no times: left as it is.
    if (whole && contentHash(bytes) == hash)
        (void)sys_.futimens(fd, nullptr);
    sys_.close(fd);
}

void SyncFolder::replace(const std::string& name, const std::string& bytes) const
{
    const std::string own = ownDirectoryName;
    (void)inDirectory(fd_, own, where(own), true, nullptr, [&](int ownFd) {
        const std::string temporary = writeTemporary(ownFd, name, bytes);
        // With no flags the rename takes the place of an existing file in one step, so a reader
        // finds the old file or the new one, each whole. Cards go by linkNew instead, which
        // refuses a taken name.
        if (sys_.renameat2(ownFd, temporary.c_str(), fd_, name.c_str(), 0) != 0) {
            const int error = errno;
            (void)sys_.unlinkat(ownFd, temporary.c_str(), 0);
            throw FolderError(where(name), error);
        }
        return 0;
    });
}

void SyncFolder::remove(const std::string& name) const
{
    if (sys_.unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
        throw FolderError(where(name), errno);
}

void SyncFolder::syncDirectory() const
{
    // Makes names added, moved or removed last through a crash. The methods above sync only a
    // file's bytes, so the caller runs this after its changes. EINVAL is let pass, as some file
    // systems cannot sync a directory.
    if (sys_.fsync(fd_) != 0 && errno != EINVAL)
        throw FolderError(path_, errno);
}
