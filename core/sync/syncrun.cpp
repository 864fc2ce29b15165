#include "syncrun.h"

#include "listmerge.h"
#include "messagetext.h"
#include "syncrestore.h"

#include <algorithm>

namespace {

std::string notRegularFile(const SyncFolder& folder, const std::string& name)
{
    return say("%1: not a regular file; skipped", "%1: není obyčejný soubor; přeskočen",
               {shownName(folder.where(name))});
}

// A file of the sync's own; a link or a FIFO there is named and taken for none.
std::optional<std::string> readOwn(const SyncFolder& folder, const char* name, std::vector<std::string>& notes)
{
    SyncFolder::FileRead file = folder.read(name);
    if (file.found == SyncFolder::FileRead::Found::NotRegularFile)
        notes.push_back(notRegularFile(folder, name));
    if (file.found != SyncFolder::FileRead::Found::File)
        return std::nullopt;
    return std::move(file.bytes);
}

std::optional<SyncState> readState(const SyncFolder& folder, const char* name, std::vector<std::string>& notes,
                                   std::optional<std::string>* text = nullptr)
{
    std::optional<std::string> bytes = readOwn(folder, name, notes);
    std::optional<SyncState> state = bytes ? parseSyncState(*bytes) : std::nullopt;
    if (text)
        *text = std::move(bytes);
    return state;
}

std::string shown(const SyncFolder& folder, const std::string& name)
{
    return shownName(folder.where(name));
}

// The cards of a pending sync, written, updated and deleted; done again, a
// step already done changes nothing. A name taken by another card is left
// to it, and its link dropped from the state.
void carryOutCardChanges(PendingSync& pending, const SyncFolder& folder, SyncRunResult& result,
                         const std::function<void()>& checkpoint)
{
    int changes = 0;
    for (const PendingSync::Change& card : pending.writes) {
        checkpoint();
        if (folder.create(card.file, card.bytes)) {
            ++result.written, ++changes;
            continue;
        }
        if (folder.read(card.file).holds(card.bytes))
            continue;  // written by the sync that was stopped
        result.notes.push_back(say("%1: appeared meanwhile; left as it is", "%1: mezitím se objevil; zůstal, jak je",
                                   {shown(folder, card.file)}));
        std::erase_if(pending.state.entries, [&](const SyncStateEntry& e) { return e.file == card.file; });
    }
    for (const PendingSync::Change& card : pending.updates) {
        checkpoint();
        switch (folder.updateIfUnchanged(card.file, card.hash, card.bytes)) {
        case SyncFolder::Update::Updated: ++result.updated, ++changes; break;
        case SyncFolder::Update::Gone:
        case SyncFolder::Update::ChangedMeanwhile:
            // The card stays as it is now: the next sync sees it changed
            // there (or gone) against the hash it had.
            for (SyncStateEntry& entry : pending.state.entries)
                if (entry.file == card.file)
                    entry.hash = card.hash;
            result.notes.push_back(say("%1: changed meanwhile; not updated, the next sync merges it again",
                                       "%1: mezitím se změnila; neupravena, příští synchronizace ji sloučí znovu",
                                       {shown(folder, card.file)}));
            break;
        }
    }
    for (const PendingSync::Change& gone : pending.deletes) {
        checkpoint();
        switch (folder.removeIfUnchanged(gone.file, gone.hash)) {
        case SyncFolder::Removal::Removed: ++result.deleted, ++changes; break;
        case SyncFolder::Removal::Gone: break;
        case SyncFolder::Removal::ChangedMeanwhile:
            result.notes.push_back(say("%1: changed meanwhile; kept", "%1: mezitím se změnil; ponechán",
                                       {shown(folder, gone.file)}));
            break;
        }
    }
    if (changes > 0)
        folder.syncDirectory();
}

// The state after the list is saved: the current one is kept as the
// previous one (unless a stopped sync set it aside already), the new one
// takes its place, and the pending sync goes.
void makeStateCurrent(const SyncFolder& folder, const SyncState& state, bool keepPrevious)
{
    if (keepPrevious)
        folder.rename(syncStateFileName, previousSyncStateFileName);
    folder.replace(syncStateFileName, formatSyncState(state));
    folder.remove(nextSyncStateFileName);
    folder.syncDirectory();
}

} // namespace

SyncRunResult runSyncSteps(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing, bool force,
                           const std::function<void()>& checkpoint)
{
    SyncRunResult result;
    result.notes = folder.tidy();
    std::optional<PendingSync> settling;
    bool finishing = false;

    file.modifyKeepingTheRest(ifMissing, [&](TAdresar& list, const AddressBookFile::Rest& rest) {
        // A save would keep the records beyond the tenth, but the merge
        // would not see them: nothing is synced.
        if (!rest.empty()) {
            result.moreThanTen = true;
            return false;
        }
        checkpoint();
        const std::string listHash = syncListHash(list);
        if (const std::optional<std::string> text = readOwn(folder, nextSyncStateFileName, result.notes)) {
            std::optional<PendingSync> pending = parsePendingSync(*text);
            if (pending && (listHash == pending->listHashBefore || listHash == pending->state.listHash)) {
                // A sync stopped midway: its steps, to the end, before anything new.
                finishing = true;
                carryOutCardChanges(*pending, folder, result, checkpoint);
                const bool save = listHash != pending->state.listHash;
                list = pending->list;
                settling = std::move(pending);
                return save;
            }
            folder.remove(nextSyncStateFileName);
            result.notes.push_back(say("%1: a sync stopped midway, the list changed since; merged anew",
                                       "%1: synchronizace zastavená v půli, seznam se od té doby změnil; sloučeno znovu",
                                       {shown(folder, nextSyncStateFileName)}));
        }

        SyncInput input;
        input.force = force;
        input.folder = folder.path();
        input.dataFile = file.path().string();
        input.list = list;
        std::optional<std::string> currentText;
        if (std::optional<SyncState> current = readState(folder, syncStateFileName, result.notes, &currentText)) {
            input.state = std::move(current);
        } else if (std::optional<SyncState> previous = readState(folder, previousSyncStateFileName, result.notes)) {
            input.state = std::move(previous);
            result.notes.push_back(say("%1: missing or not a state this version reads; the previous state is used",
                                       "%1: chybí nebo je to stav, který tato verze nepřečte; použit předchozí stav",
                                       {shown(folder, syncStateFileName)}));
        } else if (currentText) {
            result.notes.push_back(say("%1: not a state this version reads; rebuilt by matching contents",
                                       "%1: stav, který tato verze nepřečte; sestaven znovu podle shody obsahu",
                                       {shown(folder, syncStateFileName)}));
        }
        SyncFolder::Cards cards = folder.cards();
        for (const std::string& name : cards.notRegularFiles)
            result.notes.push_back(notRegularFile(folder, name));
        input.files = std::move(cards.readable);
        input.unreadable = std::move(cards.notRegularFiles);
        result.plan = planSync(input);
        const SyncPlan& plan = result.plan;
        if (plan.refusal)
            return false;
        PendingSync pending = pendingSyncOf(plan, listHash);
        if (pending.writes.empty() && pending.updates.empty() && pending.deletes.empty() && !plan.listChanged &&
            formatSyncState(plan.state) == currentText)
            return false;  // both sides agree and the state says so

        checkpoint();
        folder.replace(nextSyncStateFileName, formatPendingSync(pending));
        folder.syncDirectory();
        carryOutCardChanges(pending, folder, result, checkpoint);
        checkpoint();
        list = plan.list;
        settling = std::move(pending);
        return plan.listChanged;
    });
    if (!settling)
        return result;
    // The list is saved: from here on the state only catches up with it.
    makeStateCurrent(folder, settling->state, !finishing);
    if (!finishing)
        return result;
    SyncRunResult next = runSyncSteps(file, folder, ifMissing, force, checkpoint);
    next.notes.insert(next.notes.begin(), result.notes.begin(), result.notes.end());
    next.written += result.written;
    next.updated += result.updated;
    next.deleted += result.deleted;
    return next;
}

RestoreResult restoreLinkedContacts(const AddressBookFile& file, const SyncFolder& folder)
{
    RestoreResult result;
    result.notes = folder.tidy();
    (void)file.modifyKeepingTheRest(IfMissing::Create, [&](TAdresar& list, const AddressBookFile::Rest& rest) {
        if (!rest.empty()) {
            result.refusal = say("holds more than ten contacts; nothing was changed",
                                 "obsahuje víc než deset kontaktů; nic nebylo změněno");
            return false;
        }
        std::optional<SyncState> state = readState(folder, syncStateFileName, result.notes);
        if (!state)
            state = readState(folder, previousSyncStateFileName, result.notes);
        if (!state) {
            result.refusal = say("%1: no state of a sync to restore from; nothing was changed",
                                 "%1: chybí stav synchronizace, podle kterého by se obnovovalo; nic nebylo změněno",
                                 {shown(folder, syncStateFileName)});
            return false;
        }
        const RestorePlan plan = planRestore(*state, list, folder.cards().readable);
        if (plan.refusal) {
            result.refusal = plan.refusal;
            return false;
        }
        for (const std::string& gone : plan.gone)
            result.notes.push_back(say("%1: gone from the folder and from the address book; not brought back",
                                       "%1: chybí ve složce i v adresáři; nevrácena", {shown(folder, gone)}));
        result.restored = plan.restored;
        const bool changed = !sameTexts(plan.list, list);
        list = plan.list;
        return changed;
    });
    return result;
}
