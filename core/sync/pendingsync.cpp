#include "pendingsync.h"

#include "contactuid.h"
#include "syncformat.h"
#include "syncnotes.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr std::string_view pendingVersion = "adresar-sync-pending 4 ";
// The releases before: an update without the record here it was planned
// from; before that, no notes and no counts.
constexpr std::string_view thirdPendingVersion = "adresar-sync-pending 3 ";
constexpr std::string_view secondPendingVersion = "adresar-sync-pending 2 ";
// The previous release's: no updates, and a write's or a delete's line
// without the field it has no use for.
constexpr std::string_view firstPendingVersion = "adresar-sync-pending 1 ";

bool readCount(const std::string& text, int& count)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    return error == std::errc() && end == text.data() + text.size() && count >= 0 && count <= TAdresar::capacity;
}

} // namespace

PendingSync pendingSyncOf(const SyncPlan& plan, const std::string& listHashBefore)
{
    PendingSync pending{listHashBefore, plan.list, {}, {}, {}, {}, {}, {}, plan.state, syncNotes(plan),
                        plan.recordsAdded, plan.recordsChanged, plan.recordsRemoved};
    for (const SyncAction& action : plan.actions) {
        if (action.kind == SyncAction::WriteCard)
            pending.writes.push_back({action.file, "", action.bytes, std::nullopt});
        else if (action.kind == SyncAction::UpdateCard)
            pending.updates.push_back({action.file, action.hash, action.bytes,
                                       action.here ? std::optional(contactTextsOf(*action.here)) : std::nullopt});
        else if (action.kind == SyncAction::DeleteCard)
            pending.deletes.push_back({action.file, action.hash, "", std::nullopt});
    }
    for (const SyncPlan::Refresh& refresh : plan.refreshes)
        pending.refreshes.push_back({refresh.file, refresh.hash, "", std::nullopt});
    for (const std::string& file : plan.forgotten)
        pending.forgets.push_back({file, "", "", std::nullopt});
    for (const std::string& file : plan.released)
        pending.releases.push_back({file, "", "", std::nullopt});
    return pending;
}

std::string formatPendingSync(const PendingSync& pending)
{
    std::string text(pendingVersion);
    text += escapeSyncField(pending.listHashBefore) + '\n';
    for (int i = 1; i <= pending.list.pocet(); ++i) {
        const TKontakt& record = pending.list.slot(i);
        text += "record\t" + escapeSyncField(record.jmeno.text()) + '\t' + escapeSyncField(record.prijmeni.text()) +
                '\t' + escapeSyncField(record.telefon.text()) + '\n';
    }
    for (const auto& [kind, changes] : {std::pair{"write", &pending.writes}, std::pair{"update", &pending.updates},
                                        std::pair{"delete", &pending.deletes}, std::pair{"refresh", &pending.refreshes},
                                        std::pair{"forget", &pending.forgets}, std::pair{"release", &pending.releases}})
        for (const PendingSync::Change& change : *changes) {
            text += std::string(kind) + '\t' + escapeSyncField(change.file) + '\t' + escapeSyncField(change.hash) +
                    '\t' + escapeSyncField(change.bytes);
            if (change.here)
                text += '\t' + escapeSyncField(change.here->jmeno) + '\t' + escapeSyncField(change.here->prijmeni) +
                        '\t' + escapeSyncField(change.here->telefon);
            text += '\n';
        }
    for (const std::string& note : pending.notes)
        text += "note\t" + escapeSyncField(note) + "\t\t\n";
    text += "counts\t" + std::to_string(pending.recordsAdded) + '\t' + std::to_string(pending.recordsChanged) + '\t' +
            std::to_string(pending.recordsRemoved) + '\n';
    return text + "state\n" + formatSyncState(pending.state);
}

std::optional<PendingSync> parsePendingSync(std::string_view text)
{
    PendingSync pending;
    std::string_view line;
    if (!takeSyncLine(text, line))
        return std::nullopt;
    const bool first = line.starts_with(firstPendingVersion);
    const bool current = line.starts_with(pendingVersion);
    if (!first && !current && !line.starts_with(secondPendingVersion) && !line.starts_with(thirdPendingVersion))
        return std::nullopt;
    const std::optional<std::string> before = unescapeSyncField(line.substr(pendingVersion.size()));
    if (!before || before->empty())
        return std::nullopt;
    pending.listHashBefore = *before;
    for (;;) {
        if (!takeSyncLine(text, line))
            return std::nullopt;
        if (line == "state")
            break;
        std::optional<std::vector<std::string>> fields = splitSyncFields(line);
        if (first && fields && fields->size() == 3 && (*fields)[0] == "write")
            fields->insert(fields->begin() + 2, "");
        else if (first && fields && fields->size() == 3 && (*fields)[0] == "delete")
            fields->emplace_back();
        else if (first && fields && (*fields)[0] == "update")
            return std::nullopt;
        std::optional<ContactTexts> here;
        if (current && fields && fields->size() == 7 && (*fields)[0] == "update") {
            here = ContactTexts{(*fields)[4], (*fields)[5], (*fields)[6]};
            fields->resize(4);
        }
        if (!fields || fields->size() != 4)
            return std::nullopt;
        const std::vector<std::string>& f = *fields;
        if (f[0] == "note" && f[2].empty() && f[3].empty()) {
            pending.notes.push_back(f[1]);
            continue;
        }
        if (f[0] == "counts") {
            if (!readCount(f[1], pending.recordsAdded) || !readCount(f[2], pending.recordsChanged) ||
                !readCount(f[3], pending.recordsRemoved))
                return std::nullopt;
            continue;
        }
        if (f[0] == "record") {
            if (!pending.list.Pridat(f[1], f[2], f[3]))
                return std::nullopt;
            continue;
        }
        // Every name is one card of the folder, or nothing of the plan is done.
        if (!isCardFileName(f[1]))
            return std::nullopt;
        if (f[0] == "write" && f[2].empty())
            pending.writes.push_back({f[1], f[2], f[3], std::nullopt});
        else if (f[0] == "update" && !f[2].empty())
            pending.updates.push_back({f[1], f[2], f[3], here});
        else if (f[0] == "delete" && !f[2].empty() && f[3].empty())
            pending.deletes.push_back({f[1], f[2], f[3], std::nullopt});
        else if (current && f[0] == "refresh" && !f[2].empty() && f[3].empty())
            pending.refreshes.push_back({f[1], f[2], f[3], std::nullopt});
        else if (current && f[0] == "forget" && f[2].empty() && f[3].empty())
            pending.forgets.push_back({f[1], f[2], f[3], std::nullopt});
        else if (current && f[0] == "release" && f[2].empty() && f[3].empty())
            pending.releases.push_back({f[1], f[2], f[3], std::nullopt});
        else
            return std::nullopt;
    }
    std::optional<SyncState> state = parseSyncState(text);
    if (!state || state->listHash != syncListHash(pending.list))
        return std::nullopt;
    pending.state = std::move(*state);
    return pending;
}

SyncState withCarriedOutChanges(SyncState state, const PendingSync& pending, const std::vector<VdirFile>& files,
                                const std::vector<std::string>& unreadable, const std::vector<CardSummary>& summaries)
{
    const auto fileOf = [&](const std::string& name) -> const VdirFile* {
        const auto found = std::find_if(files.begin(), files.end(), [&](const VdirFile& f) { return f.name == name; });
        return found != files.end() ? &*found : nullptr;
    };
    const bool summarized = summaries.size() == files.size();
    const auto holds = [&](const VdirFile& file, const std::string& bytes) {
        return summarized ? summaries[static_cast<std::size_t>(&file - files.data())].hash == contentHash(bytes)
                          : file.bytes == bytes;
    };
    const auto unlink = [&](const std::string& name) {
        std::erase_if(state.entries, [&](const SyncStateEntry& e) { return e.file == name; });
    };
    for (const std::vector<PendingSync::Change>* changes : {&pending.writes, &pending.updates}) {
        for (const PendingSync::Change& card : *changes) {
            const VdirFile* now = fileOf(card.file);
            if (!now || !holds(*now, card.bytes))
                continue;
            for (SyncStateEntry entry : pending.state.entries) {
                if (entry.file != card.file)
                    continue;
                unlink(card.file);
                // A link the old state held under another name (a client renamed the card).
                if (!entry.uid.empty())
                    std::erase_if(state.entries, [&](const SyncStateEntry& e) { return e.uid == entry.uid; });
                // Where the update merged texts of the folder's into the card,
                // the list never took them.
                if (changes == &pending.updates && card.here && card.here != entry.texts) {
                    entry.texts = card.here;
                    entry.contact = contactKey(recordFromTexts(*card.here));
                    entry.hash = card.hash;
                    entry.before.reset();
                }
                state.entries.push_back(entry);
            }
        }
    }
    for (const std::vector<PendingSync::Change>* gone : {&pending.deletes, &pending.forgets})
        for (const PendingSync::Change& card : *gone)
            if (!fileOf(card.file) && std::find(unreadable.begin(), unreadable.end(), card.file) == unreadable.end())
                unlink(card.file);
    for (const PendingSync::Change& card : pending.releases)
        unlink(card.file);
    return state;
}
