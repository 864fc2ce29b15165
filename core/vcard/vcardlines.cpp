// The physical lines of the input's text, and what a line is at a glance.
#include "vcardlines.h"

#include <climits>
#include <utility>

#include "messagetext.h"
#include "vcardtext.h"

namespace {

// A line number that stops at the largest int on endless input.
int following(int line)
{
    return line == INT_MAX ? line : line + 1;
}

} // namespace

namespace vcard {

LineReader::LineReader(VCardReader::Source source) : input_(std::move(source)) {}

bool LineReader::next(std::string& line, std::size_t limit)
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

// Where the first CR, LF or NUL from `from` on is; buffer_.size() where
// there is none.
std::size_t LineReader::lineEnd(std::size_t from) const
{
    const char* const begin = buffer_.data();
    const char* const end = begin + buffer_.size();
    const char* at = begin + from;
    while (at != end && *at != '\n' && *at != '\r' && *at != '\0')
        ++at;
    return static_cast<std::size_t>(at - begin);
}

void LineReader::tooLong(std::size_t limit) const
{
    throw VCardError(following(line_),
                     say("a line longer than %1, more than any contact needs",
                         "řádek delší než %1, víc, než potřebuje jakýkoli kontakt", {megabytes(limit)}),
                     VCardError::EndsInput);
}

// Reads one more piece of the text; at its end sets ended_. A fault of the
// decoding is reported where the reading reaches it, wherever the input was
// cut.
void LineReader::fill()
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

bool isBlank(std::string_view line)
{
    return trimmedText(line).empty();
}

bool isIndented(std::string_view line)
{
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

bool isCardLine(std::string_view line, std::string_view keyword)
{
    line = trimmedText(line);
    return line.size() == keyword.size() + 6 && equalsIgnoringCase(line.substr(0, keyword.size()), keyword) &&
           equalsIgnoringCase(line.substr(keyword.size()), ":VCARD");
}

std::string megabytes(std::size_t bytes)
{
    return std::to_string(bytes >> 20) + " MiB";
}

} // namespace vcard
