/*
 * Runs vCard text through the reader and the writer and compares the outcome with records held in
 * Windows-1250. The import tests go through import(), which chains readVCards, contactFromCard and
 * fitToRecord and gathers records and change messages. The export tests fill a TAdresar by listOf,
 * write it with exportVCards and look at the text; the round-trip tests feed that text back to
 * import(). Card text is UTF-8 unless a case is about another encoding, so the same name is spelt
 * two ways here. The tests share nothing but three constant strings and can run in any order.
 */
#include "vcardcontacts.h"
#include "contactuid.h"
#include "windows1250.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// A record's three texts in Windows-1250.
struct Record {
    // First name, surname, phone: the reverse of a card's N, which puts the surname first.
    // "N:Novák;Jiří" is therefore expected as {jiri, novak, ...}.
    std::string jmeno, prijmeni, telefon;
    // Compares the bytes of the three strings, embedded NULs included. EXPECT_EQ on a Record or on
    // a vector of them relies on it.
    bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Record. Turning the texts into UTF-8 keeps a failed comparison readable; without it the output
// would show raw bytes.
void PrintTo(const Record& r, std::ostream* os)
{
    *os << '{' << windows1250ToUtf8(r.jmeno) << " | " << windows1250ToUtf8(r.prijmeni) << " | "
        << windows1250ToUtf8(r.telefon) << '}';
}

// What an import makes of a file: the records, in order, and every change
// fitting made.
struct Imported {
    std::vector<Record> records;
    // One flat list for the whole file, with nothing to tell which card a message came from. The
    // tests that check it therefore import a single card or expect no message at all.
    std::vector<std::string> changes;
};

// Takes the whole file as bytes, in whatever encoding the case is about. It catches nothing, so a
// VCardError from a malformed file reaches the calling test.
Imported import(const std::string& file)
{
    Imported result;
    for (const VCard& card : readVCards(file)) {
        const std::optional<CardContact> contact = contactFromCard(card);
        // A card without a contact leaves neither a record nor a message, so a test can see the
        // skip only by the number of records.
        if (!contact)
            continue;
        FittedContact fitted = fitToRecord(*contact);
        result.records.push_back({fitted.jmeno, fitted.prijmeni, fitted.telefon});
        result.changes.insert(result.changes.end(), fitted.changes.begin(), fitted.changes.end());
    }
    return result;
}

// Every line of a card with CRLF, so that the tables show one line per string.
std::string crlf(std::initializer_list<const char*> lines)
{
    // The last line gets its CRLF too, so more text can be appended to the result directly. An
    // empty string gives a blank line, which some cases need. Lines come in as C strings and would
    // end at a NUL, so text holding NULs can't be built here.
    std::string out;
    for (const char* line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

// Text in UTF-16 (2 bytes a unit; only characters of one unit) or UTF-32.
std::string wide(std::u32string_view text, int unitBytes, bool bigEndian)
{
    // Adds no byte-order mark; a case that wants one puts U+FEFF into the text.
    std::string out;
    for (const char32_t c : text) {
        for (int i = 0; i < unitBytes; ++i) {
            // Picks the byte of the unit to write next. For ř, U+0159, in 2 bytes: little-endian
            // shifts by 0, then 8, and gives 59 01; big-endian shifts by 8, then 0, and gives 01
            // 59.
            const int shift = 8 * (bigEndian ? unitBytes - 1 - i : i);
            out += static_cast<char>((c >> shift) & 0xFF);
        }
    }
    return out;
}

// A hex escape swallows all hex digits that follow it. Where the next letter is one of a to f, the
// literal has to be split, as in "\xC8" "ern" further down; the letters after the escapes in these
// three are no hex digits.
const std::string jiri = "Ji\xF8\xED";      // Jiří in Windows-1250
const std::string novak = "Nov\xE1k";        // Novák
const std::string zluva = "\x9Elu\x9Dou\xE8k\xFD";  // žluťoučký

} // namespace

// Compares records only; the messages about fitting have tests of their own below. A card that
// should be skipped is covered as well, since a surplus record makes the vectors differ.
TEST(VCardImport, EachRuleGivesItsRecords)
{
    struct Case {
        const char* rule;
        // A std::string because the UTF-16 and UTF-32 files contain NULs. The UTF-16 literal
        // passes its length, 78 bytes, for the same reason: 2 for the mark, then 26, 28 and 22 for
        // its three lines. Without the length the text would stop after "B".
        std::string file;
        std::vector<Record> records;
    };
    // The soft-break case splits ř, C5 99 in UTF-8: "Ji=C5=" and "=99=C3=AD" have to be joined
    // before decoding, which gives "Ji=C5=99=C3=AD" and then the bytes F8 ED in Windows-1250. The
    // ISO-8859-2 case uses letters whose codes differ between the two code pages, such as ž, BE
    // there and 9E here, so bytes merely copied would fail it. Phones whose value equals their
    // position or type order make it plain which TEL was chosen.
    const Case cases[] = {
        {"3.0: N holds surname and first name, TEL the phone",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "N:Novák;Jiří;;;", "FN:Jiří Novák", "TEL:123 456",
               "END:VCARD"}),
         {{jiri, novak, "123 456"}}},
        {"N wins over a different FN",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "N:Novák;Jiří;;;", "FN:Dr. Jiří Novák, Ph.D.",
               "END:VCARD"}),
         {{jiri, novak, ""}}},
        {"4.0 with only FN: the last word is the surname",
         crlf({"BEGIN:VCARD", "VERSION:4.0", "FN:Marie Anna Nováková", "TEL:1", "END:VCARD"}),
         {{"Marie Anna", "Nov\xE1kov\xE1", "1"}}},
        {"an empty N falls back to FN",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "N:;;;;", "FN:Jiří Novák", "END:VCARD"}),
         {{jiri, novak, ""}}},
        {"FN of one word is a first name",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "FN:Maminka", "TEL:2", "END:VCARD"}),
         {{"Maminka", "", "2"}}},
        {"an FN that only repeats the phone is no name",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "N:;;;;", "FN:+420 777 1", "TEL:+420 777 1",
               "END:VCARD"}),
         {{"", "", "+420 777 1"}}},
        {"... also with spaces around either",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "FN: 603 ", "TEL:603\t", "END:VCARD"}),
         {{"", "", "603\t"}}},
        {"2.1 quoted-printable UTF-8 with a soft line break inside a character",
         crlf({"BEGIN:VCARD", "VERSION:2.1",
               "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Nov=C3=A1k;Ji=C5=",
               "=99=C3=AD;;;", "TEL;CELL:603", "END:VCARD"}),
         {{jiri, novak, "603"}}},
        {"2.1 bare QUOTED-PRINTABLE parameter and a soft break before plain text",
         crlf({"BEGIN:VCARD", "VERSION:2.1", "N;QUOTED-PRINTABLE;CHARSET=UTF-8:Nov=C3=A1k;Ji=",
               "=C5=99=C3=AD", "END:VCARD"}),
         {{jiri, novak, ""}}},
        {"CHARSET=windows-1250 in 8-bit",
         crlf({"BEGIN:VCARD", "VERSION:2.1", "N;CHARSET=windows-1250:Nov\xE1k;Ji\xF8\xED", "END:VCARD"}),
         {{jiri, novak, ""}}},
        {"CHARSET=ISO-8859-2 in quoted-printable",
         crlf({"BEGIN:VCARD", "VERSION:2.1",
               "N;CHARSET=ISO-8859-2;ENCODING=QUOTED-PRINTABLE:=BElu=BBou=E8k=FD;=A9t=ECp=E1n",
               "END:VCARD"}),
         {{"\x8At\xECp\xE1n", zluva, ""}}},
        {"folded lines: a space or a tab continues, even inside a character",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "N:No", " vák;Ji\xC5", "\t\x99\xC3\xAD;;;", "END:VCARD"}),
         {{jiri, novak, ""}}},
        {"property groups",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "item1.N:Novák;Jiří;;;", "item2.TEL:777",
               "item2.X-ABLabel:mobil", "END:VCARD"}),
         {{jiri, novak, "777"}}},
        {"names of properties and parameters in any case",
         crlf({"begin:vcard", "version:3.0", "n:Novák;Jiří;;;", "tel;type=home:1", "Tel;Type=Cell:2",
               "end:vcard"}),
         {{jiri, novak, "2"}}},
        {"a byte-order mark and LF-only lines",
         "\xEF\xBB\xBF" "BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jiří;;;\nEND:VCARD\n",
         {{jiri, novak, ""}}},
        {"UTF-16 with its byte-order mark",
         std::string("\xFF\xFE" "B\0E\0G\0I\0N\0:\0V\0C\0A\0R\0D\0\r\0\n\0"
                     "N\0:\0N\0o\0v\0\xE1\0k\0;\0J\0i\0\x59\x01\xED\0\r\0\n\0"
                     "E\0N\0D\0:\0V\0C\0A\0R\0D\0\r\0\n\0", 78),
         {{jiri, novak, ""}}},
        {"UTF-16 little-endian without a byte-order mark", wide(U"BEGIN:VCARD\nN:Novák;Jiří\nEND:VCARD", 2, false),
         {{jiri, novak, ""}}},
        {"UTF-16 big-endian without a byte-order mark", wide(U"BEGIN:VCARD\nN:Novák;Jiří\nEND:VCARD", 2, true),
         {{jiri, novak, ""}}},
        {"UTF-32 little-endian without a byte-order mark",
         wide(U"BEGIN:VCARD\nN:Novák;Jiří\nEND:VCARD\n", 4, false), {{jiri, novak, ""}}},
        {"UTF-32 big-endian with its byte-order mark",
         wide(U"\uFEFFBEGIN:VCARD\nN:Novák;Jiří\nEND:VCARD\n", 4, true), {{jiri, novak, ""}}},
        {"CR CR LF line ends, as some phones write them",
         "BEGIN:VCARD\r\r\nVERSION:3.0\r\r\nN:Nov\r\r\n ák;Jiří;;;\r\r\nEND:VCARD\r\r\n",
         {{jiri, novak, ""}}},
        {"CR alone, as old Macs wrote", "BEGIN:VCARD\rVERSION:3.0\rN:Novák;Jiří;;;\rTEL:1\rEND:VCARD\r",
         {{jiri, novak, "1"}}},
        {"a last soft line break of quoted-printable before END:VCARD",
         crlf({"BEGIN:VCARD", "VERSION:2.1", "N;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Nov=C3=A1k;Ji=C5=99=C3=AD=",
               "END:VCARD", "BEGIN:VCARD", "N:Druh\xC3\xBD", "END:VCARD"}),
         {{jiri, novak, ""}, {"", "Druh\xFD", ""}}},
        {"an AGENT's embedded 2.1 card is skipped, after AGENT: or on its line",
         crlf({"BEGIN:VCARD", "VERSION:2.1", "N:Novák;Jiří", "AGENT:", "BEGIN:VCARD", "VERSION:2.1",
               "N:Agent;Tajný", "TEL:007", "END:VCARD", "TEL:1", "END:VCARD", "BEGIN:VCARD", "N:B",
               "AGENT:BEGIN:VCARD", "N:Agent", "END:VCARD", "END:VCARD", "BEGIN:VCARD", "VERSION:3.0", "N:C",
               "AGENT:BEGIN:VCARD\\nFN:Agent\\nEND:VCARD", "END:VCARD"}),
         {{jiri, novak, "1"}, {"", "B", ""}, {"", "C", ""}}},
        {"control pictures become the control characters they show",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "N:a\xE2\x90\x8D\xE2\x90\x80\xE2\x90\xA1;;;", "END:VCARD"}),
         {{"", std::string("a\r\0\x7F", 4), ""}}},
        {"3.0 binary photo, folded, is skipped",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "N:Novák;Jiří;;;",
               "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQ", " EASABIAAD/2wBDAP//////", "TEL:5",
               "END:VCARD"}),
         {{jiri, novak, "5"}}},
        {"2.1 base64 photo running on unindented lines up to a blank one",
         crlf({"BEGIN:VCARD", "VERSION:2.1", "N:Novák;Jiří", "PHOTO;ENCODING=BASE64;JPEG:",
               "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP////////////////////////////",
               "AAAAAAAA==", "", "TEL:6", "END:VCARD"}),
         {{jiri, novak, "6"}}},
        {"3.0 escapes in N: backslash, comma, semicolon, newline",
         crlf({"BEGIN:VCARD", "VERSION:3.0", R"(N:a\;b\,c;d\\e\nf;;;)", "END:VCARD"}),
         {{"d\\e\nf", "a;b,c", ""}}},
        {"2.1 knows only \\; and keeps other backslashes",
         crlf({"BEGIN:VCARD", "VERSION:2.1", R"(N:a\;b\,c;d\ne)", "END:VCARD"}),
         {{"d\\ne", "a;b\\,c", ""}}},
        {"the preferred phone: TYPE=pref beats cell and first",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "FN:A", "TEL;TYPE=home:1", "TEL;TYPE=cell:2",
               "TEL;TYPE=work,pref:3", "END:VCARD"}),
         {{"A", "", "3"}}},
        {"the preferred phone: 2.1 bare PREF",
         crlf({"BEGIN:VCARD", "VERSION:2.1", "FN:A", "TEL;CELL:2", "TEL;WORK;PREF;VOICE:3",
               "END:VCARD"}),
         {{"A", "", "3"}}},
        {"the preferred phone: 4.0 PREF, the lowest number",
         crlf({"BEGIN:VCARD", "VERSION:4.0", "FN:A", "TEL;PREF=2:2", "TEL;TYPE=cell:4",
               "TEL;VALUE=uri;PREF=1:tel:+420-3", "END:VCARD"}),
         {{"A", "", "+420-3"}}},
        {"an FN that repeats a tel: URI's number, with its parameters or without, is no name",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "FN:+420603", "TEL:tel:+420603;ext=7", "END:VCARD", "BEGIN:VCARD",
               "VERSION:4.0", "FN:+420603;ext=7", "TEL;VALUE=uri:tel:+420603;ext=7", "END:VCARD"}),
         {{"", "", "+420603;ext=7"}, {"", "", "+420603;ext=7"}}},
        {"without a preferred phone, a cell number; quoted type lists count",
         crlf({"BEGIN:VCARD", "VERSION:4.0", "FN:A", "TEL;TYPE=home:1", "TEL;TYPE=\"voice,cell\":2",
               "END:VCARD"}),
         {{"A", "", "2"}}},
        {"without a preferred or cell phone, the first; empty ones do not count",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "FN:A", "TEL;TYPE=cell:", "TEL;TYPE=home:1",
               "TEL;TYPE=work:2", "END:VCARD"}),
         {{"A", "", "1"}}},
        {"a card with no name and no phone is skipped; the others stay, blank lines between",
         crlf({"BEGIN:VCARD", "VERSION:3.0", "N:;;;;", "FN:", "EMAIL:a@localhost", "END:VCARD", "",
               "BEGIN:VCARD", "VERSION:3.0", "FN:B", "END:VCARD"}),
         {{"B", "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // Caught inside the loop, so that one unreadable file fails its own case and the rest
        // still run. The line number in the message leads to the place in the card text.
        try {
            EXPECT_EQ(import(c.file).records, c.records);
        } catch (const VCardError& e) {
            ADD_FAILURE() << "line " << e.line() << ": " << e.what();
        }
    }
}

// Puts n and tel into one 3.0 card and checks both the fitted texts and the exact wording of the
// messages. Names hold 20 characters and a phone 15, counted in characters and not in UTF-8 bytes.
TEST(VCardImport, FittingCutsAndReplacesAndSaysSo)
{
    struct Case {
        const char* rule;
        // The raw value after "N:", so the surname comes first and 3.0 escapes would apply.
        const char* n;
        const char* tel;
        Record record;
        // Whole messages in UTF-8, in the order first name, surname, phone, whatever the order in
        // the card.
        std::vector<std::string> changes;
    };
    // "+420 777 111 22" is exactly 15 characters and stays as it is. "+420 777 111 222 333" is 20;
    // without spaces it is still 16, so the last "3" goes and a message says so. "+420 (777)
    // 111-22.2/3" shrinks to 14 without its separators, and losing only those gives no message.
    const Case cases[] = {
        {"texts that fit change nothing", "Novák;Jiří;;;", "123", {jiri, novak, "123"}, {}},
        {"a surname of 21 characters keeps its first 20", "Žluťoučkýkůňúpělďábel;Jan;;;", "1",
         {"Jan", "\x8Elu\x9Dou\xE8k\xFDk\xF9\xF2\xFAp\xECl\xEF\xE1" "be", "1"},
         {"surname cut to 20 characters: \"Žluťoučkýkůňúpělďábe\" kept, \"l\" left out"}},
        {"a phone that does not fit loses its separators first", ";Jan;;;", "+420 (777) 111-22.2/3",
         {"Jan", "", "+4207771112223"}, {}},
        {"a phone that fits keeps its separators", ";Jan;;;", "+420 777 111 22", {"Jan", "", "+420 777 111 22"}, {}},
        {"a phone without separators that does not fit is cut and said", ";Jan;;;", "+420 777 111 222 333",
         {"Jan", "", "+42077711122233"},
         {R"(phone cut to 15 characters: "+42077711122233" kept, "3" left out)"}},
        {"only the phone loses separators", "Dvořák-Novák-Černý-XY;Jan;;;", "1",
         {"Jan", "Dvo\xF8\xE1k-Nov\xE1k-\xC8" "ern\xFD-X", "1"},
         {R"(surname cut to 20 characters: "Dvořák-Novák-Černý-X" kept, "Y" left out)"}},
        {R"(characters outside Windows-1250 become "?", a real "?" does not count)", "Åström?;Σοφία;;;",
         "1", {"?????", "?str\xF6m?", "1"},
         {"first name: 5 characters that Windows-1250 lacks became \"?\"",
          "surname: 1 character that Windows-1250 lacks became \"?\""}},

    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const Imported imported = import(crlf({"BEGIN:VCARD", "VERSION:3.0"}) + "N:" + c.n + "\r\nTEL:" +
                                         c.tel + "\r\nEND:VCARD\r\n");
        // ASSERT and not EXPECT, because records[0] below would be out of range on an empty
        // result. It leaves the whole test, so the cases after a failing one don't run.
        ASSERT_EQ(imported.records.size(), 1u);
        EXPECT_EQ(imported.records[0], c.record);
        EXPECT_EQ(imported.changes, c.changes);
    }
}

// Keeps two kinds of "?" apart: a byte that can't be decoded, and a valid character that has no
// place in Windows-1250. Both put the same mark into the record, so only the messages tell them
// apart.
TEST(VCardImport, BytesThatAreNotUtf8AreNoCharactersWindows1250Lacks)
{
    // Said to be UTF-8, so not read as Windows-1250; each byte becomes "?".
    const Imported imported = import(crlf({"BEGIN:VCARD", "VERSION:2.1", "N;CHARSET=UTF-8:Nov\xC3;J\xE8\xE8\xE2\x82\xAC",
                                           "FN:x", "TEL:\xE2\x98\x8E", "END:VCARD"}));
    ASSERT_EQ(imported.records.size(), 1u);
    // C3 opens a two-byte character but ";" follows, so it alone is bad and the ";" still
    // separates surname from first name. The two E8 bytes are bad likewise, while E2 82 AC is a
    // valid euro sign and becomes 80. The phone's E2 98 8E is a valid character too, only one that
    // Windows-1250 lacks.
    EXPECT_EQ(imported.records[0], (Record{"J??\x80", "Nov?", "?"}));
    EXPECT_EQ(imported.changes, (std::vector<std::string>{
                                    "first name: 2 bytes that are not UTF-8 became \"?\"",
                                    "surname: 1 byte that is not UTF-8 became \"?\"",
                                    "phone: 1 character that Windows-1250 lacks became \"?\""}));
}

// Fixes the order of the steps: the parameters go first, and the separators only if the number
// alone is still too long. "+1-418-656-9254;ext=102" has 23 characters, but the number by itself
// has 15 and so keeps its hyphens. "+420-777-111-222-3" has 18 and shrinks to 14 without them.
TEST(VCardImport, ATelUriKeepsItsParametersOnlyWhereAllOfItFits)
{
    struct Case {
        const char* rule;
        // The complete TEL line with its parameters, not just the value as in the fitting test
        // above.
        const char* tel;
        std::string telefon;
        std::vector<std::string> changes;
    };
    const Case cases[] = {
        {"a URI that fits is kept whole", "TEL;VALUE=uri:tel:+420603;ext=7", "+420603;ext=7", {}},
        {"a number too long with its extension loses the extension, never a piece of it",
         "TEL;VALUE=uri;TYPE=\"work,voice\":tel:+1-418-656-9254;ext=102", "+1-418-656-9254",
         {R"(phone: ";ext=102" left out, as the number with it does not fit 15 characters)"}},
        {"every parameter goes, phone-context too", "TEL;VALUE=uri:tel:863-1234;phone-context=+1-914-555",
         "863-1234",
         {R"(phone: ";phone-context=+1-914-555" left out, as the number with it does not fit 15 characters)"}},
        {"the number alone then loses its separators", "TEL;VALUE=uri:tel:+420-777-111-222-3;isub=1",
         "+4207771112223",
         {R"(phone: ";isub=1" left out, as the number with it does not fit 15 characters)"}},
        {"without VALUE=uri it is a URI too", "TEL:tel:+1-418-656-9254;ext=102", "+1-418-656-9254",
         {R"(phone: ";ext=102" left out, as the number with it does not fit 15 characters)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const Imported imported =
            import(crlf({"BEGIN:VCARD", "VERSION:4.0", "FN:A", c.tel, "END:VCARD"}));
        ASSERT_EQ(imported.records.size(), 1u);
        EXPECT_EQ(imported.records[0].telefon, c.telefon);
        EXPECT_EQ(imported.changes, c.changes);
    }
}

// Servers write tel: URIs into 3.0 cards without VALUE=uri, and some 4.0
// cards too: a phone all the same, never "tel:" and a number cut short.
TEST(VCardImport, ATelUriIsAPhoneInEveryVersionWithOrWithoutValueUri)
{
    // "+420602000001" has 13 characters; with ";ext=12" it has 20, over the 15 that fit, so the
    // extension goes. "+420603;ext=7" has 13 in all and stays whole. The scheme counts in either
    // case and after a leading space.
    const struct {
        const char* tel;
        std::string telefon;
        std::vector<std::string> changes;
    } cases[] = {
        {"TEL;VALUE=uri;TYPE=cell:tel:+420602000001", "+420602000001", {}},
        {"TEL;TYPE=cell:tel:+420602000001", "+420602000001", {}},
        {"TEL:TEL:+420602000001", "+420602000001", {}},
        {"TEL: tel:602000001", "602000001", {}},
        {"TEL:tel:+420602000001;ext=12", "+420602000001",
         {R"(phone: ";ext=12" left out, as the number with it does not fit 15 characters)"}},
        {"TEL;VALUE=uri:tel:+420602000001;ext=12", "+420602000001",
         {R"(phone: ";ext=12" left out, as the number with it does not fit 15 characters)"}},
        {"TEL:tel:+420603;ext=7", "+420603;ext=7", {}},
    };
    // Runs the same lines under each version with the same expectation, so a rule that depends on
    // the version shows up as a failure.
    for (const char* version : {"VERSION:2.1", "VERSION:3.0", "VERSION:4.0"}) {
        for (const auto& c : cases) {
            // Names the version as well as the line, since the line alone would not tell which of
            // the three passes failed.
            SCOPED_TRACE(std::string(version) + ", " + c.tel);
            const Imported imported = import(crlf({"BEGIN:VCARD", version, "N:Nov\xC3\xA1k;Jan", c.tel, "END:VCARD"}));
            ASSERT_EQ(imported.records.size(), 1u);
            EXPECT_EQ(imported.records[0].telefon, c.telefon);
            EXPECT_EQ(imported.changes, c.changes);
        }
    }
}

TEST(VCardImport, AUidIsTheKeyWithOrWithoutItsUrn)
{
    // Already in the form expected back: 36 characters with no prefix. The variants below put the
    // prefix in small or capital letters, or spaces, in front of it.
    const std::string key = "0b8f0a36-5c3e-8d2a-9f7b-1c2d3e4f5a6b";
    for (const std::string& uid : {key, "urn:uuid:" + key, "URN:UUID:" + key, "  urn:uuid:" + key}) {
        SCOPED_TRACE(uid);
        const std::vector<VCard> cards = readVCards(crlf({"BEGIN:VCARD", "VERSION:4.0", "FN:A"}) + "UID:" + uid +
                                                    "\r\nEND:VCARD\r\n");
        // at() throws if no card was read, where [] would be undefined behaviour.
        EXPECT_EQ(cardUid(cards.at(0)), key);
    }
    // A card without a UID gives an empty string and no error, so callers have to treat "" as no
    // key.
    EXPECT_EQ(cardUid(readVCards(crlf({"BEGIN:VCARD", "FN:A", "END:VCARD"})).at(0)), "");
}

namespace {

// Builds the list through Pridat, in the order given. A refused contact marks the test as failed
// but the list is still returned, one shorter. ASSERT_TRUE would not compile here, because it
// returns without a value.
TAdresar listOf(const std::vector<Record>& records)
{
    TAdresar list;
    for (const Record& r : records)
        EXPECT_TRUE(list.Pridat(r.jmeno, r.prijmeni, r.telefon));
    return list;
}

std::vector<Record> recordsOf(const TAdresar& list)
{
    std::vector<Record> records;
    // Slots count from 1 up to and including pocet(), not from 0.
    for (int i = 1; i <= list.pocet(); ++i) {
        const TKontakt& k = list.slot(i);
        records.push_back({std::string(k.jmeno.text()), std::string(k.prijmeni.text()),
                           std::string(k.telefon.text())});
    }
    return records;
}

} // namespace

TEST(VCardExport, WritesNFnAndTelWithCrlf)
{
    const TAdresar list = listOf({{jiri, novak, "123 456"}, {"", "", "+420 777"}, {"Jan", "", ""}});
    // The UIDs are asked for and not written out, so the test fixes where they stand in the text
    // and not what they are.
    const std::vector<std::string> uids = recordUids(list);
    // Returns a temporary string. The c_str() pointers taken from it below hold only until the end
    // of the comparison's expression, which is enough, as crlf copies the text within it.
    const auto uid = [&](std::size_t i) { return "UID:" + uids[i]; };
    // The contact with only a phone gets the phone as its FN; on import an FN that repeats the
    // phone is no name, so it does not turn into one. The contact without a phone gets no TEL
    // line.
    EXPECT_EQ(exportVCards(list, VCardVersion::V3_0),
              crlf({"BEGIN:VCARD", "VERSION:3.0", uid(0).c_str(), "N:Novák;Jiří;;;", "FN:Jiří Novák",
                    "TEL:123 456", "END:VCARD",
                    "BEGIN:VCARD", "VERSION:3.0", uid(1).c_str(), "N:;;;;", "FN:+420 777", "TEL:+420 777",
                    "END:VCARD",
                    "BEGIN:VCARD", "VERSION:3.0", uid(2).c_str(), "N:;Jan;;;", "FN:Jan", "END:VCARD"}));
    const std::string v4 = exportVCards(list, VCardVersion::V4_0);
    // Two lines of 11 characters, each with CRLF, make 26.
    EXPECT_EQ(v4.substr(0, 26), "BEGIN:VCARD\r\nVERSION:4.0\r\n");
    // "UID:", "urn:uuid:", a UID of 36 characters and CRLF. The 3.0 card above has the UID without
    // the "urn:uuid:".
    EXPECT_EQ(v4.substr(26, 4 + 9 + 36 + 2), "UID:urn:uuid:" + uids[0] + "\r\n");
}

TEST(VCardExport, ALengthByteBeyondItsFieldIsCutToTheField)
{
    TAdresar list = listOf({{"Jan", "Novak", "1"}});
    TKontakt& k = list.slot(1);
    // Sets the lengths past what the fields hold, 20 for names and 15 for the phone: once far
    // beyond, and twice by just one, where an off-by-one limit would show.
    k.jmeno.length = 255;
    k.prijmeni.length = 21;
    k.telefon.length = 16;
    // One letter per field, so that reading too far gives a wrong count or a stray character in
    // the text.
    k.jmeno.bytes.fill('j');
    k.prijmeni.bytes.fill('p');
    k.telefon.bytes.fill('7');
    const std::string cards = exportVCards(list, VCardVersion::V3_0);
    // The N line is matched from the line break before it to the one after it, so a single letter
    // too many or too few fails.
    EXPECT_NE(cards.find("\r\nN:" + std::string(20, 'p') + ';' + std::string(20, 'j') + ";;;\r\n"),
              std::string::npos)
        << cards;
    EXPECT_NE(cards.find("\r\nTEL:" + std::string(15, '7') + "\r\n"), std::string::npos) << cards;
}

TEST(VCardRoundTrip, ExportThenImportGivesTheSameBytes)
{
    // Every byte of the code page, control characters included, spread over
    // full-length fields.
    std::vector<Record> everyByte;
    // The inner loop advances b. A record takes 20 + 20 + 15 = 55 bytes, so four records use 1 to
    // 220; the fifth gets 221 to 240 as first name, 241 to 255 as surname and no phone. b is an
    // int because it has to reach 256 to end the loop.
    for (int b = 1; b < 256;) {
        Record r;
        for (std::string* field : {&r.jmeno, &r.prijmeni, &r.telefon})
            for (std::size_t n = field == &r.telefon ? 15 : 20; n > 0 && b < 256; --n)
                *field += static_cast<char>(b++);
        everyByte.push_back(r);
    }
    // The loop above starts at 1, so NUL is covered here, at the start of a text and as a whole
    // one. The explicit lengths are needed because a C string would end at it.
    everyByte.push_back({std::string("\0a", 2), std::string(1, '\0'), "0"});

    struct Case {
        const char* what;
        std::vector<Record> records;
    };
    // Phones such as "tel:603" and " TEL:6;x" are stored texts that look like tel: URIs. An import
    // takes such a URI apart when another program wrote it, yet these have to come back with
    // prefix, space and parameter intact.
    const std::vector<Case> cases = {
        {"Czech names at full length",
         {{jiri, novak, "+420 777 123 45"},
          {"P\xF8\xED" "li\x9A\x9Elu\x9Dou\xE8k\xFDk\xF9\xF2\xFAp\xECl", zluva + "\xEF\xE1" "belsk\xE9\xF3" "dy",
           "123"}}},
        {"separators, escapes and spaces at the ends",
         {{" a,b;c\\d ", "x\ny\\n", " ; "}, {"\\", ",", ";"}}},
        {"no names, only a phone; no phone", {{"", "", "603 123 456"}, {"", "", " 603\r"}, {"", "", "tel:603"}, {"", "", " TEL:6;x"}, {"", "", "\ntel:6"}, {"Jan", "", ""}, {"", "Nov\xE1k", ""}}},
        {"every byte", everyByte},
    };
    for (const Case& c : cases) {
        for (const VCardVersion version : {VCardVersion::V3_0, VCardVersion::V4_0}) {
            SCOPED_TRACE(std::string(c.what) + (version == VCardVersion::V3_0 ? ", 3.0" : ", 4.0"));
            const TAdresar list = listOf(c.records);
            const Imported imported = import(exportVCards(list, version));
            // Compares with what the list holds and not with c.records, since a list need not keep
            // a text as given: the long first name in the first case has 22 bytes, more than the
            // field's 20.
            EXPECT_EQ(imported.records, recordsOf(list));
            // No message may appear, because texts taken from a list already fit the fields and
            // the code page.
            EXPECT_EQ(imported.changes, std::vector<std::string>{});
        }
    }
}

TEST(VCardRoundTrip, AContactWithoutAnyTextIsTheOneThatDoesNotComeBack)
{
    // contactFromCard finds no contact in a card with no name and no phone,
    // ours too; adresar-vcard import knows ours by its UID (tool_test).
    const TAdresar list = listOf({{"", "", ""}, {"Jan", "", ""}});
    // The extra parentheses around the expected vector are needed: the preprocessor does not group
    // by braces and would split the macro's arguments at the commas.
    EXPECT_EQ(import(exportVCards(list, VCardVersion::V3_0)).records, (std::vector<Record>{{"Jan", "", ""}}));
}
