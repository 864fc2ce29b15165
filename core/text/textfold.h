#pragma once

#include <string>
#include <string_view>

// A name or a word as people match it, whatever the case and the
// diacritics: "Čeněk Kříž", "CENEK KRIZ" and "cenek kriz" are one. Letters of
// Latin-1 and Latin Extended-A lose their marks and their case (ß becomes
// "ss", Æ "ae"), runs of white space become one space, and white space at
// either end goes; every other character stays as it is. UTF-8 in, UTF-8 out.
[[nodiscard]] std::string foldedForMatching(std::string_view utf8);
