#pragma once

// The physical lines of the input's text, and what a line is at a glance.

#include "vcard.h"
#include "vcarddecoding.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vcard {

// The physical lines of the input's text, without their line ends.
class LineReader {
public:
    explicit LineReader(VCardReader::Source source);

    // The number of the line last returned.
    [[nodiscard]] int number() const { return line_; }

    // The next line, or false at the end of the input. A line longer than
    // `limit` bytes is an error, found before it is held whole.
    bool next(std::string& line, std::size_t limit);

private:
    [[nodiscard]] std::size_t lineEnd(std::size_t from) const;
    [[noreturn]] void tooLong(std::size_t limit) const;
    void fill();

    DecodedInput input_;
    std::string buffer_;     // text not yet returned
    std::size_t start_ = 0;  // where the next line begins in buffer_
    std::size_t scan_ = 0;   // how far buffer_ is known to hold no line end
    bool ended_ = false;
    int line_ = 0;
};

[[nodiscard]] bool isBlank(std::string_view line);
// Begins with a space or a tab: a folded line's continuation.
[[nodiscard]] bool isIndented(std::string_view line);
// Whether the line is `keyword`:VCARD, as BEGIN:VCARD and END:VCARD.
[[nodiscard]] bool isCardLine(std::string_view line, std::string_view keyword);

// A bound, in whole MiB, as the messages give it.
[[nodiscard]] std::string megabytes(std::size_t bytes);

} // namespace vcard
