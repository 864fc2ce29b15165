#include "cardupdate.h"

#include "listmerge.h"
#include "vcard.h"
#include "vcardcontacts.h"
#include "vcardcontentline.h"
#include "vcardlines.h"
#include "windows1250.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iconv.h>
#include <map>
#include <utility>
#include <vector>

namespace {

// One physical line of the card's bytes: where it starts, where its text
// ends, and where its line end ends.
struct PhysicalLine {
    // Byte offsets into the whole input: "N:A" with CRLF at offset 0 gives 0, 3 and 5. A last line
    // without a line end has textEnd equal to end.
    std::size_t start, textEnd, end;
};

// The lines as the reader counts them: CRLF, LF, CR and CR CR LF end one.
std::vector<PhysicalLine> physicalLines(std::string_view bytes)
{
    std::vector<PhysicalLine> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n')
            continue;
        std::size_t end = i + 1;
        // The longest line end is tried first. Taken as a lone CR, the start of CR CR LF would
        // count an extra line, and every later line number would miss its property.
        if (bytes[i] == '\r' && bytes.substr(i, 3) == "\r\r\n")
            end = i + 3;
        else if (bytes[i] == '\r' && bytes.substr(i, 2) == "\r\n")
            end = i + 2;
        lines.push_back({start, i, end});
        start = end;
        // The loop's own increment then lands on the first byte of the next line.
        i = end - 1;
    }
    // Text after the last line end is a line too; input that ends with a line end adds no empty
    // one.
    if (start < bytes.size())
        lines.push_back({start, bytes.size(), bytes.size()});
    return lines;
}

// The one card of a file, and whether the reader took its text for
// Windows-1250, as it takes text that names no CHARSET and is not UTF-8.
struct OneCard {
    VCard card;
    bool windows1250 = false;
};

std::optional<OneCard> oneCard(std::string_view bytes)
{
    OneCard found;
    std::vector<VCard> cards;
    try {
        cards = readVCards(bytes, [&found](VCardReader::Notice kind, int, const std::string&) {
            found.windows1250 = found.windows1250 || kind == VCardReader::Notice::ReadAsWindows1250;
        });
    } catch (const VCardError&) {
        return std::nullopt;
    }
    if (cards.size() != 1)
        return std::nullopt;
    found.card = std::move(cards.front());
    return found;
}

// A record's texts as the card reads them; empty ones where it holds no contact.
TKontakt recordOfCard(const VCard& card)
{
    const std::optional<CardContact> contact = contactFromCard(card);
    return contact ? recordOf(fitToRecord(*contact)) : TKontakt{};
}

bool isAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTF-8 text in a character set that iconv knows; nullopt where the set is
// unknown or lacks a character.
std::optional<std::string> inCharset(std::string_view utf8, const std::string& charset)
{
    // iconv's documented failure value.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto noConverter = reinterpret_cast<iconv_t>(-1);
    const iconv_t cd = ::iconv_open(charset.c_str(), "UTF-8");
    if (cd == noConverter)
        return std::nullopt;
    std::string out(utf8.size() * 4 + 16, '\0');
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): iconv's input is not written
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* at = out.data();
    std::size_t outLeft = out.size();
    // The second call ends a stateful encoding's shift.
    const bool converted = ::iconv(cd, &in, &inLeft, &at, &outLeft) != static_cast<std::size_t>(-1) &&
                           ::iconv(cd, nullptr, nullptr, &at, &outLeft) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    if (!converted)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(at - out.data()));
    return out;
}

// A parameter's name as the reader takes it: 2.1's bare ones are an
// encoding or a type.
std::string parameterName(std::string_view parameter)
{
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos)
        return vcard::upperCase(parameter.substr(0, equals));
    const std::string bare = vcard::upperCase(parameter);
    const bool encoding = bare == "QUOTED-PRINTABLE" || bare == "BASE64" || bare == "B" || bare == "8BIT" ||
                          bare == "7BIT";
    return encoding ? "ENCODING" : "TYPE";
}

// A content line's head as written, unfolded: its group and name, and its
// parameters each as written.
struct Head {
    std::string name;
    std::vector<std::string> parameters;

    void drop(std::string_view parameter)
    {
        std::erase_if(parameters, [&](const std::string& p) { return parameterName(p) == parameter; });
    }
    [[nodiscard]] std::string text() const
    {
        std::string out = name;
        for (const std::string& parameter : parameters)
            (out += ';') += parameter;
        return out;
    }
};

Head headOf(std::string_view text)
{
    Head head;
    std::size_t i = 0;
    while (i < text.size() && text[i] != ';')
        ++i;
    head.name = std::string(text.substr(0, i));
    while (i < text.size()) {
        std::size_t end = i + 1;
        bool quoted = false;
        while (end < text.size() && (quoted || text[end] != ';')) {
            quoted ^= text[end] == '"';
            ++end;
        }
        head.parameters.emplace_back(text.substr(i + 1, end - i - 1));
        i = end;
    }
    return head;
}

// The card as its bytes have it, and its lines changed: each property's
// lines replaced or removed, lines put before others; every other line
// stays byte for byte.
class CardEdit {
public:
    CardEdit(std::string_view bytes, const OneCard& read)
        : bytes_(bytes), lines_(physicalLines(bytes)), card_(read.card), windows1250_(read.windows1250)
    {
        bom_ = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    }

    [[nodiscard]] bool version21() const { return card_.version == "2.1"; }

    // The property's head, as written over however many lines it is folded.
    [[nodiscard]] std::optional<Head> head(const VCardProperty& property) const
    {
        std::string unfolded;
        for (int line = property.line; line <= property.lastLine; ++line) {
            const std::string_view text = lineText(line);
            unfolded += line == property.line ? text : vcard::isIndented(text) ? text.substr(1) : text;
        }
        try {
            std::size_t valueStart = 0;
            (void)vcard::parseHead(unfolded, property.line, valueStart);
            return headOf(std::string_view(unfolded).substr(0, valueStart - 1));
        } catch (const VCardError&) {
            return std::nullopt;
        }
    }

    // The property's lines, its folded and continued ones with it, become
    // `content`, lines that `written` made; an empty one removes them.
    void replace(const VCardProperty& property, const std::string& content)
    {
        replaced_[property.line] = {property.lastLine, content};
    }
    void insertBefore(int line, const std::string& content) { inserted_.emplace(line, content); }

    // Where END:VCARD is; 0 where no line of its own holds it.
    [[nodiscard]] int endLine() const
    {
        for (int line = static_cast<int>(lines_.size()); line > 0; --line)
            if (vcard::isCardLine(lineText(line), "END"))
                return line;
        return 0;
    }

    // A content line in the form this card writes it: the value in the
    // property's CHARSET, or for a card read as Windows-1250 in that, and
    // quoted-printable where the property is; or, with `utf8` or where that
    // set lacks a character, in UTF-8, CHARSET dropped where the version's
    // own is UTF-8 and named where it is not (2.1). Folded as the version
    // allows, ended as the card's line at `line` is.
    [[nodiscard]] std::string written(Head head, std::string_view value, bool utf8, int line) const
    {
        const std::string ending = lineEnd(line);
        const bool quotedPrintable =
            std::any_of(head.parameters.begin(), head.parameters.end(), [](const std::string& p) {
                return parameterName(p) == "ENCODING" &&
                       vcard::equalsIgnoringCase(p.substr(p.find('=') + 1), "QUOTED-PRINTABLE");
            });
        std::optional<std::string> bytes;
        if (!utf8) {
            const auto charset = std::find_if(head.parameters.begin(), head.parameters.end(),
                                              [](const std::string& p) { return parameterName(p) == "CHARSET"; });
            if (charset != head.parameters.end())
                bytes = inCharset(value, charset->substr(charset->find('=') + 1));
            else if (windows1250_ && !isAscii(value))
                bytes = windows1250Of(value);
            else
                bytes = std::string(value);
        }
        if (!bytes) {
            bytes = std::string(value);
            head.drop("CHARSET");
            if (version21() && !isAscii(value))
                head.parameters.emplace_back("CHARSET=UTF-8");
        }
        std::string text = head.text() + ':';
        if (quotedPrintable)
            return quotedPrintableLine(text, *bytes, ending);
        if (!version21())
            return withLineEnd(foldLine(text + *bytes), ending);
        // 2.1 folds only before white space that stays in the value, so its
        // lines stay whole; a line break in the value ends a line with a
        // backslash, the value going on on the next.
        for (const char c : *bytes) {
            if (c == '\n')
                text += '\\' + ending;
            else
                text += c;
        }
        return text + ending;
    }

    [[nodiscard]] std::string result() const
    {
        std::string out(bytes_.substr(0, bom_));
        for (int line = 1; line <= static_cast<int>(lines_.size()); ++line) {
            const auto [first, last] = inserted_.equal_range(line);
            for (auto insertion = first; insertion != last; ++insertion)
                out += insertion->second;
            if (const auto found = replaced_.find(line); found != replaced_.end()) {
                out += found->second.second;
                line = found->second.first;
                continue;
            }
            const PhysicalLine& physical = lines_[static_cast<std::size_t>(line - 1)];
            const std::size_t start = line == 1 ? physical.start + bom_ : physical.start;
            out += bytes_.substr(start, physical.end - start);
        }
        return out;
    }

    // The line end the card has at a line, or its first line's.
    [[nodiscard]] std::string lineEnd(int line) const
    {
        for (const int at : {line, 1}) {
            if (at < 1 || at > static_cast<int>(lines_.size()))
                continue;
            const PhysicalLine& physical = lines_[static_cast<std::size_t>(at - 1)];
            if (physical.end > physical.textEnd)
                return std::string(bytes_.substr(physical.textEnd, physical.end - physical.textEnd));
        }
        return "\r\n";
    }

private:
    [[nodiscard]] std::string_view lineText(int line) const
    {
        const PhysicalLine& physical = lines_.at(static_cast<std::size_t>(line - 1));
        const std::size_t start = line == 1 ? physical.start + bom_ : physical.start;
        return bytes_.substr(start, physical.textEnd - start);
    }

    // Windows-1250 that reads back as the reader's own table reads it.
    static std::optional<std::string> windows1250Of(std::string_view utf8)
    {
        std::size_t replaced = 0;
        std::string bytes = utf8ToWindows1250(utf8, replaced);
        return replaced == 0 ? std::optional(std::move(bytes)) : std::nullopt;
    }

    // foldLine ends lines with CRLF; the card keeps its own.
    static std::string withLineEnd(const std::string& folded, const std::string& ending)
    {
        std::string out;
        for (std::size_t at = 0;;) {
            const std::size_t crlf = folded.find("\r\n", at);
            if (crlf == std::string::npos)
                return out + folded.substr(at);
            out += folded.substr(at, crlf - at) + ending;
            at = crlf + 2;
        }
    }

    // Quoted-printable with soft line breaks before 76 octets; a space that
    // would end a line is encoded, as mail transports drop such spaces.
    static std::string quotedPrintableLine(std::string text, std::string_view bytes, const std::string& ending)
    {
        static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                     '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
        std::size_t column = text.size();
        const auto encodeTrailingSpace = [&] {
            if (!text.empty() && text.back() == ' ') {
                text.back() = '=';
                text += "20";
            }
        };
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            std::string token(1, c);
            if ((byte < 33 || byte > 126 || c == '=') && c != ' ')
                token = {'=', hex[byte >> 4], hex[byte & 0xF]};
            if (column + token.size() > 73) {
                encodeTrailingSpace();
                text += '=' + ending;
                column = 0;
            }
            text += token;
            column += token.size();
        }
        encodeTrailingSpace();
        return text + ending;
    }

    std::string_view bytes_;
    std::vector<PhysicalLine> lines_;
    const VCard& card_;
    bool windows1250_;
    std::size_t bom_ = 0;
    // By the first line: the last line replaced, and the lines in its place.
    std::map<int, std::pair<int, std::string>> replaced_;
    std::multimap<int, std::string> inserted_;  // by the line they go before
};

// Text as a value of the card's version: escaped; 2.1 knows no escape but
// "\;", and writes a line break as it is (see CardEdit::written).
std::string textValue(std::string_view text, bool version21)
{
    if (!version21)
        return escapeText(text);
    std::string out;
    for (const char c : text) {
        if (c == ';')
            out += '\\';
        out += c;
    }
    return out;
}

// The parts of a text value after the first two, as written: ";" and
// what follows the given name, or nothing where N has no more.
std::string nameRest(std::string_view value)
{
    std::size_t separators = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\')
            ++i;
        else if (value[i] == ';' && ++separators == 2)
            return std::string(value.substr(i));
    }
    return {};
}

// A text value's part at `index`, split at unescaped ';', as written.
std::string partAsWritten(std::string_view value, std::size_t index)
{
    std::size_t separators = 0, start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '\\') {
            ++i;
        } else if (i == value.size() || value[i] == ';') {
            if (separators++ == index)
                return std::string(value.substr(start, std::min(i, value.size()) - start));
            start = i + 1;
        }
    }
    return {};
}

// Whether a number can stand in a tel: URI as it is: a URI has no white
// space, and of the rest a phone needs only these.
bool fitsATelUri(std::string_view number)
{
    return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               std::strchr("+-.()*#;=", c) != nullptr;
    });
}

// The TEL's value for a new number, in the form the old one had: a tel: URI
// stays one, with VALUE=uri where it had it, as long as the number can be
// one; otherwise text. A number that would read as a URI is written as one.
std::string phoneValue(Head& head, std::string_view oldValue, const std::string& number, bool version21)
{
    const std::size_t scheme = telSchemeLength(unescapeText(oldValue, version21 ? "2.1" : "3.0"));
    const bool uri = scheme > 0 && fitsATelUri(number);
    if (!uri)
        head.drop("VALUE");
    const std::string prefix = uri ? std::string(trimmedText(oldValue).substr(0, 4))
                               : telSchemeLength(number) > 0 ? "tel:"
                                                             : "";
    // A URI value has no escapes; text has.
    const bool uriValue = std::any_of(head.parameters.begin(), head.parameters.end(), [](const std::string& p) {
        return parameterName(p) == "VALUE" && vcard::equalsIgnoringCase(p.substr(p.find('=') + 1), "uri");
    });
    return prefix + (uri && uriValue ? number : textValue(number, version21));
}

// Where each text of the card after the update reads as it should: as
// wanted; a text the edit did not change, as the card held it; and a phone
// cleared, as another of the card's numbers, which stays (the link holds
// the record's texts, not the card's).
bool readsBackAs(const TKontakt& read, const TKontakt& held, const TKontakt& now, const TKontakt& wanted)
{
    const auto fine = [](std::string_view r, std::string_view h, std::string_view n, std::string_view w) {
        return r == w || (n == w && r == h);
    };
    const bool phone = fine(read.telefon.text(), held.telefon.text(), now.telefon.text(), wanted.telefon.text()) ||
                       (wanted.telefon.text().empty() && !read.telefon.text().empty());
    return fine(read.jmeno.text(), held.jmeno.text(), now.jmeno.text(), wanted.jmeno.text()) &&
           fine(read.prijmeni.text(), held.prijmeni.text(), now.prijmeni.text(), wanted.prijmeni.text()) && phone;
}

// The phone's change: its TEL rewritten or removed, or a TEL added where the
// record held none of the card's numbers.
std::optional<std::string> withPhone(std::string_view bytes, const OneCard& read, const TKontakt& now,
                                     const TKontakt& wanted, bool utf8)
{
    CardEdit edit(bytes, read);
    const VCard& card = read.card;
    // Nothing to write where the card reads as the phone already: one of
    // the numbers the record held none of, taken back.
    if (now.telefon.text() == wanted.telefon.text() || recordOfCard(card).telefon.text() == wanted.telefon.text())
        return std::string(bytes);
    const VCardProperty* phone = now.telefon.text().empty() ? nullptr : phoneProperty(card);
    const std::string number = textForCard(wanted.telefon.text());
    if (phone) {
        std::optional<Head> head = edit.head(*phone);
        if (!head)
            return std::nullopt;
        const std::string value = number.empty() ? std::string() : phoneValue(*head, phone->value, number, edit.version21());
        edit.replace(*phone, number.empty() ? std::string() : edit.written(*head, value, utf8, phone->line));
    } else if (!number.empty()) {
        // Before the card's other numbers, and preferred, where it has any.
        const std::vector<const VCardProperty*> others = card.all("TEL");
        const bool before = phoneProperty(card) != nullptr;
        const int line = before ? others.front()->line : edit.endLine();
        if (line == 0)
            return std::nullopt;
        Head head{"TEL", {}};
        if (before)
            head.parameters.emplace_back(card.version == "4.0" ? "PREF=1" : edit.version21() ? "PREF" : "TYPE=PREF");
        const std::string value = phoneValue(head, "", number, edit.version21());
        edit.insertBefore(line, edit.written(head, value, utf8, line));
    }
    return edit.result();
}

// The name a card is to hold: N's value, each part the edit did not change
// as written, whole where the record holds it cut; and what FN shows.
struct NameToWrite {
    std::string n;
    std::string shown;
    bool named = false;  // N holds a surname or a first name
};

NameToWrite nameToWrite(const VCard& card, const VCardProperty* n, const TKontakt& wanted)
{
    std::vector<std::string> parts = n ? splitText(n->value, ';', card.version) : std::vector<std::string>{};
    parts.resize(std::max<std::size_t>(parts.size(), 2));
    const TKontakt ofN = recordOf(fitToRecord({parts[1], parts[0], {}, {}}));
    const bool nameFromN = !parts[0].empty() || !parts[1].empty();
    const bool keepFamily = nameFromN && ofN.prijmeni.text() == wanted.prijmeni.text();
    const bool keepGiven = nameFromN && ofN.jmeno.text() == wanted.jmeno.text();
    const std::string family = keepFamily ? parts[0] : textForCard(wanted.prijmeni.text());
    const std::string given = keepGiven ? parts[1] : textForCard(wanted.jmeno.text());

    NameToWrite name;
    name.named = !family.empty() || !given.empty();
    name.shown = fullName(given, family);
    if (name.shown.empty()) {
        // A card without a name shows its phone.
        const std::optional<CardContact> contact = contactFromCard(card);
        name.shown = contact ? contact->phone : std::string();
    }
    const bool v21 = card.version == "2.1";
    const std::string written = n ? n->value : std::string(";;;;");
    name.n = (keepFamily ? partAsWritten(written, 0) : textValue(family, v21)) + ';' +
             (keepGiven ? partAsWritten(written, 1) : textValue(given, v21)) + nameRest(written);
    return name;
}

// A property's lines become one with the value given, its group and
// parameters kept; false where its head cannot be read.
bool rewrite(CardEdit& edit, const VCardProperty& property, std::string_view value, bool utf8)
{
    const std::optional<Head> head = edit.head(property);
    if (!head)
        return false;
    edit.replace(property, edit.written(*head, value, utf8, property.line));
    return true;
}

// N for a card that has none: after FN where there is one, else with an FN
// before END:VCARD; false where END:VCARD has no line of its own.
bool addName(CardEdit& edit, const VCardProperty* fn, const NameToWrite& name, bool utf8)
{
    const int line = fn ? fn->lastLine + 1 : edit.endLine();
    if (line == 0)
        return false;
    std::string added = edit.written({"N", {}}, name.n, utf8, line);
    if (!fn)
        added += edit.written({"FN", {}}, textValue(name.shown, edit.version21()), utf8, line);
    edit.insertBefore(line, added);
    return true;
}

// The name's change: N and FN rewritten where they differ from the name
// to write, N added where the card has none.
std::optional<std::string> withName(std::string_view bytes, const OneCard& read, const TKontakt& held,
                                    const TKontakt& now, const TKontakt& wanted, bool utf8)
{
    const VCard& card = read.card;
    // A card without a name shows its phone as FN: a new phone changes it.
    if (sameName(now, wanted) && sameName(recordOfCard(card), held))
        return std::string(bytes);
    const std::vector<const VCardProperty*> names = card.all("N"), displayed = card.all("FN");
    const VCardProperty* n = names.empty() ? nullptr : names.front();
    const VCardProperty* fn = displayed.empty() ? nullptr : displayed.front();
    const NameToWrite name = nameToWrite(card, n, wanted);

    CardEdit edit(bytes, read);
    if (n && name.n != n->value && !rewrite(edit, *n, name.n, utf8))
        return std::nullopt;
    if (fn && unescapeText(fn->value, card.version) != name.shown &&
        !rewrite(edit, *fn, textValue(name.shown, edit.version21()), utf8))
        return std::nullopt;
    if (!n && (name.named || !fn) && !addName(edit, fn, name, utf8))
        return std::nullopt;
    return edit.result();
}

// Whether a card once updated is the card it was: the same UID and version,
// and a contact in it.
bool isStillTheCard(const VCard& updated, const VCard& card)
{
    return cardUid(updated) == cardUid(card) && updated.version == card.version && contactFromCard(updated).has_value();
}

std::optional<std::string> updatedAs(std::string_view bytes, const OneCard& read, const TKontakt& now,
                                     const TKontakt& wanted, bool utf8)
{
    const TKontakt held = recordOfCard(read.card);
    const std::optional<std::string> phoneChanged = withPhone(bytes, read, now, wanted, utf8);
    if (!phoneChanged)
        return std::nullopt;
    const std::optional<OneCard> between = oneCard(*phoneChanged);
    if (!between)
        return std::nullopt;
    std::optional<std::string> out = withName(*phoneChanged, *between, held, now, wanted, utf8);
    if (!out)
        return std::nullopt;
    const std::optional<OneCard> again = oneCard(*out);
    if (!again || !isStillTheCard(again->card, read.card) ||
        !readsBackAs(recordOfCard(again->card), held, now, wanted))
        return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> updatedCard(std::string_view bytes, const TKontakt& now, const TKontakt& wanted)
{
    // UTF-16 and UTF-32 are read converted: their lines are not the bytes'.
    if (bytes.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::optional<OneCard> read = oneCard(bytes);
    if (!read)
        return std::nullopt;
    // In the card's own character sets first, then in UTF-8.
    std::optional<std::string> out = updatedAs(bytes, *read, now, wanted, false);
    return out ? out : updatedAs(bytes, *read, now, wanted, true);
}
