#pragma once

#include "vcardsync.h"

#include <optional>
#include <string>
#include <vector>

// Contacts of the folder brought into the book by name: how one of a phone
// book larger than the book gets into it, since nothing comes in by itself.
// A name matches a card of one contact whose name (first name and surname, or
// its FN) is the name whatever its case, diacritics and spacing, or whose
// file name or UID it is. The contacts come at the end of the list, each as
// the record its card fits into; the sync that follows links the two.
struct TakePlan {
    // Set where a name matches no card, or several, or the book has no room:
    // nothing is taken then.
    std::optional<std::string> refusal;
    TAdresar list;
    std::vector<std::string> taken;    // the cards taken, a file name each
    std::vector<std::string> already;  // names whose contact the book holds already
};

[[nodiscard]] TakePlan planTake(const TAdresar& list, const std::vector<VdirFile>& files,
                                const std::vector<std::string>& names);
