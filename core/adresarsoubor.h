#pragma once

#include "adresar.h"
#include "systemcalls.h"

#include <filesystem>

// The name the window binds; relative, so each open resolves it against the
// working directory of that moment.
inline constexpr const char* dataFileName = "adresy.dat";

inline constexpr std::size_t recordSize = sizeof(TKontakt);

// How a load opens the file. The window asks for writing too, as the file
// has always been opened for loading; a reader that never saves need not.
enum class Access { ReadWrite, ReadOnly };

enum class LoadResult {
    Complete,
    // The file held more records than the list has slots; the first ones were loaded.
    OnlyFirstTen,
};

// The address book's data file: 58-byte records, one per contact, no header.
// Every failing step throws EInOutError. Only regular files are data files:
// anything else (a FIFO, a socket, a device) is refused as "File access
// denied" before a byte moves. Instances of the program that load and save
// the same file wait for each other, so a load never sees half a save.
class AddressBookFile {
public:
    explicit AddressBookFile(std::filesystem::path path,
                             SystemCalls calls = SystemCalls::real());

    // Creates the file empty (or empties it), then empties the list.
    void NovyAdresar(TAdresar& list) const;

    // Replaces the existing file's contents with exactly the list's records.
    //
    // Where the file is a regular file with one link whose owner, group, mode,
    // ACL and extended attributes a new file in its directory can take on (a
    // symbolic link counts as its target), the records go to such a new file,
    // which is synced and renamed over the old one. Until the rename, a kill
    // or a device error leaves the old file whole, and any other failure hands
    // the save on to writing in place. A kill may leave behind one file named
    // "<name>.ukladani-N", never more than `temporaryNames` of them.
    //
    // Everywhere else, and wherever the directory refuses that new file or its
    // rename, the file is rewritten in place: the size is checked against the
    // process's file size limit and reserved on the disk first, so that a full
    // disk, a quota or the limit fails before anything changes (where the file
    // system can reserve space); then one write, a truncation and a sync. A
    // kill between them can leave the new records followed by the old tail.
    void Ulozit(const TAdresar& list) const;

    // Replaces the list with the file's whole records, at most ten. On any
    // failure the list stays exactly as it was.
    [[nodiscard]] LoadResult Nacist(TAdresar& list, Access access = Access::ReadWrite) const;

    // How many names beside the file a save may use for its new file.
    static constexpr int temporaryNames = 8;

private:
    SystemCalls sys_ = SystemCalls::real();
    std::filesystem::path path_;
};
