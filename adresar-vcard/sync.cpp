#include "sync.h"

#include "fileerrors.h"
#include "programname.h"

#include "addressbookfile.h"
#include "contactuid.h"
#include "inouterror.h"
#include "messagetext.h"
#include "scratchcopy.h"
#include "synclock.h"
#include "syncnotes.h"
#include "syncrun.h"
#include "vcardsync.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A stop asked for by a signal; the sync ends at the next step's start.
struct Stopped {
    int signal;
};

// SIGTERM (logout, shutdown, systemctl stop), SIGINT and SIGHUP wait until
// the step under way is done: each is one the next sync finishes or undoes.
// They stay blocked to the exit: one that comes after the last step stops
// nothing, and the sync reports what it did.
class StopSignals {
public:
    StopSignals()
    {
        // Blocking keeps a signal pending instead of letting it end the process, which is what
        // lets check() find it later. The earlier mask goes to old_.
        sigemptyset(&set_);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&set_, signal);
        sigprocmask(SIG_BLOCK, &set_, &old_);
    }

    // Throws Stopped when one of them came.
    void check() const
    {
        // sigpending only looks and takes nothing off, so a signal that has come is found again by
        // a later check. With several pending, SIGTERM is reported before SIGINT, and SIGINT
        // before SIGHUP.
        sigset_t pending;
        sigpending(&pending);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            if (sigismember(&pending, signal) == 1 && sigismember(&old_, signal) == 0)
                throw Stopped{signal};
    }

private:
    // old_ is the mask from before the constructor. A signal that was blocked even then does not
    // count as a request to stop.
    sigset_t set_{}, old_{};
};

// How long a sync waits for another sync of the same folder.
constexpr std::chrono::seconds otherSyncWait{30};

// Whether the last sync of the folder linked any card, as its state (or
// the one before it) says.
bool linkedBySync(const SyncFolder& folder)
{
    // The first state that can be read and parsed decides, even when it has no entries; the
    // previous one is consulted only if the current one is no file or does not parse.
    for (const char* name : {syncStateFileName, previousSyncStateFileName}) {
        const SyncFolder::FileRead read = folder.read(name);
        if (read.found != SyncFolder::FileRead::Found::File)
            continue;
        if (const std::optional<SyncState> state = parseSyncState(read.bytes))
            return !state->entries.empty();
    }
    return false;
}


// Notes, a line each.
void tell(const std::vector<std::string>& notes, std::ostream& errors)
{
    for (const std::string& note : notes)
        errors << messagePrefix << note << '\n';
}

// The result of a step that fills it as it goes; where the step throws,
// the notes of what it did before are told before the error is.
template <typename Result, typename Step>
Result toldOnFailure(Step step, std::ostream& errors)
{
    Result result;
    try {
        step(result);
    } catch (...) {
        tell(result.notes, errors);
        throw;
    }
    return result;
}

// A data file that cannot be read is named before anything is done; a
// missing one is made, empty, by the first sync (--force) or by --restore.
// False where the sync ends here.
bool dataFileReadable(const SyncRequest& request, const SyncFolder& folder, const AddressBookFile& file,
                      std::ostream& errors)
{
    const std::string dataFile = shownName(request.dataFile);
    TAdresar probe;
    try {
        (void)file.Nacist(probe, Access::ReadOnly);
        return true;
    } catch (const EInOutError& error) {
        // --restore makes it once it has found what to bring back: a refusal leaves none.
        if (error.code() == 2 && request.restore)
            return true;
        if (error.code() == 2 && request.force) {
            (void)file.modify(IfMissing::Create, [](TAdresar&) { return true; });
            return true;
        }
        errors << messagePrefix
               << (error.code() != 2 ? say("%1: %2; nothing was synced", "%1: %2; nic nebylo synchronizováno",
                                           {dataFile, fileError(error)})
                   // A book lost after a sync: --force would delete every card it linked.
                   : linkedBySync(folder)
                       ? say("%1: %2; nothing was synced. To bring back the contacts the last sync linked "
                             "and sync (adresar-vcard sync --restore --vdir %3 %4)",
                             "%1: %2; nic nebylo synchronizováno. Chcete-li vrátit kontakty propojené "
                             "poslední synchronizací a synchronizovat (adresar-vcard sync --restore --vdir "
                             "%3 %4)",
                             {dataFile, fileError(error), shellWord(shownName(request.vdir)), shellWord(dataFile)})
                       : say("%1: %2; nothing was synced (--force creates it)",
                             "%1: %2; nic nebylo synchronizováno (--force ho vytvoří)", {dataFile, fileError(error)}))
               << '\n';
        return false;
    }
}

// What --take and --restore bring into the list before the sync; false
// where they refused.
bool takenOrRestored(const SyncRequest& request, const SyncFolder& folder, const AddressBookFile& file,
                     std::ostream& errors)
{
    const std::string dataFile = shownName(request.dataFile);
    std::optional<std::string> refusal;
    if (!request.take.empty()) {
        const auto taken = toldOnFailure<TakeResult>(
            [&](TakeResult& result) { takeContacts(result, file, folder, request.take); }, errors);
        tell(taken.notes, errors);
        refusal = taken.refusal;
        for (const std::string& card : taken.taken)
            errors << messagePrefix
                   << say("%1: taken into the address book", "%1: vzata do adresáře", {shownName(folder.where(card))})
                   << '\n';
    }
    if (request.restore) {
        const auto restored = toldOnFailure<RestoreResult>(
            [&](RestoreResult& result) { restoreLinkedContacts(result, file, folder); }, errors);
        tell(restored.notes, errors);
        refusal = restored.refusal;
        if (!refusal)
            errors << messagePrefix
                   << say(restored.restored == 1 ? "%1: %2 contact the last sync linked brought back"
                                                 : "%1: %2 contacts the last sync linked brought back",
                          "%1: vráceno kontaktů propojených poslední synchronizací: %2",
                          {dataFile, std::to_string(restored.restored)})
                   << '\n';
    }
    if (refusal)
        errors << messagePrefix << dataFile << ": " << *refusal << '\n';
    return !refusal;
}

// What the sync did, a line each, and its exit status.
int reported(const SyncRequest& request, const SyncRunResult& result, std::ostream& errors)
{
    const std::string dataFile = shownName(request.dataFile);
    tell(result.notes, errors);
    if (result.moreThanTen) {
        errors << messagePrefix
               << say("%1: holds more than ten contacts; nothing was synced",
                      "%1: obsahuje víc než deset kontaktů; nic nebylo synchronizováno", {dataFile})
               << '\n';
        return 1;
    }
    if (result.listKeptChanging) {
        errors << messagePrefix
               << say("%1: changed by another program during every attempt; not saved, the next sync takes up "
                      "what this one did in the folder",
                      "%1: při každém pokusu ho změnil jiný program; neuložen, příští synchronizace naváže na to, "
                      "co tato udělala ve složce",
                      {dataFile})
               << '\n';
        return 1;
    }
    const SyncPlan& plan = result.plan;
    if (plan.refusal) {
        errors << messagePrefix << dataFile << ": " << *plan.refusal << '\n';
        return 1;
    }
    tell(syncNotes(plan), errors);
    const int added = plan.recordsAdded + result.finishedAdded;
    const int changed = plan.recordsChanged + result.finishedChanged;
    const int removed = plan.recordsRemoved + result.finishedRemoved;
    if (result.written + result.updated + result.deleted + added + changed + removed > 0)
        errors << messagePrefix
               << say("%1: %2 added, %3 changed, %4 removed; %5: %6 written, %7 updated, %8 deleted",
                      "%1: přidáno %2, změněno %3, odebráno %4; %5: zapsáno %6, upraveno %7, smazáno %8",
                      {dataFile, std::to_string(added), std::to_string(changed), std::to_string(removed),
                       shownName(request.vdir), std::to_string(result.written), std::to_string(result.updated),
                       std::to_string(result.deleted)})
               << '\n';
    return 0;
}

// The sync's steps on `folder` and `file`, which a dry run gives as copies
// of the user's; messages name the user's.
int syncSteps(const SyncRequest& request, const SyncFolder& folder, const AddressBookFile& file,
              const StopSignals& signals, std::ostream& errors)
{
    if (!dataFileReadable(request, folder, file, errors))
        return 1;
    if (request.check) {
        const auto check = toldOnFailure<SyncCheck>(
            [&](SyncCheck& result) { checkSync(result, file, folder, request.dataFile); }, errors);
        tell(check.notes, errors);
        if (check.refusal)
            errors << messagePrefix << shownName(request.dataFile) << ": " << *check.refusal << '\n';
        return check.refusal ? 1 : 0;
    }
    if (!takenOrRestored(request, folder, file, errors))
        return 1;
    // What the steps met before the one that failed or was stopped comes
    // before what stopped it: a note may be what explains it.
    const auto result = toldOnFailure<SyncRunResult>(
        [&](SyncRunResult& run) {
            runSyncSteps(run, file, folder, request.force ? IfMissing::Create : IfMissing::Fail, request.force,
                         [&] { signals.check(); }, request.dataFile);
        },
        errors);
    return reported(request, result, errors);
}

// The folder locked against other syncs; false, with the message told,
// where another sync of it is still running. A folder that holds the data
// file (`bookInFolder`) is locked already.
bool lockedFolder(const SyncRequest& request, bool bookInFolder, const SyncFolder& folder,
                  const StopSignals& signals, std::ostream& errors)
{
    if (bookInFolder || folder.lockAgainstOtherSyncs(otherSyncWait, [&] { signals.check(); }))
        return true;
    errors << messagePrefix
           << say("%1: another sync of this folder is still running; left alone, try again later",
                  "%1: jiná synchronizace této složky ještě běží; zůstala, jak byla, zkuste to později",
                  {shownName(request.vdir)})
           << '\n';
    return false;
}

// The same steps on a copy, taken under the locks, so that every line is
// what the sync would say now.
int dryRun(const SyncRequest& request, bool bookInFolder, const StopSignals& signals, std::ostream& errors)
{
    const ScratchCopy copy(request.vdir, request.dataFile, bookInFolder);
    const int status = syncSteps(request, SyncFolder(copy.folder().string(), request.vdir),
                                 AddressBookFile(copy.dataFile()), signals, errors);
    errors << messagePrefix
           << say("dry run: nothing was changed; the sync would end with status %1",
                  "zkouška nanečisto: nic nebylo změněno; synchronizace by skončila s kódem %1",
                  {std::to_string(status)})
           << '\n';
    return status;
}

// A stop a signal asked for, told; the status is the one a shell gives a
// command that signal ended.
int stoppedBy(const Stopped& stop, std::ostream& errors)
{
    const char* name = sigabbrev_np(stop.signal);
    errors << messagePrefix
           << say("stopped by %1; what is done is whole, the next sync finishes the rest",
                  "zastaveno signálem %1; co je hotovo, je celé, zbytek dokončí příští synchronizace",
                  {name ? std::string("SIG") + name : std::to_string(stop.signal)})
           << '\n';
    return 128 + stop.signal;
}

} // namespace

int runSync(const SyncRequest& request, std::ostream& errors)
{
    const std::optional<SyncLock> alone = SyncLock::take(request.dataFile);
    if (!alone) {
        errors << messagePrefix
               << say("%1: another sync is running; left alone, try again later",
                      "%1: právě běží jiná synchronizace; zůstal, jak byl, zkuste to později",
                      {shownName(request.dataFile)})
               << '\n';
        return exitSyncRunning;
    }
    const StopSignals signals;
    try {
        const SyncFolder folder(request.vdir);
        const bool bookInFolder = alone->holds(request.vdir);
        if (!lockedFolder(request, bookInFolder, folder, signals, errors))
            return exitSyncRunning;
        if (request.dryRun)
            return dryRun(request, bookInFolder, signals, errors);
        return syncSteps(request, folder, AddressBookFile(request.dataFile), signals, errors);
    } catch (const Stopped& stop) {
        return stoppedBy(stop, errors);
    } catch (const EInOutError& error) {
        errors << messagePrefix << shownName(request.dataFile) << ": " << fileError(error) << '\n';
    } catch (const FolderError& error) {
        errors << messagePrefix << error.what() << '\n';
    }
    return 1;
}
