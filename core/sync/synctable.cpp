/*
 * Maps each case of the merge to its one row of constant data, and works out from that row what an
 * action adds to the reported counts. An action carries its case in `which`; syncRow uses that
 * value as an index into the table, and countOf compares the action with the row it gets. This
 * holds only while the rows stand in the order of the SyncCase values, which a check at compile
 * time enforces.
 */
#include "synctable.h"

namespace {

// Shared by the two rows whose card cannot hold the change, ChangedHereNotHeld and
// ChangedBothNotHeld. These are the notes that use %2 besides %1, so whoever fills in a note has
// to supply both.
constexpr const char* notHeld = "%1: %2 changed here, but this card cannot be written to hold the change; it stays "
                                "as it is, on the server too, and the address book keeps the change";
constexpr const char* notHeldCzech = "%1: kontakt %2 se zde změnil, ale tuto vizitku nelze přepsat tak, aby změnu "
                                     "nesla; zůstává, jak je, i na serveru, a adresář si změnu ponechává";

} // namespace

// The extern declaration in synctable.h gives this table external linkage, which a constexpr
// variable would not have by itself. A row's two notes are either both set or both null, so test
// for null before using one. To read a row, take DeletedHere: the record was removed and the card
// is unchanged, so the action is DeleteCard, it adds nothing to the counts, and a note is told. A
// new case needs its row at its enumerator's position, and the 22 raised here and in the header.
constexpr std::array<SyncTableRow, 22> syncTable = {{
    {SyncCase::Unchanged, "unchanged", "kept", "unchanged", "nothing", SyncAction::Keep, SyncCount::None, nullptr,
     nullptr},
    {SyncCase::ChangedThere, "changed there", "kept", "changed", "the record follows the card, in its place",
     SyncAction::FollowCard, SyncCount::Changed, "%1: changed on the server; the contact follows",
     "%1: na serveru se změnila; kontakt byl upraven podle ní"},
    {SyncCase::ChangedIntoNewHere, "changed there into a contact new here", "kept",
     "changed into the contact of a record new here", "the record is removed; the card is the new record's",
     SyncAction::RemoveRecord, SyncCount::Removed,
     "%1: changed on the server into a contact the address book holds already; the record is removed",
     "%1: na serveru se změnila na kontakt, který adresář už obsahuje; záznam je odebrán"},
    {SyncCase::EmptiedThere, "emptied there", "kept", "changed into no contact",
     "the record stays as it was; the card is never deleted", SyncAction::LeaveCard, SyncCount::None,
     "%1: changed on the server into no contact; the record is kept as it was",
     "%1: na serveru se změnila tak, že v ní není žádný kontakt; záznam zůstal, jak byl"},
    {SyncCase::DeletedThere, "deleted there", "kept", "deleted", "the record is removed", SyncAction::RemoveRecord,
     SyncCount::Removed, "%1: deleted on the server; the contact is removed", "%1: na serveru smazána; kontakt je odebrán"},
    {SyncCase::ChangedHere, "changed here", "changed", "unchanged", "the card is updated in place",
     SyncAction::UpdateCard, SyncCount::None, "%1: changed here; the card is updated",
     "%1: změněna zde; vizitka je upravena"},
    {SyncCase::ChangedBoth, "changed on both sides", "changed", "changed",
     "each side's changed texts are taken and the card is updated in place", SyncAction::UpdateCard,
     SyncCount::Changed, "%1: changed on both sides; the changes of each are kept in the card",
     "%1: změněna na obou stranách; změny obou zůstaly ve vizitce"},
    {SyncCase::ChangedHereNotHeld, "changed here, the card cannot hold it", "changed",
     "unchanged, no rewriting of it reads back as the record", "the card stays whole; the record keeps its change",
     SyncAction::Keep, SyncCount::None, notHeld, notHeldCzech},
    {SyncCase::ChangedBothNotHeld, "changed on both sides, the card cannot hold it", "changed",
     "changed, no rewriting of it reads back as the record",
     "each side's changed texts are taken into the record; the card stays whole", SyncAction::Keep,
     SyncCount::Changed, notHeld, notHeldCzech},
    {SyncCase::DeletedHere, "deleted here", "removed", "unchanged", "the card is deleted", SyncAction::DeleteCard,
     SyncCount::None,
     "%1: removed here; the card is deleted from the folder, and from the server at vdirsyncer's next sync",
     "%1: zde odebrána; vizitka je smazána ze složky a při příští synchronizaci vdirsyncer i ze serveru"},
    {SyncCase::DeletedHereChangedThere, "deleted here, changed there", "removed", "changed",
     "the change wins: the card comes back as a record", SyncAction::AppendRecord, SyncCount::Added,
     "%1: changed on the server after it was removed here; it comes back",
     "%1: na serveru se změnila poté, co zde byla odebrána; vrací se zpět"},
    {SyncCase::DeletedHereChangedThereNoRoom, "deleted here, changed there, no room", "removed",
     "changed, the list full", "the card stays in the folder only", SyncAction::LeaveCard, SyncCount::ServerOnly,
     nullptr, nullptr},
    {SyncCase::DeletedHereEmptiedThere, "deleted here, emptied there", "removed", "changed into no contact",
     "the card stays in the folder only", SyncAction::LeaveCard, SyncCount::ServerOnly, nullptr, nullptr},
    {SyncCase::DeletedBoth, "deleted on both sides", "removed", "deleted", "nothing; the link is forgotten",
     SyncAction::Keep, SyncCount::None, nullptr, nullptr},
    {SyncCase::NewHere, "new here", "new", "none", "a new card is written", SyncAction::WriteCard, SyncCount::None,
     nullptr, nullptr},
    {SyncCase::NewBoth, "new on both sides", "new", "new, the same texts", "the two are linked", SyncAction::Keep,
     SyncCount::None, nullptr, nullptr},
    {SyncCase::NewThere, "new there", "none", "new", "a record is appended", SyncAction::AppendRecord,
     SyncCount::Added, "%1: new on the server; added", "%1: nová na serveru; přidána"},
    {SyncCase::NewThereNoRoom, "new there, no room", "none", "new, the list full", "the card stays in the folder only",
     SyncAction::LeaveCard, SyncCount::ServerOnly, nullptr, nullptr},
    {SyncCase::NoContact, "no contact", "none", "new, or not a card of one contact",
     "the card stays in the folder only", SyncAction::LeaveCard, SyncCount::ServerOnly, nullptr, nullptr},
    {SyncCase::TakenOut, "taken out here", "removed, the folder larger than the book", "unchanged or changed",
     "the card stays in the folder only, out of the book", SyncAction::LeaveCard, SyncCount::ServerOnly,
     "%1: removed here; the card stays in the folder and on the server, out of the book",
     "%1: zde odebrána; vizitka zůstává ve složce i na serveru, mimo adresář"},
    {SyncCase::NewThereNotTaken, "new there, the folder larger than the book", "none", "new",
     "the card stays in the folder only", SyncAction::LeaveCard, SyncCount::ServerOnly, nullptr, nullptr},
    {SyncCase::OutOfTheBook, "out of the book", "none", "taken out at an earlier sync",
     "the card stays in the folder only", SyncAction::LeaveCard, SyncCount::ServerOnly, nullptr, nullptr},
}};

namespace {

// Being constexpr lets the static_assert below run it, so a misplaced row stops the build instead
// of giving a case another case's action.
constexpr bool inTheOrderOfTheCases()
{
    // If fewer than 22 rows were written, the rest would be zero-filled and fail here, their case
    // reading as 0 at a higher index. Only rows are checked: an enumerator past the last row goes
    // unnoticed.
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
    // at() throws std::out_of_range for a value outside 0 to 21, where operator[] would read past
    // the table.
    return syncTable.at(static_cast<std::size_t>(which));
}

SyncCount countOf(const SyncAction& action)
{
    const SyncTableRow& row = syncRow(action.which);
    // Three rows count as Changed: ChangedThere, ChangedBoth and ChangedBothNotHeld. For them the
    // kind cannot decide, since the last is a Keep and may still alter the record; what counts is
    // whether the action carries a record. A ChangedBoth action without one adds None.
    if (row.count == SyncCount::Changed)
        return action.record ? SyncCount::Changed : SyncCount::None;
    // For the other rows, an action whose kind differs from the row's adds nothing: NewThere with
    // AppendRecord gives Added, but with Keep it gives None.
    return action.kind == row.kind ? row.count : SyncCount::None;
}
