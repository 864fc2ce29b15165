#pragma once

#include "kontakt.h"

#include <string_view>

// One contact however it is typed, as the sync pairs a record removed with
// one added (an edit) and links a record with a card it has no state of.

// Whether two records have one name: the first names and the surnames alike
// whatever their case, diacritics and spacing ("Čeněk Kříž", "Cenek Kriz").
// Two records without a name have none in common.
[[nodiscard]] bool sameNameHoweverTyped(const TKontakt& a, const TKontakt& b);

// Whether two phones are one number as a phone dials it: their digits alike,
// whatever the separators ("777 111 222", "777-111-222"); an international
// form ("+420 777 111 222", "00420777111222") one with the national form
// that it ends with ("777111222", "0777111222" with a trunk 0), where what
// is before is a country code of one to three digits and the national
// number has six digits at least. Two empty phones are alike; an empty one
// is like no other.
[[nodiscard]] bool samePhone(std::string_view a, std::string_view b);

// Whether all three texts are one contact's however typed.
[[nodiscard]] bool sameContactHoweverTyped(const TKontakt& a, const TKontakt& b);
