#include "textfold.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// One name however it is typed: case, diacritics and spacing do not count;
// what is no Latin letter stays as it is.
TEST(TextFold, FoldsCaseDiacriticsAndSpacing)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\u010Cen\u011Bk K\u0159\u00ED\u017E", "cenek kriz"},
        {"CENEK KRIZ", "cenek kriz"},
        {"  Lenka \t Dole\u017Ealov\u00E1 ", "lenka dolezalova"},
        {"Stra\u00DFe \u00C6sir \u0141\u00F3d\u017A", "strasse aesir lodz"},
        {"\u00D7 \u0416\u0435\u043D\u044F 5", "\u00D7 \u0416\u0435\u043D\u044F 5"},  // no Latin letters: kept
        {std::string("a\xFF") + "b", std::string("a\xFF") + "b"},  // not UTF-8: the byte stays
        {"", ""},
    };
    for (const auto& [typed, folded] : cases)
        EXPECT_EQ(foldedForMatching(typed), folded) << typed;
}
