#include "syncstate.h"

#include "contactuid.h"
#include "syncformat.h"

#include <set>

namespace {

constexpr std::string_view stateVersion = "adresar-sync 3 ";
// The release before: entries keyed by the contact's key alone.
constexpr std::string_view secondStateVersion = "adresar-sync 2 ";
// The first release's: no list hash, fields as they are, and each entry
// keyed by its own record, twins by their occurrence.
constexpr std::string_view firstStateVersion = "adresar-sync 1";

constexpr std::string_view linkLine = "link", outLine = "out";
constexpr std::string_view mirrorWord = "mirror", selectionWord = "selection";

std::string formatTexts(const ContactTexts& texts)
{
    return escapeSyncField(texts.jmeno) + '\t' + escapeSyncField(texts.prijmeni) + '\t' +
           escapeSyncField(texts.telefon);
}

// Texts as a record can hold them, or nothing: longer ones no sync wrote.
std::optional<ContactTexts> textsFrom(const std::string& jmeno, const std::string& prijmeni,
                                      const std::string& telefon)
{
    const TKontakt fits{};
    if (jmeno.size() > fits.jmeno.bytes.size() || prijmeni.size() > fits.prijmeni.bytes.size() ||
        telefon.size() > fits.telefon.bytes.size())
        return std::nullopt;
    return ContactTexts{jmeno, prijmeni, telefon};
}

// A line of the current version: link or out, the texts, UID, file and hash,
// and the texts and hash before an update.
std::optional<SyncStateEntry> parseEntry(const std::vector<std::string>& f)
{
    if (f.size() != 11 || (f[0] != linkLine && f[0] != outLine))
        return std::nullopt;
    SyncStateEntry entry;
    entry.out = f[0] == outLine;
    entry.texts = textsFrom(f[1], f[2], f[3]);
    if (!entry.texts)
        return std::nullopt;
    entry.contact = contactKey(recordFromTexts(*entry.texts));
    entry.uid = f[4];
    entry.file = f[5];
    entry.hash = f[6];
    const bool before = !(f[7].empty() && f[8].empty() && f[9].empty() && f[10].empty());
    if (before) {
        std::optional<ContactTexts> texts = textsFrom(f[7], f[8], f[9]);
        if (!texts || f[10].empty() || entry.out)
            return std::nullopt;
        entry.before = SyncStateEntry::Before{std::move(*texts), f[10]};
    }
    return entry;
}

} // namespace

ContactTexts contactTextsOf(const TKontakt& record)
{
    return {std::string(record.jmeno.text()), std::string(record.prijmeni.text()), std::string(record.telefon.text())};
}

TKontakt recordFromTexts(const ContactTexts& texts)
{
    return recordWith(texts.jmeno, texts.prijmeni, texts.telefon);
}

std::string contactKey(const TKontakt& record)
{
    return recordUid(record, 1);
}

std::string syncListHash(const TAdresar& list)
{
    std::string texts;
    for (int i = 1; i <= list.pocet(); ++i)
        for (const std::string_view text : {list.slot(i).jmeno.text(), list.slot(i).prijmeni.text(),
                                            list.slot(i).telefon.text()})
            (texts += text) += '\0';
    return contentHash(texts);
}

std::vector<std::string> syncedUids(const TAdresar& list, const SyncState& state)
{
    std::vector<std::string> uids = recordUids(list);
    std::set<std::size_t> taken;
    for (int i = 1; i <= list.pocet(); ++i) {
        const std::string key = contactKey(list.slot(i));
        for (std::size_t e = 0; e < state.entries.size(); ++e) {
            const SyncStateEntry& entry = state.entries[e];
            if (entry.out || entry.contact != key || taken.contains(e))
                continue;
            taken.insert(e);
            if (!entry.uid.empty())
                uids[static_cast<std::size_t>(i - 1)] = entry.uid;
            break;
        }
    }
    return uids;
}

std::string formatSyncState(const SyncState& state)
{
    std::string text(stateVersion);
    text += escapeSyncField(state.listHash);
    if (state.kind != FolderKind::Unknown)
        (text += '\t') += state.kind == FolderKind::Mirror ? mirrorWord : selectionWord;
    text += '\n';
    for (const SyncStateEntry& entry : state.entries) {
        // An entry without texts comes from an older state and has its key only:
        // its texts are those of the record or card of that key, which the merge
        // gives every entry it writes.
        const ContactTexts texts = entry.texts.value_or(ContactTexts{});
        text += std::string(entry.out ? outLine : linkLine) + '\t' + formatTexts(texts) + '\t' +
                escapeSyncField(entry.uid) + '\t' + escapeSyncField(entry.file) + '\t' + escapeSyncField(entry.hash) +
                '\t' + (entry.before ? formatTexts(entry.before->texts) + '\t' + escapeSyncField(entry.before->hash)
                                     : std::string("\t\t\t")) +
                '\n';
    }
    return text;
}

std::optional<SyncState> parseSyncState(std::string_view text)
{
    std::string_view line;
    if (!takeSyncLine(text, line))
        return std::nullopt;
    SyncState state;
    const bool first = line == firstStateVersion;
    const bool second = line.starts_with(secondStateVersion);
    if (!first) {
        if (!second && !line.starts_with(stateVersion))
            return std::nullopt;
        std::optional<std::vector<std::string>> header = splitSyncFields(line.substr(stateVersion.size()));
        if (!header || header->empty() || header->front().empty() || header->size() > (second ? 1U : 2U))
            return std::nullopt;
        state.listHash = header->front();
        if (header->size() == 2) {
            if ((*header)[1] == mirrorWord)
                state.kind = FolderKind::Mirror;
            else if ((*header)[1] == selectionWord)
                state.kind = FolderKind::Selection;
            else
                return std::nullopt;
        }
    }
    std::set<std::string> keys, files;
    while (!text.empty()) {
        if (!takeSyncLine(text, line))
            return std::nullopt;  // cut off in the middle of a line
        std::optional<std::vector<std::string>> fields = splitSyncFields(line, first);
        if (!fields)
            return std::nullopt;
        std::optional<SyncStateEntry> entry;
        if (first || second) {
            // A card may have no UID; the contact, the file and the hash are always there.
            if (fields->size() == 4 && !(*fields)[0].empty())
                entry = SyncStateEntry{(*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3], {}, {}, false};
        } else {
            entry = parseEntry(*fields);
        }
        if (!entry || entry->hash.empty() || !isCardFileName(entry->file))
            return std::nullopt;
        // The first version's keys, one per record, never repeat; no two entries share a file.
        if ((first && !keys.insert(entry->contact).second) || !files.insert(entry->file).second)
            return std::nullopt;
        state.entries.push_back(std::move(*entry));
    }
    return state;
}
