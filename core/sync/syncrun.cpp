#include "syncrun.h"

#include "messagetext.h"

#include <algorithm>

namespace {

constexpr std::string_view pendingVersion = "adresar-sync-pending 1";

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

// The cards of a pending sync, written and deleted; done again, a step
// already done changes nothing. A name taken by another card is left to
// it, and its link dropped from the state.
void carryOut(PendingSync& pending, const SyncFolder& folder, SyncRunResult& result,
              const std::function<void()>& checkpoint)
{
    int changes = 0;
    for (const VdirFile& card : pending.writes) {
        checkpoint();
        if (folder.create(card.name, card.bytes)) {
            ++result.written, ++changes;
            continue;
        }
        if (folder.read(card.name).holds(card.bytes))
            continue;  // written by the sync that was stopped
        result.notes.push_back(say("%1: appeared meanwhile; left as it is", "%1: mezitím se objevil; zůstal, jak je",
                                   {shown(folder, card.name)}));
        std::erase_if(pending.state.entries, [&](const SyncStateEntry& e) { return e.file == card.name; });
    }
    for (const SyncStateEntry& gone : pending.deletes) {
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
void settle(const SyncFolder& folder, const SyncState& state, bool keepPrevious)
{
    if (keepPrevious)
        folder.rename(syncStateFileName, previousSyncStateFileName);
    folder.replace(syncStateFileName, formatSyncState(state));
    folder.remove(nextSyncStateFileName);
    folder.syncDirectory();
}

} // namespace

std::string formatPendingSync(const PendingSync& pending)
{
    std::string text(pendingVersion);
    text += ' ' + escapeSyncField(pending.listHashBefore) + '\n';
    for (int i = 1; i <= pending.list.pocet(); ++i) {
        const TKontakt& record = pending.list.slot(i);
        text += "record\t" + escapeSyncField(record.jmeno.text()) + '\t' + escapeSyncField(record.prijmeni.text()) +
                '\t' + escapeSyncField(record.telefon.text()) + '\n';
    }
    for (const VdirFile& card : pending.writes)
        text += "write\t" + escapeSyncField(card.name) + '\t' + escapeSyncField(card.bytes) + '\n';
    for (const SyncStateEntry& gone : pending.deletes)
        text += "delete\t" + escapeSyncField(gone.file) + '\t' + escapeSyncField(gone.hash) + '\n';
    return text + "state\n" + formatSyncState(pending.state);
}

std::optional<PendingSync> parsePendingSync(std::string_view text)
{
    PendingSync pending;
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd == std::string_view::npos || !text.substr(0, firstEnd).starts_with(pendingVersion) ||
        text.substr(pendingVersion.size(), 1) != " ")
        return std::nullopt;
    const std::optional<std::string> before = unescapeSyncField(text.substr(pendingVersion.size() + 1, firstEnd - pendingVersion.size() - 1));
    if (!before || before->empty())
        return std::nullopt;
    pending.listHashBefore = *before;
    text.remove_prefix(firstEnd + 1);
    for (;;) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line == "state")
            break;
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            if (!fields.empty() || tab == std::string_view::npos) {
                std::optional<std::string> field = unescapeSyncField(line.substr(start, tab - start));
                if (!field)
                    return std::nullopt;
                fields.push_back(std::move(*field));
            } else {
                fields.emplace_back(line.substr(start, tab - start));
            }
            if (tab == std::string_view::npos)
                break;
            start = tab + 1;
        }
        if (fields[0] == "record" && fields.size() == 4) {
            if (!pending.list.Pridat(fields[1], fields[2], fields[3]))
                return std::nullopt;
        } else if (fields[0] == "write" && fields.size() == 3 && !fields[1].empty()) {
            pending.writes.push_back({fields[1], fields[2]});
        } else if (fields[0] == "delete" && fields.size() == 3 && !fields[1].empty()) {
            pending.deletes.push_back({"", "", fields[1], fields[2]});
        } else {
            return std::nullopt;
        }
    }
    std::optional<SyncState> state = parseSyncState(text);
    if (!state || state->listHash != syncListHash(pending.list))
        return std::nullopt;
    pending.state = std::move(*state);
    return pending;
}

SyncRunResult runSyncSteps(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing, bool force,
                           const std::function<void()>& checkpoint)
{
    SyncRunResult result;
    result.notes = folder.tidy();
    std::optional<PendingSync> settling;
    bool finishing = false;

    file.modify(ifMissing, [&](TAdresar& list) {
        checkpoint();
        const std::string listHash = syncListHash(list);
        if (const std::optional<std::string> text = readOwn(folder, nextSyncStateFileName, result.notes)) {
            std::optional<PendingSync> pending = parsePendingSync(*text);
            if (pending && (listHash == pending->listHashBefore || listHash == pending->state.listHash)) {
                // A sync stopped midway: its steps, to the end, before anything new.
                finishing = true;
                carryOut(*pending, folder, result, checkpoint);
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
        result.plan = planSync(input);
        const SyncPlan& plan = result.plan;
        if (plan.refusal)
            return false;
        if (plan.writes.empty() && plan.deletes.empty() && !plan.listChanged &&
            formatSyncState(plan.state) == currentText)
            return false;  // both sides agree and the state says so

        PendingSync pending{listHash, plan.list, plan.writes, plan.deletes, plan.state};
        checkpoint();
        folder.replace(nextSyncStateFileName, formatPendingSync(pending));
        folder.syncDirectory();
        carryOut(pending, folder, result, checkpoint);
        checkpoint();
        list = plan.list;
        settling = std::move(pending);
        return plan.listChanged;
    });
    if (!settling)
        return result;
    // The list is saved: from here on the state only catches up with it.
    settle(folder, settling->state, !finishing);
    if (!finishing)
        return result;
    SyncRunResult next = runSyncSteps(file, folder, ifMissing, force, checkpoint);
    next.notes.insert(next.notes.begin(), result.notes.begin(), result.notes.end());
    next.written += result.written;
    next.deleted += result.deleted;
    return next;
}
