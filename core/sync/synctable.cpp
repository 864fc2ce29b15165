#include "synctable.h"

constexpr std::array<SyncTableRow, 18> syncTable = {{
    {SyncCase::Unchanged, "unchanged", "kept", "unchanged", "nothing"},
    {SyncCase::ChangedThere, "changed there", "kept", "changed", "the record follows the card, in its place"},
    {SyncCase::EmptiedThere, "emptied there", "kept", "changed into no contact",
     "the record stays as it was; the card is never deleted"},
    {SyncCase::DeletedThere, "deleted there", "kept", "deleted", "the record is removed"},
    {SyncCase::ChangedHere, "changed here", "changed", "unchanged", "the card is updated in place"},
    {SyncCase::ChangedBoth, "changed on both sides", "changed", "changed",
     "each side's changed texts are taken and the card is updated in place"},
    {SyncCase::DeletedHere, "deleted here", "removed", "unchanged", "the card is deleted"},
    {SyncCase::DeletedHereChangedThere, "deleted here, changed there", "removed", "changed",
     "the change wins: the card comes back as a record"},
    {SyncCase::DeletedHereEmptiedThere, "deleted here, emptied there", "removed", "changed into no contact",
     "the card stays in the folder only"},
    {SyncCase::DeletedBoth, "deleted on both sides", "removed", "deleted", "nothing; the link is forgotten"},
    {SyncCase::NewHere, "new here", "new", "none", "a new card is written"},
    {SyncCase::NewBoth, "new on both sides", "new", "new, the same texts", "the two are linked"},
    {SyncCase::NewThere, "new there", "none", "new", "a record is appended"},
    {SyncCase::NewThereNoRoom, "new there, no room", "none", "new, the list full",
     "the card stays in the folder only"},
    {SyncCase::NoContact, "no contact", "none", "new, or not a card of one contact",
     "the card stays in the folder only"},
    {SyncCase::TakenOut, "taken out here", "removed, the folder larger than the book", "unchanged or changed",
     "the card stays in the folder only, out of the book"},
    {SyncCase::NewThereNotTaken, "new there, the folder larger than the book", "none", "new",
     "the card stays in the folder only"},
    {SyncCase::OutOfTheBook, "out of the book", "none", "taken out at an earlier sync",
     "the card stays in the folder only"},
}};

namespace {

constexpr bool inTheOrderOfTheCases()
{
    for (std::size_t i = 0; i < syncTable.size(); ++i)
        if (static_cast<std::size_t>(syncTable[i].which) != i)
            return false;
    return true;
}

} // namespace

// The table is in the order of the cases, so that a case finds its row.
static_assert(inTheOrderOfTheCases());

const SyncTableRow& syncRow(SyncCase which)
{
    return syncTable.at(static_cast<std::size_t>(which));
}
