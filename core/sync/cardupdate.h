#pragma once

#include "kontakt.h"

#include <optional>
#include <string>
#include <string_view>

// A card changed in place to hold a record's new texts, so that a client
// sees an update of the card it has, not a new card: the lines that carry
// a text that changed are written anew (N and FN for the name, the TEL the
// phone was taken from, with its group and parameters), and every other
// line stays byte for byte, VERSION, UID and line ends included.
//
// `now` is the record the card holds now (fitToRecord of it), `wanted` the
// record it is to hold. nullopt where the card cannot be changed so: not one
// card, not UTF-8, or bytes that would not read back as `wanted` with the
// same UID.
[[nodiscard]] std::optional<std::string> updatedCard(std::string_view bytes, const TKontakt& now,
                                                     const TKontakt& wanted);
