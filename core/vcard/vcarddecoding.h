#pragma once

// Bytes to UTF-8 text: the input's own encoding, and each value's quoted-printable and character set.

#include "vcard.h"

#include <cstddef>
#include <iconv.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vcard {

// What decoding the input met where it stopped being text of its encoding.
struct DecodingFault {
    std::string what;
};

// The input as text: converted to UTF-8 where it is UTF-16 or UTF-32 (told
// by a byte-order mark, else by where the first characters' zero bytes are),
// and otherwise its own bytes; a byte-order mark is left out.
class DecodedInput {
public:
    explicit DecodedInput(VCardReader::Source source);
    DecodedInput(const DecodedInput&) = delete;
    DecodedInput& operator=(const DecodedInput&) = delete;
    ~DecodedInput();

    // Appends the next piece of text to `out`, which may be nothing; false
    // once the input has ended. Where the input stops being text of its
    // encoding, the text before that comes first, and the next call throws
    // DecodingFault.
    bool read(std::string& out);

private:
    void decideEncoding();
    void decode(std::string_view more, std::string& out);

    VCardReader::Source source_;
    bool ended_ = false;
    bool decided_ = false;
    std::string raw_;  // input not yet decoded
    std::optional<std::string> fault_;
    const char* encoding_ = nullptr;
    iconv_t wide_;  // to UTF-8 from encoding_, where that is known
};

// Property values to UTF-8, with converters from their character sets
// opened once each: a file may change its CHARSET on every line.
class ValueDecoder {
public:
    ValueDecoder() = default;
    ValueDecoder(const ValueDecoder&) = delete;
    ValueDecoder& operator=(const ValueDecoder&) = delete;
    ~ValueDecoder();

    // `property`'s value as it stands in the line, `rawValue`, in UTF-8, its
    // quoted-printable and character set undone. Bytes that are not UTF-8
    // where no character set is named are read as Windows-1250, the
    // character set of the address book and of the Czech Windows programs
    // that write such cards; `readAsWindows1250` then says so. Throws
    // VCardError at the property's line for what cannot be decoded.
    std::string text(const VCardProperty& property, std::string_view rawValue, bool& readAsWindows1250);

private:
    enum class ConversionFailure { None, UnknownCharset, InvalidText };

    // On failure `failure` says why and nothing comes back.
    std::string toUtf8(std::string_view bytes, const std::string& charset, ConversionFailure& failure);
    // A file naming ever new character sets opens each once, closing it again.
    static std::string toUtf8Once(std::string_view bytes, const std::string& charset, ConversionFailure& failure);

    static constexpr std::size_t maxOpen = 32;
    std::map<std::string, iconv_t> open_;
};

} // namespace vcard
