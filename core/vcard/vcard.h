#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vcardtext.h"  // the text of values and lines, which readers and writers of cards share

// vCard as a sequence of content lines: [group "."] name *(";" parameter) ":" value.
// Reads versions 2.1, 3.0 and 4.0; writes 3.0 and 4.0. Nothing here knows the
// address book's records.

struct VCardParameter {
    std::string name;                 // upper case
    std::vector<std::string> values;  // as written, quotes and ^-escapes removed
};

struct VCardProperty {
    std::string group;  // as written; empty without one
    std::string name;   // upper case
    std::vector<VCardParameter> parameters;
    // UTF-8, after quoted-printable and the character set are undone; the
    // backslash escapes of text are still in place (see unescapeText).
    std::string value;
    int line = 0;  // where the property begins, from 1
    // Its last line: where its folded, soft-broken or backslash-continued
    // lines end; `line` where it has none.
    int lastLine = 0;

    // Whether a parameter of that name has that value, in any case; TYPE
    // also matches version 2.1's bare parameters (";CELL").
    [[nodiscard]] bool has(std::string_view parameterName, std::string_view value) const;
    // The parameter's first value, or nullptr.
    [[nodiscard]] const std::string* first(std::string_view parameterName) const;
};

struct VCard {
    std::string version;  // as written in VERSION; empty without one
    std::vector<VCardProperty> properties;  // binary values (photos, sounds) left out
    int line = 0;  // of BEGIN:VCARD

    [[nodiscard]] std::vector<const VCardProperty*> all(std::string_view name) const;
};

// A card that cannot be read, or an input that cannot be read on, with the
// line where that shows.
class VCardError : public std::runtime_error {
public:
    enum Reach { SkipsCard, EndsInput };
    VCardError(int line, const std::string& what, Reach reach = SkipsCard)
        : std::runtime_error(what), line_(line), reach_(reach)
    {
    }
    [[nodiscard]] int line() const noexcept { return line_; }
    // Whether nothing after it can be read: text that is no longer in the
    // input's encoding, a NUL byte, a line or a skip beyond the bound.
    [[nodiscard]] bool endsInput() const noexcept { return reach_ == EndsInput; }

private:
    int line_;
    Reach reach_;
};

// The cards of one input, read as they come: only the card being read is
// held, so memory does not grow with the number of cards or lines. Reads
// CRLF, LF, CR and CR CR LF line ends; a byte-order mark, and UTF-16 or
// UTF-32 text with or without one; folded lines; quoted-printable with its
// soft line breaks (a last one before END:VCARD ends the value); in 2.1, a
// value that ends with a backslash and goes on over lines that are no
// property (the line break stays in the value). A card inside a card (a 2.1
// AGENT's, or one nested without it) is skipped; so are binary values
// (photos, sounds) as they are read, and "#" comment lines, each told once
// to the notice handler. Text without a CHARSET that is not UTF-8 is read as
// Windows-1250, told once a card.
//
// next() throws VCardError for a card it cannot read, and the reading goes
// on: the next call skips the rest of that card (or, after text outside a
// card, up to the next BEGIN:VCARD) and reads the card after it. An input
// that ends inside a card is such an error too. After an error that
// endsInput(), next() returns nullopt.
class VCardReader {
public:
    // Puts at most `size` bytes of the input into `buffer` and returns how
    // many; 0 at its end. Whatever it throws comes out of next().
    using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

    // The most one card may take, counted as its bytes in the input plus a
    // little for each property kept: enough for a photo of several MB, and a
    // bound on memory for any input. A line outside a card, and the blank
    // lines between two cards, have the same bound.
    static constexpr std::size_t maxCardBytes = std::size_t{8} << 20;

    explicit VCardReader(Source source);
    ~VCardReader();
    VCardReader(const VCardReader&) = delete;
    VCardReader& operator=(const VCardReader&) = delete;

    // Keeps only the properties of these names (upper case); the others are
    // checked for their form but neither decoded nor kept. VERSION always
    // sets the card's version.
    void keepOnly(std::vector<std::string> names);

    // Told what is read otherwise than written, with its line.
    enum class Notice { CommentSkipped, ReadAsWindows1250 };
    using NoticeHandler = std::function<void(Notice kind, int line, const std::string& what)>;
    void onNotice(NoticeHandler handler);

    // The next card, or nullopt after the last.
    [[nodiscard]] std::optional<VCard> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Every card of a file, as VCardReader reads them, telling `notice` what it
// reads otherwise than written. Throws the first VCardError.
[[nodiscard]] std::vector<VCard> readVCards(std::string_view bytes, const VCardReader::NoticeHandler& notice = {});
