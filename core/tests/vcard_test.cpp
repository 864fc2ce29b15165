/*
 * Checks the vCard reader's results and error reports, and the writer's escaping and folding,
 * against expected values. The reader tests hand whole files to readVCards as strings and look at
 * the cards returned or the VCardError thrown. The writer tests go both ways: escaped text is
 * unescaped again, and folded lines are joined by the test's own loop, so that check does not rest
 * on the reader. The tests share no state and can run in any order.
 */
#include "vcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(VCardReader, MalformedFilesNameTheLine)
{
    struct Case {
        const char* fault;
        std::string file;
        int line;
        std::string message;
    };
    const Case cases[] = {
        {"a line without a colon", "BEGIN:VCARD\r\nVERSION:3.0\r\nNovak\r\nEND:VCARD\r\n", 3,
         "a line without \":\", where a property NAME:value was expected"},
        {"a property before BEGIN", "\r\nN:Novak;Jan\r\nBEGIN:VCARD\r\nEND:VCARD\r\n", 2,
         "text outside a card, before any BEGIN:VCARD"},
        {"no END", "BEGIN:VCARD\nN:a\n\nBEGIN:VCARD\nN:b\n", 4,
         "a card begins inside the card of line 1"},
        {"no END at the end of the file", "BEGIN:VCARD\nN:a\nEND:VCARD\nBEGIN:VCARD\nN:b\n", 4,
         "the card that begins here has no END:VCARD"},
        {"END of something else", "BEGIN:VCARD\nN:a\nEND:VCALENDAR\n", 3,
         "END:VCALENDAR where END:VCARD was expected"},
        {"not a vCard at all", "BEGIN:VCALENDAR\nEND:VCALENDAR\n", 1,
         "BEGIN:VCALENDAR where BEGIN:VCARD was expected"},
        {"a bad property name", "BEGIN:VCARD\nN@ME:x\nEND:VCARD\n", 2, "not a property name: \"N@\""},
        {"quotes left open", "BEGIN:VCARD\nTEL;TYPE=\"cell:1\nEND:VCARD\n", 2,
         "a parameter value whose quotes are not closed"},
        {"broken quoted-printable", "BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=QUOTED-PRINTABLE:a=ZZ\nEND:VCARD\n", 3,
         "broken quoted-printable: \"=\" not followed by two hexadecimal digits"},
        {"an unknown character set", "BEGIN:VCARD\nN;CHARSET=X-NONE-SUCH:a\nEND:VCARD\n", 2,
         "unknown character set \"X-NONE-SUCH\""},
        {"bytes that are not text in their character set", "BEGIN:VCARD\nN;CHARSET=US-ASCII:Nov\xE1k\nEND:VCARD\n", 2,
         "text that is not valid in its character set \"US-ASCII\""},
        {"a continued line at the start", " BEGIN:VCARD\nEND:VCARD\n", 1,
         "a continued line with nothing before it to continue"},
        {"the line of a folded property is where it begins", "BEGIN:VCARD\nN:a\n b\n c\nX\nEND:VCARD\n", 5,
         "a line without \":\", where a property NAME:value was expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        try {
            (void)readVCards(c.file);
            // Non-fatal, so the remaining cases still run; SCOPED_TRACE adds the case's name to
            // the failure.
            ADD_FAILURE() << "no error";
        } catch (const VCardError& e) {
            EXPECT_EQ(e.line(), c.line);
            // The whole text is compared, so rewording a message in the reader means changing it
            // here too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(VCardReader, PropertiesKeepGroupParametersAndLine)
{
    // The quotes keep ";" and ":" inside X-LABEL from ending the parameter, while ^' stands for a
    // quote and ^n for a newline. The fold's single space is dropped, leaving "tel:+1" as the
    // value.
    const std::vector<VCard> cards = readVCards(
        "BEGIN:VCARD\r\nVERSION:4.0\r\nitem1.tel;type=\"voice,cell\";Pref=1;X-LABEL=\"a;b:^'c^'^n\":\r\n tel:+1\r\n"
        "END:VCARD\r\n");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].version, "4.0");
    EXPECT_EQ(cards[0].line, 1);
    // VERSION counts as a property, BEGIN and END do not, so the telephone is at index 1.
    ASSERT_EQ(cards[0].properties.size(), 2u);
    const VCardProperty& tel = cards[0].properties[1];
    EXPECT_EQ(tel.group, "item1");
    EXPECT_EQ(tel.name, "TEL");
    EXPECT_EQ(tel.value, "tel:+1");
    EXPECT_EQ(tel.line, 3);
    // The quoted "voice,cell" is split at its comma and matched without regard to case.
    EXPECT_TRUE(tel.has("TYPE", "CELL"));
    EXPECT_FALSE(tel.has("TYPE", "HOME"));
    ASSERT_NE(tel.first("PREF"), nullptr);
    EXPECT_EQ(*tel.first("PREF"), "1");
    ASSERT_NE(tel.first("X-LABEL"), nullptr);
    EXPECT_EQ(*tel.first("X-LABEL"), "a;b:\"c\"\n");
}

TEST(VCardWriter, EscapesTextValues)
{
    struct Case {
        std::string text, escaped;
    };
    const Case cases[] = {
        {"Jan", "Jan"},
        {"a\\b", "a\\\\b"},
        {"a,b;c", "a\\,b\\;c"},
        {"line\nnext", "line\\nnext"},
        {R"(\,)", R"(\\\,)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeText(c.text), c.escaped);
        // The last case needs unescaping to read pairs from left to right: two backslashes give
        // one, then backslash and comma give a comma.
        EXPECT_EQ(unescapeText(c.escaped, "3.0"), c.text);
    }
}

TEST(VCardWriter, FoldsAt75OctetsNeverInsideACharacter)
{
    // Each length, with two- and three-byte characters at every offset.
    for (const std::string unit : {"a", "á", "€", "aá€"}) {
        for (std::size_t count = 0; count < 120; ++count) {
            std::string value;
            for (std::size_t i = 0; i < count; ++i)
                value += unit;
            const std::string line = "FN:" + value;
            const std::string folded = foldLine(line);
            SCOPED_TRACE(folded);

            std::size_t start = 0;
            std::string unfolded;
            while (start < folded.size()) {
                const std::size_t end = folded.find("\r\n", start);
                // Fatal because npos + 2 wraps round to 1, and the loop would never end. The last
                // line needs its CRLF too.
                ASSERT_NE(end, std::string::npos);
                const std::string physical = folded.substr(start, end - start);
                // The limit includes a continuation's leading space, leaving 74 bytes: 24 "€" take
                // 72, and a 25th must move to the next line.
                EXPECT_LE(physical.size(), 75u);
                const std::string content = start == 0 ? physical : physical.substr(1);
                if (start > 0) {
                    EXPECT_EQ(physical[0], ' ');
                    // A continuation never begins with a UTF-8 continuation byte.
                    ASSERT_FALSE(content.empty());
                    EXPECT_NE(static_cast<unsigned char>(content[0]) & 0xC0, 0x80);
                }
                unfolded += content;
                start = end + 2;
            }
            EXPECT_EQ(unfolded, line);
            // Lines are only folded when they must be.
            EXPECT_EQ(folded.find("\r\n ") == std::string::npos, line.size() <= 75);
        }
    }
}
