#include "utf8.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(Utf8, DecodesCharactersAndStepsOverMalformedSequencesByTheirValidPrefix)
{
    struct Case {
        std::string_view text;
        std::size_t length;
        char32_t codePoint;
        bool valid;
    };
    const Case cases[] = {
        {"a", 1, U'a', true},
        {"ř", 2, U'ř', true},
        {"€x", 3, U'€', true},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600', true},
        {"\x80", 1, 0, false},            // a trailing byte alone
        {"\xC0\x80", 1, 0, false},        // overlong, refused at its lead
        {"\xE0\x80\x80", 1, 0, false},    // overlong three-byte form
        {"\xED\xA0\x80", 1, 0, false},    // a surrogate
        {"\xF4\x90\x80\x80", 1, 0, false},// above U+10FFFF
        {"\xE2\x82", 2, 0, false},        // cut short
        {"\xE2\x82x", 2, 0, false},       // a prefix, then no trailing byte
        {"\xE8", 1, 0, false},            // Windows-1250's "č"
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

TEST(Utf8, MalformedSequencesCountOncePerValidPrefix)
{
    struct Case {
        std::string_view text;
        std::size_t malformed;
    };
    const Case cases[] = {
        {"", 0},
        {"Čeněk Šťastný, +420 603", 0},
        {"\xC8" "en\xECk", 2},            // Windows-1250 bytes, one each
        {"Novák\xC3", 1},                 // cut inside a character
        {"\xE2\x82x\xF0\x9F\x98", 2},     // two prefixes, each one error
        {"\xED\xA0\x80", 3},              // a surrogate: no prefix is valid, each byte is one
        {"a\x80\x80" "b", 2},             // trailing bytes alone
    };
    for (const Case& c : cases)
        EXPECT_EQ(malformedSequences(c.text), c.malformed) << c.text;
}
