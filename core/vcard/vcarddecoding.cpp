// Bytes to UTF-8 text: the input's own encoding, and each value's quoted-printable and character set.
#include "vcarddecoding.h"

#include <array>
#include <cerrno>
#include <utility>

#include "messagetext.h"
#include "utf8.h"
#include "vcardtext.h"
#include "windows1250.h"

namespace {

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
    // A first guess at the room: 10 input bytes get 56. A result that needs more meets E2BIG
    // below, and the buffer grows.
    out.resize(used + in.size() * 4 + 16);
    char* outPtr = out.data() + used;
    std::size_t outLeft = out.size() - used;
    while (inLeft > 0) {
        // Any result but -1 means that the whole input was consumed, so inLeft is 0 and the loop
        // ends.
        if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
            continue;
        // EINVAL means that the input stops inside a character. Those bytes stay unconverted, and
        // the caller must put them before its next piece. Without `incomplete` they fall through
        // to the failure below.
        if (errno == EINVAL && incomplete) {
            *incomplete = inLeft;
            break;
        }
        if (errno != E2BIG) {
            // DecodedInput::decode relies on this: the text before the fault reaches its caller
            // first.
            out.resize(static_cast<std::size_t>(outPtr - out.data()));  // what was converted stays
            return false;
        }
        // The output is full, and iconv has already moved both pointers past what it converted.
        // The offset is taken before the resize, which may move the storage and leave outPtr
        // dangling.
        used = static_cast<std::size_t>(outPtr - out.data());
        out.resize(out.size() * 2);
        outPtr = out.data() + used;
        outLeft = out.size() - used;
    }
    out.resize(static_cast<std::size_t>(outPtr - out.data()));
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Callers test for a negative value, so no valid digit may map below 0.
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
        // Only a lone "=" at the very end is dropped. "=4" at the end lacks its second digit, so
        // `lo` becomes -1 and the whole value is refused.
        if (i + 1 == s.size())
            break;
        const int hi = hexValue(s[i + 1]);
        const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "=E1" gives 14 * 16 + 1 = 225, one byte of a character set that is not known here;
        // text() interprets the bytes afterwards.
        out += static_cast<char>(hi * 16 + lo);
        // The loop's own step passes the third character of the triple.
        i += 2;
    }
    return out;
}

} // namespace

namespace vcard {

// noConverter also stands for input that is passed on unchanged, so decode() tests it to choose
// its path.
DecodedInput::DecodedInput(VCardReader::Source source) : source_(std::move(source)), wide_(noConverter) {}

DecodedInput::~DecodedInput()
{
    if (wide_ != noConverter)
        ::iconv_close(wide_);
}

bool DecodedInput::read(std::string& out)
{
    // Tested before ended_, because a fault may be found in the same call that meets the end. It
    // stays set, so every later call throws again.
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
        // Four bytes are needed to tell the encodings apart: FF FE alone could begin UTF-16LE or
        // UTF-32LE. A source that gives tiny pieces is asked again, with nothing appended yet.
        if (raw_.size() < 4 && !ended_)
            return true;
        decideEncoding();
        // The current chunk is already in raw_, so passing it as `more` would decode it twice.
        decode({}, out);
    } else {
        decode(std::string_view(chunk.data(), got), out);
    }
    // With a fault pending this is true even at the end; otherwise the caller would stop and never
    // receive the exception.
    return !ended_ || fault_.has_value();
}

// By the byte-order mark, else by where the first characters' zero bytes are.
void DecodedInput::decideEncoding()
{
    decided_ = true;
    // 0x100 is no byte value, so a position past the end never passes for a zero byte. It does
    // pass a plain "not zero" test, which is why some conditions below exclude it explicitly.
    const auto at = [&](std::size_t i) { return i < raw_.size() ? static_cast<unsigned char>(raw_[i]) : 0x100; };
    const std::string_view raw = raw_;
    const char* encoding = nullptr;
    std::size_t mark = 0;
    // The order matters: the UTF-32LE mark FF FE 00 00 also begins with the UTF-16LE mark, so the
    // longer one is tried first. Without a mark, "B" 00 "E" 00 is taken as UTF-16LE and 00 00 00
    // "B" as UTF-32BE. A UTF-8 mark is only removed; it needs no converter.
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
        // If this fails, the fault set below makes decode() append nothing, and the next read()
        // throws.
        wide_ = ::iconv_open("UTF-8", encoding);
        if (wide_ == noConverter)
            fault_ = say("the file is %1, which this system cannot convert",
                         "soubor je v %1, které tento systém neumí převést", {encoding});
    }
}

void DecodedInput::decode(std::string_view more, std::string& out)
{
    if (fault_)
        return;
    if (wide_ == noConverter) {
        // After the first decoded piece raw_ is empty; in that first piece it holds the bytes
        // gathered for the decision, which come before `more`.
        out += raw_;
        raw_.clear();
        out += more;
        return;
    }
    // Bytes left from a character cut by the previous chunk come first. The last read() passes an
    // empty `more`, so the check for a leftover at the end still runs.
    raw_ += more;
    std::size_t incomplete = 0;
    if (!convert(wide_, raw_, out, &incomplete)) {
        fault_ = say("the file began as %1 text, and here is not %1",
                     "soubor začal jako text v %1 a tady už v %1 není", {encoding_});
    } else {
        // Keeps just the unfinished tail: 7 bytes of UTF-16 convert as 6, and 1 waits for the next
        // chunk.
        raw_.erase(0, raw_.size() - incomplete);
        if (ended_ && !raw_.empty())
            fault_ = say("the file ends inside a character of its %1", "soubor končí uprostřed znaku svého %1",
                         {encoding_});
    }
}

ValueDecoder::~ValueDecoder()
{
    // Names that iconv did not know are in the map too, with noConverter, which must not be
    // closed.
    for (const auto& [name, cd] : open_)
        if (cd != noConverter)
            ::iconv_close(cd);
}

std::string ValueDecoder::text(const VCardProperty& property, std::string_view rawValue, bool& readAsWindows1250)
{
    std::string value;
    // Quoted-printable is undone first, because the character set describes the decoded bytes and
    // not their "=XX" spelling.
    if (property.has("ENCODING", "QUOTED-PRINTABLE")) {
        std::optional<std::string> decoded = decodeQuotedPrintable(rawValue);
        if (!decoded)
            throw VCardError(property.line,
                             say("broken quoted-printable: \"=\" not followed by two hexadecimal digits",
                                 "poškozené quoted-printable: za \"=\" nejsou dvě šestnáctkové "
                                 "číslice"));
        value = std::move(*decoded);
    } else {
        value = std::string(rawValue);
    }
    const std::string* charset = property.first("CHARSET");
    if (!charset) {
        // The flag is only ever set here, never cleared, so the caller must start it at false.
        if (!isUtf8(value)) {
            value = windows1250ToUtf8(value);
            readAsWindows1250 = true;
        }
    } else if (!equalsIgnoringCase(*charset, "UTF-8") && !equalsIgnoringCase(*charset, "UTF8")) {
        ConversionFailure failure{};
        value = toUtf8(value, *charset, failure);
        if (failure == ConversionFailure::UnknownCharset)
            throw VCardError(property.line, say("unknown character set \"%1\"", "neznámá znaková sada \"%1\"",
                                                {shownText(*charset)}));
        if (failure == ConversionFailure::InvalidText)
            throw VCardError(property.line, say("text that is not valid in its character set \"%1\"",
                                                "text, který ve své znakové sadě \"%1\" není platný",
                                                {shownText(*charset)}));
    }
    return value;
}

std::string ValueDecoder::toUtf8(std::string_view bytes, const std::string& charset, ConversionFailure& failure)
{
    failure = ConversionFailure::None;
    // "iso-8859-2" and "ISO-8859-2" share one converter this way.
    const std::string key = upperCase(charset);
    auto found = open_.find(key);
    if (found == open_.end()) {
        // Once 32 names are held, those keep their converters and a new name gets one for this
        // value alone.
        if (open_.size() >= maxOpen)
            return toUtf8Once(bytes, charset, failure);
        // A failed opening is stored as well, so an unknown name is looked up in iconv once and
        // not for every value.
        found = open_.emplace(key, ::iconv_open("UTF-8", charset.c_str())).first;
    }
    const iconv_t cd = found->second;
    if (cd == noConverter) {
        failure = ConversionFailure::UnknownCharset;
        return {};
    }
    std::string out;
    // A value is complete in itself, so `incomplete` is not passed and a character cut off at its
    // end counts as invalid.
    bool valid = convert(cd, bytes, out);
    if (valid) {
        // A stateful encoding may still have something to write; this also
        // returns the converter to its initial state for the next value.
        out.resize(out.size() + 16);
        char* outPtr = out.data() + out.size() - 16;
        std::size_t outLeft = 16;
        valid = ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
        // Drops what the final write left unused of the 16 bytes.
        out.resize(static_cast<std::size_t>(outPtr - out.data()));
    }
    if (!valid) {
        // Unlike the input's own decoding, the part converted before the bad bytes is discarded.
        failure = ConversionFailure::InvalidText;
        return {};
    }
    return out;
}

std::string ValueDecoder::toUtf8Once(std::string_view bytes, const std::string& charset, ConversionFailure& failure)
{
    // Its map starts empty, so toUtf8 opens the converter there and does not come back here; its
    // destructor closes it.
    ValueDecoder single;
    return single.toUtf8(bytes, charset, failure);
}

} // namespace vcard
