#pragma once

// The address book's data file, and everything a save and a load guarantee.
// This comment is the one full statement of those guarantees;
// docs/saving.md and the manual pages summarise it.
//
// Format: 58-byte records, one per contact, no header. Only regular files
// are data files: anything else (a FIFO, a socket, a device) is refused as
// "File access denied" before a byte moves. Every failing step throws
// EInOutError.
//
// Locking. Every change is one transaction (modify(); Ulozit and NovyAdresar
// are transactions too): the file is opened, locked for writing, read,
// changed and written under one open file description lock, so that
// instances of the program never lose each other's changes. A load takes
// the lock shared. A wait for the lock blocks, so it is served as soon as
// the lock is free, and gives up after `lockTimeout` (or the shorter wait a
// load asks for) with "I/O error 33".
// Programs that take no lock are not kept out: where one renames another
// file over the name during a save, the save starts over on that file
// (`restartAttempts` times, then "I/O error 32").
//
// A save puts the records in place in one of two ways (see
// `WhyInPlace` for the choice):
//
// - Replace: a new file beside the old one takes the old file's chattr
//   flags, the records, then its owner, group, mode with its set-id bits,
//   ACL and extended attributes (a capability too), is synced and renamed
//   over the old file; then the directory is synced. The new file has no
//   name until just before the rename where the file system has unnamed
//   files (O_TMPFILE); otherwise it is named from the start. Until the
//   rename, a kill or a device error leaves the old file whole, and any
//   other failure (a refusal) hands the save on to writing in place.
// - In place: the size is checked against the file size limit and reserved
//   on the disk first, so that a full disk, a quota or the limit fails
//   before anything changes (where the file system can reserve space); then
//   one write, a truncation and a sync. The file keeps everything but its
//   contents; set-id bits and a capability, which the write clears, are put
//   back where the saver may. A kill between the write and the truncation
//   can leave the new records followed by the old file's tail.
//
// A device error (EIO) before the rename or the first byte written stops
// the save with the old file whole: writing in place could ruin it too.
// From the rename, or the first byte written in place, a failure throws
// ESaveIncomplete, which says what the file holds: the new list (not
// confirmed on the disk), the new list followed by the old tail, or the
// new list's first bytes followed by the old file's.
//
// Leftovers: the new file's names are "<name>.ukladani-1" to
// "-<temporaryNames>", each created exclusively, so a save only ever
// removes a name it made itself. A kill between naming and renaming leaves
// one behind: a complete copy of the list being saved where the new file
// was unnamed, possibly a partial one where it was named from the start.
// When every name is taken the save writes in place and reports the names
// (SaveReport::leftovers).
//
// Creating: a missing file is created only with the records of a save, as
// open(2) with mode 0666 would create it. Where the file system has unnamed
// files (O_TMPFILE) it appears whole or not at all, and a failed create
// leaves no file. Otherwise it is named from the start: it appears empty,
// is locked, then written and synced, and a failed write or sync removes
// it again. Another instance that opens it in the moment before that lock
// finds an empty list; if it holds its lock past the wait, the create gives
// up with "I/O error 33" and the file stays, as that instance leaves it.
//
// Records beyond the tenth: a load and `modify` take the file's first ten
// records (the list's slots) and a save writes the list alone;
// `modifyKeepingTheRest` writes the whole records beyond the tenth it read
// again after the list, and `modifyWhole` what its edit leaves of them.
//
// Not kept: extended attributes the saver cannot list (trusted.* for all
// but root) are not on a replacing file; a save that cannot copy a
// listed one, or a chattr flag it may not set, writes in place instead.

#include "adresar.h"
#include "systemcalls.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The name the window binds; relative, so each open resolves it against the
// working directory of that moment.
inline constexpr const char* dataFileName = "adresy.dat";

inline constexpr std::size_t recordSize = sizeof(TKontakt);

// The list's first `count` slots as the data file stores them.
[[nodiscard]] std::string recordBytes(const TAdresar& list, int count);

// The list's records as the data file stores them.
[[nodiscard]] inline std::string recordsOf(const TAdresar& list)
{
    return recordBytes(list, list.pocet());
}

// How a load opens the file. The window asks for writing too, as the file
// has always been opened for loading; a reader that never saves need not.
enum class Access { ReadWrite, ReadOnly };

enum class LoadResult {
    Complete,
    // The file held more records than the list has slots; the first ones were loaded.
    OnlyFirstTen,
};

enum class IfMissing { Fail, Create };

// How a save put the records in place.
enum class SaveWay { NotSaved, Created, Replaced, InPlace };

// Why a save wrote in place rather than replace the file: each is something
// a new file would lose, or a directory that refuses it.
enum class WhyInPlace {
    NotInPlace,
    // Other hard links would keep the old contents.
    SecondLink,
    // The file's directory cannot be found or opened for reading (which its
    // sync needs).
    DirectoryNotOpened,
    // The entry found for the file in that directory is another file's.
    EntryNotFound,
    // An append-only or immutable directory takes a new file but not its rename.
    DirectoryKeepsEntries,
    // No new file in the directory: no right, no inode, no space for the entry.
    DirectoryRefusesNewFile,
    // The owner, group, mode, ACL or an extended attribute cannot be given to a new file.
    IdentityNotTransferable,
    // A chattr flag of the file cannot be set on a new file.
    FlagsNotTransferable,
    // The disk or the quota has no room for a second copy.
    NoRoomForNewFile,
    // Every name a save may give the new file is taken.
    NamesTaken,
    // The directory refuses to name the new file (no /proc and no privilege, too many links).
    NameRefused,
    // The directory refuses the rename (a sticky directory, a file mounted over the name).
    RenameRefused,
};

struct SaveReport {
    SaveWay way = SaveWay::NotSaved;
    WhyInPlace why = WhyInPlace::NotInPlace;
    // With NamesTaken: the paths of the files that take those names.
    std::vector<std::string> leftovers;
};

struct ModifyResult {
    LoadResult loaded = LoadResult::Complete; // what the load inside the transaction found
    bool saved = false;                       // false when the edit asked for no save
    SaveReport save;
};

class AddressBookFile {
public:
    explicit AddressBookFile(std::filesystem::path path,
                             SystemCalls calls = SystemCalls::real());

    // Opens the file (creating it where asked), locks it for writing, loads the list,
    // calls edit(list), and saves the list if edit returns true, all under one lock.
    // A create that fails leaves no file behind, but in the one case the
    // header's "Creating" names.
    // A missing file gets the empty list, and is created only by a save. Where
    // another program renames a file over the name during the save, the load
    // and `edit` run again on that file. What `edit` throws propagates, with
    // the lock released and nothing written.
    ModifyResult modify(IfMissing ifMissing, const std::function<bool(TAdresar&)>& edit) const;

    // The whole records a file holds beyond the list's slots, in file order.
    using Rest = std::vector<TKontakt>;
    // modify, for a list that holds only the file's first ten records: the
    // records beyond them are read under the same lock, shown to `edit`, and
    // written again after the list where it asks for a save.
    ModifyResult modifyKeepingTheRest(IfMissing ifMissing,
                                      const std::function<bool(TAdresar&, const Rest& rest)>& edit) const;

    // What the read inside modifyWhole found beside the list's slots.
    struct Found {
        // There was no file (only with IfMissing::Create); a save creates it.
        bool missing = false;
        // The records beyond the tenth; what `edit` leaves here is written
        // after the list.
        Rest rest;
    };
    // modifyKeepingTheRest, where `edit` also learns whether the file was
    // there, and may change or drop the records beyond the tenth.
    ModifyResult modifyWhole(IfMissing ifMissing, const std::function<bool(TAdresar&, Found&)>& edit) const;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // Creates the file empty (or empties it), then empties the list.
    void NovyAdresar(TAdresar& list) const;

    // Replaces the existing file's contents with exactly the list's records.
    void Ulozit(const TAdresar& list) const { (void)save(list); }
    // Ulozit, telling how the records went in.
    [[nodiscard]] SaveReport save(const TAdresar& list) const;

    // Replaces the list with the file's whole records, at most ten. On any
    // failure the list stays exactly as it was. `wait`: how long to wait for
    // another instance's lock (none: "I/O error 33" at once while it is held).
    [[nodiscard]] LoadResult Nacist(TAdresar& list, Access access = Access::ReadWrite,
                                    std::chrono::milliseconds wait = lockTimeout) const;

    // How many names beside the file a save may use for its new file.
    static constexpr int temporaryNames = 8;
    // How long a load or save waits for another instance's lock.
    static constexpr std::chrono::milliseconds lockTimeout{5000};
    // How often a save starts over on a file renamed over the name meanwhile.
    static constexpr int restartAttempts = 10;

private:
    enum class Load { Skip, FirstTen, Whole };
    ModifyResult transaction(IfMissing ifMissing, Load load, const std::function<bool(TAdresar&, Found&)>& edit) const;

    SystemCalls sys_ = SystemCalls::real();
    std::filesystem::path path_;
};
