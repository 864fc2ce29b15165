#pragma once

#include "adresar.h"
#include "kontakt.h"

#include <string>
#include <string_view>
#include <vector>

// Names that follow a contact wherever its card goes.
//
// A name is made from a record's texts alone, so the same file gives the
// same names on every machine. Texts that change (a sync replaces a record
// with the card it follows) make other names: the sync links records and
// cards through its state, not through these names.

// The record's key, which is also the UID of the card made from it: a UUID
// (version 8, RFC 9562) from the three texts, each as far as its length byte
// says, and `occurrence`, which counts the records with those very texts
// from 1 in list order.
[[nodiscard]] std::string recordUid(const TKontakt& record, int occurrence);

// The keys of the list's records, in position order.
[[nodiscard]] std::vector<std::string> recordUids(const TAdresar& list);

// Which occurrence of `record`'s texts `uid` is the key of, from 1; 0 where
// it is no key of those texts.
[[nodiscard]] int occurrenceOfUid(const TKontakt& record, std::string_view uid);

// Whether `uid` is the key of a record with three empty texts, the only
// record whose card says nothing else about it.
[[nodiscard]] bool isEmptyRecordUid(std::string_view uid);

// What a sync remembers of a card file's bytes, to know whether anyone
// changed it since: 32 hexadecimal digits of their SHA-256.
[[nodiscard]] std::string contentHash(std::string_view bytes);
