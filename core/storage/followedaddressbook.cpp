/*
 * Keeps a window's list in step with a data file that other programs may also write, by merging
 * both against a remembered base. Until a load, a new address book or a completed save has set
 * that base, a save replaces the file's records and a refresh does nothing. Each command that
 * writes reads, decides and changes inside one modifyWhole callback, which returns false to leave
 * the file alone and true to have it written. The base moves only after the file call has
 * returned, so an exception leaves it as it was.
 */
#include "followedaddressbook.h"

#include "listmerge.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// What a load gives of a file that holds `list` followed by `rest`.
TAdresar firstTenOf(TAdresar list, const AddressBookFile::Rest& rest)
{
    for (const TKontakt& record : rest) {
        if (list.pocet() == TAdresar::capacity)
            break;
        // Slots count from one, so the raised count is also the index of the new record.
        list.setPocet(list.pocet() + 1);
        list.slot(list.pocet()) = record;
    }
    return list;
}

// Every whole record of a file whose first ten are `list`, in file order.
std::vector<TKontakt> wholeFile(const TAdresar& list, const AddressBookFile::Rest& rest)
{
    std::vector<TKontakt> records;
    for (int i = 1; i <= list.pocet(); ++i)
        records.push_back(list.slot(i));
    records.insert(records.end(), rest.begin(), rest.end());
    return records;
}

FileSeen seenIn(const AddressBookFile::Found& found, const std::vector<TKontakt>& records)
{
    FileSeen seen;
    seen.missing = found.missing;
    // Raw bytes make the comparison with `agreed` exact: a reordered file or one changed byte
    // counts as a different one.
    for (const TKontakt& record : records)
        seen.records.append(reinterpret_cast<const char*>(&record), recordSize);
    return seen;
}

// The records that `kept` does not hold, by their texts, each twin counted.
std::vector<TKontakt> notHeldIn(std::vector<TKontakt> records, const TAdresar& kept)
{
    for (int i = 1; i <= kept.pocet(); ++i) {
        const auto held = std::find_if(records.begin(), records.end(),
                                       [&](const TKontakt& record) { return sameTexts(record, kept.slot(i)); });
        // One kept record strikes out one match at most: with A, A, B in the file and a single A
        // kept, A and B remain.
        if (held != records.end())
            records.erase(held);
    }
    return records;
}

// Where a command `loses` what it found: what to tell, unless that is what
// was agreed to.
std::optional<ConfirmFirst> unlessAgreed(bool loses, std::vector<TKontakt> removed, FileSeen seen,
                                         const std::optional<FileSeen>& agreed)
{
    // An empty `agreed` equals no FileSeen, so a first call that would lose something is told.
    if (!loses || agreed == seen)
        return std::nullopt;
    return ConfirmFirst{std::move(removed), std::move(seen)};
}

} // namespace

FollowedAddressBook::FollowedAddressBook(std::filesystem::path path, SystemCalls calls)
    : file_(std::move(path), std::move(calls))
{
}

LoadResult FollowedAddressBook::Nacist(TAdresar& list)
{
    const LoadResult result = file_.Nacist(list);
    base_ = list;
    return result;
}

std::optional<ConfirmFirst> FollowedAddressBook::NovyAdresar(TAdresar& list, const std::optional<FileSeen>& agreed)
{
    std::optional<ConfirmFirst> confirmFirst;
    (void)file_.modifyWhole(IfMissing::Create, [&](TAdresar& held, AddressBookFile::Found& found) {
        std::vector<TKontakt> records = wholeFile(held, found.rest);
        FileSeen seen = seenIn(found, records);
        // Taken before the call below, whose arguments have no fixed order of evaluation: the
        // vector might already be moved from.
        const bool loses = !records.empty();
        confirmFirst = unlessAgreed(loses, std::move(records), std::move(seen), agreed);
        if (confirmFirst)
            return false;
        held.Vyprazdnit();
        // Otherwise the records beyond the tenth would be written again after the empty list.
        found.rest.clear();
        return true;
    });
    if (confirmFirst)
        return confirmFirst;
    list.Vyprazdnit();
    base_ = list;
    return std::nullopt;
}

FollowedSave FollowedAddressBook::save(const TAdresar& list, const std::optional<FileSeen>& agreed)
{
    FollowedSave outcome = base_ ? saveOnTopOfBase(list, agreed) : saveWithoutBase(list, agreed);
    // Two saves before the next look: the second merges against the first.
    if (outcome.noRoom.empty() && !outcome.confirmFirst)
        base_ = outcome.saved;
    // The caller's list is not touched. It has to go on with `saved`, or the next merge would take
    // a contact that came from the file for one the user deleted.
    return outcome;
}

FollowedSave FollowedAddressBook::saveWithoutBase(const TAdresar& list, const std::optional<FileSeen>& agreed) const
{
    FollowedSave outcome;
    (void)file_.modifyWhole(IfMissing::Fail, [&](TAdresar& held, AddressBookFile::Found& found) {
        const std::vector<TKontakt> records = wholeFile(held, found.rest);
        // Works on a copy, since seenIn still needs all the records. With A, B, C in the file and
        // A, C, D in the list, only B is removed.
        std::vector<TKontakt> removed = notHeldIn(records, list);
        const bool loses = !removed.empty();
        outcome.confirmFirst = unlessAgreed(loses, std::move(removed), seenIn(found, records), agreed);
        if (outcome.confirmFirst)
            return false;
        held = list;
        found.rest.clear();
        outcome.saved = list;
        return true;
    });
    return outcome;
}

FollowedSave FollowedAddressBook::saveOnTopOfBase(const TAdresar& list, const std::optional<FileSeen>& agreed) const
{
    FollowedSave outcome;
    (void)file_.modifyWhole(IfMissing::Create, [&](TAdresar& theirs, const AddressBookFile::Found& found) {
        // Run again where the save starts over on a file renamed over the name.
        outcome = {};
        if (found.missing) {
            // Gone since it was followed: written again with the list as it is.
            outcome.confirmFirst = unlessAgreed(true, {}, seenIn(found, {}), agreed);
            if (outcome.confirmFirst)
                return false;
            theirs = list;
            outcome.saved = list;
            return true;
        }
        ListMerge merge = mergeLists(*base_, list, theirs);
        if (!merge.leftOut.empty()) {
            outcome.noRoom = std::move(merge.leftOut);
            return false;
        }
        theirs = merge.list;
        // With 8 merged records and 3 in the rest, two move up and the third stays beyond the
        // tenth. A base without those two would make the next refresh see a change.
        outcome.saved = firstTenOf(merge.list, found.rest);
        return true;
    });
    return outcome;
}

std::optional<TAdresar> FollowedAddressBook::refresh(const TAdresar& list)
{
    if (!base_)
        return std::nullopt;
    TAdresar fromFile;
    (void)file_.Nacist(fromFile, Access::ReadWrite, std::chrono::milliseconds(0));
    if (sameTexts(fromFile, *base_))
        return std::nullopt;
    ListMerge merge = mergeLists(*base_, list, fromFile);
    if (!merge.leftOut.empty())
        return std::nullopt;
    // The file's records, not the merged list: with base A, list A, B and file A, C, the base
    // becomes A, C, and B still counts as unsaved.
    base_ = fromFile;
    return merge.list;
}
