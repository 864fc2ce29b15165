#pragma once

#include "adresar.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the last sync linked, kept in the folder between syncs.

// A contact (the key of its texts, see contactKey) and one card of it, with
// the card's UID, its file name in the folder and the hash of the file's
// bytes (see contentHash).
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
// per entry of four fields (syncformat.h). nullopt for text that is not such
// a file (damaged, from another version, or naming a file that is no card
// of the folder). The previous release's state is read too: a version line
// without a hash, then the four fields unescaped, each entry keyed by its
// record's own key (recordUid), which the merge takes to the contact's; the
// next sync writes it in this version.
[[nodiscard]] std::string formatSyncState(const SyncState& state);
[[nodiscard]] std::optional<SyncState> parseSyncState(std::string_view text);
