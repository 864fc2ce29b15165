#pragma once

#include "adresar.h"
#include "addressbookfile.h"
#include "kontakt.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The data file as the window keeps it while it is open all day. From the
// first load, new address book or save that works it holds a base: the
// records last read from the file or written to it. The list's changes since
// the base are the unsaved ones; a save and a look at the file both put them
// on top of what another program wrote meanwhile (mergeLists), so that
// neither side's change is lost.
//
// The list holds the file's first ten records. The records beyond the tenth
// are never the list's: every save after the first load, new address book or
// save writes the ones the file then holds again after the list.
//
// Nothing the file holds is removed unasked: a new address book that would
// empty a file holding contacts, a save without a base that would drop
// contacts the list does not hold, and a save with a base whose file is gone
// write nothing and tell what they found (ConfirmFirst). Told to go on with
// what they found, they do so only where the file is still as it was, read
// again under the lock; a file changed meanwhile is told anew.

// The file as a command read it under its lock.
struct FileSeen {
    bool missing = false;
    // Every whole record, as the file stores it.
    std::string records;

    friend bool operator==(const FileSeen&, const FileSeen&) = default;
};

// Why a command wrote nothing until it is told to go on.
struct ConfirmFirst {
    // The file's records that it would remove, in file order; none where the
    // file is missing (seen.missing).
    std::vector<TKontakt> removed;
    // What it found, for the `agreed` of the next call.
    FileSeen seen;
};

struct FollowedSave {
    // Unsaved contacts that found no room beside another program's additions;
    // where there are any, nothing was saved and the base stays.
    std::vector<TKontakt> noRoom;
    // Where set, nothing was saved and the base stays.
    std::optional<ConfirmFirst> confirmFirst;
    // Otherwise the file's first ten records as saved, which a load would now
    // give: the list with another program's changes, then the first records
    // beyond it where it has room. The base is now this.
    TAdresar saved;
};

class FollowedAddressBook {
public:
    explicit FollowedAddressBook(std::filesystem::path path, SystemCalls calls = SystemCalls::real());

    // Whether there is a base to follow from.
    [[nodiscard]] bool following() const noexcept { return base_.has_value(); }

    // AddressBookFile::Nacist; what was read becomes the base.
    [[nodiscard]] LoadResult Nacist(TAdresar& list);
    // AddressBookFile::NovyAdresar, under one lock with a read of the file.
    // Where the file holds whole records and is not as `agreed` says, nothing
    // changes and they come back. Otherwise the empty list becomes the base.
    [[nodiscard]] std::optional<ConfirmFirst> NovyAdresar(TAdresar& list,
                                                          const std::optional<FileSeen>& agreed = std::nullopt);
    // Saves the list. Without a base it replaces the file's records
    // (AddressBookFile::save) where that removes none the list does not
    // hold, or the file is as `agreed` says. With one, under one lock, the
    // changes since the base go on top of what the file holds; a file gone
    // meanwhile is written again with the list only where `agreed` says it
    // was missing. A failure throws and leaves the base as it was.
    [[nodiscard]] FollowedSave save(const TAdresar& list, const std::optional<FileSeen>& agreed = std::nullopt);
    // Looks at the file again, without waiting for another instance's lock
    // ("I/O error 33" at once). Where the file's first ten records are no
    // longer the base: the list to show, the changes since the base put on
    // top of them, which become the base. Nothing where there is no base, no
    // change, or the merge leaves an unsaved contact without room (the base
    // stays, so the next save names it).
    [[nodiscard]] std::optional<TAdresar> refresh(const TAdresar& list);

private:
    [[nodiscard]] FollowedSave saveWithoutBase(const TAdresar& list, const std::optional<FileSeen>& agreed) const;
    [[nodiscard]] FollowedSave saveOnTopOfBase(const TAdresar& list, const std::optional<FileSeen>& agreed) const;

    AddressBookFile file_;
    std::optional<TAdresar> base_;
};
