/*
 * Merges the window's list with the file three ways, with base_ as the common ancestor. Loading
 * and starting a new book set base_; save and refresh merge against it. It is assigned only after
 * the file call has returned, so an exception from that call leaves the old base in force.
 */
#include "followedaddressbook.h"

#include "listmerge.h"

#include <chrono>
#include <utility>

namespace {

// What a load gives of a file that holds `list` followed by `rest`.
TAdresar firstTenOf(TAdresar list, const AddressBookFile::Rest& rest)
{
    // Slots count from 1, so the raised count is also the index of the record just added. A list
    // of 8 with 5 in the rest takes 2 of them, as records 9 and 10.
    for (const TKontakt& record : rest) {
        if (list.pocet() == TAdresar::capacity)
            break;
        list.setPocet(list.pocet() + 1);
        list.slot(list.pocet()) = record;
    }
    return list;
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

void FollowedAddressBook::NovyAdresar(TAdresar& list)
{
    file_.NovyAdresar(list);
    base_ = list;
}

FollowedSave FollowedAddressBook::save(const TAdresar& list)
{
    FollowedSave outcome;
    if (!base_) {
        (void)file_.save(list);
        outcome.saved = list;
    } else {
        (void)file_.modifyKeepingTheRest(IfMissing::Fail, [this, &list, &outcome](TAdresar& theirs,
                                                                                  const AddressBookFile::Rest& rest) {
            // Run again where the save starts over on a file renamed over the name.
            outcome = {};
            ListMerge merge = mergeLists(*base_, list, theirs);
            if (!merge.leftOut.empty()) {
                outcome.noRoom = std::move(merge.leftOut);
                return false;
            }
            // What is put in theirs is the list to be written; the rest is only read here, to work
            // out what a load would give.
            theirs = merge.list;
            outcome.saved = firstTenOf(merge.list, rest);
            return true;
        });
        if (!outcome.noRoom.empty())
            return outcome;
    }
    // Two saves before the next look: the second merges against the first.
    base_ = outcome.saved;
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
    // The base becomes the file's records, not the merged list, so unsaved changes still differ
    // from it. With base A, list A B and file A C, the base is now A C and B still counts as
    // unsaved.
    base_ = fromFile;
    return merge.list;
}
