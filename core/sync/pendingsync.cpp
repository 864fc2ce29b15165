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
// The release before: no notes and no counts.
constexpr std::string_view secondPendingVersion = "adresar-sync-pending 2 ";
// The previous release's: no updates, and a write's or a delete's line
// without the field it has no use for.
constexpr std::string_view firstPendingVersion = "adresar-sync-pending 1 ";

// The whole field has to be a decimal number: "12" passes, "12x" stops before its end, an empty
// field has no digits, and -1 or a number above the list's capacity is out of range. `count` may
// be overwritten even where the answer is false, so the caller must drop it then.
bool readCount(const std::string& text, int& count)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    return error == std::errc() && end == text.data() + text.size() && count >= 0 && count <= TAdresar::capacity;
}

// The fields of a line of the first version as the later ones write them:
// a write's and a delete's without the field they have no use for. False
// for an update, which it had none of.
bool asLaterVersion(std::vector<std::string>& f)
{
    if (f.size() == 3 && f[0] == "write")
        f.insert(f.begin() + 2, "");
    else if (f.size() == 3 && f[0] == "delete")
        f.emplace_back();
    return f[0] != "update";
}

// A card's line: its name, the hash it must still have, and what it
// becomes, each present only where the kind has a use for it. False where
// it is none the version writes.
bool takeChange(PendingSync& pending, const std::vector<std::string>& f, const std::optional<ContactTexts>& here,
                bool current)
{
    // Every name is one card of the folder, or nothing of the plan is done.
    if (!isCardFileName(f[1]))
        return false;
    PendingSync::Change change{f[1], f[2], f[3], std::nullopt};
    if (f[0] == "write" && f[2].empty())
        pending.writes.push_back(std::move(change));
    else if (f[0] == "update" && !f[2].empty())
        pending.updates.push_back({f[1], f[2], f[3], here});
    else if (f[0] == "delete" && !f[2].empty() && f[3].empty())
        pending.deletes.push_back(std::move(change));
    else if (current && f[0] == "refresh" && !f[2].empty() && f[3].empty())
        pending.refreshes.push_back(std::move(change));
    else if (current && f[0] == "forget" && f[2].empty() && f[3].empty())
        pending.forgets.push_back(std::move(change));
    else if (current && f[0] == "release" && f[2].empty() && f[3].empty())
        pending.releases.push_back(std::move(change));
    else
        return false;
    return true;
}

// One line before the state: a record of the list after, a card's change,
// a note or the counts. False where it is none the version writes.
bool takeLine(PendingSync& pending, std::string_view line, bool first, bool current)
{
    std::optional<std::vector<std::string>> fields = splitSyncFields(line);
    if (!fields || (first && !asLaterVersion(*fields)))
        return false;
    std::optional<ContactTexts> here;
    if (current && fields->size() == 7 && (*fields)[0] == "update") {
        here = ContactTexts{(*fields)[4], (*fields)[5], (*fields)[6]};
        fields->resize(4);
    }
    if (fields->size() != 4)
        return false;
    const std::vector<std::string>& f = *fields;
    if (f[0] == "note" && f[2].empty() && f[3].empty()) {
        pending.notes.push_back(f[1]);
        return true;
    }
    if (f[0] == "counts")
        return readCount(f[1], pending.recordsAdded) && readCount(f[2], pending.recordsChanged) &&
               readCount(f[3], pending.recordsRemoved);
    if (f[0] == "record")
        return pending.list.Pridat(f[1], f[2], f[3]);
    return takeChange(pending, f, here, current);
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
        if (!takeLine(pending, line, first, current))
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
