// Arbitrary bytes as a vCard file: read, map to contacts, fit to records, and
// export those records and read them back.
#include "adresar.h"
#include "check.h"
#include "vcard.h"
#include "vcardcontacts.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The cards, or the line of the error, reading `input` `piece` bytes at a time.
struct Outcome {
    std::vector<VCard> cards;
    int errorLine = 0;
};

Outcome readInPieces(std::string_view input, std::size_t piece)
{
    Outcome outcome;
    VCardReader reader([&](char* buffer, std::size_t size) {
        const std::size_t n = std::min({size, piece, input.size()});
        std::copy_n(input.data(), n, buffer);
        input.remove_prefix(n);
        return n;
    });
    try {
        while (std::optional<VCard> card = reader.next())
            outcome.cards.push_back(std::move(*card));
    } catch (const VCardError& e) {
        outcome.errorLine = e.line();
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
    check(whole.errorLine == pieces.errorLine && whole.cards.size() == pieces.cards.size(),
          "where the input is cut does not change what is read");
    if (whole.errorLine != 0) {
        check(whole.errorLine >= 1, "an error names a line of the file");
        return 0;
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
