/*
 * Checks message text from tables of inputs and expected results: escaping, joining, the choice of
 * language and shell quoting. The language test changes the process's own environment and clears
 * it at the end. The quoting test goes beyond comparing strings and lets a real shell read each
 * word back.
 */
#include "messagetext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

TEST(ShownText, EscapesWhatATerminalObeysAndCutsLongText)
{
    struct Case {
        std::string text, shown;
    };
    // Literals such as "\xC2\x9B" "31m" are split because a hexadecimal escape would otherwise
    // swallow the digits after it. The last two cases exceed the default limit of 60: 70 lone lead
    // bytes are 70 malformed characters, so 60 escapes and "…" remain.
    const Case cases[] = {
        {"Jiří Novák", "Jiří Novák"},
        {"\x1B]0;PWNED\a\x1B[2J", R"(\x1B]0;PWNED\x07\x1B[2J)"},
        {"line\r\nnext\x7F", R"(line\x0D\x0Anext\x7F)"},
        {"\xC2\x9B" "31m", "\\u009B31m"},             // C1 control sequence introducer
        {"\xE2\x80\xAE" "gnp.exe", "\\u202Egnp.exe"},  // right-to-left override
        {"a\\b", "a\\\\b"},
        {"\xFF\xC3(", "\\xFF\\xC3("},
        {std::string(70, 'x'), std::string(60, 'x') + "…"},
        {std::string(70, '\xC5') , [] { std::string s; for (int i = 0; i < 60; ++i) s += "\\xC5"; return s + "…"; }()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shownText(c.text), c.shown) << c.text;
}

TEST(JoinedNames, CommaBetweenEachTwoAndNothingAround)
{
    struct Case {
        std::vector<std::string> names;
        std::string joined;
    };
    const Case cases[] = {
        {{}, ""},
        {{"adresy.dat.ukladani-1"}, "adresy.dat.ukladani-1"},
        {{"a", "b", "c"}, "a, b, c"},
        {{"", "b"}, ", b"},  // an empty name still takes its place
    };
    for (const Case& c : cases)
        EXPECT_EQ(joinedNames(c.names), c.joined);
}

TEST(MessageLanguage, CzechWhereTheFirstSetVariableSaysSo)
{
    struct Case {
        const char *lcAll, *lcMessages, *lang;
        MessageLanguage language;
    };
    // The second case shows that an empty LC_ALL is passed over and that LC_MESSAGES wins over
    // LANG; the third that a set LC_ALL ends the search, though both later variables are Czech.
    const Case cases[] = {
        {nullptr, nullptr, "cs_CZ.UTF-8", MessageLanguage::Czech},
        {"", "cs_CZ.UTF-8", "en_US.UTF-8", MessageLanguage::Czech},
        {"C", "cs_CZ.UTF-8", "cs_CZ.UTF-8", MessageLanguage::English},
        {nullptr, nullptr, nullptr, MessageLanguage::English},
    };
    for (const Case& c : cases) {
        // Each case sets or unsets all three variables, so neither the caller's environment nor
        // the previous case can decide the result.
        for (const auto& [name, value] : {std::pair{"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}}) {
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
        EXPECT_EQ(messageLanguage(), c.language);
        // The two patterns use the arguments in opposite textual order, which shows that the
        // number picks the argument: with {"3", "1"}, "%2 of %1" gives "1 of 3".
        EXPECT_EQ(say("%2 of %1", "%2 z %1", {"3", "1"}), c.language == MessageLanguage::Czech ? "1 z 3" : "1 of 3");
    }
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
}

// A command a message prints runs as printed: a shell reads each word back
// as it was, whatever the name holds.
TEST(ShellWord, AShellReadsItBackAsItWas)
{
    // Each pair is a word and its quoted form. The first two stay bare; the rest hold a space, a
    // quote, a character the shell would expand, or nothing at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"adresy.dat", "adresy.dat"},
        {"/home/eva/.local/share/adresar/kontakty", "/home/eva/.local/share/adresar/kontakty"},
        {"Kontakty z telefonu", "'Kontakty z telefonu'"},
        {"Evin seznam", "'Evin seznam'"},
        {"it's", "'it'\\''s'"},
        {"$HOME;rm -rf x", "'$HOME;rm -rf x'"},
        {"~/kontakty", "'~/kontakty'"},
        {"", "''"},
    };
    for (const auto& [word, quoted] : cases) {
        EXPECT_EQ(shellWord(word), quoted) << word;
        // What /bin/sh makes of it.
        const std::string command = "printf '%s' " + shellWord(word);
        // The point is what a command processor makes of the word.
        std::FILE* shell = ::popen(command.c_str(), "r");  // NOLINT(bugprone-command-processor)
        // An assertion that ends the test, since the reads below need a stream.
        ASSERT_NE(shell, nullptr);
        std::string read;
        // `c` is an int so that EOF stays distinct from every byte. printf '%s' adds no newline,
        // so what is read must equal the word exactly.
        for (int c = std::fgetc(shell); c != EOF; c = std::fgetc(shell))
            read += static_cast<char>(c);
        EXPECT_EQ(::pclose(shell), 0);
        EXPECT_EQ(read, word);
    }
}
