// Arbitrary bytes as a vCard file: read, map to contacts, fit to records, and
// export those records and read them back.
#include "adresar.h"
#include "check.h"
#include "vcard.h"
#include "vcardcontacts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<VCard> cards;
    try {
        cards = readVCards(input);
    } catch (const VCardError& e) {
        check(e.line() >= 1, "an error names a line of the file");
        return 0;
    }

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
