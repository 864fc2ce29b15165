#pragma once

#include "vcardsync.h"

#include <cstdint>
#include <functional>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// What a sync remembers of the cards it read, so that the next one reads
// again only those that changed since: each card's identity as the file
// system gives it, and its summary (vcardsync.h). It lives beside the state,
// in a file of its own, and a card is read whenever anything about it is in
// doubt: the cache only ever spares reading a card whose file is the very
// one it describes.

// A card file's identity: the file system and the file it is, its size, and
// its times of modification and of change. A program can set the first time
// (touch -d) but not the second, which every write, rename or link moves to
// the clock's present.
struct CardIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;
    bool operator==(const CardIdentity&) const = default;
};
[[nodiscard]] CardIdentity identityOf(const struct stat& st);

// Whether an identity taken at `now` (CLOCK_REALTIME_COARSE, the clock a
// local file system stamps its files with) tells the card's bytes apart from
// any it gets later: its change time lies in an earlier tick of that clock
// than `now`, so that a later change gives another. A tick is a second where
// the change time has no nanoseconds (a file system that keeps whole
// seconds), else the clock's own. A card changed in the tick it was read in
// is not remembered: the next sync reads it again.
[[nodiscard]] bool isSettled(const CardIdentity& identity, const timespec& now);

// Whether a file system of this type (statfs's f_type) stamps every file's
// change time from this computer's clock: the local ones (ext2, ext3, ext4,
// XFS, Btrfs, tmpfs, F2FS, ZFS, bcachefs, overlayfs over them). Elsewhere
// (NFS, SMB, FUSE, FAT, ...) the cache is not used and every card is read.
[[nodiscard]] bool keepsChangeTimes(long type);

// The build of this program (its GNU build ID); empty where it has none. A
// cache is trusted only by the build that wrote it: another build may read
// cards otherwise.
[[nodiscard]] const std::string& programBuild();

// One card as the cache remembers it.
struct CachedCard {
    std::string name;
    CardIdentity identity;
    CardSummary summary;
};

inline constexpr const char* cardCacheFileName = ".adresar-sync.cache";

// The cache file's text: a version line with the build that wrote it, then
// a line per card, sorted by name, each with its name, identity, hash, UID,
// whether it holds a record and the record's three texts, whether it is
// plain, whether fitting it cut anything (syncformat.h), and a checksum of
// the line. Of `files` (sorted by name), those with an identity in
// `identities`, each with its summary in `summaries`, both in their order.
[[nodiscard]] std::string formatCardCache(const std::vector<VdirFile>& files, const std::vector<CardSummary>& summaries,
                                          const std::vector<std::optional<CardIdentity>>& identities,
                                          std::string_view build);

// A cache file, read line by line as the cards it names are looked up in the
// order of their names, so that it is never whole in memory. Nothing of a
// file another build wrote is used, nor a line that is damaged (its
// checksum), cut off, or out of order, nor any after it.
class CardCache {
public:
    // Fills `buffer` with up to `size` bytes of the file as read(2) does; 0 at its end.
    using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

    CardCache() = default;  // holding nothing
    CardCache(Source source, std::string_view build);
    [[nodiscard]] static Source ofText(std::string text);

    // The summary the cache holds of the card `name` where its identity is
    // still `identity`. Each name must come after the one before.
    [[nodiscard]] std::optional<CardSummary> find(std::string_view name, const CardIdentity& identity);
    // How many cards it holds: the rest of it is read.
    [[nodiscard]] std::size_t cardsHeld();
    // Every card it holds, in order: the rest of it is read (for tests).
    [[nodiscard]] std::vector<CachedCard> cards();

private:
    [[nodiscard]] bool nextLine(std::string_view& line);
    // To the next card's line, where there is one that can be used; false,
    // and nothing more of the file read, where not.
    [[nodiscard]] bool advance();
    void end();

    Source source_;  // none once the file is read, or of no use
    std::string buffer_;
    std::size_t start_ = 0;  // of the unread part of buffer_
    std::string line_;  // the current card's; empty before the first and after the end
    std::size_t count_ = 0;  // the cards' lines taken
};
