#include "cardupdate.h"

#include "listmerge.h"
#include "vcard.h"
#include "vcardcontacts.h"
#include "vcardsync.h"
#include "windows1250.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

namespace {

// A photo as phones write it: base64 folded over many lines.
std::string foldedPhoto(const std::string& head)
{
    const std::string base64 = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSExAUHRofHh0a";
    // The first line is filled up to 75 characters, and each later one is a space and 74 more, the
    // longest a folded line should be. With the 27 characters of "PHOTO;ENCODING=b;TYPE=JPEG:"
    // that leaves 48 for the data. A head longer than 75 would make the subtraction wrap around.
    std::string photo = head + base64.substr(0, 75 - head.size());
    for (int line = 0; line < 40; ++line)
        photo += "\n " + base64.substr(0, 74);
    // The last folded line is a lone "=", which looks like a quoted-printable soft break;
    // propertiesOfCard must not take the line after it into the photo.
    return photo + "\n =\n";
}

// Cards as their clients write them, with "\n" where a line ends.
const std::string androidCard = "BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan;;;\nFN:Jan Novák\n"
                                "TEL;TYPE=HOME:257 000 111\nTEL;TYPE=CELL;TYPE=PREF:777 123 456\n"
                                "EMAIL;TYPE=HOME:jan@localhost\n"
                                "ADR;TYPE=HOME:;;Dlouhá 12;Praha;;110 00;Česká republika\n"
                                "NOTE:Kolega z práce\\, volat po 17. hodině\nCATEGORIES:Práce,Přátelé\n"
                                "X-ANDROID-CUSTOM:vnd.android.cursor.item/nickname;Honza;1;;;;;;;;;;;;;\n" +
                                foldedPhoto("PHOTO;ENCODING=b;TYPE=JPEG:") +
                                "UID:3b7f1c2e-5a1d-4c4b-9e0a-1f2d3c4b5a60\nEND:VCARD\n";

// The prefix "item2." ties a number to its label, so an update has to keep it. The middle name
// Marie has no place in the record and must survive a change of the surname in N.
const std::string iosCard = "BEGIN:VCARD\nVERSION:3.0\nPRODID:-//Apple Inc.//iPhone OS 17.5//EN\n"
                            "N:Svobodová;Eva;Marie;;\nFN:Eva Marie Svobodová\nORG:Firma s.r.o.;\n"
                            "item1.TEL;type=WORK;type=VOICE:222 333 444\nitem1.X-ABLabel:_$!<Work>!$_\n"
                            "item2.TEL;type=CELL;type=VOICE;type=pref:602 111 222\nitem2.X-ABLabel:_$!<Mobile>!$_\n"
                            "item3.EMAIL;type=INTERNET;type=pref:eva@localhost\nitem3.X-ABLabel:_$!<Home>!$_\n"
                            "item4.ADR;type=HOME;type=pref:;;Na Příkopě 1;Praha;;110 00;Czech Republic\n"
                            "item4.X-ABADR:cz\n" +
                            foldedPhoto("PHOTO;ENCODING=b;TYPE=JPEG:") +
                            "X-ABUID:6A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9:ABPerson\n"
                            "UID:6A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9\nEND:VCARD\n";

// The phone is a tel: URI with hyphens, which the record holds as +420777000222. In the folded
// NOTE the first space of the second line belongs to the fold and the second to the text.
const std::string nextcloudCard =
    "BEGIN:VCARD\nVERSION:4.0\nPRODID:-//Sabre//Sabre VObject 4.5.4//EN\n"
    "UID:urn:uuid:0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0\nFN:Petr Dvořák\nN:Dvořák;Petr;;;\n"
    "TEL;TYPE=work;VALUE=uri:tel:+420-222-000-111\nTEL;TYPE=cell;PREF=1;VALUE=uri:tel:+420-777-000-222\n"
    "EMAIL;TYPE=work:petr@localhost\nADR;TYPE=home:;;Husova 5;Brno;;602 00;Česko\n"
    "NOTE:Poznámka tak dlouhá\\, že ji server zalomí na víc řádků: sejdeme se v pondělí v\n"
    "  devět u hlavního nádraží\\, vezmi s sebou klíče od chaty.\nCATEGORIES:Rodina\n"
    "X-NEXTCLOUD-STARRED:1\n" +
    foldedPhoto("PHOTO:data:image/jpeg;base64,") + "REV;VALUE=timestamp:20261215T101500Z\nEND:VCARD\n";

// Saved by a text editor: LF line ends, and names long enough to fold.
const std::string editedCard = "BEGIN:VCARD\nVERSION:3.0\n"
                               "FN:Maximiliána Alexandra Dvořáková-Procházková-Nováková z Hohenštejna a\n"
                               "  Lichtenštejna\n"
                               "N:Dvořáková-Procházková-Nováková z Hohenštejna a Lichtenštejna;Maximiliána \n"
                               " Alexandra;;;\n"
                               "TEL;TYPE=cell:777 123 456\nEMAIL;TYPE=home:maxi@localhost\n"
                               "UID:khard-5c2b9a\nEND:VCARD\n";

// Android's own export: 2.1, non-ASCII names quoted-printable, soft line breaks.
const std::string android21Card = "BEGIN:VCARD\nVERSION:2.1\n"
                                  "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C4=8Cern=C3=BD;Ji=C5=99=C3=AD;;;\n"
                                  "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Ji=C5=99=C3=AD =C4=8Cern=C3=BD ml=\n"
                                  "=2E\n"
                                  "TEL;HOME:257 000 222\nTEL;CELL;PREF:603 000 111\nEMAIL;HOME:jiri@localhost\n"
                                  "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Zavolat p=C5=99ed V=C3=A1noci=\n"
                                  "=20kv=C5=AFli d=C3=A1rku\n"
                                  "X-ANDROID-CUSTOM:vnd.android.cursor.item/nickname;Jirka;1;;;;;;;;;;;;;\n" +
                                  foldedPhoto("PHOTO;ENCODING=BASE64;JPEG:") + "\nEND:VCARD\n";

// A 2.1 card in ASCII, whose values need no character set.
const std::string plain21Card = "BEGIN:VCARD\nVERSION:2.1\nN:Beran;Ota\nFN:Ota Beran\nTEL;CELL:+420602000123\n"
                                "EMAIL;INTERNET:ota@localhost\nEND:VCARD\n";

// Outlook: a byte-order mark before BEGIN.
const std::string outlookCard = "\xEF\xBB\xBF"
                                "BEGIN:VCARD\nVERSION:3.0\nN:Malá;Eva;;;\nFN:Eva Malá\nTEL;TYPE=WORK,VOICE:555 000 111\n"
                                "EMAIL;TYPE=PREF,INTERNET:eva@localhost\nUID:outlook-0001\nEND:VCARD\n";

// A contact without names: phones show its number as FN.
const std::string withoutName = "BEGIN:VCARD\nVERSION:3.0\nN:;;;;\nFN:603 111 222\nTEL;TYPE=CELL:603 111 222\n"
                                "NOTE:z inzerátu\nUID:no-name\nEND:VCARD\n";

// With no TEL line to change, a phone can only come in as a new property.
const std::string withoutPhone = "BEGIN:VCARD\nVERSION:3.0\nN:Malá;Eva;;;\nFN:Eva Malá\n"
                                 "EMAIL:eva@localhost\nUID:no-phone\nEND:VCARD\n";

// A surname alone, longer than the record holds.
const std::string surnameAlone = "BEGIN:VCARD\nVERSION:3.0\nN:Dvořáková-Procházková-Nováková z Hohenštejna;;;;\n"
                                 "FN:Dvořáková-Procházková-Nováková z Hohenštejna\nTEL:606\nUID:surname\nEND:VCARD\n";

// The input must have bare "\n" line ends; a "\r\n" in it would come out as "\r\r\n".
std::string crlf(const std::string& lf)
{
    std::string out;
    for (const char c : lf)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// ASCII text as UTF-16LE, with its byte-order mark.
std::string utf16le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (const char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

std::vector<std::string> linesOfCard(const std::string& bytes)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size();) {
        // The line end stays with its line, so the pieces joined give the bytes back. Without a
        // further "\n", find gives npos, the minimum is the last index and the rest is taken
        // whole: "AB\nC" gives "AB\n" and "C".
        const std::size_t end = std::min(bytes.find('\n', at), bytes.size() - 1) + 1;
        lines.push_back(bytes.substr(at, end - at));
        at = end;
    }
    return lines;
}

// A property's lines: its first, its folded ones, and the ones after a
// quoted-printable soft line break.
std::vector<std::string> propertiesOfCard(const std::string& bytes)
{
    std::vector<std::string> properties;
    bool softBreak = false;
    for (const std::string& line : linesOfCard(bytes)) {
        // A line here has at least one character, so line[0] exists. The soft-break flag is needed
        // because such a continuation, like "=2E" in the 2.1 card, does not begin with a space.
        if (!properties.empty() && (line[0] == ' ' || line[0] == '\t' || softBreak))
            properties.back() += line;
        else
            properties.push_back(line);
        const std::string& first = properties.back();
        // Two things must hold: the property's head, not its value, names QUOTED-PRINTABLE, and
        // the last character before the line end is "=". So "ml=" carries on into the next line,
        // while "d=C3=A1rku" ends its property.
        softBreak = first.substr(0, first.find(':')).find("QUOTED-PRINTABLE") != std::string::npos &&
                    line.find_last_not_of("\r\n") == line.rfind('=');
    }
    return properties;
}

std::string headOfProperty(const std::string& property)
{
    // The first colon counts, so a tel: URI keeps its own colon in the value. A line without a
    // colon, such as the blank one after the 2.1 photo, is returned whole, line end included.
    return property.substr(0, property.find(':'));
}

// A line as the card writes it: folded, "\n" where each piece ends.
std::string foldedWithLf(const std::string& line)
{
    std::string folded = foldLine(line);
    std::erase(folded, '\r');
    return folded;
}

// The texts go in as windows-1250, and a record's name is shorter than a card's may be: the rows
// for the folded names expect 20 characters, as in "Dvořáková-Procházkov".
TKontakt wantedRecord(const std::string& jmeno, const std::string& prijmeni, const std::string& telefon)
{
    const std::string texts[] = {utf8ToWindows1250(jmeno), utf8ToWindows1250(prijmeni), utf8ToWindows1250(telefon)};
    TKontakt record;
    record.jmeno.assign(texts[0]);
    record.prijmeni.assign(texts[1]);
    record.telefon.assign(texts[2]);
    return record;
}

struct UpdateInPlace {
    const char* what;
    // A reference, so it has to name one of the constants above; a temporary string would be gone
    // before the test runs.
    const std::string& card;
    bool lfOnly;
    std::string jmeno, prijmeni, telefon;  // the record wanted
    // The head of each property that changes (up to its colon), and what it
    // becomes, "\n" for the card's line end; every other property stays.
    std::map<std::string, std::string> changed;
};

const std::vector<UpdateInPlace> updatesInPlace = {
    {"Android 3.0, the phone", androidCard, false, "Jan", "Novák", "606 111 222",
     {{"TEL;TYPE=CELL;TYPE=PREF", "TEL;TYPE=CELL;TYPE=PREF:606 111 222\n"}}},
    {"Android 3.0, the name", androidCard, false, "Jana", "Nováková", "777 123 456",
     {{"N", "N:Nováková;Jana;;;\n"}, {"FN", "FN:Jana Nováková\n"}}},
    {"iOS, the phone of a group", iosCard, false, "Eva", "Svobodová", "602 999 000",
     {{"item2.TEL;type=CELL;type=VOICE;type=pref", "item2.TEL;type=CELL;type=VOICE;type=pref:602 999 000\n"}}},
    {"iOS, the name, its middle name kept", iosCard, false, "Eva", "Dvořáková", "602 111 222",
     {{"N", "N:Dvořáková;Eva;Marie;;\n"}, {"FN", "FN:Eva Dvořáková\n"}}},
    {"Nextcloud 4.0, a tel: URI", nextcloudCard, false, "Petr", "Dvořák", "+420602000333",
     {{"TEL;TYPE=cell;PREF=1;VALUE=uri", "TEL;TYPE=cell;PREF=1;VALUE=uri:tel:+420602000333\n"}}},
    {"Nextcloud 4.0, the name", nextcloudCard, false, "Petra", "Dvořáková", "+420777000222",
     {{"N", "N:Dvořáková;Petra;;;\n"}, {"FN", "FN:Petra Dvořáková\n"}}},
    {"LF only, the phone", editedCard, true, "Maximiliána Alexandr", "Dvořáková-Procházkov", "606 000 111",
     {{"TEL;TYPE=cell", "TEL;TYPE=cell:606 000 111\n"}}},
    {"LF only, folded names", editedCard, true, "Max", "Nová", "777 123 456",
     {{"N", "N:Nová;Max;;;\n"}, {"FN", "FN:Max Nová\n"}}},
    {"the first name alone: the surname the record cut stays whole", editedCard, true, "Max", "Dvořáková-Procházkov",
     "777 123 456",
     {{"N", foldedWithLf("N:Dvořáková-Procházková-Nováková z Hohenštejna a Lichtenštejna;Max;;;")},
      {"FN", foldedWithLf("FN:Max Dvořáková-Procházková-Nováková z Hohenštejna a Lichtenštejna")}}},
    {"a first name added to a surname alone: the surname the record cut stays whole", surnameAlone, true, "Max",
     "Dvořáková-Procházkov", "606",
     {{"N", foldedWithLf("N:Dvořáková-Procházková-Nováková z Hohenštejna;Max;;;")},
      {"FN", foldedWithLf("FN:Max Dvořáková-Procházková-Nováková z Hohenštejna")}}},
    {"2.1, the phone", android21Card, false, "Jiří", "Černý", "606 000 333",
     {{"TEL;CELL;PREF", "TEL;CELL;PREF:606 000 333\n"}}},
    {"2.1, a quoted-printable name with a soft line break", android21Card, false, "Jiří", "Černá", "603 000 111",
     {{"N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE",
       "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C4=8Cern=C3=A1;Ji=C5=99=C3=AD;=\n;;\n"},
      {"FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE",
       "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Ji=C5=99=C3=AD =C4=8Cern=C3=A1\n"}}},
    {"3.0, a name with a comma, a semicolon and a backslash", androidCard, false, "Jan\\Honza", "Novák, ml.; st.",
     "777 123 456", {{"N", "N:Novák\\, ml.\\; st.;Jan\\\\Honza;;;\n"}, {"FN", "FN:Jan\\\\Honza Novák\\, ml.\\; st.\n"}}},
    {"4.0, a name with a comma, a semicolon and a backslash", nextcloudCard, false, "Jan\\Honza", "Novák, ml.; st.",
     "+420777000222",
     {{"N", "N:Novák\\, ml.\\; st.;Jan\\\\Honza;;;\n"}, {"FN", "FN:Jan\\\\Honza Novák\\, ml.\\; st.\n"}}},
    {"2.1, a name with a comma, a semicolon and a backslash: only the semicolon escaped", plain21Card, false,
     "Ota\\Jr", "Beran, ml.; st.", "+420602000123",
     {{"N", "N:Beran, ml.\\; st.;Ota\\Jr\n"}, {"FN", "FN:Ota\\Jr Beran, ml.\\; st.\n"}}},
    {"a byte-order mark, the phone", outlookCard, false, "Eva", "Malá", "555 000 222",
     {{"TEL;TYPE=WORK,VOICE", "TEL;TYPE=WORK,VOICE:555 000 222\n"}}},
    {"no name, the phone its FN shows", withoutName, false, "", "", "603 999",
     {{"FN", "FN:603 999\n"}, {"TEL;TYPE=CELL", "TEL;TYPE=CELL:603 999\n"}}},
    {"the phone removed", outlookCard, false, "Eva", "Malá", "", {{"TEL;TYPE=WORK,VOICE", ""}}},
    {"a phone where there was none", withoutPhone, true, "Eva", "Malá", "606",
     {{"END", "TEL:606\nEND:VCARD\n"}}},
};

} // namespace

TEST(CardUpdate, ChangesOnlyTheChangedPropertyAndReadsBackAsTheRecord)
{
    for (const UpdateInPlace& update : updatesInPlace) {
        SCOPED_TRACE(update.what);
        const std::string bytes = update.lfOnly ? update.card : crlf(update.card);
        // The present record is read from the same bytes, so a difference from the wanted one
        // comes from the row and not from how the card was written.
        const std::optional<TKontakt> now = readCardRecord(bytes).record;
        ASSERT_TRUE(now);
        const TKontakt wanted = wantedRecord(update.jmeno, update.prijmeni, update.telefon);

        const std::optional<std::string> updated = updatedCard(bytes, *now, wanted);
        ASSERT_TRUE(updated);

        std::string expected;
        for (const std::string& property : propertiesOfCard(bytes)) {
            const auto change = update.changed.find(headOfProperty(property));
            // An unchanged property comes from bytes and already has the right line ends, while a
            // replacement is written with "\n" and needs crlf for a CRLF card. A key that matches
            // no property leaves the expected card without its change, and the comparison below
            // fails.
            expected += change == update.changed.end() ? property
                        : update.lfOnly               ? change->second
                                                      : crlf(change->second);
        }
        // Compared line by line, so that a failure shows the line that differs and not two whole
        // cards with their photos.
        EXPECT_EQ(linesOfCard(*updated), linesOfCard(expected));

        const VCard before = readVCards(bytes).front();
        const VCard after = readVCards(*updated).front();
        EXPECT_EQ(cardUid(after), cardUid(before));
        EXPECT_EQ(after.version, before.version);
        const std::optional<TKontakt> readBack = readCardRecord(*updated).record;
        ASSERT_TRUE(readBack);
        // The record cuts long names again on reading, so a card that keeps the whole surname
        // still has to match the cut one wanted.
        EXPECT_TRUE(sameTexts(*readBack, wanted));
        if (update.lfOnly) {
            EXPECT_EQ(updated->find('\r'), std::string::npos);
        }
    }
}

TEST(CardUpdate, NothingWhereTheCardCannotBeUpdatedSo)
{
    const TKontakt jan = wantedRecord("Jan", "Novák", "123");
    const TKontakt janElsewhere = wantedRecord("Jan", "Novák", "456");
    const struct {
        const char* what;
        std::string bytes;
        TKontakt now, wanted;
    } cases[] = {
        {"UTF-16, whose lines are not its bytes",
         utf16le("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Novak;Jan;;;\r\nTEL:123\r\nEND:VCARD\r\n"),
         wantedRecord("Jan", "Novak", "123"), wantedRecord("Jan", "Novak", "456")},
        {"every text cleared: no contact would read back",
         crlf("BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan;;;\nFN:Jan Novák\nTEL:123\nEMAIL:jan@localhost\nEND:VCARD\n"), jan,
         wantedRecord("", "", "")},
        {"two cards in one file",
         crlf("BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan;;;\nTEL:123\nEND:VCARD\n"
              "BEGIN:VCARD\nVERSION:3.0\nN:Malá;Eva;;;\nTEL:555\nEND:VCARD\n"),
         jan, janElsewhere},
        {"no card", "Jan Novák 123\r\n", jan, janElsewhere},
        {"a card cut short", crlf("BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan;;;\nTEL:123\n"), jan, janElsewhere},
        {"a phone added where END:VCARD, written with a space, has no line of its own to go before",
         crlf("BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan;;;\nFN:Jan Novák\nEND: VCARD\n"), wantedRecord("Jan", "Novák", ""),
         jan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(updatedCard(c.bytes, c.now, c.wanted), std::nullopt);
    }
}

namespace {

// A card as its program writes it: "\n" where a line ends becomes `ends`.
std::string withEnds(const std::string& lf, std::string_view ends)
{
    std::string out;
    for (const char c : lf)
        out += c == '\n' ? std::string(ends) : std::string(1, c);
    return out;
}

// Real shapes of cards, as phones, servers and older programs write them.
struct CardShape {
    const char* what;
    std::string card;
};

const std::vector<CardShape> cardShapes = {
    {"2.1 with comments and backslashes",
     withEnds("# Exported by a phone backup tool\nBEGIN:VCARD\nVERSION:2.1\n# the name as the phone shows it\n"
              "N:Veselá;Hana\nFN:Hana Veselá\nTEL;CELL:+420731444555\nTEL;HOME:+420222111000\n"
              "ADR;HOME:;;Dlouhá 12\\\nPraha 1\\\n110 00\nNOTE:volat\\\nvečer\nEND:VCARD\n# end of export\n",
              "\r\n")},
    {"2.1, the name continued by a backslash",
     "BEGIN:VCARD\nVERSION:2.1\nN:Beran;Ota\\\nml.\nFN:Ota Beran\\\nml.\nTEL:+420602000123\n"
     "EMAIL:ota@localhost\nEND:VCARD\n"},
    {"2.1 from Android, quoted-printable UTF-8", crlf(android21Card)},
    {"2.1 from a Japanese phone, SHIFT_JIS in quoted-printable",
     crlf("BEGIN:VCARD\nVERSION:2.1\nN;CHARSET=SHIFT_JIS;ENCODING=QUOTED-PRINTABLE:=8ER=93c;=91=BE=98Y;;;\n"
          "FN;CHARSET=SHIFT_JIS;ENCODING=QUOTED-PRINTABLE:=8ER=93c =91=BE=98Y\nTEL;CELL:090-1234-5678\n"
          "EMAIL;INTERNET:taro@localhost\nEND:VCARD\n")},
    {"3.0 in SHIFT_JIS",
     crlf("BEGIN:VCARD\nVERSION:3.0\nN;CHARSET=SHIFT_JIS:\x8ER\x93"
          "c;\x91\xBE\x98Y;;;\nFN;CHARSET=SHIFT_JIS:\x8ER\x93"
          "c \x91\xBE\x98Y\nTEL;TYPE=CELL:090-1234-5678\nNOTE;CHARSET=SHIFT_JIS:\x83\x81\x83\x82\nUID:sjis-1\n"
          "END:VCARD\n")},
    {"3.0 in ISO-8859-2, copied from an older program",
     crlf("BEGIN:VCARD\nVERSION:3.0\nN;CHARSET=ISO-8859-2:\xA9\xBB"
          "astn\xFD;\xC8"
          "en\xECk;;;\nFN;CHARSET=ISO-8859-2:\xC8"
          "en\xECk \xA9\xBB"
          "astn\xFD\nTEL;TYPE=HOME:+420569000111\n"
          "ADR;CHARSET=ISO-8859-2;TYPE=HOME:;;Husova 5;\xAE\xEF\xE1r nad S\xE1zavou;;591 01\nEND:VCARD\n")},
    {"2.1 in Windows-1250 that names no CHARSET, a phone written with spaces",
     crlf("BEGIN:VCARD\nVERSION:2.1\nN:\x8A\x9D"
          "astn\xFD;\xC8"
          "en\xECk\nFN:\xC8"
          "en\xECk \x8A\x9D"
          "astn\xFD\nTEL;HOME:+420 569 000 111\n"
          "ADR;HOME:;;Husova 5;\x8E\xEF\xE1r nad S\xE1zavou;;591 01\nEND:VCARD\n")},
    {"3.0 from an iPhone: CR CR LF, groups with X-ABLabel, a TEL folded inside its parameters, a folded PHOTO",
     [] {
         std::string card = iosCard;
         const std::string tel = "item2.TEL;type=CELL;type=VOICE;type=pref:";
         card.replace(card.find(tel), tel.size(), "item2.TEL;type=CELL;type=VOI\n CE;type=pref:");
         return withEnds(card, "\r\r\n");
     }()},
    {"3.0 from a server: tel: without VALUE=uri, lines folded with a tab",
     crlf("BEGIN:VCARD\nVERSION:3.0\nPRODID:-//Sabre//Sabre VObject 4.5.4//EN\nUID:9d8c7b6a-server\n"
          "FN:Petr Dvořák\nN:Dvořák;Pe\n\ttr;;;\nTEL;TYPE=cell:tel:+420777000222\n"
          "TEL;TYPE=work:tel:+420222000111;ext=12\nEMAIL;TYPE=work:petr@localhost\n"
          "NOTE:Poznámka tak dlouhá\\, že ji server zalomí na víc řádků: sejdeme se v\n\tpondělí v devět.\n"
          "END:VCARD\n")},
    {"4.0: tel: with VALUE=uri, N with LANGUAGE folded inside a UTF-8 character, a folded PHOTO",
     crlf("BEGIN:VCARD\nVERSION:4.0\nPRODID:-//Sabre//Sabre VObject 4.5.4//EN\n"
          "UID:urn:uuid:0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0\nFN:Petr Dvořák\nN;LANGUAGE=cs:Dvo\xC5\n \x99"
          "ák;Petr;;;\nTEL;TYPE=work;VALUE=uri:tel:+420-222-000-111\n"
          "TEL;TYPE=cell;PREF=1;VALUE=uri:tel:+420-777-000-222\nEMAIL;TYPE=work:petr@localhost\n" +
          foldedPhoto("PHOTO:data:image/jpeg;base64,") + "REV;VALUE=timestamp:20261215T101500Z\nEND:VCARD\n")},
    {"4.0 with FN and no N",
     "BEGIN:VCARD\nVERSION:4.0\nUID:khard-marie\nFN:Marie Nováková\nTEL;TYPE=cell:+420604000111\n"
     "EMAIL:marie@localhost\nEND:VCARD\n"},
};

// An edit in the book, of the record the card holds.
struct BookEdit {
    const char* what;
    TKontakt (*edited)(const TKontakt& record);
};

const BookEdit bookEdits[] = {
    {"the first name changed",
     [](const TKontakt& r) {
         const std::string jirina = utf8ToWindows1250("Jiřina");
         return recordWith(jirina, r.prijmeni.text(), r.telefon.text());
     }},
    {"the phone changed", [](const TKontakt& r) { return recordWith(r.jmeno.text(), r.prijmeni.text(), "606111222"); }},
    {"the phone cleared", [](const TKontakt& r) { return recordWith(r.jmeno.text(), r.prijmeni.text(), ""); }},
    {"the name cleared", [](const TKontakt& r) { return recordWith("", "", r.telefon.text()); }},
    {"the first name cleared", [](const TKontakt& r) { return recordWith("", r.prijmeni.text(), r.telefon.text()); }},
    {"the surname with a comma, a semicolon and a backslash",
     [](const TKontakt& r) { return recordWith(r.jmeno.text(), "Beran, ml.; a\\b", r.telefon.text()); }},
};

// A property's lines, its folded and continued ones with it.
std::string linesOfProperty(const std::string& bytes, const VCardProperty& property)
{
    const std::vector<std::string> lines = linesOfCard(bytes);
    std::string span;
    for (int line = property.line; line <= property.lastLine; ++line)
        span += lines.at(static_cast<std::size_t>(line - 1));
    return span;
}

// The card's lines but those of its N, FN and TEL properties.
std::vector<std::string> linesBesideTexts(const std::string& bytes)
{
    std::vector<std::string> lines = linesOfCard(bytes);
    std::vector<bool> ofTexts(lines.size(), false);
    const VCard card = readVCards(bytes).front();
    for (const VCardProperty& property : card.properties)
        if (property.name == "N" || property.name == "FN" || property.name == "TEL")
            for (int line = property.line; line <= property.lastLine; ++line)
                ofTexts.at(static_cast<std::size_t>(line - 1)) = true;
    std::vector<std::string> others;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!ofTexts[i])
            others.push_back(lines[i]);
    return others;
}

// A property's group and parameters, but the character set, which follows
// what the new text needs.
std::vector<std::pair<std::string, std::vector<std::string>>> headBesideCharset(const VCardProperty& property)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> head = {{property.group, {}}};
    for (const VCardParameter& parameter : property.parameters)
        if (parameter.name != "CHARSET")
            head.emplace_back(parameter.name, parameter.values);
    return head;
}

// The card, the phone's, synced into an empty book, then the edit in the
// book, a record removed and the changed one added: the sync updates that
// very file and deletes and writes none, and the next finds nothing to do.
void expectAnUpdateInPlaceOfThePhonesCard(const std::string& card, const TKontakt& wanted)
{
    SyncInput input{std::nullopt, {}, {{"from-the-phone.vcf", card}}, {}, false, "DIR"};
    SyncPlan plan = planSync(input);
    ASSERT_EQ(plan.list.pocet(), 1);
    input.state = plan.state;
    input.list = plan.list;
    ASSERT_EQ(input.list.Odebrat(1), RemovalResult::Odebrano);
    ASSERT_TRUE(input.list.Pridat(wanted.jmeno.text(), wanted.prijmeni.text(), wanted.telefon.text()));

    plan = planSync(input);
    ASSERT_FALSE(plan.refusal);
    EXPECT_TRUE(actionsOf(plan, SyncAction::DeleteCard).empty());
    EXPECT_TRUE(actionsOf(plan, SyncAction::WriteCard).empty());
    const std::vector<SyncAction> updates = actionsOf(plan, SyncAction::UpdateCard);
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(updates.front().file, "from-the-phone.vcf");
    EXPECT_TRUE(sameTexts(plan.list.slot(1), wanted));
    input.files.front().bytes = updates.front().bytes;
    input.state = plan.state;
    input.list = plan.list;

    const SyncPlan again = planSync(input);
    EXPECT_TRUE(again.actions.size() == 1 && again.actions.front().kind == SyncAction::Keep);
    EXPECT_FALSE(again.listChanged);
    EXPECT_EQ(again.state, *input.state);
}

} // namespace

// Each real shape of a card through each edit in the book: the card keeps
// its UID and every line but those of the texts the edit changed, each of
// those keeps its group and parameters, and it reads back as the record;
// the sync updates it under its name, never deletes it for a bare new one.
// A phone cleared where the card has another number removes the phone's
// TEL and leaves the others, one of which the card then reads as its phone.
TEST(CardUpdate, RealCardShapesThroughEachEditInTheBook)
{
    for (const CardShape& shape : cardShapes) {
        const VCard before = readVCards(shape.card).front();
        const std::optional<TKontakt> held = readCardRecord(shape.card).record;
        ASSERT_TRUE(held) << shape.what;
        const VCardProperty* phone = phoneProperty(before);
        ASSERT_NE(phone, nullptr) << shape.what;
        for (const BookEdit& edit : bookEdits) [&] {
            SCOPED_TRACE(std::string(shape.what) + ", " + edit.what);
            const TKontakt wanted = edit.edited(*held);
            const std::optional<std::string> updated = updatedCard(shape.card, *held, wanted);
            ASSERT_TRUE(updated) << "no update in place";
            const VCard after = readVCards(*updated).front();
            EXPECT_EQ(cardUid(after), cardUid(before));
            EXPECT_EQ(after.version, before.version);
            EXPECT_EQ(linesBesideTexts(*updated), linesBesideTexts(shape.card));

            // The other numbers stay as they are; no TEL is written but the phone's.
            const VCardProperty* newPhone = phoneProperty(after);
            for (const VCardProperty* tel : before.all("TEL"))
                if (tel != phone) {
                    EXPECT_NE(updated->find(linesOfProperty(shape.card, *tel)), std::string::npos) << tel->value;
                }
            for (const VCardProperty* tel : after.all("TEL"))
                if (tel != newPhone || wanted.telefon.text().empty() || wanted.telefon.text() == held->telefon.text()) {
                    EXPECT_NE(shape.card.find(linesOfProperty(*updated, *tel)), std::string::npos) << tel->value;
                }
            for (const char* name : {"N", "FN"})
                if (!before.all(name).empty()) {
                    ASSERT_EQ(after.all(name).size(), 1U) << name;
                    EXPECT_EQ(headBesideCharset(*after.all(name).front()), headBesideCharset(*before.all(name).front()))
                        << name;
                }
            if (!wanted.telefon.text().empty() && wanted.telefon.text() != held->telefon.text()) {
                ASSERT_NE(newPhone, nullptr);
                EXPECT_EQ(headBesideCharset(*newPhone), headBesideCharset(*phone));
                EXPECT_EQ(telSchemeLength(newPhone->value) > 0, telSchemeLength(phone->value) > 0) << newPhone->value;
            }

            const std::optional<TKontakt> readBack = readCardRecord(*updated).record;
            ASSERT_TRUE(readBack);
            if (wanted.telefon.text().empty() && before.all("TEL").size() > 1) {
                EXPECT_TRUE(sameName(*readBack, wanted));
                EXPECT_NE(readBack->telefon.text(), held->telefon.text());
                EXPECT_EQ(after.all("TEL").size(), before.all("TEL").size() - 1);
            } else {
                EXPECT_TRUE(sameTexts(*readBack, wanted))
                    << windows1250ToUtf8(readBack->jmeno.text()) << '|' << windows1250ToUtf8(readBack->prijmeni.text())
                    << '|' << windows1250ToUtf8(readBack->telefon.text()) << '\n'
                    << *updated;
            }
            expectAnUpdateInPlaceOfThePhonesCard(shape.card, wanted);
        }();
    }
}

namespace {

// N's lines, as written, once the card is updated to hold `jmeno` as the
// first name, the rest as it reads.
std::string nameLinesWithFirstName(const std::string& bytes, const std::string& jmeno)
{
    const TKontakt now = *readCardRecord(bytes).record;
    const TKontakt wanted =
        wantedRecord(jmeno, windows1250ToUtf8(now.prijmeni.text()), windows1250ToUtf8(now.telefon.text()));
    const std::optional<std::string> updated = updatedCard(bytes, now, wanted);
    if (!updated)
        return "not updated";
    const VCard card = readVCards(*updated).front();
    return linesOfProperty(*updated, *card.all("N").front());
}

} // namespace

// A new name is written in the character set and the encoding its line
// has, where that set holds it; else in UTF-8, which needs no CHARSET from
// 3.0 on and is named in 2.1, whose own is ASCII.
TEST(CardUpdate, WritesTheCardsOwnCharacterSetElseUtf8)
{
    const std::string sjis21 = cardShapes[3].card, sjis30 = cardShapes[4].card, latin2 = cardShapes[5].card,
                      windows1250 = cardShapes[6].card;
    const struct {
        const char* what;
        const std::string& card;
        const char* jmeno;
        std::string n;  // the N line the card gets
    } cases[] = {
        {"ISO-8859-2 holds the name", latin2, "Jiřina", "N;CHARSET=ISO-8859-2:\xA9\xBB" "astn\xFD;Ji\xF8ina;;;\r\n"},
        {"SHIFT_JIS holds the name", sjis30, "Taro", "N;CHARSET=SHIFT_JIS:\x8ER\x93" "c;Taro;;;\r\n"},
        {"quoted-printable SHIFT_JIS holds the name", sjis21, "Taro",
         "N;CHARSET=SHIFT_JIS;ENCODING=QUOTED-PRINTABLE:=8ER=93c;Taro;;;\r\n"},
        {"Windows-1250 that the card does not name", windows1250, "Jiřina", "N:\x8A\x9D" "astn\xFD;Ji\xF8ina\r\n"},
        {"SHIFT_JIS lacks the name: UTF-8, CHARSET dropped in 3.0", sjis30, "Jiřina",
         "N:\xE5\xB1\xB1\xE7\x94\xB0;Ji\xC5\x99ina;;;\r\n"},
        {"SHIFT_JIS lacks the name: UTF-8, named in 2.1", sjis21, "Jiřina",
         "N;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:=E5=B1=B1=E7=94=B0;Ji=C5=99ina;=\r\n;;\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nameLinesWithFirstName(c.card, c.jmeno), c.n);
    }
}

// An updated TEL keeps the form the card gave it: a tel: URI stays one,
// with VALUE=uri where it had it, as long as the number can be one (a URI
// has no spaces); a number that would read as a URI is written as one.
TEST(CardUpdate, AnUpdatedTelKeepsTheFormTheCardUsed)
{
    const struct {
        const char* version;
        const char* tel;
        const char* telefon;
        const char* written;
    } cases[] = {
        {"4.0", "TEL;TYPE=cell;VALUE=uri:tel:+420-777-000-222", "+420606111222",
         "TEL;TYPE=cell;VALUE=uri:tel:+420606111222"},
        {"3.0", "TEL;TYPE=cell:tel:+420777000222", "+420606111222", "TEL;TYPE=cell:tel:+420606111222"},
        {"3.0", "TEL;TYPE=cell:TEL:+420777000222", "606111222;ext=1", "TEL;TYPE=cell:TEL:606111222\\;ext=1"},
        {"4.0", "TEL;VALUE=uri;TYPE=cell:tel:+420602000001;ext=12", "+420602000002",
         "TEL;VALUE=uri;TYPE=cell:tel:+420602000002"},
        {"2.1", "TEL;CELL:tel:+420777000222", "+420606111222", "TEL;CELL:tel:+420606111222"},
        {"4.0", "TEL;TYPE=cell;VALUE=uri:tel:+420-777-000-222", "606 111 222", "TEL;TYPE=cell:606 111 222"},
        {"3.0", "TEL;TYPE=cell:777 000 222", "tel:606", "TEL;TYPE=cell:tel:tel:606"},
        {"4.0", "TEL;TYPE=cell;VALUE=uri:tel:+420-777-000-222", "+1-800-FLOWERZ",
         "TEL;TYPE=cell;VALUE=uri:tel:+1-800-FLOWERZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + ", " + c.tel + " to " + c.telefon);
        const std::string card = crlf("BEGIN:VCARD\nVERSION:" + std::string(c.version) + "\nN:Nov\xC3\xA1k;Jan;;;\n" +
                                      c.tel + "\nEMAIL:jan@localhost\nEND:VCARD\n");
        const TKontakt now = *readCardRecord(card).record;
        const TKontakt wanted = recordWith(now.jmeno.text(), now.prijmeni.text(), c.telefon);
        const std::optional<std::string> updated = updatedCard(card, now, wanted);
        ASSERT_TRUE(updated);
        EXPECT_NE(updated->find(std::string("\r\n") + c.written + "\r\n"), std::string::npos) << *updated;
        EXPECT_TRUE(sameTexts(*readCardRecord(*updated).record, wanted));
    }
}

// After a phone cleared where the card keeps another number, the record
// holds none of the card's numbers: a later edit of the name leaves them as
// they are, a new phone is a TEL of its own, preferred before them, and one
// of theirs, taken back, leaves the card as it is.
TEST(CardUpdate, WhereTheRecordHoldsNoneOfTheCardsNumbers)
{
    for (const char* version : {"2.1", "3.0", "4.0"}) {
        SCOPED_TRACE(version);
        const std::string card = crlf("BEGIN:VCARD\nVERSION:" + std::string(version) +
                                      "\nN:Novák;Jan;;;\nTEL;TYPE=HOME:456\nTEL;TYPE=WORK;PREF=1:789\nUID:x1\nEND:VCARD\n");
        const TKontakt none = wantedRecord("Jan", "Novák", "");

        const std::optional<std::string> renamed = updatedCard(card, none, wantedRecord("Jana", "Novák", ""));
        ASSERT_TRUE(renamed);
        EXPECT_EQ(linesOfCard(*renamed)[2], "N:Novák;Jana;;;\r\n");
        EXPECT_EQ(linesOfCard(*renamed).size(), linesOfCard(card).size());
        EXPECT_TRUE(sameTexts(*readCardRecord(*renamed).record, wantedRecord("Jana", "Novák", "789")));

        const std::optional<std::string> phoned = updatedCard(card, none, wantedRecord("Jan", "Novák", "606"));
        ASSERT_TRUE(phoned);
        std::vector<std::string> lines = linesOfCard(card);
        const std::string preferred = std::string(version) == "4.0" ? "PREF=1" : std::string(version) == "2.1" ? "PREF" : "TYPE=PREF";
        lines.insert(lines.begin() + 3, "TEL;" + preferred + ":606\r\n");
        EXPECT_EQ(linesOfCard(*phoned), lines);
        EXPECT_TRUE(sameTexts(*readCardRecord(*phoned).record, wantedRecord("Jan", "Novák", "606")));

        EXPECT_EQ(updatedCard(card, none, wantedRecord("Jan", "Novák", "789")), card);
    }
}

namespace {

// Cards whose lines end and fold as their programs write them, "\n" where a
// line ends, each folded with a TAB somewhere the update keeps.
const std::vector<CardShape> foldedShapes = {
    {"3.0, a TEL and a NOTE folded with a TAB", "BEGIN:VCARD\nVERSION:3.0\nN:Dvořák;Petr;;;\nFN:Petr Dvořák\n"
                                                "TEL;TYPE=ce\n\tll:+420777000222\nNOTE:sejdeme se v\n\tpondělí\nUID:tab-1\nEND:VCARD\n"},
    {"3.0, the name folded with a TAB inside it", "BEGIN:VCARD\nVERSION:3.0\nN:Dvořák;Pe\n\ttr;;;\nFN:Petr\n\t Dvořák\n"
                                                  "TEL:+420777000222\nUID:tab-2\nEND:VCARD\n"},
    {"2.1, quoted-printable", android21Card},
    {"2.1, the name continued by a backslash", cardShapes[1].card},
};

// Whether every line of the card ends with `ends`: with those taken out, no
// CR or LF is left.
bool endsEveryLineWith(std::string bytes, std::string_view ends)
{
    for (std::size_t at = bytes.find(ends); at != std::string::npos; at = bytes.find(ends, at))
        bytes.erase(at, ends.size());
    return bytes.find_first_of("\r\n") == std::string::npos;
}

// The lines of a card whose lines all end with `ends`, but those of its N,
// FN and TEL properties, each with its end.
std::vector<std::string> linesBesideTextsEndedBy(const std::string& bytes, std::string_view ends)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = std::min(bytes.find(ends, at), bytes.size());
        lines.push_back(bytes.substr(at, end + ends.size() - at));
        at = end + ends.size();
    }
    const VCard card = readVCards(bytes).front();
    for (const VCardProperty& property : std::views::reverse(card.properties))
        if (property.name == "N" || property.name == "FN" || property.name == "TEL")
            lines.erase(lines.begin() + property.line - 1, lines.begin() + property.lastLine);
    return lines;
}

} // namespace

// Whatever ends the card's lines (CR LF, LF, CR, or CR CR LF as an iPhone
// wrote it), each line the update writes, and each piece it folds a long
// one into, ends the same; a line folded with a TAB keeps its group and
// parameters whole, and lines the update does not write stay as they were.
TEST(CardUpdate, EachLineWrittenEndsAsTheCardsLinesEnd)
{
    const std::string longSurname = "Procházková-Dvořáková z Hohenštejna a Lichtenštejna, jinak Nováková";
    for (const CardShape& shape : foldedShapes)
        for (const std::string_view ends : {"\r\n", "\n", "\r", "\r\r\n"}) {
            const std::string card = withEnds(shape.card, ends);
            const TKontakt now = *readCardRecord(card).record;
            const std::string jmeno = windows1250ToUtf8(now.jmeno.text());
            for (const TKontakt& wanted :
                 {wantedRecord(jmeno, longSurname, windows1250ToUtf8(now.telefon.text())),
                  wantedRecord(jmeno, windows1250ToUtf8(now.prijmeni.text()), "+420606111222")}) {
                SCOPED_TRACE(std::string(shape.what) + ", " + ::testing::PrintToString(std::string(ends)) + ", to " +
                             windows1250ToUtf8(wanted.prijmeni.text()) + ' ' + std::string(wanted.telefon.text()));
                const std::optional<std::string> updated = updatedCard(card, now, wanted);
                ASSERT_TRUE(updated) << "no update in place";
                EXPECT_TRUE(endsEveryLineWith(*updated, ends)) << ::testing::PrintToString(*updated);
                EXPECT_TRUE(sameTexts(*readCardRecord(*updated).record, wanted));
                EXPECT_EQ(linesBesideTextsEndedBy(*updated, ends), linesBesideTextsEndedBy(card, ends));
                const VCard before = readVCards(card).front();
                const VCard after = readVCards(*updated).front();
                for (const char* name : {"N", "FN", "TEL"})
                    if (!before.all(name).empty()) {
                        ASSERT_EQ(after.all(name).size(), before.all(name).size()) << name;
                        EXPECT_EQ(headBesideCharset(*after.all(name).front()), headBesideCharset(*before.all(name).front()))
                            << name;
                    }
            }
        }
}

// A card whose lines end in more than one way (its head written by one
// program, the rest by another): a line written anew ends as the line it
// replaces, a line added as the one it goes before.
TEST(CardUpdate, ALineWrittenEndsAsTheLineItTakesThePlaceOf)
{
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Malá;Eva;;;\nFN:Eva Malá\nEMAIL:eva@localhost\nEND:VCARD\n";
    const TKontakt now = *readCardRecord(card).record;
    const std::optional<std::string> renamed = updatedCard(card, now, wantedRecord("Eva", "Nová", ""));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Nová;Eva;;;\nFN:Eva Nová\nEMAIL:eva@localhost\nEND:VCARD\n");
    const std::optional<std::string> phoned = updatedCard(card, now, wantedRecord("Eva", "Malá", "606"));
    ASSERT_TRUE(phoned);
    EXPECT_EQ(*phoned, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Malá;Eva;;;\nFN:Eva Malá\nEMAIL:eva@localhost\nTEL:606\nEND:VCARD\n");
}

// N's parameters stay through an edit of the name, LANGUAGE among them,
// in each version; only a CHARSET that cannot hold the new name goes.
TEST(CardUpdate, AnEditedNameKeepsItsLanguage)
{
    const struct {
        const char* what;
        std::string card;
        const char* jmeno;
        const char* n;  // the N line the card gets
    } cases[] = {
        {"4.0", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:l-1\r\nFN:Petr Dvořák\r\nN;LANGUAGE=cs:Dvořák;Petr;;;\r\nEND:VCARD\r\n",
         "Pavel", "N;LANGUAGE=cs:Dvořák;Pavel;;;\r\n"},
        {"3.0, LANGUAGE after another parameter",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nN;X-PHONETIC=no;LANGUAGE=cs:Dvořák;Petr;;;\r\nFN:Petr Dvořák\r\nEND:VCARD\r\n",
         "Pavel", "N;X-PHONETIC=no;LANGUAGE=cs:Dvořák;Pavel;;;\r\n"},
        {"2.1, a CHARSET that holds the name",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN;LANGUAGE=cs;CHARSET=ISO-8859-2:Dvo\xF8\xE1k;Petr\r\nFN:Petr\r\nEND:VCARD\r\n",
         "Jiří", "N;LANGUAGE=cs;CHARSET=ISO-8859-2:Dvo\xF8\xE1k;Ji\xF8\xED\r\n"},
        {"2.1, a CHARSET that lacks the name",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1;LANGUAGE=cs:Dvorak;Petr\r\nFN:Petr\r\nEND:VCARD\r\n",
         "Jiří", "N;LANGUAGE=cs;CHARSET=UTF-8:Dvorak;Jiří\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nameLinesWithFirstName(c.card, c.jmeno), c.n);
    }
}

// Where the new name in the card's own character set would read back as
// another (Windows-1250 that names no CHARSET, whose bytes for this name
// make valid UTF-8), the card is written in UTF-8 instead, still in place.
TEST(CardUpdate, ANameTheCardsOwnSetWouldMisreadIsWrittenInUtf8)
{
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Vesel\xE1;Hana;;;\r\nFN:Hana Vesel\xE1\r\n"
                             "TEL:+420731444555\r\nNOTE:Ostrava-Hrab\xF9vka\r\nEND:VCARD\r\n";
    const TKontakt now = *readCardRecord(card).record;
    // "á" 0xE1 then "š" 0x9A and "ť" 0x9D: three bytes of one UTF-8 character.
    const TKontakt wanted = wantedRecord("Hana", "Kášťa", "+420731444555");
    const std::optional<std::string> updated = updatedCard(card, now, wanted);
    ASSERT_TRUE(updated) << "no update in place";
    EXPECT_TRUE(sameTexts(*readCardRecord(*updated).record, wanted));
    EXPECT_NE(updated->find("\r\nN:Kášťa;Hana;;;\r\n"), std::string::npos) << *updated;
    EXPECT_NE(updated->find("\r\nNOTE:Ostrava-Hrab\xF9vka\r\n"), std::string::npos);
}

// A 2.1 name written quoted-printable stays so, where the card names the
// encoding bare; a line it breaks after a space ends the space encoded,
// which a reader or a mail gateway would take for trailing white space and
// drop. It reads back as the record.
TEST(CardUpdate, AQuotedPrintableNameStaysSoAndKeepsItsSpaces)
{
    const struct {
        const char* what;
        std::string card;
        const char* jmeno;
        const char* prijmeni;
    } cases[] = {
        {"ENCODING= named", "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Nov=C3=A1k;Jan;;;\r\n"
                            "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Jan Nov=C3=A1k\r\nEND:VCARD\r\n",
         "Jiří", "Černý"},
        {"bare", "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;QUOTED-PRINTABLE:Nov=C3=A1k;Jan;;;\r\n"
                 "FN;CHARSET=UTF-8;QUOTED-PRINTABLE:Jan Nov=C3=A1k\r\nTEL;CELL:603 000 111\r\nEND:VCARD\r\n",
         "Jiří", "Černý"},
    };
    for (const auto& c : cases) {
        const TKontakt now = *readCardRecord(c.card).record;
        // Names of each length up to the record's, so that a line breaks
        // after a space in one of them.
        const std::string jmeno = std::string(c.jmeno) + " Žofie Šárka Řehoř";
        for (std::size_t length = std::strlen(c.jmeno); length <= jmeno.size(); ++length) {
            SCOPED_TRACE(std::string(c.what) + ", " + jmeno.substr(0, length));
            const TKontakt wanted = wantedRecord(jmeno.substr(0, length), c.prijmeni, windows1250ToUtf8(now.telefon.text()));
            if (wanted.jmeno.text() != utf8ToWindows1250(jmeno.substr(0, length)))
                continue;  // cut inside a character, or longer than the record holds
            const std::optional<std::string> updated = updatedCard(c.card, now, wanted);
            ASSERT_TRUE(updated);
            EXPECT_TRUE(sameTexts(*readCardRecord(*updated).record, wanted));
            EXPECT_EQ(updated->find("\xC4"), std::string::npos) << "not quoted-printable: " << *updated;
            EXPECT_EQ(updated->find(" =\r\n"), std::string::npos) << *updated;
        }
    }
}
