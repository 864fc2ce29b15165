#pragma once

#include "kontakt.h"

#include <optional>
#include <string>
#include <string_view>

// A card changed in place to hold a record's new texts, so that a client
// sees an update of the card it has, not a new card: the lines that carry
// a text that changed are written anew (N and FN for the name, N added
// where the card has none; the TEL the phone was taken from, with its group
// and parameters whole however it is folded, removed for a phone cleared),
// and every other line stays byte for byte, VERSION, UID, comments and line
// ends included. A new value is written in its line's character set and
// encoding (the CHARSET it names, Windows-1250 for a card read as such,
// quoted-printable), else in UTF-8; a tel: URI stays one where the number
// can be one.
//
// `now` is the record the merge takes the card to hold: its texts as read
// (fitToRecord), or those the last sync linked it to where it holds them
// otherwise; `wanted` the record it is to hold. Texts that `now` and
// `wanted` share are not written. The card then reads back as `wanted`,
// with the same UID, but where a text the edit did not change reads as the
// card had it, and where the phone cleared is read from another TEL of the
// card's, which stays: the record then holds none of its numbers. nullopt
// where no bytes read back so: not one card, UTF-16 or UTF-32, or no
// contact left in it.
[[nodiscard]] std::optional<std::string> updatedCard(std::string_view bytes, const TKontakt& now,
                                                     const TKontakt& wanted);
