#include "syncstate.h"

#include "contactuid.h"
#include "syncformat.h"

#include <set>

namespace {

constexpr std::string_view stateVersion = "adresar-sync 2 ";
// The state the previous release wrote: no list hash, fields as they are,
// and each entry keyed by its own record, twins by their occurrence.
constexpr std::string_view firstStateVersion = "adresar-sync 1";

} // namespace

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

std::string formatSyncState(const SyncState& state)
{
    std::string text(stateVersion);
    text += escapeSyncField(state.listHash) + '\n';
    for (const SyncStateEntry& entry : state.entries)
        text += escapeSyncField(entry.contact) + '\t' + escapeSyncField(entry.uid) + '\t' + escapeSyncField(entry.file) +
                '\t' + escapeSyncField(entry.hash) + '\n';
    return text;
}

std::optional<SyncState> parseSyncState(std::string_view text)
{
    std::string_view line;
    if (!takeSyncLine(text, line))
        return std::nullopt;
    SyncState state;
    const bool first = line == firstStateVersion;
    if (!first) {
        if (!line.starts_with(stateVersion))
            return std::nullopt;
        if (auto hash = unescapeSyncField(line.substr(stateVersion.size())); hash && !hash->empty())
            state.listHash = *hash;
        else
            return std::nullopt;
    }
    std::set<std::string> keys, files;
    while (!text.empty()) {
        if (!takeSyncLine(text, line))
            return std::nullopt;  // cut off in the middle of a line
        std::optional<std::vector<std::string>> fields = splitSyncFields(line, first);
        // A card may have no UID; the contact, the file and the hash are always there.
        if (!fields || fields->size() != 4 || (*fields)[0].empty() || (*fields)[3].empty() ||
            !isCardFileName((*fields)[2]))
            return std::nullopt;
        // The first version's keys, one per record, never repeat; no two entries share a file.
        if ((first && !keys.insert((*fields)[0]).second) || !files.insert((*fields)[2]).second)
            return std::nullopt;
        state.entries.push_back({(*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3]});
    }
    return state;
}
