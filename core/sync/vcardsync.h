#pragma once

#include "adresar.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The two-way merge between the address book and a folder of vCard files,
// one card per file (a "vdir", which vdirsyncer keeps in step with a CardDAV
// server). Nothing here touches a file: the caller reads, hands everything
// in, and carries out the plan (see syncfolder.h).
//
// Records with the same three texts are one contact held some number of
// times. How many times it is held after a sync is mergedCount() of the
// times the last sync left it (the state), the list holds it and the folder
// holds it, the rule the window's merge follows too; except that a card
// changed or added in the folder since the last sync is never deleted, so it
// is held at least as often as there are such cards. Within that count each
// linked record and card falls into one case of `syncTable`, which
// docs/sync-merge.md shows.

// What the last sync linked: a contact (the key of its texts, see
// contactKey) and one card of it, with the card's UID, its file name in the
// folder and the hash of the file's bytes (see contentHash).
struct SyncStateEntry {
    std::string contact, uid, file, hash;
    bool operator==(const SyncStateEntry&) const = default;
};

struct SyncState {
    // The contentHash of the list's records that this state belongs to: a
    // state written before the list was saved is adopted only when the list
    // saved is this one. Empty in a state the previous release wrote (see
    // parseSyncState), which matches no list.
    std::string listHash;
    std::vector<SyncStateEntry> entries;
    bool operator==(const SyncState&) const = default;
};

// The state's files in the folder; vdirsyncer and khard read only *.vcf.
// The pending sync (see syncrun.h) is written before anything is done and
// removed when the new state is the current one; the current one is kept
// as the previous.
inline constexpr const char* syncStateFileName = ".adresar-sync";
inline constexpr const char* nextSyncStateFileName = ".adresar-sync.next";
inline constexpr const char* previousSyncStateFileName = ".adresar-sync.previous";

// The hash a state carries of the list it belongs to: of the records' texts.
[[nodiscard]] std::string syncListHash(const TAdresar& list);

// The key of a contact's texts: the key of their first record.
[[nodiscard]] std::string contactKey(const TKontakt& record);

// The state file's text: a version line with the list's hash, then one line
// per entry of four tab-separated fields, each with backslash, tab, line
// feed, carriage return and NUL escaped, so that no field can make a line
// or a field of its own. nullopt for text that is not such a file (damaged,
// or from another version). The previous release's state is read too: a
// version line without a hash, then the four fields unescaped, each entry
// keyed by its record's own key (recordUid), which the merge takes to the
// contact's; the next sync writes it in this version.
[[nodiscard]] std::string formatSyncState(const SyncState& state);
[[nodiscard]] std::optional<SyncState> parseSyncState(std::string_view text);

// One field as the state's lines hold it, and back; nullopt for a field
// that is not such an escape.
[[nodiscard]] std::string escapeSyncField(std::string_view field);
[[nodiscard]] std::optional<std::string> unescapeSyncField(std::string_view field);

// One *.vcf file of the folder.
struct VdirFile {
    std::string name;   // without the folder
    std::string bytes;
};

struct SyncInput {
    // nullopt when no state could be read: the last sync's links are rebuilt
    // from the two sides as they are, which never deletes.
    std::optional<SyncState> state;
    TAdresar list;
    std::vector<VdirFile> files;
    bool force = false;  // go on where the sync would refuse
    std::string folder = "DIR";  // the folder's path, as a refusal names it
};

// What the last sync left of a record and of a card, and the one thing the
// sync does about it. Each item (a state entry, a record or a card the state
// does not know) falls into one case.
enum class SyncCase {
    Unchanged,
    ChangedThere,
    EmptiedThere,
    DeletedThere,
    DeletedHere,
    DeletedHereChangedThere,
    DeletedHereEmptiedThere,
    DeletedBoth,
    NewHere,
    NewBoth,
    NewThere,
    NewThereNoRoom,
    NoContact,
};

struct SyncTableRow {
    SyncCase which;
    const char* name;
    const char* record;  // the record since the last sync
    const char* card;    // the card since the last sync
    const char* action;
};

extern const std::array<SyncTableRow, 13> syncTable;

[[nodiscard]] const SyncTableRow& syncRow(SyncCase which);

// One item and its case; `file` is its card's name, empty for none.
struct SyncDecision {
    SyncCase which;
    std::string file;
};

struct SyncPlan {
    // Set when the sync refuses to touch either side; it says why.
    std::optional<std::string> refusal;

    TAdresar list;
    bool listChanged = false;
    // New files for contacts born here. Never one over an existing file: the
    // server's card is always more than a record can hold.
    std::vector<VdirFile> writes;
    // Files to delete, each only while it still has the hash it had.
    std::vector<SyncStateEntry> deletes;
    SyncState state;

    std::vector<SyncDecision> decisions;
    // What happened, a line per card, for the user.
    std::vector<std::string> notes;
    int recordsAdded = 0, recordsChanged = 0, recordsRemoved = 0;
    int serverOnly = 0;  // cards kept only in the folder: no room, or no contact in them
};

[[nodiscard]] SyncPlan planSync(const SyncInput& input);
