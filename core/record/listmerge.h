#pragma once

#include "adresar.h"
#include "kontakt.h"

#include <cstddef>
#include <vector>

// Three-way merge of contact lists. Records with the same three texts are one
// contact held some number of times (twins are interchangeable), so a merge
// decides, contact by contact, how many times it is held.

// Whether two records hold the same three texts; bytes past a length byte are
// not text and do not count.
[[nodiscard]] bool sameTexts(const TKontakt& a, const TKontakt& b) noexcept;

// Whether two records hold the same first name and surname.
[[nodiscard]] bool sameName(const TKontakt& a, const TKontakt& b) noexcept;

// Whether two lists hold the same contacts in the same order, text by text.
[[nodiscard]] bool sameTexts(const TAdresar& a, const TAdresar& b) noexcept;

// How many times a contact is held after a merge, from how many times the
// common base, our side and their side hold it. A change made on one side
// only is taken; changes in one direction on both sides are taken as one
// change, the larger (both sides adding the same contact hold it once);
// changes in opposite directions both count: what one side added on top of
// what the other kept.
[[nodiscard]] std::size_t mergedCount(std::size_t base, std::size_t ours, std::size_t theirs) noexcept;

struct ListMerge {
    TAdresar list;
    // Contacts added on our side that did not fit the list, in our order.
    std::vector<TKontakt> leftOut;
};

// Their list with our changes since `base` applied on top: their records in
// their order, less the last copies of what we removed, then what we added in
// our order. Where one side is still the base, the other comes back as it is.
[[nodiscard]] ListMerge mergeLists(const TAdresar& base, const TAdresar& ours, const TAdresar& theirs);
