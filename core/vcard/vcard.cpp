#include "vcard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "messagetext.h"
#include "utf8.h"
#include "windows1250.h"

namespace {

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

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

enum class ConversionFailure { None, UnknownCharset, InvalidText };

// iconv's documented failure value.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
const iconv_t noConverter = reinterpret_cast<iconv_t>(-1);

// Runs `cd` over `in` to its end, appending to `out`; false for text that is
// not valid. `incomplete` receives how many bytes at the end form only the
// start of a character (without it such bytes are invalid).
bool convert(iconv_t cd, std::string_view in, std::string& out, std::size_t* incomplete = nullptr)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): iconv's input is not written
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    std::size_t used = out.size();
    out.resize(used + in.size() * 4 + 16);
    char* outPtr = out.data() + used;
    std::size_t outLeft = out.size() - used;
    while (inLeft > 0) {
        if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
            continue;
        if (errno == EINVAL && incomplete) {
            *incomplete = inLeft;
            break;
        }
        if (errno != E2BIG) {
            out.resize(static_cast<std::size_t>(outPtr - out.data()));  // what was converted stays
            return false;
        }
        used = static_cast<std::size_t>(outPtr - out.data());
        out.resize(out.size() * 2);
        outPtr = out.data() + used;
        outLeft = out.size() - used;
    }
    out.resize(static_cast<std::size_t>(outPtr - out.data()));
    return true;
}

// Converters to UTF-8, one per character set, opened once each: a file may
// change its CHARSET on every line.
class Converters {
public:
    Converters() = default;
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;
    ~Converters()
    {
        for (const auto& [name, cd] : open_)
            if (cd != noConverter)
                ::iconv_close(cd);
    }

    // On failure `failure` says why and nothing comes back.
    std::string toUtf8(std::string_view bytes, const std::string& charset, ConversionFailure& failure)
    {
        failure = ConversionFailure::None;
        const std::string key = upperCase(charset);
        auto found = open_.find(key);
        if (found == open_.end()) {
            if (open_.size() >= maxOpen)
                return toUtf8Once(bytes, charset, failure);
            found = open_.emplace(key, ::iconv_open("UTF-8", charset.c_str())).first;
        }
        const iconv_t cd = found->second;
        if (cd == noConverter) {
            failure = ConversionFailure::UnknownCharset;
            return {};
        }
        std::string out;
        bool valid = convert(cd, bytes, out);
        if (valid) {
            // A stateful encoding may still have something to write; this also
            // returns the converter to its initial state for the next value.
            out.resize(out.size() + 16);
            char* outPtr = out.data() + out.size() - 16;
            std::size_t outLeft = 16;
            valid = ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
            out.resize(static_cast<std::size_t>(outPtr - out.data()));
        }
        if (!valid) {
            failure = ConversionFailure::InvalidText;
            return {};
        }
        return out;
    }

private:
    // A file naming ever new character sets opens each once, closing it again.
    std::string toUtf8Once(std::string_view bytes, const std::string& charset, ConversionFailure& failure)
    {
        Converters single;
        return single.toUtf8(bytes, charset, failure);
    }

    static constexpr std::size_t maxOpen = 32;
    std::map<std::string, iconv_t> open_;
};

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
        const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string noColon()
{
    return say("a line without \":\", where a property NAME:value was expected",
               "řádek bez \":\" tam, kde se čekala vlastnost NÁZEV:hodnota");
}

std::string noEnd()
{
    return say("the card that begins here has no END:VCARD", "vizitka, která tu začíná, nemá END:VCARD");
}

// A content line up to its value.
struct ContentLine {
    std::string group, name;
    std::vector<VCardParameter> parameters;
};

bool isEncoding(std::string_view bare)
{
    const std::string_view encodings[] = {"QUOTED-PRINTABLE", "BASE64", "B", "8BIT", "7BIT"};
    return std::any_of(std::begin(encodings), std::end(encodings),
                       [&](std::string_view encoding) { return equalsIgnoringCase(bare, encoding); });
}

// RFC 6868: ^n is a line break, ^^ a caret and ^' a double quote.
std::string undoCaretEscapes(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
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

[[noreturn]] void failAt(int line, const std::string& what)
{
    throw VCardError(line, what);
}

// Parses the part before the value; `end` is where the value begins. Throws
// VCardError with what is wrong.
ContentLine parseHead(std::string_view line, int lineNumber, std::size_t& end)
{
    ContentLine result;
    std::size_t pos = 0;
    const auto readName = [&] {
        const std::size_t start = pos;
        while (pos < line.size() && isNameCharacter(line[pos]))
            ++pos;
        return line.substr(start, pos - start);
    };

    std::string_view name = readName();
    if (pos < line.size() && line[pos] == '.') {
        result.group = std::string(name);
        ++pos;
        name = readName();
    }
    if (name.empty() || pos == line.size() || (line[pos] != ';' && line[pos] != ':'))
        failAt(lineNumber, pos == line.size() ? noColon()
                                : say("not a property name: \"%1\"", "není název vlastnosti: \"%1\"",
                                      {shownText(line.substr(0, pos + 1))}));
    result.name = upperCase(name);

    while (line[pos] == ';') {
        ++pos;
        const std::string_view parameterName = readName();
        if (parameterName.empty())
            failAt(lineNumber, say("a parameter without a name", "parametr bez názvu"));
        if (pos == line.size())
            failAt(lineNumber, noColon());
        VCardParameter parameter;
        if (line[pos] != '=') {
            // Version 2.1 writes a type or an encoding alone: ";CELL", ";QUOTED-PRINTABLE".
            parameter.name = isEncoding(parameterName) ? "ENCODING" : "TYPE";
            parameter.values.emplace_back(parameterName);
        } else {
            parameter.name = upperCase(parameterName);
            do {
                ++pos;  // past "=" or ","
                if (pos < line.size() && line[pos] == '"') {
                    const std::size_t close = line.find('"', pos + 1);
                    if (close == std::string_view::npos)
                        failAt(lineNumber, say("a parameter value whose quotes are not closed", "hodnota parametru s neuzavřenými uvozovkami"));
                    parameter.values.push_back(undoCaretEscapes(line.substr(pos + 1, close - pos - 1)));
                    pos = close + 1;
                } else {
                    const std::size_t stop = line.find_first_of(",;:", pos);
                    if (stop == std::string_view::npos)
                        break;
                    parameter.values.push_back(undoCaretEscapes(line.substr(pos, stop - pos)));
                    pos = stop;
                }
            } while (pos < line.size() && line[pos] == ',');
        }
        result.parameters.push_back(std::move(parameter));
        if (pos >= line.size() || (line[pos] != ';' && line[pos] != ':'))
            failAt(lineNumber, noColon());
    }
    end = pos + 1;
    return result;
}

bool hasParameter(const std::vector<VCardParameter>& parameters, std::string_view name,
                  std::string_view value)
{
    for (const VCardParameter& parameter : parameters) {
        if (parameter.name != name)
            continue;
        for (const std::string& values : parameter.values) {
            // TYPE="cell,voice" is a list in quotes.
            std::string_view rest = values;
            for (;;) {
                const std::size_t comma = rest.find(',');
                if (equalsIgnoringCase(trimmedText(rest.substr(0, comma)), value))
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

// The head of a line that may still be folded, for deciding how it continues,
// and in `end` where its value begins; nullopt where it cannot be parsed yet.
std::optional<ContentLine> peekHead(std::string_view line, std::size_t& end)
{
    try {
        return parseHead(line, 0, end);
    } catch (const VCardError&) {
        return std::nullopt;
    }
}

} // namespace

bool VCardProperty::has(std::string_view parameterName, std::string_view value) const
{
    return hasParameter(parameters, parameterName, value);
}

const std::string* VCardProperty::first(std::string_view parameterName) const
{
    const auto found = std::find_if(parameters.begin(), parameters.end(), [&](const VCardParameter& parameter) {
        return parameter.name == parameterName && !parameter.values.empty();
    });
    return found == parameters.end() ? nullptr : &found->values.front();
}

std::vector<const VCardProperty*> VCard::all(std::string_view name) const
{
    std::vector<const VCardProperty*> found;
    for (const VCardProperty& property : properties)
        if (property.name == name)
            found.push_back(&property);
    return found;
}

std::string_view trimmedText(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

namespace {

bool isBlank(std::string_view line)
{
    return trimmedText(line).empty();
}

bool isCardLine(std::string_view line, std::string_view keyword)
{
    line = trimmedText(line);
    return line.size() == keyword.size() + 6 && equalsIgnoringCase(line.substr(0, keyword.size()), keyword) &&
           equalsIgnoringCase(line.substr(keyword.size()), ":VCARD");
}

// A line number that stops at the largest int on endless input.
int following(int line)
{
    return line == INT_MAX ? line : line + 1;
}

std::string megabytes(std::size_t bytes)
{
    return std::to_string(bytes >> 20) + " MiB";
}

// What decoding the input met where it stopped being text of its encoding.
struct DecodingFault {
    std::string what;
};

// The input as text: converted to UTF-8 where it is UTF-16 or UTF-32 (told
// by a byte-order mark, else by where the first characters' zero bytes are),
// and otherwise its own bytes; a byte-order mark is left out.
class DecodedInput {
public:
    explicit DecodedInput(VCardReader::Source source) : source_(std::move(source)) {}
    DecodedInput(const DecodedInput&) = delete;
    DecodedInput& operator=(const DecodedInput&) = delete;
    ~DecodedInput()
    {
        if (wide_ != noConverter)
            ::iconv_close(wide_);
    }

    // Appends the next piece of text to `out`, which may be nothing; false
    // once the input has ended. Where the input stops being text of its
    // encoding, the text before that comes first, and the next call throws
    // DecodingFault.
    bool read(std::string& out)
    {
        if (fault_)
            throw DecodingFault{*fault_};
        if (ended_)
            return false;
        std::array<char, 65536> chunk{};
        const std::size_t got = source_(chunk.data(), chunk.size());
        if (got == 0)
            ended_ = true;
        if (!decided_) {
            raw_.append(chunk.data(), got);
            if (raw_.size() < 4 && !ended_)
                return true;
            decideEncoding();
            decode({}, out);
        } else {
            decode(std::string_view(chunk.data(), got), out);
        }
        return !ended_ || fault_.has_value();
    }

private:
    // By the byte-order mark, else by where the first characters' zero bytes are.
    void decideEncoding()
    {
        decided_ = true;
        const auto at = [&](std::size_t i) { return i < raw_.size() ? static_cast<unsigned char>(raw_[i]) : 0x100; };
        const std::string_view raw = raw_;
        const char* encoding = nullptr;
        std::size_t mark = 0;
        if (raw.starts_with("\xEF\xBB\xBF"))
            mark = 3;
        else if (raw.starts_with(std::string_view("\xFF\xFE\0\0", 4)))
            encoding = "UTF-32LE", mark = 4;
        else if (raw.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
            encoding = "UTF-32BE", mark = 4;
        else if (raw.starts_with("\xFF\xFE"))
            encoding = "UTF-16LE", mark = 2;
        else if (raw.starts_with("\xFE\xFF"))
            encoding = "UTF-16BE", mark = 2;
        else if (at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0)
            encoding = "UTF-32LE";
        else if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) != 0 && at(3) != 0x100)
            encoding = "UTF-32BE";
        else if (at(0) != 0 && at(1) == 0 && at(2) != 0 && at(2) != 0x100 && at(3) == 0)
            encoding = "UTF-16LE";
        else if (at(0) == 0 && at(1) != 0 && at(1) != 0x100 && at(2) == 0 && at(3) != 0 && at(3) != 0x100)
            encoding = "UTF-16BE";
        raw_.erase(0, mark);
        if (encoding) {
            encoding_ = encoding;
            wide_ = ::iconv_open("UTF-8", encoding);
            if (wide_ == noConverter)
                fault_ = say("the file is %1, which this system cannot convert",
                             "soubor je v %1, které tento systém neumí převést", {encoding});
        }
    }

    void decode(std::string_view more, std::string& out)
    {
        if (fault_)
            return;
        if (wide_ == noConverter) {
            out += raw_;
            raw_.clear();
            out += more;
            return;
        }
        raw_ += more;
        std::size_t incomplete = 0;
        if (!convert(wide_, raw_, out, &incomplete)) {
            fault_ = say("the file began as %1 text, and here is not %1",
                         "soubor začal jako text v %1 a tady už v %1 není", {encoding_});
        } else {
            raw_.erase(0, raw_.size() - incomplete);
            if (ended_ && !raw_.empty())
                fault_ = say("the file ends inside a character of its %1", "soubor končí uprostřed znaku svého %1",
                             {encoding_});
        }
    }

    VCardReader::Source source_;
    bool ended_ = false;
    bool decided_ = false;
    std::string raw_;  // input not yet decoded
    std::optional<std::string> fault_;
    const char* encoding_ = nullptr;
    iconv_t wide_ = noConverter;
};

// The physical lines of the input's text, without their line ends.
class LineReader {
public:
    explicit LineReader(VCardReader::Source source) : input_(std::move(source)) {}

    // The number of the line last returned.
    [[nodiscard]] int number() const { return line_; }

    // The next line, or false at the end of the input. A line longer than
    // `limit` bytes is an error, found before it is held whole.
    bool next(std::string& line, std::size_t limit)
    {
        for (;;) {
            const std::size_t stop = lineEnd(scan_);
            if (stop < buffer_.size()) {
                if (stop - start_ > limit)
                    tooLong(limit);
                if (buffer_[stop] == '\0')
                    throw VCardError(following(line_),
                                     say("a NUL byte, which vCard text never holds (UTF-16 or UTF-32 text that is "
                                         "not recognised?)",
                                         "bajt NUL, který text vCard nikdy neobsahuje (nerozpoznaný text v UTF-16 "
                                         "nebo UTF-32?)"),
                                     VCardError::EndsInput);
                // CR LF and CR CR LF are one line end: look far enough ahead.
                if (buffer_[stop] == '\r' && !ended_ &&
                    (stop + 1 == buffer_.size() || (buffer_[stop + 1] == '\r' && stop + 2 == buffer_.size()))) {
                    scan_ = stop;
                    fill();
                    continue;
                }
                line.assign(buffer_, start_, stop - start_);
                std::size_t end = stop + 1;
                if (buffer_[stop] == '\r') {
                    if (end < buffer_.size() && buffer_[end] == '\n')
                        end += 1;
                    else if (end + 1 < buffer_.size() && buffer_[end] == '\r' && buffer_[end + 1] == '\n')
                        end += 2;
                }
                start_ = scan_ = end;
                line_ = following(line_);
                return true;
            }
            scan_ = buffer_.size();
            if (scan_ - start_ > limit)
                tooLong(limit);
            if (!ended_) {
                fill();
                continue;
            }
            if (start_ == buffer_.size())
                return false;
            line.assign(buffer_, start_, std::string::npos);
            start_ = scan_ = buffer_.size();
            line_ = following(line_);
            return true;
        }
    }

private:
    // Where the first CR, LF or NUL from `from` on is; buffer_.size() where
    // there is none.
    [[nodiscard]] std::size_t lineEnd(std::size_t from) const
    {
        const char* const begin = buffer_.data();
        const char* const end = begin + buffer_.size();
        const char* at = begin + from;
        while (at != end && *at != '\n' && *at != '\r' && *at != '\0')
            ++at;
        return static_cast<std::size_t>(at - begin);
    }

    [[noreturn]] void tooLong(std::size_t limit) const
    {
        throw VCardError(following(line_),
                         say("a line longer than %1, more than any contact needs",
                             "řádek delší než %1, víc, než potřebuje jakýkoli kontakt", {megabytes(limit)}),
                         VCardError::EndsInput);
    }

    // Reads one more piece of the text; at its end sets ended_. A fault of
    // the decoding is reported where the reading reaches it, wherever the
    // input was cut.
    void fill()
    {
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
        try {
            if (!input_.read(buffer_))
                ended_ = true;
        } catch (const DecodingFault& fault) {
            throw VCardError(following(line_), fault.what, VCardError::EndsInput);
        }
    }

    DecodedInput input_;
    std::string buffer_;     // text not yet returned
    std::size_t start_ = 0;  // where the next line begins in buffer_
    std::size_t scan_ = 0;   // how far buffer_ is known to hold no line end
    bool ended_ = false;
    int line_ = 0;
};

// What each kept property costs beside its bytes in the input.
constexpr std::size_t propertyCost = 128;

// Counts what a card takes, and stops one that takes too much.
struct CardBudget {
    std::size_t used = 0;
    int line = 0;  // where the card begins

    void spend(std::size_t bytes)
    {
        used += bytes;
        if (used > VCardReader::maxCardBytes)
            throw VCardError(line, say("the card that begins here is larger than %1, more than any contact needs",
                                       "vizitka, která tu začíná, je větší než %1, víc, než potřebuje jakýkoli "
                                       "kontakt",
                                       {megabytes(VCardReader::maxCardBytes)}));
    }
};

bool isIndented(std::string_view line)
{
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

} // namespace

struct VCardReader::State {
    explicit State(Source source) : lines(std::move(source)) {}

    struct Line {
        std::string text;
        int number = 0;
    };

    LineReader lines;
    std::optional<Line> peeked;
    std::optional<std::vector<std::string>> keep;
    NoticeHandler notice;
    Converters converters;
    bool ended = false;
    int lastEnd = 0;    // the line of the last END:VCARD
    int openCards = 0;  // the cards begun and not ended where the reading is: nested ones count too
    std::optional<int> skipFrom;  // where an error struck that the next call reads past

    bool peek()
    {
        if (!peeked) {
            Line line;
            if (!lines.next(line.text, maxCardBytes))
                return false;
            line.number = lines.number();
            peeked = std::move(line);
        }
        return true;
    }

    bool take(Line& line)
    {
        if (!peek())
            return false;
        line = std::move(*peeked);
        peeked.reset();
        return true;
    }

    [[nodiscard]] bool kept(const std::string& name) const
    {
        return !keep || std::find(keep->begin(), keep->end(), name) != keep->end();
    }

    // Counts the cards begun and ended on a line that is skipped whole.
    void followNesting(const std::string& line)
    {
        if (isIndented(line))
            return;
        if (isCardLine(line, "BEGIN"))
            ++openCards;
        else if (isCardLine(line, "END"))
            --openCards;
    }

    void tell(Notice kind, int line, const std::string& what) const
    {
        if (notice)
            notice(kind, line, what);
    }

    std::optional<VCard> next();
    std::optional<VCard> readCard();
    void skipEmbeddedCard(CardBudget& budget);
    void skipPastError(int errorLine);
    VCardProperty decodedProperty(ContentLine content, std::string_view rawValue, int lineNumber,
                                  bool& readAsWindows1250);
};

std::optional<VCard> VCardReader::State::next()
{
    if (ended)
        return std::nullopt;
    try {
        if (skipFrom) {
            const int errorLine = *skipFrom;
            skipFrom.reset();
            skipPastError(errorLine);
        }
        std::optional<VCard> card = readCard();
        if (!card)
            ended = true;
        return card;
    } catch (const VCardError& e) {
        if (e.endsInput())
            ended = true;
        else
            skipFrom = e.line();
        throw;
    }
}

// Past the rest of the card an error struck, nested cards and all, or,
// outside a card, up to the next BEGIN:VCARD. Nothing of it is held, and
// it has the bound of one card.
void VCardReader::State::skipPastError(int errorLine)
{
    std::size_t skipped = 0;
    const auto spend = [&](const Line& line) {
        skipped += line.text.size() + 1;
        if (skipped <= maxCardBytes)
            return;
        if (openCards > 0)
            throw VCardError(errorLine,
                             say("the card skipped here does not end within %1; the rest of the file is not read",
                                 "vizitka, která se tu vynechává, do %1 nekončí; zbytek souboru se nečte",
                                 {megabytes(maxCardBytes)}),
                             VCardError::EndsInput);
        throw VCardError(errorLine,
                         say("no BEGIN:VCARD within %1 of the text skipped here; the rest of the file is not read",
                             "v %1 textu, který se tu vynechává, není BEGIN:VCARD; zbytek souboru se nečte",
                             {megabytes(maxCardBytes)}),
                         VCardError::EndsInput);
    };
    if (openCards == 0) {
        while (peek() && (isIndented(peeked->text) || !isCardLine(peeked->text, "BEGIN"))) {
            spend(*peeked);
            peeked.reset();
        }
        return;
    }
    Line line;
    while (openCards > 0 && take(line)) {
        spend(line);
        followNesting(line.text);
    }
    openCards = 0;
}

std::optional<VCard> VCardReader::State::readCard()
{
    std::optional<VCard> card;
    openCards = 0;
    CardBudget budget;
    std::size_t blank = 0;  // bytes of blank and comment lines before the card
    const auto spend = [&](std::size_t bytes, int lineNumber) {
        if (card) {
            budget.spend(bytes);
        } else if ((blank += bytes) > maxCardBytes) {
            throw VCardError(lineNumber, say("more than %1 of blank lines", "víc než %1 prázdných řádků",
                                             {megabytes(maxCardBytes)}),
                             VCardError::EndsInput);
        }
    };
    bool readAsWindows1250 = false;
    bool toldWindows1250 = false;  // once a card
    Line first;
    while (take(first)) {
        const int lineNumber = first.number;
        const std::size_t firstBytes = first.text.size() + 1;
        spend(firstBytes, lineNumber);
        if (isBlank(first.text))
            continue;
        if (first.text.front() == '#') {
            // Some exporters write comments; no vCard reader takes them for data.
            tell(Notice::CommentSkipped, lineNumber, say("a comment line, skipped", "řádek s komentářem, vynechán"));
            continue;
        }
        if (isIndented(first.text))
            throw VCardError(lineNumber, say("a continued line with nothing before it to continue",
                                             "pokračovací řádek, před kterým není co pokračovat"));

        // Unfold: a line that begins with a space or tab continues the one before;
        // in quoted-printable a line that ends with "=" continues on the next,
        // unless that next one ends the card; in 2.1, a value that ends with a
        // backslash continues on a next line that is no property.
        std::string logical = std::move(first.text);
        std::size_t headEnd = 0;
        std::optional<ContentLine> head = peekHead(logical, headEnd);
        const bool quotedPrintable = head && isQuotedPrintable(head->parameters);
        const bool binary = head && isBinary(head->parameters);
        const bool backslashContinues = head && !quotedPrintable && !binary && card && card->version == "2.1";
        bool unfolded = false;
        while (peek()) {
            const std::string& upcoming = peeked->text;
            std::size_t upcomingHead = 0;
            if (quotedPrintable && !logical.empty() && logical.back() == '=' && !isCardLine(upcoming, "END")) {
                logical.pop_back();
                logical += upcoming;
            } else if (isIndented(upcoming)) {
                if (!binary)  // a binary value is skipped, not held
                    logical.append(upcoming, 1);
            } else if (binary && !upcoming.empty() && upcoming.find_first_of(":;") == std::string::npos) {
                // Version 2.1 lets base64 run on over unindented lines until a blank one.
            } else if (backslashContinues && logical.size() > headEnd && logical.back() == '\\' &&
                       !isBlank(upcoming) && !peekHead(upcoming, upcomingHead)) {
                logical.back() = '\n';  // the escaped line break stays in the value
                logical += upcoming;
            } else {
                break;
            }
            unfolded = true;
            spend(upcoming.size() + 1, peeked->number);
            peeked.reset();
        }

        // The head read before unfolding holds unless the line went on.
        std::size_t valueStart = headEnd;
        ContentLine content = head && !unfolded ? std::move(*head) : parseHead(logical, lineNumber, valueStart);
        const std::string_view rawValue = std::string_view(logical).substr(valueStart);

        if (content.name == "BEGIN") {
            if (!equalsIgnoringCase(trimmedText(rawValue), "VCARD"))
                throw VCardError(lineNumber, say("BEGIN:%1 where BEGIN:VCARD was expected",
                                                 "BEGIN:%1 tam, kde se čekalo BEGIN:VCARD", {shownText(rawValue)}));
            if (card) {
                // A card inside a card, as 2.1 embeds an AGENT's on the lines after
                // AGENT and some phones nest cards without it: skipped.
                ++openCards;
                skipEmbeddedCard(budget);
                continue;
            }
            card.emplace();
            card->line = lineNumber;
            openCards = 1;
            budget = CardBudget{firstBytes, lineNumber};
            continue;
        }
        if (!card) {
            if (content.name == "END" && equalsIgnoringCase(trimmedText(rawValue), "VCARD"))
                throw VCardError(lineNumber, say("a stray END:VCARD, with no card begun before it",
                                                 "zbloudilé END:VCARD, před kterým žádná vizitka nezačala"));
            if (lastEnd != 0)
                throw VCardError(lineNumber, say("text outside a card, after the END:VCARD of line %1",
                                                 "text mimo vizitku, za END:VCARD z řádku %1",
                                                 {std::to_string(lastEnd)}));
            throw VCardError(lineNumber, say("text outside a card, before any BEGIN:VCARD",
                                             "text mimo vizitku, před jakýmkoli BEGIN:VCARD"));
        }
        if (content.name == "END") {
            if (!equalsIgnoringCase(trimmedText(rawValue), "VCARD"))
                throw VCardError(lineNumber, say("END:%1 where END:VCARD was expected",
                                                 "END:%1 tam, kde se čekalo END:VCARD", {shownText(rawValue)}));
            lastEnd = lineNumber;
            openCards = 0;
            return card;
        }
        if (content.name == "AGENT") {
            // Later versions put the agent's card on the one line, escaped.
            const std::string_view value = trimmedText(rawValue);
            const bool cardFollows = value.size() >= 11 && isCardLine(value.substr(0, 11), "BEGIN");
            const bool cardEndsHere = cardFollows && upperCase(value).find("END:VCARD") != std::string::npos;
            if (cardFollows && !cardEndsHere) {
                ++openCards;
                skipEmbeddedCard(budget);
            }
            continue;
        }
        if (binary || isBinary(content.parameters))
            continue;
        const bool isVersion = content.name == "VERSION";
        if (!isVersion && !kept(content.name))
            continue;

        VCardProperty property = decodedProperty(std::move(content), rawValue, lineNumber, readAsWindows1250);
        if (readAsWindows1250 && !toldWindows1250) {
            tell(Notice::ReadAsWindows1250, card->line, say("this card's text is not UTF-8 and names no character set: read as Windows-1250",
                                 "text této vizitky není v UTF-8 a neuvádí znakovou sadu: čten jako Windows-1250"));
            toldWindows1250 = true;
        }
        if (isVersion)
            card->version = std::string(trimmedText(property.value));
        if (!kept(property.name))
            continue;
        budget.spend(property.value.size() + propertyCost);
        card->properties.push_back(std::move(property));
    }
    if (card)
        throw VCardError(card->line, noEnd());
    return std::nullopt;
}

// A property's value in UTF-8, its quoted-printable and character set undone.
// Bytes that are not UTF-8 where no character set is named are read as
// Windows-1250, the character set of the address book and of the Czech
// Windows programs that write such cards; `readAsWindows1250` then says so.
VCardProperty VCardReader::State::decodedProperty(ContentLine content, std::string_view rawValue, int lineNumber,
                                                  bool& readAsWindows1250)
{
    VCardProperty property;
    property.group = std::move(content.group);
    property.name = std::move(content.name);
    property.parameters = std::move(content.parameters);
    property.line = lineNumber;
    if (isQuotedPrintable(property.parameters)) {
        std::optional<std::string> decoded = decodeQuotedPrintable(rawValue);
        if (!decoded)
            throw VCardError(lineNumber, say("broken quoted-printable: \"=\" not followed by two hexadecimal digits",
                                             "poškozené quoted-printable: za \"=\" nejsou dvě šestnáctkové "
                                             "číslice"));
        property.value = std::move(*decoded);
    } else {
        property.value = std::string(rawValue);
    }
    const std::string* charset = property.first("CHARSET");
    if (!charset) {
        if (!isUtf8(property.value)) {
            property.value = windows1250ToUtf8(property.value);
            readAsWindows1250 = true;
        }
    } else if (!equalsIgnoringCase(*charset, "UTF-8") && !equalsIgnoringCase(*charset, "UTF8")) {
        ConversionFailure failure{};
        property.value = converters.toUtf8(property.value, *charset, failure);
        if (failure == ConversionFailure::UnknownCharset)
            throw VCardError(lineNumber, say("unknown character set \"%1\"", "neznámá znaková sada \"%1\"",
                                             {shownText(*charset)}));
        if (failure == ConversionFailure::InvalidText)
            throw VCardError(lineNumber, say("text that is not valid in its character set \"%1\"",
                                             "text, který ve své znakové sadě \"%1\" není platný",
                                             {shownText(*charset)}));
    }
    return property;
}

void VCardReader::State::skipEmbeddedCard(CardBudget& budget)
{
    const int outer = openCards - 1;
    Line line;
    while (openCards > outer) {
        if (!take(line))
            throw VCardError(budget.line, noEnd());
        budget.spend(line.text.size() + 1);
        followNesting(line.text);
    }
}

VCardReader::VCardReader(Source source) : state_(std::make_unique<State>(std::move(source))) {}

VCardReader::~VCardReader() = default;

void VCardReader::keepOnly(std::vector<std::string> names)
{
    state_->keep = std::move(names);
}

void VCardReader::onNotice(NoticeHandler handler)
{
    state_->notice = std::move(handler);
}

std::optional<VCard> VCardReader::next()
{
    return state_->next();
}

std::vector<VCard> readVCards(std::string_view bytes)
{
    VCardReader reader([&bytes](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, bytes.size());
        std::memcpy(buffer, bytes.data(), n);
        bytes.remove_prefix(n);
        return n;
    });
    std::vector<VCard> cards;
    while (std::optional<VCard> card = reader.next())
        cards.push_back(std::move(*card));
    return cards;
}
namespace {

// Undoes the escapes; with a separator, also splits at the unescaped ones.
std::vector<std::string> unescape(std::string_view value, std::optional<char> separator,
                                  std::string_view version)
{
    const bool version21 = version == "2.1";
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (separator && c == *separator) {
            parts.emplace_back();
            continue;
        }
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

std::vector<std::string> splitText(std::string_view value, char separator, std::string_view version)
{
    return unescape(value, separator, version);
}

std::string unescapeText(std::string_view value, std::string_view version)
{
    return std::move(unescape(value, std::nullopt, version).front());
}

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

std::string foldLine(std::string_view line)
{
    constexpr std::size_t maxOctets = 75;
    std::string out;
    std::size_t room = maxOctets;
    while (line.size() > room) {
        std::size_t cut = room;
        // Back off to the start of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        // Bytes that are no UTF-8 may hold no character start at all.
        if (cut == 0)
            cut = room;
        out += line.substr(0, cut);
        out += "\r\n ";
        line.remove_prefix(cut);
        room = maxOctets - 1;  // the leading space counts
    }
    out += line;
    out += "\r\n";
    return out;
}
