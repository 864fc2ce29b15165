/*
 * Checks that updatedCard changes a card's bytes only where the wanted record differs from the one
 * the card holds now, and gives nothing where that cannot be done. Sample cards are kept with "\n"
 * line ends and turned into CRLF when a row asks for it. For each row the first test cuts the card
 * into properties, swaps those the row names and compares the result with updatedCard's bytes,
 * then reads the new card back. The second test goes through input that must be refused.
 */
#include "cardupdate.h"

#include "listmerge.h"
#include "vcard.h"
#include "vcardcontacts.h"
#include "vcardsync.h"
#include "windows1250.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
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

// The input must have bare "\n" line ends; a "\r\n" in it would come out as "\r\r\n".
std::string crlf(const std::string& lf)
{
    std::string out;
    for (const char c : lf)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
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

// The rows also settle how a changed line is written. A quoted-printable name becomes plain text
// without its CHARSET and ENCODING, and a tel: URI becomes a plain number without VALUE=uri. An FN
// that shows the phone follows it, a removed phone takes its whole line along, and a new one goes
// in just before END. Texts that stay must be given exactly as the card reads now, or their
// property would change too.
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
     {{"TEL;TYPE=cell;PREF=1;VALUE=uri", "TEL;TYPE=cell;PREF=1:+420602000333\n"}}},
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
    {"2.1, the phone", android21Card, false, "Jiří", "Černý", "606 000 333",
     {{"TEL;CELL;PREF", "TEL;CELL;PREF:606 000 333\n"}}},
    {"2.1, a quoted-printable name with a soft line break", android21Card, false, "Jiří", "Černá", "603 000 111",
     {{"N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE", "N:Černá;Jiří;;;\n"},
      {"FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE", "FN:Jiří Černá\n"}}},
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
    // Only the phone differs, a change that a sound card would take, so a refusal in the rows that
    // use it is owed to the bytes.
    const TKontakt janElsewhere = wantedRecord("Jan", "Novák", "456");
    // The present record is given by hand, since some of these bytes hold no readable card. In the
    // last row the card itself is sound, but without 123 it would read back with 456 as its phone
    // and not with none, so the wanted record cannot be reached; the Outlook card above, with a
    // single TEL, can lose its phone.
    const struct {
        const char* what;
        std::string bytes;
        TKontakt now, wanted;
    } cases[] = {
        {"not UTF-8", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Nov\xE1k;Jan;;;\r\nTEL:123\r\nEND:VCARD\r\n", jan, janElsewhere},
        {"two cards in one file",
         crlf("BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan;;;\nTEL:123\nEND:VCARD\n"
              "BEGIN:VCARD\nVERSION:3.0\nN:Malá;Eva;;;\nTEL:555\nEND:VCARD\n"),
         jan, janElsewhere},
        {"no card", "Jan Novák 123\r\n", jan, janElsewhere},
        {"a card cut short", crlf("BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan;;;\nTEL:123\n"), jan, janElsewhere},
        // The other TEL would become the phone.
        {"the phone removed where another would take its place",
         crlf("BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan;;;\nTEL;TYPE=CELL:123\nTEL;TYPE=HOME:456\nUID:x1\nEND:VCARD\n"),
         jan, wantedRecord("Jan", "Novák", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(updatedCard(c.bytes, c.now, c.wanted), std::nullopt);
    }
}
