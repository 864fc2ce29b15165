// The card reader: lines into cards, unfolded, nested cards skipped, bounded, reading on past errors.
#include "vcard.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "messagetext.h"
#include "vcardcontentline.h"
#include "vcarddecoding.h"
#include "vcardlines.h"

namespace {

std::string noEnd()
{
    return say("the card that begins here has no END:VCARD", "vizitka, která tu začíná, nemá END:VCARD");
}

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
                                       {vcard::megabytes(VCardReader::maxCardBytes)}));
    }
};

// How a content line may go on over the lines after it, as its head, read
// before unfolding, tells.
struct Folding {
    bool quotedPrintable = false;
    bool binary = false;
    bool backslashContinues = false;
    std::size_t headEnd = 0;  // where the value begins
};

// Whether `upcoming` continues the content line `text`, and if so adds it:
// a line that begins with a space or tab continues the one before; in
// quoted-printable a line that ends with "=" continues on the next, unless
// that next one ends the card; in 2.1, a value that ends with a backslash
// continues on a next line that is no property.
bool continues(std::string& text, const Folding& folding, const std::string& upcoming)
{
    std::size_t upcomingHead = 0;
    if (folding.quotedPrintable && !text.empty() && text.back() == '=' && !vcard::isCardLine(upcoming, "END")) {
        text.pop_back();
        text += upcoming;
    } else if (vcard::isIndented(upcoming)) {
        if (!folding.binary)  // a binary value is skipped, not held
            text.append(upcoming, 1);
    } else if (folding.binary && !upcoming.empty() && upcoming.find_first_of(":;") == std::string::npos) {
        // Version 2.1 lets base64 run on over unindented lines until a blank one.
    } else if (folding.backslashContinues && text.size() > folding.headEnd && text.back() == '\\' &&
               !vcard::isBlank(upcoming) && !vcard::peekHead(upcoming, upcomingHead)) {
        text.back() = '\n';  // the escaped line break stays in the value
        text += upcoming;
    } else {
        return false;
    }
    return true;
}

} // namespace

struct VCardReader::State {
    explicit State(Source source) : lines(std::move(source)) {}

    struct Line {
        std::string text;
        int number = 0;
    };

    // A content line with its physical lines unfolded, and its head.
    struct LogicalLine {
        std::string text;
        int number = 0;              // of its first physical line
        int lastNumber = 0;          // of its last one
        std::size_t firstBytes = 0;  // of its first physical line, with its line end
        bool binary = false;         // told before unfolding: its value was skipped, not held
        vcard::ContentLine content;
        std::size_t valueStart = 0;

        [[nodiscard]] std::string_view value() const { return std::string_view(text).substr(valueStart); }
    };

    // The card being read, and what it and the lines before it have taken.
    struct CardInProgress {
        std::optional<VCard> card;
        CardBudget budget;
        std::size_t blank = 0;  // bytes of blank and comment lines before the card
        bool readAsWindows1250 = false;
        bool toldWindows1250 = false;  // once a card
    };

    vcard::LineReader lines;
    std::optional<Line> peeked;
    std::optional<std::vector<std::string>> keep;
    NoticeHandler notice;
    vcard::ValueDecoder values;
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
        if (vcard::isIndented(line))
            return;
        if (vcard::isCardLine(line, "BEGIN"))
            ++openCards;
        else if (vcard::isCardLine(line, "END"))
            --openCards;
    }

    void tell(Notice kind, int line, const std::string& what) const
    {
        if (notice)
            notice(kind, line, what);
    }

    std::optional<VCard> next();
    void skipPastError(int errorLine);
    std::optional<VCard> readCard();
    static void spendLine(CardInProgress& reading, std::size_t bytes, int lineNumber);
    [[nodiscard]] bool beginsContentLine(const Line& line) const;
    LogicalLine unfold(Line first, CardInProgress& reading);
    void beginCard(CardInProgress& reading, const LogicalLine& line);
    [[noreturn]] void failOutsideCard(const LogicalLine& line) const;
    void endCard(const LogicalLine& line);
    void skipAgentsCard(const LogicalLine& line, CardBudget& budget);
    void addProperty(CardInProgress& reading, LogicalLine line);
    void skipEmbeddedCard(CardBudget& budget);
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
                                 {vcard::megabytes(maxCardBytes)}),
                             VCardError::EndsInput);
        throw VCardError(errorLine,
                         say("no BEGIN:VCARD within %1 of the text skipped here; the rest of the file is not read",
                             "v %1 textu, který se tu vynechává, není BEGIN:VCARD; zbytek souboru se nečte",
                             {vcard::megabytes(maxCardBytes)}),
                         VCardError::EndsInput);
    };
    if (openCards == 0) {
        while (peek() && (vcard::isIndented(peeked->text) || !vcard::isCardLine(peeked->text, "BEGIN"))) {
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
    CardInProgress reading;
    openCards = 0;
    Line first;
    while (take(first)) {
        spendLine(reading, first.text.size() + 1, first.number);
        if (!beginsContentLine(first))
            continue;
        LogicalLine line = unfold(std::move(first), reading);
        const std::string& name = line.content.name;
        if (name == "BEGIN") {
            beginCard(reading, line);
            continue;
        }
        if (!reading.card)
            failOutsideCard(line);
        if (name == "END") {
            endCard(line);
            return std::move(reading.card);
        }
        if (name == "AGENT") {
            skipAgentsCard(line, reading.budget);
            continue;
        }
        addProperty(reading, std::move(line));
    }
    if (reading.card)
        throw VCardError(reading.card->line, noEnd());
    return std::nullopt;
}

// Counts a line against the card's bound, or, before the card begins,
// against the same bound for the lines between two cards.
void VCardReader::State::spendLine(CardInProgress& reading, std::size_t bytes, int lineNumber)
{
    if (reading.card) {
        reading.budget.spend(bytes);
    } else if ((reading.blank += bytes) > maxCardBytes) {
        throw VCardError(lineNumber, say("more than %1 of blank lines", "víc než %1 prázdných řádků",
                                         {vcard::megabytes(maxCardBytes)}),
                         VCardError::EndsInput);
    }
}

// Whether `line` begins a content line: a blank line does not, nor a
// comment, which is told; a continued line with nothing before it is an error.
bool VCardReader::State::beginsContentLine(const Line& line) const
{
    if (vcard::isBlank(line.text))
        return false;
    if (line.text.front() == '#') {
        // Some exporters write comments; no vCard reader takes them for data.
        tell(Notice::CommentSkipped, line.number, say("a comment line, skipped", "řádek s komentářem, vynechán"));
        return false;
    }
    if (vcard::isIndented(line.text))
        throw VCardError(line.number, say("a continued line with nothing before it to continue",
                                          "pokračovací řádek, před kterým není co pokračovat"));
    return true;
}

// The content line that begins with `first`, with the lines that continue
// it, and its head.
VCardReader::State::LogicalLine VCardReader::State::unfold(Line first, CardInProgress& reading)
{
    LogicalLine line;
    line.number = line.lastNumber = first.number;
    line.firstBytes = first.text.size() + 1;
    line.text = std::move(first.text);
    Folding folding;
    std::optional<vcard::ContentLine> head = vcard::peekHead(line.text, folding.headEnd);
    folding.quotedPrintable = head && vcard::isQuotedPrintable(head->parameters);
    folding.binary = head && vcard::isBinary(head->parameters);
    folding.backslashContinues = head && !folding.quotedPrintable && !folding.binary && reading.card &&
                                 reading.card->version == "2.1";
    line.binary = folding.binary;
    bool unfolded = false;
    while (peek() && continues(line.text, folding, peeked->text)) {
        unfolded = true;
        line.lastNumber = peeked->number;
        spendLine(reading, peeked->text.size() + 1, peeked->number);
        peeked.reset();
    }
    // The head read before unfolding holds unless the line went on.
    line.valueStart = folding.headEnd;
    line.content = head && !unfolded ? std::move(*head) : vcard::parseHead(line.text, line.number, line.valueStart);
    return line;
}

void VCardReader::State::beginCard(CardInProgress& reading, const LogicalLine& line)
{
    if (!vcard::equalsIgnoringCase(trimmedText(line.value()), "VCARD"))
        throw VCardError(line.number, say("BEGIN:%1 where BEGIN:VCARD was expected",
                                          "BEGIN:%1 tam, kde se čekalo BEGIN:VCARD", {shownText(line.value())}));
    if (reading.card) {
        // A card inside a card, as 2.1 embeds an AGENT's on the lines after
        // AGENT and some phones nest cards without it: skipped.
        ++openCards;
        skipEmbeddedCard(reading.budget);
        return;
    }
    reading.card.emplace();
    reading.card->line = line.number;
    openCards = 1;
    reading.budget = CardBudget{line.firstBytes, line.number};
}

void VCardReader::State::failOutsideCard(const LogicalLine& line) const
{
    if (line.content.name == "END" && vcard::equalsIgnoringCase(trimmedText(line.value()), "VCARD"))
        throw VCardError(line.number, say("a stray END:VCARD, with no card begun before it",
                                          "zbloudilé END:VCARD, před kterým žádná vizitka nezačala"));
    if (lastEnd != 0)
        throw VCardError(line.number, say("text outside a card, after the END:VCARD of line %1",
                                          "text mimo vizitku, za END:VCARD z řádku %1", {std::to_string(lastEnd)}));
    throw VCardError(line.number, say("text outside a card, before any BEGIN:VCARD",
                                      "text mimo vizitku, před jakýmkoli BEGIN:VCARD"));
}

void VCardReader::State::endCard(const LogicalLine& line)
{
    if (!vcard::equalsIgnoringCase(trimmedText(line.value()), "VCARD"))
        throw VCardError(line.number, say("END:%1 where END:VCARD was expected",
                                          "END:%1 tam, kde se čekalo END:VCARD", {shownText(line.value())}));
    lastEnd = line.number;
    openCards = 0;
}

// Later versions put the agent's card on the one line, escaped; 2.1 on the
// lines after it, which are skipped.
void VCardReader::State::skipAgentsCard(const LogicalLine& line, CardBudget& budget)
{
    const std::string_view value = trimmedText(line.value());
    const bool cardFollows = value.size() >= 11 && vcard::isCardLine(value.substr(0, 11), "BEGIN");
    const bool cardEndsHere = cardFollows && vcard::upperCase(value).find("END:VCARD") != std::string::npos;
    if (cardFollows && !cardEndsHere) {
        ++openCards;
        skipEmbeddedCard(budget);
    }
}

// The property on `line`, decoded, where it is kept; VERSION also sets the
// card's version. Binary values are left out.
void VCardReader::State::addProperty(CardInProgress& reading, LogicalLine line)
{
    if (line.binary || vcard::isBinary(line.content.parameters))
        return;
    const bool isVersion = line.content.name == "VERSION";
    if (!isVersion && !kept(line.content.name))
        return;

    VCardProperty property;
    property.group = std::move(line.content.group);
    property.name = std::move(line.content.name);
    property.parameters = std::move(line.content.parameters);
    property.line = line.number;
    property.lastLine = line.lastNumber;
    property.value = values.text(property, line.value(), reading.readAsWindows1250);
    if (reading.readAsWindows1250 && !reading.toldWindows1250) {
        tell(Notice::ReadAsWindows1250, reading.card->line,
             say("this card's text is not UTF-8 and names no character set: read as Windows-1250",
                 "text této vizitky není v UTF-8 a neuvádí znakovou sadu: čten jako Windows-1250"));
        reading.toldWindows1250 = true;
    }
    if (isVersion)
        reading.card->version = std::string(trimmedText(property.value));
    if (!kept(property.name))
        return;
    reading.budget.spend(property.value.size() + propertyCost);
    reading.card->properties.push_back(std::move(property));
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

std::vector<VCard> readVCards(std::string_view bytes, const VCardReader::NoticeHandler& notice)
{
    VCardReader reader([&bytes](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, bytes.size());
        std::memcpy(buffer, bytes.data(), n);
        bytes.remove_prefix(n);
        return n;
    });
    reader.onNotice(notice);
    std::vector<VCard> cards;
    while (std::optional<VCard> card = reader.next())
        cards.push_back(std::move(*card));
    return cards;
}
