// Arbitrary bytes as the three sides of a sync: a state file, a data file's
// records and the folder's cards, separated by lines of "%%". The state and
// the pending sync read back what they write; the plan keeps the promises
// of the merge table: it writes no file over another, deletes only a card
// the state saw with the same bytes, drops no card that is new or changed
// there, and a second sync on its outcome finds nothing to do. The cards'
// summaries, as the sync gives a large folder, give the same plan.
#include "check.h"
#include "contactuid.h"
#include "summarizedinput.h"
#include "syncrun.h"
#include "vcardsync.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> split(std::string_view input)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = input.find("\n%%\n");
        parts.push_back(input.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        input.remove_prefix(at + 4);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string_view> parts = split({reinterpret_cast<const char*>(data), size});

    SyncInput input;
    input.state = parseSyncState(parts[0]);
    // The releases' states before are read, never written: the first has no
    // list hash, neither has the texts of its entries.
    if (input.state && !input.state->listHash.empty() &&
        std::all_of(input.state->entries.begin(), input.state->entries.end(),
                    [](const SyncStateEntry& e) { return e.texts.has_value(); }))
        check(parseSyncState(formatSyncState(*input.state)) == input.state, "a state reads back what it wrote");
    if (const std::optional<PendingSync> pending = parsePendingSync(parts[0])) {
        const std::optional<PendingSync> again = parsePendingSync(formatPendingSync(*pending));
        check(again && again->state == pending->state && again->writes == pending->writes &&
                  again->updates == pending->updates && again->deletes == pending->deletes &&
                  syncListHash(again->list) == syncListHash(pending->list),
              "a pending sync reads back what it wrote");
    }
    if (parts.size() > 1) {
        const std::string_view records = parts[1];
        for (std::size_t at = 0; at + sizeof(TKontakt) <= records.size() && input.list.pocet() < TAdresar::capacity;
             at += sizeof(TKontakt)) {
            TKontakt record{};
            std::memcpy(&record, records.data() + at, sizeof record);
            (void)input.list.Pridat(record.jmeno.text(), record.prijmeni.text(), record.telefon.text());
        }
    }
    std::set<std::string> names;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const std::string name = "c" + std::to_string(i) + ".vcf";
        input.files.push_back({name, std::string(parts[i])});
        names.insert(name);
    }
    input.force = !parts.empty() && parts[0].size() % 2 == 1;

    const SyncPlan plan = planSync(input);
    check(describedPlan(planSync(summarized(input))) == describedPlan(plan),
          "the cards' summaries, their bytes read again where needed, give the plan their bytes give");
    const std::vector<SyncAction> writes = actionsOf(plan, SyncAction::WriteCard);
    const std::vector<SyncAction> updates = actionsOf(plan, SyncAction::UpdateCard);
    const std::vector<SyncAction> deletes = actionsOf(plan, SyncAction::DeleteCard);
    if (plan.refusal) {
        check(writes.empty() && updates.empty() && deletes.empty(), "a refusal changes nothing");
        return 0;
    }
    check(plan.list.pocet() <= TAdresar::capacity, "the list holds at most ten");
    for (const SyncAction& written : writes)
        check(!names.count(written.file), "a new card never goes over a file");
    for (const SyncAction& updated : updates) {
        const auto file = std::find_if(input.files.begin(), input.files.end(),
                                       [&](const VdirFile& f) { return f.name == updated.file; });
        check(file != input.files.end() && contentHash(file->bytes) == updated.hash, "only a card as it is is updated");
    }
    std::set<std::string> seen;
    if (input.state)
        for (const SyncStateEntry& entry : input.state->entries)
            seen.insert(entry.hash);
    for (const SyncAction& gone : deletes) {
        const auto file = std::find_if(input.files.begin(), input.files.end(),
                                       [&](const VdirFile& f) { return f.name == gone.file; });
        check(file != input.files.end() && contentHash(file->bytes) == gone.hash && seen.count(gone.hash),
              "only a card the last sync saw, unchanged, is deleted");
    }
    std::set<std::string> files;
    for (const SyncStateEntry& entry : plan.state.entries)
        check(files.insert(entry.file).second, "one link a card");

    // The outcome, synced again, stays as it is.
    SyncInput next;
    next.state = parseSyncState(formatSyncState(plan.state));
    check(next.state.has_value(), "the new state reads back");
    next.list = plan.list;
    next.files = input.files;
    std::erase_if(next.files, [&](const VdirFile& f) {
        return std::any_of(deletes.begin(), deletes.end(), [&](const SyncAction& g) { return g.file == f.name; });
    });
    for (VdirFile& file : next.files)
        for (const SyncAction& updated : updates)
            if (updated.file == file.name)
                file.bytes = updated.bytes;
    for (const SyncAction& written : writes)
        next.files.push_back({written.file, written.bytes});
    next.force = true;
    const SyncPlan again = planSync(next);
    check(actionsOf(again, SyncAction::WriteCard).empty() && actionsOf(again, SyncAction::UpdateCard).empty() &&
              actionsOf(again, SyncAction::DeleteCard).empty() && !again.listChanged,
          "a second sync changes nothing");
    return 0;
}
