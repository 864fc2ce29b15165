// Arbitrary bytes as a vCard file: read as an import reads it, going on after
// each card it cannot read; map the cards read to contacts, fit them to
// records, and export those records and read them back.
#include "adresar.h"
#include "check.h"
#include "vcard.h"
#include "vcardcontacts.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The cards, and the line of each error with whether it ended the input, in
// the order met, reading `input` `piece` bytes at a time and going on after
// each error as an import does.
struct Outcome {
    std::vector<VCard> cards;
    std::vector<std::pair<int, bool>> errors;
    std::vector<int> lines;  // of cards and errors alike, in order
    std::size_t notices = 0;
};

Outcome readInPieces(std::string_view input, std::size_t piece)
{
    Outcome outcome;
    const std::size_t lineEnds =
        static_cast<std::size_t>(std::count_if(input.begin(), input.end(), [](char c) { return c == '\n' || c == '\r'; }));
    VCardReader reader([&](char* buffer, std::size_t size) {
        const std::size_t n = std::min({size, piece, input.size()});
        std::copy_n(input.data(), n, buffer);
        input.remove_prefix(n);
        return n;
    });
    reader.onNotice([&](VCardReader::Notice, int line, const std::string&) {
        check(line >= 1, "a notice names a line of the file");
        ++outcome.notices;
    });
    // Every call but the last reads at least one line, so the calls are bounded.
    for (std::size_t calls = 0;; ++calls) {
        check(calls <= lineEnds + 2, "the reading ends after an error as after a card");
        const bool ended = !outcome.errors.empty() && outcome.errors.back().second;
        try {
            std::optional<VCard> card = reader.next();
            if (!card)
                break;
            check(!ended, "nothing is read after an error that ends the input");
            outcome.lines.push_back(card->line);
            outcome.cards.push_back(std::move(*card));
        } catch (const VCardError& e) {
            check(e.line() >= 1, "an error names a line of the file");
            check(!ended, "nothing is read after an error that ends the input");
            outcome.errors.emplace_back(e.line(), e.endsInput());
            outcome.lines.push_back(e.line());
        }
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Folding ends on any bytes and loses none.
    const std::string folded = foldLine(input);
    check(folded.size() >= input.size() + 2, "folding keeps every byte");

    const Outcome whole = readInPieces(input, input.size() + 1);
    const Outcome pieces = readInPieces(input, size % 7 + 1);
    check(whole.errors == pieces.errors && whole.lines == pieces.lines && whole.notices == pieces.notices,
          "where the input is cut does not change what is read");
    check(std::is_sorted(whole.lines.begin(), whole.lines.end()), "cards and errors come in the order of the file");
    if (whole.errors.empty()) {
        try {
            check(readVCards(input).size() == whole.cards.size(), "a file without errors reads the same at once");
        } catch (const VCardError&) {
            check(false, "a file without errors reads the same at once");
        }
    }
    const std::vector<VCard>& cards = whole.cards;

    TAdresar list;
    for (const VCard& card : cards) {
        const std::optional<CardContact> contact = contactFromCard(card);
        if (!contact)
            continue;
        const FittedContact fitted = fitToRecord(*contact);
        check(fitted.jmeno.size() <= 20 && fitted.prijmeni.size() <= 20 && fitted.telefon.size() <= 15,
              "fitted texts fit their fields");
        if (!list.Pridat(fitted.jmeno, fitted.prijmeni, fitted.telefon))
            break;
    }

    for (const VCardVersion version : {VCardVersion::V3_0, VCardVersion::V4_0}) {
        const std::string exported = exportVCards(list, version);
        std::size_t start = 0;
        while (start < exported.size()) {
            const std::size_t end = exported.find("\r\n", start);
            check(end != std::string::npos && end - start <= 75, "exported lines end in CRLF within 75 octets");
            start = end + 2;
        }
        // Only a contact without any text does not come back.
        std::vector<const TKontakt*> expected;
        for (int i = 1; i <= list.pocet(); ++i) {
            const TKontakt& k = list.slot(i);
            if (!k.jmeno.text().empty() || !k.prijmeni.text().empty() || !k.telefon.text().empty())
                expected.push_back(&k);
        }
        std::vector<VCard> again;
        try {
            again = readVCards(exported);
        } catch (const VCardError&) {
            check(false, "an export reads back");
        }
        std::size_t i = 0;
        for (const VCard& card : again) {
            const std::optional<CardContact> contact = contactFromCard(card);
            if (!contact)
                continue;
            const FittedContact fitted = fitToRecord(*contact);
            check(i < expected.size(), "no more contacts come back than went out");
            check(fitted.changes.empty(), "an exported contact fits without changes");
            check(fitted.jmeno == expected[i]->jmeno.text() && fitted.prijmeni == expected[i]->prijmeni.text() &&
                      fitted.telefon == expected[i]->telefon.text(),
                  "every exported contact comes back byte for byte");
            ++i;
        }
        check(i == expected.size(), "every contact with text comes back");
    }
    return 0;
}
