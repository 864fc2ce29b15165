#include "syncrun.h"

#include "messagetext.h"

#include <algorithm>

namespace {

std::optional<SyncState> readState(const SyncFolder& folder, const char* name, std::optional<std::string>* text = nullptr)
{
    std::optional<std::string> bytes = folder.read(name);
    std::optional<SyncState> state = bytes ? parseSyncState(*bytes) : std::nullopt;
    if (text)
        *text = std::move(bytes);
    return state;
}

} // namespace

SyncRunResult runSyncSteps(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing, bool force,
                           const std::function<void()>& checkpoint)
{
    SyncRunResult result;
    result.notes = folder.tidy();
    std::optional<std::string> currentText;
    bool nextWritten = false, adopted = false;
    std::string newStateText;

    file.modify(ifMissing, [&](TAdresar& list) {
        checkpoint();
        SyncInput input;
        input.force = force;
        input.folder = folder.path();
        input.list = list;
        const std::optional<SyncState> next = readState(folder, nextSyncStateFileName);
        const std::optional<SyncState> current = readState(folder, syncStateFileName, &currentText);
        if (next && next->listHash == syncListHash(list)) {
            input.state = next;  // a sync stopped after saving the list
            adopted = true;
        } else if (current) {
            input.state = current;
        } else if (std::optional<SyncState> previous = readState(folder, previousSyncStateFileName)) {
            input.state = std::move(previous);
            if (currentText)
                result.notes.push_back(say("%1: not a state this version reads; the previous state is used",
                                           "%1: stav, který tato verze nepřečte; použit předchozí stav",
                                           {shownText(folder.where(syncStateFileName), 200)}));
        } else if (currentText) {
            result.notes.push_back(say("%1: not a state this version reads; rebuilt by matching contents",
                                       "%1: stav, který tato verze nepřečte; sestaven znovu podle shody obsahu",
                                       {shownText(folder.where(syncStateFileName), 200)}));
        }
        input.files = folder.cards();
        result.plan = planSync(input);
        SyncPlan& plan = result.plan;
        if (plan.refusal)
            return false;

        // New cards first: a stop before the state is written leaves cards
        // that the next sync links to their records.
        for (const VdirFile& card : plan.writes) {
            checkpoint();
            if (folder.create(card.name, card.bytes)) {
                ++result.written;
                continue;
            }
            result.notes.push_back(say("%1: appeared meanwhile; left as it is", "%1: mezitím se objevil; zůstal, jak je",
                                       {shownText(folder.where(card.name), 200)}));
            std::erase_if(plan.state.entries, [&](const SyncStateEntry& e) { return e.file == card.name; });
        }
        for (const SyncStateEntry& gone : plan.deletes) {
            checkpoint();
            switch (folder.removeIfUnchanged(gone.file, gone.hash)) {
            case SyncFolder::Removal::Removed: ++result.deleted; break;
            case SyncFolder::Removal::Gone: break;
            case SyncFolder::Removal::ChangedMeanwhile:
                result.notes.push_back(say("%1: changed meanwhile; kept", "%1: mezitím se změnil; ponechán",
                                           {shownText(folder.where(gone.file), 200)}));
                break;
            case SyncFolder::Removal::Kept:
                result.notes.push_back(say("%1: a name too long to delete safely; kept",
                                           "%1: jméno příliš dlouhé na bezpečné smazání; ponechán",
                                           {shownText(folder.where(gone.file), 200)}));
                break;
            }
        }
        if (result.written + result.deleted > 0)
            folder.syncDirectory();

        newStateText = formatSyncState(plan.state);
        if (adopted || newStateText != currentText) {
            checkpoint();
            folder.replace(nextSyncStateFileName, newStateText);
            folder.syncDirectory();
            nextWritten = true;
        }
        checkpoint();
        list = plan.list;
        return plan.listChanged;
    });
    if (nextWritten) {
        // The list is saved: from here the next state is the state, whatever stops us.
        folder.promoteNextState();
        folder.syncDirectory();
    }
    return result;
}
