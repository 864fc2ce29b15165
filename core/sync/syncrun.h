#pragma once

#include "addressbookfile.h"
#include "pendingsync.h"
#include "syncfolder.h"
#include "vcardsync.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One sync, in five steps, carried out so that a kill at any point, and
// another sync after it, ends where one uninterrupted sync ends:
//
// 1. read: the folder is tidied (SyncFolder::tidy); the list is read under
//    the data file's lock, which is let go at once, then the plan a sync
//    stopped midway left in the folder (nextSyncStateFileName), if any;
// 2. finish a stopped plan: one whose list before or after is the list now
//    is carried out to the end, as steps 4 and 5 carry out a plan, and
//    reported; each of its steps is one that, done already, is done again
//    without a change. The sync goes on from the list and the state it
//    ended in, so that what changed on either side since is synced in the
//    same run. Where the list is neither (the window changed it since), the
//    cards the stopped plan wrote, updated and deleted are taken into the
//    state (withCarriedOutChanges), and the merge from that state is the
//    sync;
// 3. plan: the state and the cards are read, and the merge planned, without
//    the data file's lock, so that the window's save never waits on the
//    folder;
// 4. carry out: the plan is written whole into the folder as the pending
//    sync (the list before and after, the cards to write, update and
//    delete, the state to keep, and what it tells); then new cards are
//    written, and cards updated in place and deleted, each only while
//    unchanged;
// 5. save: under the data file's lock again, the list is saved where it is
//    still the one planned from; the state becomes the current one (the
//    current one the previous), and the pending sync is removed. Where the
//    window changed the list meanwhile, nothing is saved and the sync reads
//    the list again (step 1), and finds its own plan with a list changed
//    since.
//
// The caller holds SyncFolder::lockAgainstOtherSyncs for the whole sync.

struct SyncRunResult {
    SyncPlan plan;
    int written = 0, updated = 0, deleted = 0;
    // What a stopped sync that this one finished did to the list; its notes
    // are among `notes`.
    int finishedAdded = 0, finishedChanged = 0, finishedRemoved = 0;
    // The file holds more than ten records: nothing was done.
    bool moreThanTen = false;
    // The window saved the list during every attempt: the list is not
    // saved, and the next sync takes up what this one did in the folder.
    bool listKeptChanging = false;
    // What the steps met: a name taken meanwhile, a card changed meanwhile,
    // a state that could not be read, a pending sync finished or dropped.
    std::vector<std::string> notes;
};

struct RestoreResult {
    std::optional<std::string> refusal;
    int restored = 0;
    std::vector<std::string> notes;
};

struct TakeResult {
    std::optional<std::string> refusal;
    std::vector<std::string> taken;  // the cards taken in, by file name
    std::vector<std::string> notes;
};

// Takes the contacts of the folder that `names` name into the list (see
// synctake.h), under the data file's lock; deletes nothing. The caller
// holds SyncFolder::lockAgainstOtherSyncs.
[[nodiscard]] TakeResult takeContacts(const AddressBookFile& file, const SyncFolder& folder,
                                      const std::vector<std::string>& names);
// The same into `result`, where a failure leaves the notes of what was done before it.
void takeContacts(TakeResult& result, const AddressBookFile& file, const SyncFolder& folder,
                  const std::vector<std::string>& names);

// Brings back the contacts the last sync linked (see syncrestore.h) into
// the list, under the data file's lock, creating the file where it is
// missing; deletes nothing. The caller holds
// SyncFolder::lockAgainstOtherSyncs.
[[nodiscard]] RestoreResult restoreLinkedContacts(const AddressBookFile& file, const SyncFolder& folder);
// The same into `result`, where a failure leaves the notes of what was done before it.
void restoreLinkedContacts(RestoreResult& result, const AddressBookFile& file, const SyncFolder& folder);

// What the timer runs before vdirsyncer: the folder is tidied (a card a
// stopped sync set aside goes back, so that vdirsyncer does not take it for
// one deleted here), and whether a sync would refuse is told, read as a sync
// reads the list, the state and the folder, with nothing else written; so
// that a folder that lost its cards is not taken by vdirsyncer for cards
// deleted here, and deleted on the server. The refusal is nullopt where the
// sync would go on (or the file holds more than ten records, which the sync
// names itself). The caller holds SyncFolder::lockAgainstOtherSyncs.
struct SyncCheck {
    std::optional<std::string> refusal;
    std::vector<std::string> notes;
};
[[nodiscard]] SyncCheck checkSync(const AddressBookFile& file, const SyncFolder& folder,
                                  const std::string& shownDataFile = {});
// The same into `check`, where a failure leaves the notes of what was done before it.
void checkSync(SyncCheck& check, const AddressBookFile& file, const SyncFolder& folder,
               const std::string& shownDataFile = {});

// `checkpoint` is called between steps and may throw to stop the sync there.
// Messages name the data file `shownDataFile`, where one is given (a copy
// that stands in for the file the user named).
[[nodiscard]] SyncRunResult runSyncSteps(const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing,
                                         bool force, const std::function<void()>& checkpoint,
                                         const std::string& shownDataFile = {});
// The same into `result`, as the steps go: where a step throws, `result`
// holds what the steps before it did and met, its notes to be told before
// the error.
void runSyncSteps(SyncRunResult& result, const AddressBookFile& file, const SyncFolder& folder, IfMissing ifMissing,
                  bool force, const std::function<void()>& checkpoint, const std::string& shownDataFile = {});
