#pragma once

#include "adresar.h"
#include "cardreading.h"
#include "syncstate.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The two-way merge between the address book and a folder of vCard files,
// one card per file (a "vdir", which vdirsyncer keeps in step with a CardDAV
// server). Nothing here touches a file: the caller reads, hands everything
// in, and carries out the plan's actions (see syncrun.h).
//
// Records with the same three texts are one contact held some number of
// times. How many times it is held after a sync follows the rule of the
// window's merge (listmerge.h) over the times the last sync left it (the
// state), the list holds it and the folder holds it; except that a card
// changed or added in the folder since the last sync is never deleted, so it
// is held at least as often as there are such cards. Within that count each
// linked record and card falls into one case of `syncTable` (synctable.h),
// which docs/sync-merge.md shows, and gets one action.

// One *.vcf file of the folder.
struct VdirFile {
    std::string name;   // without the folder
    std::string bytes;  // none where the input holds its summary instead (SyncInput::summaries)
};

// Thrown by planSync where a card's bytes, read again, no longer have the
// hash of its summary: the folder changed while the sync read it, and the
// caller plans again.
class CardChangedMeanwhile : public std::runtime_error {
public:
    explicit CardChangedMeanwhile(const std::string& name) : std::runtime_error(name), name_(name) {}
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

struct SyncInput {
    // nullopt when no state could be read: the last sync's links are rebuilt
    // from the two sides as they are, which never deletes.
    std::optional<SyncState> state;
    TAdresar list;
    std::vector<VdirFile> files;
    // Names of *.vcf entries that are no regular file (a link, a FIFO): left
    // alone, never taken for deleted, and no new card is named so.
    std::vector<std::string> unreadable;
    bool force = false;  // go on where the sync would refuse
    std::string folder = "DIR";  // the folder's path, as a refusal names it
    std::string dataFile = "adresy.dat";  // the address book's path, as a refusal names it
    // Where the caller does not hold the files' bytes (a phone book of
    // thousands of cards with photos, of which the book links ten): one
    // summary for each of `files`, in their order; else none.
    std::vector<CardSummary> summaries = {};  // NOLINT(readability-redundant-member-init): lists of the fields before it leave it out
    // The bytes such a file has now, read again, for the few cards the
    // merge updates in place or tells the cuts of; nullopt where it is gone
    // or no regular file.
    std::function<std::optional<std::string>(const std::string& name)> cardBytes = nullptr;
};

// What the last sync left of a record and of a card, and the one thing the
// sync does about it.
enum class SyncCase {
    Unchanged,
    ChangedThere,
    ChangedIntoNewHere,
    EmptiedThere,
    DeletedThere,
    ChangedHere,
    ChangedBoth,
    ChangedHereNotHeld,
    ChangedBothNotHeld,
    DeletedHere,
    DeletedHereChangedThere,
    DeletedHereChangedThereNoRoom,
    DeletedHereEmptiedThere,
    DeletedBoth,
    NewHere,
    NewBoth,
    NewThere,
    NewThereNoRoom,
    NoContact,
    TakenOut,
    NewThereNotTaken,
    OutOfTheBook,
};

// Why a card stays in the folder without a record: no room in the book, no
// contact in it, emptied there (its record removed here, or kept as it was),
// taken out of the book here, new in a folder larger than the book, or the
// card of a group.
enum class LeftReason { NoRoom, NoContact, EmptiedThere, TakenOut, NotTaken, NotAPerson };

// The one thing a sync does about one item.
struct SyncAction {
    enum Kind {
        Keep,          // nothing to do; also a link forgotten
        FollowCard,    // the record takes the card's texts, in its place
        RemoveRecord,  // the card is gone: so is its record
        UpdateCard,    // the card's name, UID and other lines stay; its texts become the record's
        DeleteCard,    // only while the card still has `hash`
        WriteCard,     // a new card, never over an existing file
        AppendRecord,  // a card comes into the list, at its end
        LeaveCard,     // the card stays in the folder only, for `reason`
    };
    Kind kind = Keep;
    SyncCase which = SyncCase::Unchanged;
    std::string file;   // the card's name; empty where there is none
    std::string bytes;  // UpdateCard, WriteCard: the card's new bytes
    std::string hash;   // UpdateCard, DeleteCard: the bytes it must still have
    // Held apart, since most actions have none and a folder may give an
    // action for each of thousands of cards.
    std::shared_ptr<const TKontakt> record;  // FollowCard, AppendRecord, ChangedBoth: the record it becomes
    // A contact changed here (an update, or a Keep where the card holds the
    // change already or cannot hold it): the record here it was planned
    // from; with `record` the merge of both sides' changes.
    std::shared_ptr<const TKontakt> here;
    std::vector<std::string> cuts;   // what fitting the card into the record cut
    LeftReason reason = LeftReason::NoRoom;  // LeaveCard
};

struct SyncPlan {
    // Set when the sync refuses to touch either side; it says why.
    std::optional<std::string> refusal;

    TAdresar list;
    bool listChanged = false;
    std::vector<SyncAction> actions;
    // Contacts that both sides changed in the same text, each kept as two.
    std::vector<std::string> conflicts;
    // Without a state: cards that share only the name or the phone with a
    // record the sync cannot link; the two are kept apart.
    std::vector<std::string> namesakes;
    SyncState state;
    // Linked cards that changed there since the last sync and that this one
    // does not rewrite, with the hash they have: their times are renewed
    // (SyncFolder::refresh), so that vdirsyncer reads them again.
    struct Refresh {
        std::string file, hash;
        bool operator==(const Refresh&) const = default;
    };
    std::vector<Refresh> refreshes;
    // The links gone on both sides, which the state forgets, and those whose
    // records are gone here while their cards stay: their files.
    std::vector<std::string> forgotten, released;
    // What the folder is to the book as this sync finds it, and as the last
    // one left it; `state` says what it is once the plan is carried out.
    FolderKind kind = FolderKind::Mirror;
    FolderKind kindBefore = FolderKind::Unknown;

    // What the actions do, counted from them (countOf in synctable.h): records
    // added, changed and removed, and cards that stay in the folder only.
    int recordsAdded = 0, recordsChanged = 0, recordsRemoved = 0;
    int serverOnly = 0;
};

// The plan's actions of one kind.
[[nodiscard]] std::vector<SyncAction> actionsOf(const SyncPlan& plan, SyncAction::Kind kind);

// The input is taken by value: moved in, its summaries are not copied.
[[nodiscard]] SyncPlan planSync(SyncInput input);
