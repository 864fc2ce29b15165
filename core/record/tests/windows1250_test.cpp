/*
 * Checks the conversion between UTF-8 and Windows-1250 in both directions. Decoding is compared
 * with the C library's iconv, encoding with bytes written out by hand, and all 256 byte values
 * must survive the trip there and back. The last test joins the converter to the contact list,
 * whose fields are cut by bytes and so need one byte per character.
 */
#include "adresar.h"
#include "windows1250.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <string>

namespace {

// The C library's own converter, as an independent reference.
std::string iconvDecode(unsigned char byte)
{
    iconv_t cd = ::iconv_open("UTF-8", "WINDOWS-1250");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's documented failure value
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* inPtr = in;
    char* outPtr = out;
    size_t inLeft = 1, outLeft = sizeof out;
    // iconv moves both pointers as it converts, so the distance from out to outPtr is the length
    // of the result. Failure also gives an empty string, just as a missing converter does.
    const size_t done = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    if (done == static_cast<size_t>(-1))
        return {};
    return {out, static_cast<size_t>(outPtr - out)};
}

} // namespace

TEST(Windows1250, EveryByteRoundTrips)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(utf8ToWindows1250(windows1250ToUtf8(all)), all);
}

TEST(Windows1250, AgreesWithTheCLibraryForEveryDefinedByte)
{
    int compared = 0;
    // Starts at 0x80 because the lower half is plain ASCII.
    for (int b = 0x80; b < 0x100; ++b) {
        const std::string reference = iconvDecode(static_cast<unsigned char>(b));
        if (reference.empty())
            continue; // one of the code page's undefined bytes
        ++compared;
        EXPECT_EQ(windows1250ToUtf8(std::string(1, static_cast<char>(b))), reference)
            << "byte 0x" << std::hex << b;
    }
    // With no converter every reference is empty and nothing is compared; without this check the
    // test would pass having proved nothing.
    if (compared == 0)
        GTEST_SKIP() << "the C library has no WINDOWS-1250 converter here";
}

TEST(Windows1250, CzechTextMapsToItsBytes)
{
    EXPECT_EQ(utf8ToWindows1250("Novák"), "Nov\xE1k");
    EXPECT_EQ(utf8ToWindows1250("Příliš žluťoučký kůň úpěl ďábelské ódy"),
              "P\xF8\xED" "li\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 \xFAp\xECl "
              "\xEF\xE1" "belsk\xE9 \xF3" "dy");
    EXPECT_EQ(utf8ToWindows1250("ŘŠČŽŤĎŇŮ €„“"), "\xD8\x8A\xC8\x8E\x8D\xCF\xD2\xD9 \x80\x84\x93");
}

TEST(Windows1250, AnythingElseBecomesOneQuestionMarkPerCharacterOrError)
{
    struct Case {
        const char* name;
        std::string utf8, bytes;
    };
    // The number of "?" depends on where a sequence breaks. E2 82 is a valid beginning and counts
    // once, while 80 may not follow E0, so E0 80 AF falls into three separate errors.
    const Case cases[] = {
        {"outside the code page", "Ж日€😀", "??\x80?"},
        {"lone continuation byte", "a\x80" "b", "a?b"},
        {"truncated sequence at the end", "a\xC3", "a?"},
        {"truncated sequence before ASCII", "\xE2\x82" "b", "?b"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"overlong three bytes", "\xE0\x80\xAF", "???"},
        {"surrogate", "\xED\xA0\x80", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"never a lead byte", "\xF5\xFF", "??"},
        {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "?"},
    };
    for (const auto& c : cases) {
        const std::string bytes = utf8ToWindows1250(c.utf8);
        EXPECT_EQ(bytes, c.bytes) << c.name;
        // The output never outgrows the input, as each byte written uses up at least one byte
        // read.
        EXPECT_LE(bytes.size(), c.utf8.size()) << c.name;
    }
}

TEST(Windows1250, FieldsCutAtCharactersNotAtUtf8Bytes)
{
    TAdresar list;
    // In UTF-8 "Ž" takes two bytes, so cutting that form at 20 would leave ten letters; converted
    // first, twenty remain.
    ASSERT_TRUE(list.Pridat(std::string(25, 'x'),
                            utf8ToWindows1250("ŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽ"),
                            utf8ToWindows1250("日本日本日本日本日本日本日本日本日本")));
    const std::string line = windows1250ToUtf8(list.Vypis().at(0));
    EXPECT_EQ(line, "1. " + std::string(20, 'x') + " ŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽŽ: ???????????????");
}
