#pragma once

#include "adresar.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The two-way merge between the address book and a folder of vCard files,
// one card per file (a "vdir", which vdirsyncer keeps in step with a CardDAV
// server). Nothing here touches a file: the caller reads, hands everything
// in, and carries out the plan.

// What the last sync saw of one card: the key of the record it went with
// (see recordUid), the card's UID, its file name in the folder, and the hash
// of that file's bytes (see contentHash).
struct SyncStateEntry {
    std::string recordKey, uid, file, hash;
    bool operator==(const SyncStateEntry&) const = default;
};

// The state file's name in the folder; vdirsyncer and khard read only *.vcf.
inline constexpr const char* syncStateFileName = ".adresar-sync";

// The state file's text: a version line, then one tab-separated line per
// entry. nullopt for text that is not such a file (damaged, or from a newer
// version), which a sync rebuilds.
[[nodiscard]] std::string formatSyncState(const std::vector<SyncStateEntry>& entries);
[[nodiscard]] std::optional<std::vector<SyncStateEntry>> parseSyncState(std::string_view text);

// One *.vcf file of the folder.
struct VdirFile {
    std::string name;   // without the folder
    std::string bytes;
};

struct SyncInput {
    // nullopt when there is no state file or it could not be read: it is
    // rebuilt by matching contents, which neither duplicates nor deletes.
    std::optional<std::vector<SyncStateEntry>> state;
    TAdresar list;
    std::vector<VdirFile> files;
    bool force = false;  // go on where the sync would refuse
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
    std::vector<SyncStateEntry> state;

    // What happened, a line per card, for the user.
    std::vector<std::string> notes;
    int recordsAdded = 0, recordsChanged = 0, recordsRemoved = 0;
    int serverOnly = 0;  // cards kept only in the folder: no room, or no contact in them
};

[[nodiscard]] SyncPlan planSync(const SyncInput& input);
