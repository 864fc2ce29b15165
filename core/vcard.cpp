/*
 * Reads vCard text into cards of decoded properties, and supplies the escaping and folding for
 * writing them. readVCards brings the bytes to UTF-8 where a byte-order mark asks for it, splits
 * them into physical lines, joins continued ones and has parseHead separate names and parameters
 * from the value. Transfer encoding is undone before the character set, while backslash escapes
 * stay in the values until splitText or unescapeText undoes them with the card's version. The
 * first error throws a VCardError, so no partial list comes back.
 */
#include "vcard.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iconv.h>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace {

// ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass unchanged.
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upperCase(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

// A dot is not among them, which is how parseHead finds the end of a group.
bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Closes the descriptor on each way out of convertToUtf8. iconv_t is held as a plain pointer, so
// unique_ptr can own it.
struct IconvCloser {
    void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};

enum class ConversionFailure { None, UnknownCharset, InvalidText };

// Converts to UTF-8 with iconv; on failure `failure` says why and nothing comes back.

std::string convertToUtf8(std::string_view bytes, const std::string& charset, ConversionFailure& failure)
{
    failure = ConversionFailure::None;
    iconv_t raw = ::iconv_open("UTF-8", charset.c_str());
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's documented failure value
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        failure = ConversionFailure::UnknownCharset;
        return {};
    }
    const std::unique_ptr<void, IconvCloser> cd(raw);
    // iconv takes a pointer to non-const input, so it works on a copy.
    std::string in(bytes);
    // Four bytes is the longest UTF-8 character, so one input byte per character fits at once; the
    // 16 leave room for short input. Where this is still too little, the loop below grows it.
    std::string out(in.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        // iconv advances both pointers and both counts itself, so a retry after an error resumes
        // where it stopped.
        if (::iconv(raw, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
            continue;
        // E2BIG only means that the output is full. Anything else is an invalid sequence or one
        // cut off at the end of the input.
        if (errno != E2BIG) {
            failure = ConversionFailure::InvalidText;
            return {};
        }
        // Resizing may move the buffer, so the position is kept as an offset and the pointer
        // rebuilt from it.
        const auto used = static_cast<std::size_t>(outPtr - out.data());
        out.resize(out.size() * 2);
        outPtr = out.data() + used;
        outLeft = out.size() - used;
    }
    // A stateful encoding may still have something to write.
    if (::iconv(raw, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
        failure = ConversionFailure::InvalidText;
        return {};
    }
    // Drops the unused zero bytes after the last one written.
    out.resize(static_cast<std::size_t>(outPtr - out.data()));
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Soft line breaks were joined while reading; a last "=" is one at the end of the file.
std::optional<std::string> decodeQuotedPrintable(std::string_view s)
{
    // Gives back raw bytes, still in the property's character set: "=E8" becomes the single byte
    // 0xE8.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '=') {
            out += s[i];
            continue;
        }
        if (i + 1 == s.size())
            break;
        const int hi = hexValue(s[i + 1]);
        // A "=" with just one character after it counts as broken, not as a line break.
        const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// A content line up to its value.
struct ContentLine {
    std::string group, name;
    std::vector<VCardParameter> parameters;
};

bool isEncoding(std::string_view bare)
{
    // The values that may stand without "ENCODING="; another bare word is taken as a type.
    const std::string_view encodings[] = {"QUOTED-PRINTABLE", "BASE64", "B", "8BIT", "7BIT"};
    return std::any_of(std::begin(encodings), std::end(encodings),
                       [&](std::string_view encoding) { return equalsIgnoringCase(bare, encoding); });
}

// RFC 6868: ^n is a line break, ^^ a caret and ^' a double quote.
std::string undoCaretEscapes(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both characters are consumed together, so "^^n" gives "^n" and not a caret with a line
        // break. A caret before anything else, or at the end, stays as text.
        if (s[i] == '^' && i + 1 < s.size()) {
            const char next = s[i + 1];
            if (next == 'n' || next == 'N') {
                out += '\n';
                ++i;
                continue;
            }
            if (next == '^' || next == '\'') {
                out += next == '^' ? '^' : '"';
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Parses the part before the value; `end` is where the value begins. Throws
// VCardError with what is wrong.
ContentLine parseHead(std::string_view line, int lineNumber, std::size_t& end)
{
    ContentLine result;
    std::size_t pos = 0;
    // Always throws, so code after a call of it can rely on the condition it checked.
    const auto fail = [&](const std::string& what) { throw VCardError(lineNumber, what); };
    // Moves `pos` past the name and gives back a view of it, empty where no name character stands
    // there.
    const auto readName = [&] {
        const std::size_t start = pos;
        while (pos < line.size() && isNameCharacter(line[pos]))
            ++pos;
        return line.substr(start, pos - start);
    };

    // What is read first may be a group: "item1.TEL:" gives the group "item1" and the name "TEL".
    std::string_view name = readName();
    if (pos < line.size() && line[pos] == '.') {
        result.group = std::string(name);
        ++pos;
        name = readName();
    }
    // Past this point line[pos] is ";" or ":", which the loop below needs in order to index
    // without a length check.
    if (name.empty() || pos == line.size() || (line[pos] != ';' && line[pos] != ':'))
        fail(pos == line.size() ? "a line without \":\", where a property NAME:value was expected"
                                : "not a property name: \"" + std::string(line.substr(0, pos + 1)) + "\"");
    // Names are stored in upper case, so later comparisons with "BEGIN" or "VERSION" can be exact.
    // The group keeps its case.
    result.name = upperCase(name);

    while (line[pos] == ';') {
        ++pos;
        const std::string_view parameterName = readName();
        if (parameterName.empty())
            fail("a parameter without a name");
        if (pos == line.size())
            fail("a line without \":\", where a property NAME:value was expected");
        VCardParameter parameter;
        if (line[pos] != '=') {
            // Version 2.1 writes a type or an encoding alone: ";CELL", ";QUOTED-PRINTABLE".
            parameter.name = isEncoding(parameterName) ? "ENCODING" : "TYPE";
            parameter.values.emplace_back(parameterName);
        } else {
            parameter.name = upperCase(parameterName);
            // One round per value: for "TYPE=home,work:" `pos` stands on "=", then on ",", and the
            // ":" ends the loop with two values. An empty value, as in "TYPE=:", is stored as an
            // empty string.
            do {
                ++pos;  // past "=" or ","
                // Inside quotes ",", ";" and ":" are text, so only the closing quote ends the
                // value.
                if (pos < line.size() && line[pos] == '"') {
                    const std::size_t close = line.find('"', pos + 1);
                    if (close == std::string_view::npos)
                        fail("a parameter value whose quotes are not closed");
                    parameter.values.push_back(undoCaretEscapes(line.substr(pos + 1, close - pos - 1)));
                    pos = close + 1;
                } else {
                    // Without any delimiter left the line has no value either; leaving the loop
                    // brings it to the error below.
                    const std::size_t stop = line.find_first_of(",;:", pos);
                    if (stop == std::string_view::npos)
                        break;
                    parameter.values.push_back(undoCaretEscapes(line.substr(pos, stop - pos)));
                    pos = stop;
                }
            } while (pos < line.size() && line[pos] == ',');
        }
        result.parameters.push_back(std::move(parameter));
        // Keeps the loop's condition within the line and refuses text between a closing quote and
        // the next delimiter.
        if (pos >= line.size() || (line[pos] != ';' && line[pos] != ':'))
            fail("a line without \":\", where a property NAME:value was expected");
    }
    end = pos + 1;
    return result;
}

// `name` is compared exactly and must be in upper case, as parseHead stores it; `value` may be in
// any case.
bool hasParameter(const std::vector<VCardParameter>& parameters, std::string_view name,
                  std::string_view value)
{
    for (const VCardParameter& parameter : parameters) {
        if (parameter.name != name)
            continue;
        for (const std::string& values : parameter.values) {
            // TYPE="cell,voice" is a list in quotes.
            std::string_view rest = values;
            // Each round tests the part before the next comma. For the last part `comma` is npos,
            // and substr then takes all that remains.
            for (;;) {
                const std::size_t comma = rest.find(',');
                if (equalsIgnoringCase(trimmed(rest.substr(0, comma)), value))
                    return true;
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
        }
    }
    return false;
}

bool isQuotedPrintable(const std::vector<VCardParameter>& parameters)
{
    return hasParameter(parameters, "ENCODING", "QUOTED-PRINTABLE");
}

bool isBinary(const std::vector<VCardParameter>& parameters)
{
    return hasParameter(parameters, "ENCODING", "BASE64") || hasParameter(parameters, "ENCODING", "B") ||
           hasParameter(parameters, "VALUE", "BINARY");
}

// The head of a line that may still be folded, for deciding how it continues;
// nullopt where it cannot be parsed yet.
std::optional<ContentLine> peekHead(std::string_view line)
{
    // The line number 0 is not seen by anyone, since the error is dropped here; readVCards parses
    // the unfolded line again and reports the real one.
    try {
        std::size_t end = 0;
        return parseHead(line, 0, end);
    } catch (const VCardError&) {
        return std::nullopt;
    }
}

// The views point into `text`, which must outlive them. Blank lines are kept, so an index plus one
// is the line number; a newline at the very end adds no extra line.
std::vector<std::string_view> physicalLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos)
            break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

bool isBlank(std::string_view line)
{
    return trimmed(line).empty();
}

} // namespace

bool VCardProperty::has(std::string_view parameterName, std::string_view value) const
{
    return hasParameter(parameters, parameterName, value);
}

// Passes over a parameter without values. `parameterName` must be in upper case, and the pointer
// lasts only while the property's parameters stay unchanged.
const std::string* VCardProperty::first(std::string_view parameterName) const
{
    const auto found = std::find_if(parameters.begin(), parameters.end(), [&](const VCardParameter& parameter) {
        return parameter.name == parameterName && !parameter.values.empty();
    });
    return found == parameters.end() ? nullptr : &found->values.front();
}

// In the order of the file. The pointers refer into `properties`, so adding to it or destroying
// the card makes them invalid.
std::vector<const VCardProperty*> VCard::all(std::string_view name) const
{
    std::vector<const VCardProperty*> found;
    for (const VCardProperty& property : properties)
        if (property.name == name)
            found.push_back(&property);
    return found;
}

std::vector<VCard> readVCards(std::string_view bytes)
{
    // Declared out here because `bytes`, and the lines cut from it, may view this string until the
    // end of the function.
    std::string converted;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    } else if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
        // Some desktop programs save UTF-16 with its byte-order mark.
        ConversionFailure failure{};
        // The mark is passed on with the text, since iconv tells the byte order from it.
        converted = convertToUtf8(bytes, "UTF-16", failure);
        if (failure != ConversionFailure::None)
            throw VCardError(1, "the file begins as UTF-16 but is not UTF-16 text");
        // A mark carried over by the conversion would otherwise become part of the first property
        // name.
        if (converted.substr(0, 3) == "\xEF\xBB\xBF")
            converted.erase(0, 3);
        bytes = converted;
    }

    const std::vector<std::string_view> lines = physicalLines(bytes);
    std::vector<VCard> cards;
    // Holds the card being read; empty between END and the next BEGIN, which is how nesting and
    // stray text are noticed.
    std::optional<VCard> card;

    for (std::size_t i = 0; i < lines.size();) {
        // Taken before unfolding, so an error in a folded line names the physical line where it
        // starts.
        const int lineNumber = static_cast<int>(i) + 1;
        if (isBlank(lines[i])) {
            ++i;
            continue;
        }
        if (lines[i].front() == ' ' || lines[i].front() == '\t')
            throw VCardError(lineNumber, "a continued line with nothing before it to continue");

        // Unfold: a line that begins with a space or tab continues the one before;
        // in quoted-printable a line that ends with "=" continues on the next.
        std::string logical(lines[i++]);
        // Parsed from the first physical line alone, since how the line continues depends on its
        // encoding. Where the head itself is folded this is empty, and only indented lines are
        // joined.
        const std::optional<ContentLine> head = peekHead(logical);
        const bool quotedPrintable = head && isQuotedPrintable(head->parameters);
        const bool binary = head && isBinary(head->parameters);
        while (i < lines.size()) {
            const std::string_view next = lines[i];
            // Tested before the indentation, because after a soft break a leading space belongs to
            // the text: "abc=" followed by " def" gives "abc def". The "=" is removed, and the
            // joined line's own last character decides about the next one.
            if (quotedPrintable && !logical.empty() && logical.back() == '=') {
                logical.pop_back();
                logical += next;
            } else if (!next.empty() && (next.front() == ' ' || next.front() == '\t')) {
                // Only the one character that marks the fold is removed; further spaces are part
                // of the value.
                logical += next.substr(1);
            } else if (binary && !next.empty() && next.find_first_of(":;") == std::string_view::npos) {
                // Version 2.1 lets base64 run on over unindented lines until a blank one.
            } else {
                break;
            }
            ++i;
        }

        std::size_t valueStart = 0;
        // This time the whole logical line is parsed, and a malformed head throws. `rawValue`
        // below views `logical`, so that string must not change from here on.
        ContentLine content = parseHead(logical, lineNumber, valueStart);
        const std::string_view rawValue = std::string_view(logical).substr(valueStart);

        if (content.name == "BEGIN") {
            if (!equalsIgnoringCase(trimmed(rawValue), "VCARD"))
                throw VCardError(lineNumber, "BEGIN:" + std::string(rawValue) + " where BEGIN:VCARD was expected");
            if (card)
                throw VCardError(lineNumber, "a card begins inside the card of line " + std::to_string(card->line));
            card.emplace();
            card->line = lineNumber;
            continue;
        }
        // Placed after BEGIN, which opens a card, and before everything that uses `card`.
        if (!card)
            throw VCardError(lineNumber, "text outside a card, before any BEGIN:VCARD");
        if (content.name == "END") {
            if (!equalsIgnoringCase(trimmed(rawValue), "VCARD"))
                throw VCardError(lineNumber, "END:" + std::string(rawValue) + " where END:VCARD was expected");
            cards.push_back(std::move(*card));
            card.reset();
            continue;
        }
        // Photos, keys and other binary values are left out of the card, though their lines had to
        // be well formed and inside one.
        if (isBinary(content.parameters))
            continue;

        VCardProperty property;
        property.group = std::move(content.group);
        property.name = std::move(content.name);
        property.parameters = std::move(content.parameters);
        property.line = lineNumber;
        // Comes before the character set, because quoted-printable encodes the bytes of that set:
        // "=E8" in windows-1250 is first 0xE8, then "č".
        if (isQuotedPrintable(property.parameters)) {
            std::optional<std::string> decoded = decodeQuotedPrintable(rawValue);
            if (!decoded)
                throw VCardError(lineNumber, "broken quoted-printable: \"=\" not followed by two hexadecimal digits");
            property.value = std::move(*decoded);
        } else {
            property.value = std::string(rawValue);
        }
        // `charset` points into the property's parameters, so it stays valid while the value is
        // replaced. Without this parameter the value's bytes are kept as they are, with no check
        // that they are UTF-8.
        if (const std::string* charset = property.first("CHARSET");
            charset && !equalsIgnoringCase(*charset, "UTF-8") && !equalsIgnoringCase(*charset, "UTF8")) {
            ConversionFailure failure{};
            property.value = convertToUtf8(property.value, *charset, failure);
            if (failure == ConversionFailure::UnknownCharset)
                throw VCardError(lineNumber, "unknown character set \"" + *charset + "\"");
            if (failure == ConversionFailure::InvalidText)
                throw VCardError(lineNumber, "text that is not valid in its character set \"" + *charset + "\"");
        }
        // The version is also kept as an ordinary property. If it occurs twice, the last one
        // counts.
        if (property.name == "VERSION")
            card->version = std::string(trimmed(property.value));
        card->properties.push_back(std::move(property));
    }
    // A file that ends inside a card is refused as a whole, even if earlier cards were complete.
    if (card)
        throw VCardError(card->line, "the card that begins here has no END:VCARD");
    return cards;
}

namespace {

// Undoes the escapes; with a separator, also splits at the unescaped ones.
std::vector<std::string> unescape(std::string_view value, std::optional<char> separator,
                                  std::string_view version)
{
    // In version 2.1 only "\;" is an escape here; "\n", "\," and "\\" keep their backslash. Any
    // other version, an empty one included, gets the full set.
    const bool version21 = version == "2.1";
    // Starts with one part, so there is always a first one: an empty value gives a single empty
    // string.
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An escaped separator does not reach this test, since the escape consumes both
        // characters. With ';', the value "a\;b;c" gives "a;b" and "c".
        if (separator && c == *separator) {
            parts.emplace_back();
            continue;
        }
        // A backslash at the very end has nothing to escape and stays as text.
        if (c != '\\' || i + 1 == value.size()) {
            parts.back() += c;
            continue;
        }
        const char next = value[i + 1];
        if (next == ';' || (!version21 && (next == '\\' || next == ','))) {
            parts.back() += next;
            ++i;
        } else if (!version21 && (next == 'n' || next == 'N')) {
            parts.back() += '\n';
            ++i;
        } else {
            parts.back() += c;  // not an escape: the backslash is text
        }
    }
    return parts;
}

} // namespace

// Empty parts are kept, so positions hold: ";Jan" split at ';' gives an empty part and then "Jan".
std::vector<std::string> splitText(std::string_view value, char separator, std::string_view version)
{
    return unescape(value, separator, version);
}

// Without a separator there is exactly one part, so front() is the whole value.
std::string unescapeText(std::string_view value, std::string_view version)
{
    return std::move(unescape(value, std::nullopt, version).front());
}

// The inverse of unescapeText for versions other than 2.1. It is meant for one component at a
// time: a separator between components must be added afterwards, or it would be escaped too.
std::string escapeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case ',': out += "\\,"; break;
        case ';': out += "\\;"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

// Takes one logical line without its line break and adds the final one itself. The limit counts
// octets without the CRLF: 160 ASCII characters become 75, then 74 and 11, each of the later two
// after a space. A line of exactly 75 is not folded.
std::string foldLine(std::string_view line)
{
    constexpr std::size_t maxOctets = 75;
    std::string out;
    std::size_t room = maxOctets;
    while (line.size() > room) {
        // line[cut] is the first octet of the next piece, in range because the line is longer than
        // `room`. If a two-byte character occupies octets 74 and 75, counted from 0, the cut moves
        // from 75 to 74 and the character goes whole to the next line.
        std::size_t cut = room;
        // Back off to the start of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        out += line.substr(0, cut);
        out += "\r\n ";
        line.remove_prefix(cut);
        room = maxOctets - 1;  // the leading space counts
    }
    out += line;
    out += "\r\n";
    return out;
}
