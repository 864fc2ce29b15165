#include "syncrun.h"

#include "listmerge.h"
#include "messagetext.h"
#include "syncrestore.h"
#include "synctake.h"

#include <algorithm>
#include <cerrno>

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

// A new card, written where its name is free. Where it is taken, the
// stopped sync wrote the card already, or another card took the name: that
// one is left to it, and the link dropped from `state`. True where written now.
bool writeCard(const PendingSync::Change& card, SyncState& state, const SyncFolder& folder,
               std::vector<std::string>& notes)
{
    if (folder.create(card.file, card.bytes))
        return true;
    if (folder.read(card.file).holds(card.bytes))
        return false;  // written by the sync that was stopped
    notes.push_back(say("%1: appeared meanwhile; left as it is", "%1: mezitím se objevil; zůstal, jak je",
                        {shown(folder, card.file)}));
    std::erase_if(state.entries, [&](const SyncStateEntry& e) { return e.file == card.file; });
    return false;
}

// A card updated in place while it is as planned. Where it changed or went
// meanwhile, it stays as it is now, linked in `state` as the card it was
// when the update was planned: the next sync sees it changed there (or
// gone) since, and this side's change still to be made. True where updated.
bool updateCard(const PendingSync::Change& card, SyncState& state, const SyncFolder& folder,
                std::vector<std::string>& notes)
{
    if (folder.updateIfUnchanged(card.file, card.hash, card.bytes) == SyncFolder::Update::Updated)
        return true;
    for (SyncStateEntry& entry : state.entries) {
        if (entry.file != card.file)
            continue;
        entry.hash = card.hash;
        if (entry.before) {
            entry.texts = entry.before->texts;
            entry.contact = contactKey(recordFromTexts(entry.before->texts));
            entry.before.reset();
        }
    }
    notes.push_back(say("%1: changed meanwhile; not updated, the next sync merges it again",
                        "%1: mezitím se změnila; neupravena, příští synchronizace ji sloučí znovu",
                        {shown(folder, card.file)}));
    return false;
}

// A card deleted while it is as planned; one changed meanwhile is kept.
// True where deleted now.
bool deleteCard(const PendingSync::Change& gone, const SyncFolder& folder, std::vector<std::string>& notes)
{
    switch (folder.removeIfUnchanged(gone.file, gone.hash)) {
    case SyncFolder::Removal::Removed: return true;
    case SyncFolder::Removal::Gone: return false;
    case SyncFolder::Removal::ChangedMeanwhile: break;
    }
    notes.push_back(
        say("%1: changed meanwhile; kept", "%1: mezitím se změnil; ponechán", {shown(folder, gone.file)}));
    return false;
}

// The cards of a pending sync, written, updated and deleted, a step each;
// done again, a step already done changes nothing.
void carryOutCardChanges(PendingSync& pending, const SyncFolder& folder, SyncRunResult& result,
                         const std::function<void()>& checkpoint)
{
    const int before = result.written + result.updated + result.deleted;
    for (const PendingSync::Change& card : pending.writes) {
        checkpoint();
        result.written += writeCard(card, pending.state, folder, result.notes) ? 1 : 0;
    }
    for (const PendingSync::Change& card : pending.updates) {
        checkpoint();
        result.updated += updateCard(card, pending.state, folder, result.notes) ? 1 : 0;
    }
    for (const PendingSync::Change& card : pending.deletes) {
        checkpoint();
        result.deleted += deleteCard(card, folder, result.notes) ? 1 : 0;
    }
    for (const PendingSync::Change& card : pending.refreshes) {
        checkpoint();
        folder.refresh(card.file, card.hash);
    }
    if (result.written + result.updated + result.deleted > before)
        folder.syncDirectory();
}

// The state after the list is saved: the current one is kept as the
// previous one (unless a stopped sync kept it already), the new one takes
// its place, and the pending sync goes. The current one is copied, never
// moved: stopped here, the sync leaves the current state and the previous
// one alike, which says it saved its list, or its own state current; a
// state found missing was lost, and says nothing of the list.
void makeStateCurrent(const SyncFolder& folder, const SyncState& state, bool keepPrevious)
{
    if (keepPrevious)
        if (const SyncFolder::FileRead current = folder.read(syncStateFileName);
            current.found == SyncFolder::FileRead::Found::File)
            folder.replace(previousSyncStateFileName, current.bytes);
    folder.replace(syncStateFileName, formatSyncState(state));
    folder.remove(nextSyncStateFileName);
    folder.syncDirectory();
}

// The list, read under the data file's lock, which is let go at once;
// nullopt where the file holds more than ten records: a save would keep
// the records beyond the tenth, but the merge would not see them.
std::optional<TAdresar> readList(const AddressBookFile& file, IfMissing ifMissing)
{
    std::optional<TAdresar> read;
    (void)file.modifyKeepingTheRest(ifMissing, [&](const TAdresar& list, const AddressBookFile::Rest& rest) {
        if (rest.empty())
            read = list;
        return false;
    });
    return read;
}

// Saves `after` where the list is still the one whose hash is `before`, all
// under the data file's lock; false where it changed meanwhile.
bool saveIfStill(const AddressBookFile& file, IfMissing ifMissing, const std::string& before, const TAdresar& after)
{
    bool still = false;
    (void)file.modifyKeepingTheRest(ifMissing, [&](TAdresar& list, const AddressBookFile::Rest& rest) {
        still = rest.empty() && syncListHash(list) == before;
        if (still)
            list = after;
        return still;
    });
    return still;
}

void reportFinished(const SyncFolder& folder, const PendingSync& pending, SyncRunResult& result)
{
    result.notes.push_back(say("%1: a sync stopped midway is finished:", "%1: synchronizace zastavená v půli je dokončena:",
                               {shown(folder, nextSyncStateFileName)}));
    result.notes.insert(result.notes.end(), pending.notes.begin(), pending.notes.end());
    result.finishedAdded += pending.recordsAdded;
    result.finishedChanged += pending.recordsChanged;
    result.finishedRemoved += pending.recordsRemoved;
}

// How often a sync plans again where the window saved the list meanwhile.
constexpr int planAttempts = 5;

// The folder's cards as the merge takes them: each card's summary, from the
// cache where the card's file is still the one the cache read, else read;
// and the cache's new text, where it changes.
struct FolderCards {
    std::vector<VdirFile> files;
    std::vector<CardSummary> summaries;
    std::vector<std::string> unreadable;
    std::optional<std::string> cache;
};

FolderCards readFolderCards(const SyncFolder& folder, std::vector<std::string>& notes)
{
    SyncFolder::CardsRead read = folder.readCards(cardCacheFileName);
    if (read.cacheNotRegularFile)
        notes.push_back(notRegularFile(folder, cardCacheFileName));
    std::transform(read.notRegularFiles.begin(), read.notRegularFiles.end(), std::back_inserter(notes),
                   [&](const std::string& name) { return notRegularFile(folder, name); });
    const auto remembered = static_cast<std::size_t>(
        std::count_if(read.identities.begin(), read.identities.end(), [](const auto& i) { return i.has_value(); }));
    FolderCards cards;
    // Unchanged where it held every card it is to hold, and no other.
    if (remembered != read.fromCache || read.fromCache != read.cached)
        cards.cache = formatCardCache(read.readable, read.summaries, read.identities, programBuild());
    cards.files = std::move(read.readable);
    cards.summaries = std::move(read.summaries);
    cards.unreadable = std::move(read.notRegularFiles);
    return cards;
}

// The merge's input of the folder's cards, whose bytes it reads again
// where it needs them.
void takeCards(SyncInput& input, const SyncFolder& folder, FolderCards& cards)
{
    input.files = std::move(cards.files);
    input.summaries = std::move(cards.summaries);
    input.unreadable = std::move(cards.unreadable);
    input.cardBytes = [&folder](const std::string& name) -> std::optional<std::string> {
        SyncFolder::FileRead file = folder.read(name);
        if (file.found != SyncFolder::FileRead::Found::File)
            return std::nullopt;
        return std::move(file.bytes);
    };
}

// The cache is only ever a shortcut: where it cannot be written, the next
// sync reads the cards again.
void writeCardCache(const SyncFolder& folder, const std::optional<std::string>& text, std::vector<std::string>& notes)
{
    if (!text)
        return;
    try {
        folder.replace(cardCacheFileName, *text);
    } catch (const FolderError& error) {
        notes.push_back(say("%1; the next sync reads every card again", "%1; příští synchronizace přečte znovu všechny vizitky",
                            {error.what()}));
    }
}

// Step 1, read: the list, read under the data file's lock, which is let go
// at once, and the plan a sync stopped midway left. After step 2 the list
// is the one the sync goes on from, and `changedSince` the stopped plan
// whose list changed since, where there is one.
struct Start {
    TAdresar list;
    std::optional<std::string> stoppedPlan;
    std::optional<PendingSync> changedSince;
    [[nodiscard]] std::string listHash() const { return syncListHash(list); }
};

// nullopt where the file holds more than ten records.
std::optional<Start> readStart(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing,
                               std::vector<std::string>& notes)
{
    const std::optional<TAdresar> list = readList(file, ifMissing);
    if (!list)
        return std::nullopt;
    return Start{*list, readOwn(folder, nextSyncStateFileName, notes), std::nullopt};
}

// Step 2, finish a stopped plan: one planned from the list as it is now,
// or that saved it already, is carried out to the end, each of its steps
// one that, done already, is done again without a change; the sync then
// goes on from the list and the state it ended in. One whose list changed
// since is kept for step 3 (readInput), and one this version cannot read is
// dropped. False where the window saved the list meanwhile.
bool finishStoppedPlan(Start& start, const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing,
                       SyncRunResult& result, const std::function<void()>& checkpoint)
{
    if (!start.stoppedPlan)
        return true;
    std::optional<PendingSync> pending = parsePendingSync(*start.stoppedPlan);
    if (!pending) {
        folder.remove(nextSyncStateFileName);
        result.notes.push_back(say("%1: not a stopped sync this version reads; merged anew",
                                   "%1: zastavená synchronizace, kterou tato verze nepřečte; sloučeno znovu",
                                   {shown(folder, nextSyncStateFileName)}));
        return true;
    }
    const std::string listHash = start.listHash();
    if (listHash != pending->listHashBefore && listHash != pending->state.listHash) {
        result.notes.push_back(
            say("%1: a sync stopped midway, the address book changed since; what it did in the folder is "
                "kept, the rest merged anew",
                "%1: synchronizace zastavená v půli, adresář se od té doby změnil; co udělala ve složce, "
                "zůstává, zbytek sloučen znovu",
                {shown(folder, nextSyncStateFileName)}));
        start.changedSince = std::move(pending);
        return true;
    }
    carryOutCardChanges(*pending, folder, result, checkpoint);
    if (listHash != pending->state.listHash) {
        checkpoint();
        if (!saveIfStill(file, ifMissing, listHash, pending->list))
            return false;
        start.list = pending->list;
    }
    makeStateCurrent(folder, pending->state, false);
    reportFinished(folder, *pending, result);
    return true;
}

// The state the merge starts from: the current one, or where it is missing
// or unreadable the previous one; `currentText` the current one's text.
std::optional<SyncState> readLastState(const SyncFolder& folder, std::optional<std::string>& currentText,
                                       std::vector<std::string>& notes)
{
    if (std::optional<SyncState> current = readState(folder, syncStateFileName, notes, &currentText))
        return current;
    if (std::optional<SyncState> previous = readState(folder, previousSyncStateFileName, notes)) {
        notes.push_back(say("%1: missing or not a state this version reads; the previous state is used",
                            "%1: chybí nebo je to stav, který tato verze nepřečte; použit předchozí stav",
                            {shown(folder, syncStateFileName)}));
        return previous;
    }
    if (currentText)
        notes.push_back(say("%1: not a state this version reads; rebuilt by matching contents",
                            "%1: stav, který tato verze nepřečte; sestaven znovu podle shody obsahu",
                            {shown(folder, syncStateFileName)}));
    return std::nullopt;
}

// What the merge is given, and what the sync keeps beside it: the current
// state's text as read, the card cache's new text where it changes, and
// the notes of the reading, told once the plan is made.
struct Input {
    SyncInput merge;
    std::optional<std::string> stateText;
    std::optional<std::string> cache;
    std::vector<std::string> notes;
};

// Step 3's input, read: the state and the folder's cards.
Input readInput(const Start& start, const SyncFolder& folder, bool force, const std::string& dataFile)
{
    Input input;
    SyncInput& merge = input.merge;
    merge.force = force;
    merge.folder = folder.path();
    merge.dataFile = dataFile;
    merge.list = start.list;
    merge.state = readLastState(folder, input.stateText, input.notes);
    FolderCards cards = readFolderCards(folder, input.notes);
    takeCards(merge, folder, cards);
    input.cache = std::move(cards.cache);
    const std::optional<PendingSync>& stopped = start.changedSince;
    // Stopped as it put its state in place (the state it planned from kept
    // alike as the previous, its own not yet written), the stopped sync had
    // saved its list: its state is what both sides held then, and the
    // list's changes since are the window's.
    if (stopped && input.stateText && merge.state && merge.state->listHash == stopped->listHashBefore &&
        folder.read(previousSyncStateFileName).bytes == *input.stateText)
        merge.state = stopped->state;
    else if (stopped && merge.state)
        merge.state = withCarriedOutChanges(std::move(*merge.state), *stopped, merge.files, merge.unreadable,
                                            merge.summaries);
    return input;
}

// Both sides agree and the state says so.
bool nothingToDo(const PendingSync& pending, const SyncPlan& plan, const std::optional<std::string>& stateText)
{
    return pending.writes.empty() && pending.updates.empty() && pending.deletes.empty() &&
           pending.refreshes.empty() && !plan.listChanged && formatSyncState(plan.state) == stateText;
}

// Step 4, carry out: the plan written whole into the folder as the pending
// sync, then its cards changed.
void carryOut(PendingSync& pending, const SyncFolder& folder, SyncRunResult& result,
              const std::function<void()>& checkpoint)
{
    checkpoint();
    folder.replace(nextSyncStateFileName, formatPendingSync(pending));
    folder.syncDirectory();
    carryOutCardChanges(pending, folder, result, checkpoint);
}

// Step 5, save: the list, under the data file's lock, where it is still
// the one planned from; from there on the state only catches up with it.
// False where the window saved meanwhile: what is done in the folder is
// taken up anew.
bool save(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing, const Start& start,
          const SyncPlan& plan, const PendingSync& pending, const std::function<void()>& checkpoint)
{
    checkpoint();
    if (plan.listChanged && !saveIfStill(file, ifMissing, start.listHash(), plan.list))
        return false;
    makeStateCurrent(folder, pending.state, true);
    return true;
}

} // namespace

SyncRunResult runSyncSteps(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing, bool force,
                           const std::function<void()>& checkpoint, const std::string& shownDataFile)
{
    SyncRunResult result;
    runSyncSteps(result, file, folder, ifMissing, force, checkpoint, shownDataFile);
    return result;
}

void runSyncSteps(SyncRunResult& result, const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing,
                  bool force, const std::function<void()>& checkpoint, const std::string& shownDataFile)
{
    result = {};
    result.notes = folder.tidy();
    const std::string dataFile = shownDataFile.empty() ? file.path().string() : shownDataFile;
    for (int attempt = 0; attempt < planAttempts; ++attempt) {
        std::optional<Start> start = readStart(file, folder, ifMissing, result.notes);
        if (!start) {
            result.moreThanTen = true;
            return;
        }
        checkpoint();
        if (!finishStoppedPlan(*start, file, folder, ifMissing, result, checkpoint))
            continue;
        Input input = readInput(*start, folder, force, dataFile);
        try {
            result.plan = planSync(std::move(input.merge));
        } catch (const CardChangedMeanwhile& changed) {
            if (attempt + 1 == planAttempts)
                throw FolderError(folder.where(changed.name()), EAGAIN);
            continue;  // read while another program wrote it: read anew
        }
        result.notes.insert(result.notes.end(), input.notes.begin(), input.notes.end());
        if (result.plan.refusal)
            return;
        PendingSync pending = pendingSyncOf(result.plan, start->listHash());
        if (nothingToDo(pending, result.plan, input.stateText)) {
            if (start->changedSince)
                folder.remove(nextSyncStateFileName);
            writeCardCache(folder, input.cache, result.notes);
            return;
        }
        carryOut(pending, folder, result, checkpoint);
        if (!save(file, folder, ifMissing, *start, result.plan, pending, checkpoint))
            continue;
        writeCardCache(folder, input.cache, result.notes);
        return;
    }
    result.listKeptChanging = true;
}

SyncCheck checkSync(const AddressBookFile& file, const SyncFolder& folder, const std::string& shownDataFile)
{
    SyncCheck check;
    checkSync(check, file, folder, shownDataFile);
    return check;
}

void checkSync(SyncCheck& check, const AddressBookFile& file, const SyncFolder& folder, const std::string& shownDataFile)
{
    check.notes = folder.tidy();
    const std::optional<TAdresar> list = readList(file, IfMissing::Fail);
    if (!list)
        return;
    std::vector<std::string>& notes = check.notes;
    SyncInput input;
    input.folder = folder.path();
    input.dataFile = shownDataFile.empty() ? file.path().string() : shownDataFile;
    input.list = *list;
    input.state = readState(folder, syncStateFileName, notes);
    if (!input.state)
        input.state = readState(folder, previousSyncStateFileName, notes);
    for (int attempt = 0;; ++attempt) {
        std::vector<std::string> cardNotes;  // the sync's to say
        FolderCards cards = readFolderCards(folder, cardNotes);
        SyncInput tried = input;
        takeCards(tried, folder, cards);
        try {
            check.refusal = planSync(std::move(tried)).refusal;
        } catch (const CardChangedMeanwhile& changed) {
            if (attempt + 1 == planAttempts)
                throw FolderError(folder.where(changed.name()), EAGAIN);
            continue;
        }
        return;
    }
}

TakeResult takeContacts(const AddressBookFile& file, const SyncFolder& folder, const std::vector<std::string>& names)
{
    TakeResult result;
    takeContacts(result, file, folder, names);
    return result;
}

void takeContacts(TakeResult& result, const AddressBookFile& file, const SyncFolder& folder,
                  const std::vector<std::string>& names)
{
    result.notes = folder.tidy();
    // The folder is read before the data file's lock is taken: the window's
    // save never waits on it.
    SyncFolder::Cards cards = folder.cards();
    (void)file.modifyKeepingTheRest(IfMissing::Fail, [&](TAdresar& list, const AddressBookFile::Rest& rest) {
        if (!rest.empty()) {
            result.refusal = say("holds more than ten contacts; nothing was changed",
                                 "obsahuje víc než deset kontaktů; nic nebylo změněno");
            return false;
        }
        TakePlan plan = planTake(list, cards.readable, names);
        if (plan.refusal) {
            result.refusal = std::move(plan.refusal);
            return false;
        }
        for (const std::string& name : plan.already)
            result.notes.push_back(say("%1: in the address book already", "%1: v adresáři už je", {name}));
        result.taken = std::move(plan.taken);
        list = plan.list;
        return !result.taken.empty();
    });
}

RestoreResult restoreLinkedContacts(const AddressBookFile& file, const SyncFolder& folder)
{
    RestoreResult result;
    restoreLinkedContacts(result, file, folder);
    return result;
}

void restoreLinkedContacts(RestoreResult& result, const AddressBookFile& file, const SyncFolder& folder)
{
    result.notes = folder.tidy();
    // The folder is read before the data file's lock is taken: the window's
    // save never waits on it.
    std::optional<SyncState> state = readState(folder, syncStateFileName, result.notes);
    if (!state)
        state = readState(folder, previousSyncStateFileName, result.notes);
    if (!state) {
        result.refusal = say("%1: no state of a sync to restore from; nothing was changed",
                             "%1: chybí stav synchronizace, podle kterého by se obnovovalo; nic nebylo změněno",
                             {shown(folder, syncStateFileName)});
        return;
    }
    const std::vector<VdirFile> cards = folder.cards().readable;
    (void)file.modifyKeepingTheRest(IfMissing::Create, [&](TAdresar& list, const AddressBookFile::Rest& rest) {
        if (!rest.empty()) {
            result.refusal = say("holds more than ten contacts; nothing was changed",
                                 "obsahuje víc než deset kontaktů; nic nebylo změněno");
            return false;
        }
        const RestorePlan plan = planRestore(*state, list, cards);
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
}
