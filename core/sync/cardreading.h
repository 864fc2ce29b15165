#pragma once

#include "adresar.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a card says as the merge reads it: its UID, and the record it fits
// into, with what fitting cut; no record for a card that does not parse or
// holds no name and no phone, nor for a card of something else than one
// person (KIND:group, org or location; X-ADDRESSBOOKSERVER-KIND:group, as
// Apple's and DAVx⁵'s groups are written). Plain: it holds nothing a record
// cannot.
struct CardReading {
    std::string uid;
    std::optional<TKontakt> record;
    std::vector<std::string> cuts;
    bool plain = false;
    bool notAPerson = false;
};
[[nodiscard]] CardReading readCardRecord(std::string_view bytes);

// What the merge needs of a card whose bytes it does not hold: their hash
// and their reading, less its cuts (messages in the user's language), of
// which it keeps only whether there were any.
struct CardSummary {
    std::string hash;  // contentHash of the bytes
    CardReading reading;  // without cuts
    bool cut = false;  // fitting the card into its record cut something
};
[[nodiscard]] CardSummary summaryOf(std::string_view bytes);
