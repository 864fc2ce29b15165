#pragma once

#include "adresar.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the last sync linked, kept in the folder between syncs.

// A contact's three texts, in Windows-1250, as a record holds them.
struct ContactTexts {
    std::string jmeno, prijmeni, telefon;
    bool operator==(const ContactTexts&) const = default;
};
[[nodiscard]] ContactTexts contactTextsOf(const TKontakt& record);
[[nodiscard]] TKontakt recordFromTexts(const ContactTexts& texts);

// A contact (the key of its texts, see contactKey) and one card of it, with
// the card's UID, its file name in the folder and the hash of the file's
// bytes (see contentHash).
struct SyncStateEntry {
    std::string contact, uid, file, hash;
    // The contact's texts, which both sides held when the link was made: the
    // base each side's changes are told from. None in a state the releases
    // before wrote, which kept only the key.
    std::optional<ContactTexts> texts;
    // Where the sync updated the card: its texts and hash before, which the
    // server still holds until vdirsyncer has uploaded the update. Kept while
    // the card has `hash`, for a conflict that vdirsyncer meets on it (see
    // cardconflict.h).
    struct Before {
        ContactTexts texts;
        std::string hash;
        bool operator==(const Before&) const = default;
    };
    std::optional<Before> before;
    // A card taken out of the address book, that stays in the folder (and on
    // the server) and comes back only when asked for: its contact, UID, file
    // and hash as last seen.
    bool out = false;
    bool operator==(const SyncStateEntry&) const = default;
};

// What the folder is to the address book: a mirror, holding no more contacts
// than the book's room, whose new cards come in and whose cards a removal
// deletes; or a larger phone book, of which the book holds a selection that
// nothing enters by itself and from which a removal only takes a contact out.
enum class FolderKind { Unknown, Mirror, Selection };

struct SyncState {
    // The contentHash of the list's records that this state belongs to: a
    // state written before the list was saved is adopted only when the list
    // saved is this one. Empty in a state the first release wrote (see
    // parseSyncState), which matches no list.
    std::string listHash;
    std::vector<SyncStateEntry> entries;
    // What the folder was at the last sync; Unknown in an older state.
    FolderKind kind = FolderKind::Unknown;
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

// The UIDs of the list's records as the folder's cards carry them: where the
// state links a record (twins each to one link of their contact, in order),
// its card's UID, which an edit here never changes; else the record's own
// key (recordUid), which a new card gets.
[[nodiscard]] std::vector<std::string> syncedUids(const TAdresar& list, const SyncState& state);

// The state file's text: a version line with the list's hash and the
// folder's kind, then one line per entry (syncformat.h): whether it is a
// link or a card taken out, the contact's three texts, the UID, the file,
// the hash, and the texts and hash before an update (empty without one).
// nullopt for text that is not such a file (damaged, from another version,
// or naming a file that is no card of the folder).
//
// The two states the releases before wrote are read too, each entry keyed
// by its contact's key alone (the merge finds its texts in the record or
// card of that key): version 2, a version line with the list's hash, then
// four escaped fields, the key, UID, file and hash; and version 1, a version
// line without a hash, the four fields unescaped, each entry keyed by its
// record's own key (recordUid), which the merge takes to the contact's. The
// next sync writes the state in this version.
[[nodiscard]] std::string formatSyncState(const SyncState& state);
[[nodiscard]] std::optional<SyncState> parseSyncState(std::string_view text);
