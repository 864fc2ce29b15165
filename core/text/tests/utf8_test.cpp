#include "utf8.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(Utf8, DecodesCharactersAndStepsOverMalformedSequencesByTheirValidPrefix)
{
    struct Case {
        std::string_view text;
        char32_t codePoint;
        std::size_t length;
        bool valid;
    };
    const Case cases[] = {
        {"a", U'a', 1, true},
        {"ř", U'ř', 2, true},
        {"€x", U'€', 3, true},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
        {"\x80", 0, 1, false},              // a trailing byte alone
        {"\xC0\x80", 0, 1, false},          // overlong, refused at its lead
        {"\xE0\x80\x80", 0, 1, false},      // overlong three-byte form
        {"\xED\xA0\x80", 0, 1, false},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
        {"\xE2\x82", 0, 2, false},          // cut short
        {"\xE2\x82x", 0, 2, false},         // a prefix, then no trailing byte
        {"\xE8", 0, 1, false},              // Windows-1250's "č"
    };
    for (const Case& c : cases) {
        const Utf8Character decoded = decodeUtf8(c.text);
        EXPECT_EQ(decoded.valid, c.valid) << c.text;
        EXPECT_EQ(decoded.length, c.length) << c.text;
        EXPECT_EQ(decoded.codePoint, c.codePoint) << c.text;
    }
}

TEST(Utf8, WholeTextsAreUtf8OnlyWhenEveryCharacterIs)
{
    EXPECT_TRUE(isUtf8(""));
    EXPECT_TRUE(isUtf8("Čeněk Šťastný, +420 603"));
    EXPECT_FALSE(isUtf8("\xC8" "en\xECk"));          // Windows-1250 bytes
    EXPECT_FALSE(isUtf8("Novák\xC3"));               // cut inside a character
    EXPECT_FALSE(isUtf8("\xED\xA0\x80 surrogate"));
}
