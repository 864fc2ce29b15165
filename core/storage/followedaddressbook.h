#pragma once

#include "adresar.h"
#include "addressbookfile.h"
#include "kontakt.h"

#include <filesystem>
#include <optional>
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

struct FollowedSave {
    // Unsaved contacts that found no room beside another program's additions;
    // where there are any, nothing was saved and the base stays.
    std::vector<TKontakt> noRoom;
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
    // AddressBookFile::NovyAdresar; the empty list becomes the base.
    void NovyAdresar(TAdresar& list);
    // Saves the list. Without a base it replaces the file's records
    // (AddressBookFile::save); with one, under one lock, the changes since
    // the base go on top of what the file holds. A failure throws and leaves
    // the base as it was.
    [[nodiscard]] FollowedSave save(const TAdresar& list);
    // Looks at the file again, without waiting for another instance's lock
    // ("I/O error 33" at once). Where the file's first ten records are no
    // longer the base: the list to show, the changes since the base put on
    // top of them, which become the base. Nothing where there is no base, no
    // change, or the merge leaves an unsaved contact without room (the base
    // stays, so the next save names it).
    [[nodiscard]] std::optional<TAdresar> refresh(const TAdresar& list);

private:
    AddressBookFile file_;
    std::optional<TAdresar> base_;
};
