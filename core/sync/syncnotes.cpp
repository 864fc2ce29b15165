/*
 * Turns a finished plan into the lines shown to the user, changing nothing in the plan. The lines
 * come in a fixed order: a change in what the folder is to the book, the single actions with their
 * cuts, the conflicts, the namesakes, and last one line counting the cards left on the server.
 * Helpers append to one shared list, which stays empty where there is nothing to tell. Each
 * message is written in English and in Czech over the same numbered arguments, so a change to one
 * text must keep the places of the other.
 */
#include "syncnotes.h"

#include "messagetext.h"
#include "synctable.h"
#include "vcardcontacts.h"
#include "windows1250.h"

#include <algorithm>
#include <iterator>

namespace {

// An action's contact as a message names it: the record it makes, or the
// record here it was planned from; none where it has neither.
std::string contactOf(const SyncAction& action)
{
    const TKontakt* record = action.record ? action.record.get() : action.here.get();
    if (!record)
        return {};
    // The record's texts are in Windows-1250, so each is converted to UTF-8 before the message is
    // put together. The last member of the contact is left empty: the name and the phone are
    // enough to tell it by.
    return shownText(describeContact({windows1250ToUtf8(record->jmeno.text()), windows1250ToUtf8(record->prijmeni.text()),
                                      windows1250ToUtf8(record->telefon.text()), {}}));
}

// What the folder is to the book, where this sync changes it.
void noteTheFoldersKind(const SyncPlan& plan, std::vector<std::string>& notes)
{
    // Both branches ask for a kind that differs from the one before, so a folder that stays as it
    // was is not explained again at each sync. The second branch takes whatever kind is not
    // Selection as the mirror, so a further kind would need a branch of its own.
    if (plan.state.kind != plan.kindBefore && plan.state.kind == FolderKind::Selection)
        notes.push_back(say("the folder holds more contacts than the book's ten: the book holds a selection of them. "
                            "New cards stay in the folder, a removal here leaves the card on the server, and "
                            "--take NAME takes a contact into the book",
                            "složka obsahuje víc kontaktů, než kolik jich adresář pojme (deset): adresář obsahuje "
                            "jejich výběr. Nové vizitky zůstávají ve složce, odebrání zde nechá vizitku na serveru a "
                            "--take JMÉNO vezme kontakt do adresáře"));
    else if (plan.state.kind != plan.kindBefore)
        notes.push_back(say("the folder holds no more contacts than the book's ten: the book is its mirror. New cards "
                            "come into the book, and a removal here deletes the card",
                            "složka neobsahuje víc kontaktů, než kolik jich adresář pojme (deset): adresář je jejím "
                            "zrcadlem. Nové vizitky přijdou do adresáře a odebrání zde vizitku smaže"));
}

// Each action's line is its row's, where it is the row's action; then what
// fitting the card into the record cut. Named only where a line says
// something of the card: most of thousands stay unnamed.
void noteTheActions(const SyncPlan& plan, std::vector<std::string>& notes)
{
    for (const SyncAction& action : plan.actions) {
        const SyncTableRow& row = syncRow(action.which);
        // The row's text describes the row's own kind of action; for an action that ended up as
        // another kind it would tell of something the plan does not do. Skipping here passes over
        // the action's cuts too.
        if (action.kind != row.kind || !row.note)
            continue;
        notes.push_back(say(row.note, row.noteCzech, {shownName(action.file), contactOf(action)}));
        // The cuts follow their action's line directly, and each repeats the file name so that it
        // can be read by itself.
        std::transform(action.cuts.begin(), action.cuts.end(), std::back_inserter(notes),
                       [&](const std::string& cut) { return shownName(action.file) + ": " + cut; });
    }
}

// The cards that stay on the server only, counted by why.
std::string serverOnlyNote(const SyncPlan& plan)
{
    const auto count = [&](std::initializer_list<LeftReason> reasons) {
        return std::count_if(plan.actions.begin(), plan.actions.end(), [&](const SyncAction& action) {
            // The reason alone is not enough: an action counts here only where countOf also puts
            // it among the server-only cards.
            return countOf(action) == SyncCount::ServerOnly &&
                   std::find(reasons.begin(), reasons.end(), action.reason) != reasons.end();
        });
    };
    std::string parts;
    const auto part = [&](long n, std::string_view english, std::string_view czech) {
        // A reason with no cards leaves no trace, and the comma comes only before a second or
        // later part. With 3 cards for want of room and 1 of a group, the text is "3 for want of
        // room, 1 of groups or of no one person".
        if (n > 0)
            parts += (parts.empty() ? "" : ", ") + say(english, czech, {std::to_string(n)});
    };
    part(count({LeftReason::NoRoom}), "%1 for want of room", "pro nedostatek místa %1");
    part(count({LeftReason::NotTaken}), "%1 not in the book's selection", "mimo výběr adresáře %1");
    part(count({LeftReason::TakenOut}), "%1 taken out of the book", "vyjmutých z adresáře %1");
    part(count({LeftReason::NoContact, LeftReason::EmptiedThere}), "%1 with no contact in them", "bez kontaktu %1");
    part(count({LeftReason::NotAPerson}), "%1 of groups or of no one person", "skupin či jiných vizitek bez jedné osoby %1");
    // The total is the plan's own count, not the sum of the parts. A new reason for leaving a card
    // on the server needs a part above, or the numbers in brackets add up to less than the total.
    return say("cards that stay on the server only: %1 (%2)", "vizitek, které zůstávají jen na serveru: %1 (%2)",
               {std::to_string(plan.serverOnly), parts});
}

} // namespace

std::vector<std::string> syncNotes(const SyncPlan& plan)
{
    std::vector<std::string> notes;
    noteTheFoldersKind(plan, notes);
    noteTheActions(plan, notes);
    // Gives every file of a list the same message, one line per file in the list's order.
    const auto named = [&](const std::vector<std::string>& files, std::string_view english, std::string_view czech) {
        std::transform(files.begin(), files.end(), std::back_inserter(notes),
                       [&](const std::string& file) { return say(english, czech, {shownName(file)}); });
    };
    named(plan.conflicts,
          "%1: both sides changed the contact, and their changes do not make one: the same text changed "
          "differently, or no text is left; both are kept as contacts",
          "%1: kontakt se změnil na obou stranách a změny nedávají jeden: tentýž údaj se změnil jinak, nebo "
          "nezůstal žádný údaj; oba zůstávají jako kontakty");
    named(plan.namesakes,
          "%1: shares the name or the phone with a contact here, not its other texts; with no state of the last "
          "sync to tell which is newer, both are kept",
          "%1: má stejné jméno nebo telefon jako kontakt zde, ale ne jeho další údaje; bez stavu poslední "
          "synchronizace nelze říct, který je novější, zůstávají oba");
    // Without this test a sync that leaves no card behind would still end with a line saying "0
    // ()".
    if (plan.serverOnly > 0)
        notes.push_back(serverOnlyNote(plan));
    return notes;
}
