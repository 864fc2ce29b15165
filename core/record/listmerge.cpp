#include "listmerge.h"

#include <algorithm>

namespace {

std::size_t countOf(const TAdresar& list, const TKontakt& record)
{
    std::size_t n = 0;
    for (int i = 1; i <= list.pocet(); ++i)
        n += sameTexts(list.slot(i), record) ? 1 : 0;
    return n;
}

void append(ListMerge& merge, const TKontakt& record)
{
    if (!merge.list.Pridat(record.jmeno.text(), record.prijmeni.text(), record.telefon.text()))
        merge.leftOut.push_back(record);
}

}  // namespace

bool sameName(const TKontakt& a, const TKontakt& b) noexcept
{
    return a.jmeno.text() == b.jmeno.text() && a.prijmeni.text() == b.prijmeni.text();
}

bool sameTexts(const TKontakt& a, const TKontakt& b) noexcept
{
    return sameName(a, b) && a.telefon.text() == b.telefon.text();
}

bool sameTexts(const TAdresar& a, const TAdresar& b) noexcept
{
    if (a.pocet() != b.pocet())
        return false;
    for (int i = 1; i <= a.pocet(); ++i)
        if (!sameTexts(a.slot(i), b.slot(i)))
            return false;
    return true;
}

std::size_t mergedCount(std::size_t base, std::size_t ours, std::size_t theirs) noexcept
{
    if (ours == base)
        return theirs;
    if (theirs == base)
        return ours;
    if ((ours > base) == (theirs > base))
        return ours > base ? std::max(ours, theirs) : std::min(ours, theirs);
    // One side added, the other removed: both changes hold.
    const std::size_t added = ours > base ? ours - base : theirs - base;
    const std::size_t kept = ours > base ? theirs : ours;
    return kept + added;
}

ListMerge mergeLists(const TAdresar& base, const TAdresar& ours, const TAdresar& theirs)
{
    // A side that changed nothing takes the other whole, its order included:
    // which of two twins went matters to no count, but shows in the listing.
    if (sameTexts(theirs, base))
        return {ours, {}};
    if (sameTexts(ours, base))
        return {theirs, {}};
    ListMerge merge;
    // Their records first, each contact up to its merged count.
    for (int i = 1; i <= theirs.pocet(); ++i) {
        const TKontakt& record = theirs.slot(i);
        std::size_t alreadyKept = 0;
        for (int j = 1; j < i; ++j)
            alreadyKept += sameTexts(theirs.slot(j), record) ? 1 : 0;
        const std::size_t target = mergedCount(countOf(base, record), countOf(ours, record), countOf(theirs, record));
        if (alreadyKept < target)
            append(merge, record);
    }
    // Then what the merged count holds beyond their copies, in our order.
    for (int i = 1; i <= ours.pocet(); ++i) {
        const TKontakt& record = ours.slot(i);
        std::size_t earlierOurs = 0;
        for (int j = 1; j < i; ++j)
            earlierOurs += sameTexts(ours.slot(j), record) ? 1 : 0;
        const std::size_t inTheirs = countOf(theirs, record);
        const std::size_t target = mergedCount(countOf(base, record), countOf(ours, record), inTheirs);
        // Our k-th copy is an addition when their list holds fewer than k.
        if (earlierOurs >= inTheirs && earlierOurs < target)
            append(merge, record);
    }
    return merge;
}
