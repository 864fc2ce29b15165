/*
 * Tests reading and writing vCard text through readVCards, the streaming VCardReader, foldLine,
 * and escapeText with unescapeText. Several tests walk a table of inputs with the values, line
 * numbers or messages expected, and name the running case by SCOPED_TRACE. Two helpers put a
 * VCardReader over a string: readInPieces hands the bytes out in small portions and lets an error
 * out to its caller, while readingOf goes on after errors and writes cards, errors and notices
 * down as one ordered list. Expected line numbers count physical lines from 1, blank and folded
 * ones too, so an edit to a test's text can move them.
 */
#include "vcard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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
    // An unclosed card is reported at its BEGIN, other faults at the line that shows them. Texts
    // with zero bytes give their length, since a plain literal would end at the first zero: the
    // UTF-16 one has 7 bytes, a two-byte mark, "B" and "E" whole, and half of "G". In the
    // oversized card each long line is about half the bound, so only their sum breaks it. The
    // blank lines fail at 8388609, one past the 8388608 bytes of 8 MiB.
    const Case cases[] = {
        {"a line without a colon", "BEGIN:VCARD\r\nVERSION:3.0\r\nNovak\r\nEND:VCARD\r\n", 3,
         "a line without \":\", where a property NAME:value was expected"},
        {"a property before BEGIN", "\r\nN:Novak;Jan\r\nBEGIN:VCARD\r\nEND:VCARD\r\n", 2,
         "text outside a card, before any BEGIN:VCARD"},
        {"no END, and a card after it taken for a nested one", "BEGIN:VCARD\nN:a\n\nBEGIN:VCARD\nN:b\n", 1,
         "the card that begins here has no END:VCARD"},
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
        {"text after a card", "BEGIN:VCARD\nN:a\nEND:VCARD\nN:b\n", 4,
         "text outside a card, after the END:VCARD of line 3"},
        {"a stray END:VCARD", "BEGIN:VCARD\nN:a\nEND:VCARD\nEND:VCARD\n", 4,
         "a stray END:VCARD, with no card begun before it"},
        {"a NUL byte", std::string("BEGIN:VCARD\nN:a\0b\nEND:VCARD\n", 23), 2,
         "a NUL byte, which vCard text never holds (UTF-16 or UTF-32 text that is not recognised?)"},
        {"a control character in a message is shown escaped",
         "BEGIN:VCARD\nN;CHARSET=\"\x1B]0;PWNED\a\x1B[2J\":a\nEND:VCARD\n", 2,
         R"(unknown character set "\x1B]0;PWNED\x07\x1B[2J")"},
        {"a long value in a message is cut", "BEGIN:" + std::string(1000, 'X') + "\n", 1,
         "BEGIN:" + std::string(60, 'X') + "… where BEGIN:VCARD was expected"},
        {"a card larger than the bound",
         "BEGIN:VCARD\n" + std::string(VCardReader::maxCardBytes / 2, 'N') + ":a\n" +
             std::string(VCardReader::maxCardBytes / 2, 'N') + ":b\nEND:VCARD\n",
         1, "the card that begins here is larger than 8 MiB, more than any contact needs"},
        {"a line longer than the bound", std::string(VCardReader::maxCardBytes + 1, 'x'), 1,
         "a line longer than 8 MiB, more than any contact needs"},
        {"endless blank lines", std::string(VCardReader::maxCardBytes + 2, '\n'), 8388609,
         "more than 8 MiB of blank lines"},
        {"UTF-16 that breaks off", std::string("\xFF\xFE" "B\0E\0G", 7), 1,
         "the file ends inside a character of its UTF-16LE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        try {
            (void)readVCards(c.file);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // leaving the function, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const VCardError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(VCardReader, PropertiesKeepGroupParametersAndLine)
{
    const std::vector<VCard> cards = readVCards(
        "BEGIN:VCARD\r\nVERSION:4.0\r\nitem1.tel;type=\"voice,cell\";Pref=1;X-LABEL=\"a;b:^'c^'^n\":\r\n tel:+1\r\n"
        "END:VCARD\r\n");
    // The size checks are ASSERTs because the indexing below would otherwise read past the end of
    // a vector.
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].version, "4.0");
    EXPECT_EQ(cards[0].line, 1);
    // VERSION is expected among the properties as well as in the card's version, so TEL is at
    // index 1.
    ASSERT_EQ(cards[0].properties.size(), 2u);
    const VCardProperty& tel = cards[0].properties[1];
    EXPECT_EQ(tel.group, "item1");
    EXPECT_EQ(tel.name, "TEL");
    EXPECT_EQ(tel.value, "tel:+1");
    EXPECT_EQ(tel.line, 3);
    EXPECT_EQ(tel.lastLine, 4);
    EXPECT_EQ(cards[0].properties[0].lastLine, 2);
    // TYPE was written as one quoted text, "voice,cell", yet each word in it has to match by
    // itself and in any case.
    EXPECT_TRUE(tel.has("TYPE", "CELL"));
    EXPECT_FALSE(tel.has("TYPE", "HOME"));
    // first() gives nullptr for a parameter that is absent, so this must stop the test before the
    // pointer is followed.
    ASSERT_NE(tel.first("PREF"), nullptr);
    EXPECT_EQ(*tel.first("PREF"), "1");
    ASSERT_NE(tel.first("X-LABEL"), nullptr);
    EXPECT_EQ(*tel.first("X-LABEL"), "a;b:\"c\"\n");
}

// Where each property's lines end, however it goes on over them: what a
// change of one property in place replaces, and no line more.
TEST(VCardReader, EachPropertyKnowsItsLastLine)
{
    const struct {
        const char* how;
        std::string card;
        int line, lastLine;  // of the card's N
    } cases[] = {
        {"alone", "BEGIN:VCARD\r\nN:a;b\r\nTEL:1\r\nEND:VCARD\r\n", 2, 2},
        {"folded with a space and a tab", "BEGIN:VCARD\r\nN:a\r\n ;b\r\n\t;c\r\nTEL:1\r\nEND:VCARD\r\n", 2, 4},
        {"folded inside its parameters", "BEGIN:VCARD\r\nN;LANGUAGE=c\r\n s:a;b\r\nTEL:1\r\nEND:VCARD\r\n", 2, 3},
        {"quoted-printable soft line breaks", "BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=QUOTED-PRINTABLE:a=\n=3B=\nb\nTEL:1\nEND:VCARD\n", 3, 5},
        {"2.1 backslashes, then a comment", "BEGIN:VCARD\rVERSION:2.1\rN:a;b\\\rc\\\rd\r\r# x\rTEL:1\rEND:VCARD\r", 3, 5},
        {"CR CR LF, after a comment", "BEGIN:VCARD\r\r\n# x\r\r\nN:a\r\r\n ;b\r\r\nEND:VCARD\r\r\n", 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::vector<VCard> cards = readVCards(c.card);
        ASSERT_EQ(cards.size(), 1u);
        // The pointers lead to properties held by the card, so `cards` has to live as long as they
        // are used.
        const std::vector<const VCardProperty*> n = cards[0].all("N");
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0]->line, c.line);
        EXPECT_EQ(n[0]->lastLine, c.lastLine);
    }
}

TEST(VCardWriter, EscapesTextValues)
{
    struct Case {
        std::string text, escaped;
    };
    // The raw-string row is the one that shows order: the two characters "\," become four, "\\"
    // for the backslash and "\," for the comma. Escaping the comma first and the backslash
    // afterwards would double the backslash just added.
    const Case cases[] = {
        {"Jan", "Jan"},
        {"a\\b", "a\\\\b"},
        {"a,b;c", "a\\,b\\;c"},
        {"line\nnext", "line\\nnext"},
        {R"(\,)", R"(\\\,)"},
        // No escape reads back as a carriage return: callers picture it.
        {"a\rb", "a\rb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeText(c.text), c.escaped);
        // Reads back as 3.0 because version 2.1 undoes only "\;", which would leave the other
        // escapes in the text.
        EXPECT_EQ(unescapeText(c.escaped, "3.0"), c.text);
    }
}

TEST(VCardWriter, FoldsAt75OctetsNeverInsideACharacter)
{
    // Each length, with two- and three-byte characters at every offset.
    for (const std::string unit : {"a", "á", "€", "aá€"}) {
        // "FN:" takes 3 octets, so 72 times "a" gives exactly 75 and no fold, and 73 times gives
        // 76 and the first one. The other units reach 75 as well, at 36, 24 and 12 repeats. Counts
        // up to 119 go on to several folds, where a continuation has 74 octets left after its
        // space: room for 37 whole "á", but only 24 whole "€", which is 72 octets.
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
                // Also proves that the last line ends with CRLF. Without this stop, npos + 2 would
                // wrap round to 1 and the loop would start over near the beginning.
                ASSERT_NE(end, std::string::npos);
                const std::string physical = folded.substr(start, end - start);
                // The limit counts the leading space of a continuation but not the CRLF, which
                // `physical` leaves out.
                EXPECT_LE(physical.size(), 75u);
                // Unfolding takes away just the one space that folding put in; a space belonging
                // to the text would stay.
                const std::string content = start == 0 ? physical : physical.substr(1);
                if (start > 0) {
                    EXPECT_EQ(physical[0], ' ');
                    // A continuation never begins with a UTF-8 continuation byte.
                    ASSERT_FALSE(content.empty());
                    // The top two bits tell the bytes apart: in "á", 0xC3 0xA1, the lead gives
                    // 0xC0 and the second byte 0x80, so a line starting with 0xA1 would mean that
                    // the character was split.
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

// A reader over `bytes` that hands out `piece` bytes at a time.
std::vector<VCard> readInPieces(std::string_view bytes, std::size_t piece)
{
    // The source returns how many bytes it wrote, never more than the reader's buffer holds, and 0
    // once `bytes` is used up, which ends the input. It captures the function's own view by
    // reference and shortens it at each call, so the reader must not outlive this function; the
    // caller's text is untouched.
    VCardReader reader([&](char* buffer, std::size_t size) {
        const std::size_t n = std::min({size, piece, bytes.size()});
        bytes.copy(buffer, n);
        bytes.remove_prefix(n);
        return n;
    });
    std::vector<VCard> cards;
    // next() gives an empty optional at the end of the input. A VCardError passes through to the
    // caller, and the cards collected until then are lost with it.
    while (std::optional<VCard> card = reader.next())
        cards.push_back(std::move(*card));
    return cards;
}

TEST(VCardReader, ReadsTheSameWhereverTheInputIsCut)
{
    // Line ends, a byte-order mark and UTF-16 characters split at every place.
    const std::string utf8 = "\xEF\xBB\xBF" "BEGIN:VCARD\r\r\nN:Nov\xC3\xA1k\r\n ;Ji\rTEL:1\nEND:VCARD\r\n"
                             "BEGIN:VCARD\r\r\nFN:B\r\r\nEND:VCARD";
    // UTF-16LE by hand: the mark FF FE, then each ASCII character followed by a zero byte. Pieces
    // of odd size therefore cut inside characters.
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string("BEGIN:VCARD\r\nN:a;b\r\n c\r\nEND:VCARD\r\n"))
        utf16 += std::string{c, '\0'};
    for (const std::string& file : {utf8, utf16}) {
        // The text read in one go is the measure for the pieces. With pieces of 1 byte, CR CR LF
        // arrives over three calls, so the reader has to remember a CR from one call to the next.
        const std::vector<VCard> whole = readVCards(file);
        for (std::size_t piece = 1; piece <= 5; ++piece) {
            SCOPED_TRACE(piece);
            const std::vector<VCard> pieces = readInPieces(file, piece);
            ASSERT_EQ(pieces.size(), whole.size());
            for (std::size_t i = 0; i < whole.size(); ++i) {
                ASSERT_EQ(pieces[i].properties.size(), whole[i].properties.size());
                for (std::size_t j = 0; j < whole[i].properties.size(); ++j) {
                    EXPECT_EQ(pieces[i].properties[j].value, whole[i].properties[j].value);
                    EXPECT_EQ(pieces[i].properties[j].line, whole[i].properties[j].line);
                    EXPECT_EQ(pieces[i].properties[j].lastLine, whole[i].properties[j].lastLine);
                }
            }
        }
    }
    // A fault in UTF-16 is met where the reading reaches it, after the lines
    // before it (here ended by CR alone) and after an earlier NUL.
    std::string broken = "\xFF\xFE";
    for (const char c : std::string("BEGIN:VCARD\rFN:a\rFN:b"))
        broken += std::string{c, '\0'};
    broken += std::string("\xDE\xDE\r\0", 4);
    std::string nulFirst = broken;
    nulFirst.replace(nulFirst.find(std::string("a\0", 2)), 2, std::string(2, '\0'));
    for (const auto& [file, line] : {std::pair{broken, 3}, std::pair{nulFirst, 2}}) {
        // The input is 48 bytes long, so pieces run from single bytes to one of 64 that can offer
        // everything at once. Even then the bad surrogate must not be reported before the lines
        // ahead of it have been read.
        for (std::size_t piece = 1; piece <= 64; piece *= 2) {
            SCOPED_TRACE(piece);
            try {
                (void)readInPieces(file, piece);
                ADD_FAILURE() << "no error";
            } catch (const VCardError& e) {
                EXPECT_EQ(e.line(), line) << e.what();
            }
        }
    }

    const std::vector<VCard> cards = readVCards(utf8);
    ASSERT_EQ(cards.size(), 2u);
    ASSERT_EQ(cards[0].properties.size(), 2u);
    EXPECT_EQ(cards[0].properties[0].value, "Nov\xC3\xA1k;Ji");
    EXPECT_EQ(cards[0].properties[1].line, 4);
    EXPECT_EQ(cards[1].line, 6);
}

TEST(VCardReader, KeepsOnlyThePropertiesAskedForAndMemoryStaysWithOneCard)
{
    // A card of the bound's size passes; many of them read one at a time.
    std::string card = "BEGIN:VCARD\nN:a\nPHOTO;ENCODING=b:" + std::string(6 << 20, 'A') +
                       "\nNOTE;ENCODING=QUOTED-PRINTABLE:=ZZ\nNOTE;CHARSET=X-NONE:x\nTEL:1\nEND:VCARD\n";
    // Counts the bytes handed out over all copies; its remainder by the card's size is the place
    // in the current copy. One stored card thus serves as the whole input.
    std::size_t served = 0;
    constexpr int copies = 40;  // 240 MB in all
    VCardReader reader([&](char* buffer, std::size_t size) {
        if (served >= card.size() * copies)
            return std::size_t{0};
        const std::size_t offset = served % card.size();
        // Stops at the end of the current copy, so that copy_n stays inside `card`; the next call
        // begins the next copy.
        const std::size_t n = std::min(size, card.size() - offset);
        std::copy_n(card.data() + offset, n, buffer);
        served += n;
        return n;
    });
    // Must come before the first next(). Both NOTE lines are faulty, one with broken
    // quoted-printable and one with an unknown character set, yet no error is expected: a property
    // that is not kept must not be decoded. The 6 MiB PHOTO stays below the 8 MiB bound.
    reader.keepOnly({"N", "TEL"});
    int count = 0;
    while (std::optional<VCard> next = reader.next()) {
        ++count;
        // N and TEL are left, in the order of the file, so TEL is at index 1.
        ASSERT_EQ(next->properties.size(), 2u);
        EXPECT_EQ(next->properties[1].value, "1");
    }
    EXPECT_EQ(count, copies);
}

TEST(VCardWriter, FoldingEndsOnBytesThatAreNoUtf8)
{
    // None of these bytes can begin a UTF-8 character, so a fold that steps back to look for a
    // beginning finds none and still has to cut somewhere and move on. The 76 bytes are one more
    // than a line holds and need a fold at once.
    for (const std::string& bytes : {std::string(200, '\x80'), std::string(76, '\xBF'), std::string(300, '\xFF')}) {
        const std::string folded = foldLine(bytes);
        std::string unfolded;
        std::size_t start = 0;
        while (start < folded.size()) {
            const std::size_t end = folded.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - start, 75u);
            // The first line is taken whole; from each later one the fold's space is skipped,
            // which also makes the part one byte shorter.
            unfolded += folded.substr(start == 0 ? start : start + 1, end - start - (start == 0 ? 0 : 1));
            start = end + 2;
        }
        EXPECT_EQ(unfolded, bytes);
    }
}

TEST(VCardReader, EachValueIsConvertedAfreshThoughItsConverterIsKept)
{
    // ISO-2022-JP shifts in and out: a value left shifted must not shift the
    // next one, although both use the one converter.
    std::string file = "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                       "NOTE;CHARSET=ISO-2022-JP:\x1B$B$\"\r\n"
                       "N;CHARSET=ISO-2022-JP:abc\r\n";
    // More character sets than are kept open, each still converted.
    const std::vector<std::string> many = {"ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5",
                                           "ISO-8859-7", "ISO-8859-9", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14",
                                           "ISO-8859-15", "ISO-8859-16", "CP1250", "CP1251", "CP1252",
                                           "CP1253", "CP1254", "CP1257", "KOI8-R", "KOI8-U", "CP437", "CP850",
                                           "CP852", "CP866", "MAC", "MACCYRILLIC", "ISO646-DE", "CP1255",
                                           "CP1256", "CP1258", "ISO-8859-6", "ISO-8859-8", "ARMSCII-8", "TIS-620"};
    // "abc" has to come out unchanged from each of these sets, so a value run through a wrongly
    // kept state would show.
    for (const std::string& charset : many)
        file += "X-A;CHARSET=" + charset + ":abc\r\n";
    file += "END:VCARD\r\n";
    const std::vector<VCard> cards = readVCards(file);
    ASSERT_EQ(cards.size(), 1u);
    // VERSION, NOTE and N come first, at 0 to 2, so the set at index i in `many` is checked in
    // property 3 + i. NOTE's escape sequence switches to two-byte characters and nothing switches
    // back; if that state lasted, N's "abc" would not be read as three letters.
    ASSERT_EQ(cards[0].properties.size(), 3 + many.size());
    EXPECT_EQ(cards[0].properties[1].value, "\xE3\x81\x82");  // あ
    EXPECT_EQ(cards[0].properties[2].value, "abc");
    for (std::size_t i = 0; i < many.size(); ++i)
        EXPECT_EQ(cards[0].properties[3 + i].value, "abc") << many[i];
}

namespace {

// What a reader makes of a file, in order: "card LINE: N values...", "error
// LINE: why" (then the reading goes on), "notice LINE: what", "end".
std::vector<std::string> readingOf(const std::string& file, std::size_t piece = 0)
{
    // A view of the caller's string that the source shortens as it reads; `file` has to stay alive
    // until the reading ends. With `piece` 0 a call offers all that is left, limited only by the
    // reader's buffer.
    std::string_view rest = file;
    VCardReader reader([&](char* buffer, std::size_t size) {
        const std::size_t n = std::min({size, piece == 0 ? rest.size() : piece, rest.size()});
        rest.copy(buffer, n);
        rest.remove_prefix(n);
        return n;
    });
    std::vector<std::string> events;
    // Notices go into the same list as cards and errors, so the order is tested too. A notice
    // raised inside a card comes before that card's entry, because next() returns the card only
    // after its END:VCARD.
    reader.onNotice([&](VCardReader::Notice, int line, const std::string& what) {
        events.push_back("notice " + std::to_string(line) + ": " + what);
    });
    // Other properties, such as VERSION and TEL, do not appear in the events, which keeps the
    // expected texts short.
    reader.keepOnly({"N", "FN"});
    // After an error next() is simply called again and has to go on behind the fault. The limit of
    // 100 calls turns a reader that repeats itself for ever into a failure instead of a hang.
    for (int calls = 0; calls < 100; ++calls) {
        try {
            const std::optional<VCard> card = reader.next();
            if (!card) {
                events.emplace_back("end");
                return events;
            }
            std::string event = "card " + std::to_string(card->line) + ":";
            for (const VCardProperty& property : card->properties)
                event += " " + property.value;
            events.push_back(event);
        } catch (const VCardError& e) {
            // endsInput() separates an error after which more cards may follow from one that ends
            // the input; after a "fatal" the tables expect "end" as the next event.
            events.push_back((e.endsInput() ? "fatal " : "error ") + std::to_string(e.line()) + ": " + e.what());
        }
    }
    ADD_FAILURE() << "the reading does not end";
    return events;
}

} // namespace

TEST(VCardReader, ACardThatCannotBeReadIsSkippedAndTheNextOneRead)
{
    const std::string good = "BEGIN:VCARD\nN:good\nEND:VCARD\n";
    struct Case {
        const char* fault;
        std::string file;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"a line that is no property", "BEGIN:VCARD\nN:bad\nhello\nEND:VCARD\n" + good,
         {"error 3: a line without \":\", where a property NAME:value was expected", "card 5: good", "end"}},
        {"the error is past a nested card's own END", "BEGIN:VCARD\nN;X=\"open:1\nBEGIN:VCARD\nEND:VCARD\nN:b\nEND:VCARD\n" + good,
         {"error 2: a parameter value whose quotes are not closed", "card 7: good", "end"}},
        {"broken quoted-printable, then a good card",
         good + "BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=QUOTED-PRINTABLE:=ZZ\nEND:VCARD\n" + good,
         {"card 1: good", "error 6: broken quoted-printable: \"=\" not followed by two hexadecimal digits", "card 8: good",
          "end"}},
        {"text between cards", good + "N:stray\nFN:more\n" + good,
         {"card 1: good", "error 4: text outside a card, after the END:VCARD of line 3", "card 6: good", "end"}},
        {"a stray END:VCARD", good + "END:VCARD\n" + good,
         {"card 1: good", "error 4: a stray END:VCARD, with no card begun before it", "card 5: good", "end"}},
        {"the input ends inside the last card", good + "BEGIN:VCARD\nN:cut\n",
         {"card 1: good", "error 4: the card that begins here has no END:VCARD", "end"}},
        {"a card larger than the bound",
         "BEGIN:VCARD\nN:big\n" + std::string(VCardReader::maxCardBytes / 2, 'N') + ":x\n" +
             std::string(VCardReader::maxCardBytes / 2, 'N') + ":x\nEND:VCARD\n" + good,
         {"error 1: the card that begins here is larger than 8 MiB, more than any contact needs", "card 6: good",
          "end"}},
        {"a skip goes no further than the bound",
         "BEGIN:VCARD\nN:big\n" + std::string(VCardReader::maxCardBytes / 2, 'N') + ":x\n" +
             std::string(VCardReader::maxCardBytes / 2, 'N') + ":x\n" +
             std::string(VCardReader::maxCardBytes / 4 + 1, 'N') + ":x\n" +
             std::string(VCardReader::maxCardBytes / 4 + 1, 'N') + ":x\n" +
             std::string(VCardReader::maxCardBytes / 4 + 1, 'N') + ":x\n" +
             std::string(VCardReader::maxCardBytes / 4 + 1, 'N') + ":x\n" + good,
         {"error 1: the card that begins here is larger than 8 MiB, more than any contact needs",
          "fatal 1: the card skipped here does not end within 8 MiB; the rest of the file is not read", "end"}},
        {"a NUL byte ends the input", std::string("BEGIN:VCARD\nN:a\0\nEND:VCARD\n", 26) + good,
         {"fatal 2: a NUL byte, which vCard text never holds (UTF-16 or UTF-32 text that is not recognised?)",
          "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(readingOf(c.file), c.events);
        // The events must not depend on the cuts. Files of several MiB would need millions of
        // calls at 3 bytes each, so they get 4093, which is no power of two and makes the cuts
        // drift against a buffer whose size is one.
        EXPECT_EQ(readingOf(c.file, c.file.size() < 1000 ? 3 : 4093), c.events);
    }
}

TEST(VCardReader, ReadsWhatRealExportsHold)
{
    struct Case {
        const char* quirk;
        std::string file;
        std::vector<std::string> events;
    };
    // In the folded row the indented END:VCARD belongs to NOTE; taken for an end, it would close
    // the inner card, the next END would close the outer one and "FN:after" would be outside. A
    // 2.1 backslash at a line end becomes a line break, unless the next line is itself a property:
    // then it stays as text, as in "C:\". The Windows-1250 guess is made for each card, so the
    // second card's "á" is read as UTF-8. Bytes A9 BB are "Šť" in ISO-8859-2 but "©»" in
    // Windows-1250, which shows that the named set was used.
    const Case cases[] = {
        {"cards nested in a card, without AGENT",
         "BEGIN:VCARD\nVERSION:2.1\nN:outer\nBEGIN:VCARD\nN:inner\nBEGIN:VCARD\nN:deeper\nEND:VCARD\nEND:VCARD\n"
         "BEGIN:VCARD\nN:second\nEND:VCARD\nFN:after\nEND:VCARD\n",
         {"card 1: outer after", "end"}},
        {"a nested card's folded line that looks like END:VCARD",
         "BEGIN:VCARD\nN:outer\nBEGIN:VCARD\nNOTE:x\n END:VCARD\nEND:VCARD\nFN:after\nEND:VCARD\n",
         {"card 1: outer after", "end"}},
        {"an AGENT's card on the lines after it",
         "BEGIN:VCARD\nVERSION:2.1\nN:boss\nAGENT:\nBEGIN:VCARD\nN:agent\nEND:VCARD\nFN:after\nEND:VCARD\n",
         {"card 1: boss after", "end"}},
        {"a 2.1 value continued by backslashes",
         "BEGIN:VCARD\nVERSION:2.1\nN:Nov\\\nák;Jan\nADR;HOME:;;Dlouhá 5\\\nPraha 1\\\n110 00\nFN:Jan\nEND:VCARD\n",
         {"card 1: Nov\nák;Jan Jan", "end"}},
        {"a backslash before a line that is a property ends the value",
         "BEGIN:VCARD\nVERSION:2.1\nN:C:\\\nFN:next\nEND:VCARD\n", {"card 1: C:\\ next", "end"}},
        {"a backslash at a line end in 3.0 is text",
         "BEGIN:VCARD\nVERSION:3.0\nN:a\\\nb\nEND:VCARD\n" "BEGIN:VCARD\nN:good\nEND:VCARD\n",
         {"error 4: a line without \":\", where a property NAME:value was expected", "card 6: good", "end"}},
        {"comment lines, each told once",
         "# exported by a phone\n#\nBEGIN:VCARD\n# inside\nN:a\nEND:VCARD\n# after\n",
         {"notice 1: a comment line, skipped", "notice 2: a comment line, skipped",
          "notice 4: a comment line, skipped", "card 3: a", "notice 7: a comment line, skipped", "end"}},
        {"Windows-1250 bytes without CHARSET, told once a card",
         "BEGIN:VCARD\nVERSION:2.1\nN:\x8A\x9D" "astn\xFD;\xC8" "en\xECk\nFN:\xC8" "en\xECk \x8A\x9D" "astn\xFD\nEND:VCARD\n"
         "BEGIN:VCARD\nN:\xC3\xA1\nEND:VCARD\n",
         {"notice 1: this card's text is not UTF-8 and names no character set: read as Windows-1250",
          "card 1: Šťastný;Čeněk Čeněk Šťastný", "card 6: á", "end"}},
        {"bytes of a named character set are that set's",
         "BEGIN:VCARD\nN;CHARSET=ISO-8859-2:\xA9\xBB\nEND:VCARD\n", {"card 1: Šť", "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quirk);
        EXPECT_EQ(readingOf(c.file), c.events);
        // Two bytes at a time, the line ends, backslashes and multi-byte characters that these
        // quirks turn on come apart at many places, and the events must stay the same.
        EXPECT_EQ(readingOf(c.file, 2), c.events);
    }
}
