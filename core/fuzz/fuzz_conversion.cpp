// Arbitrary bytes as the window's text, valid and invalid UTF-8, through the
// conversion into a contact.
#include "adresar.h"
#include "windows1250.h"
#include "check.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Three fields, separated by the byte 0x1F.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // A missing separator leaves the later fields empty: "A", 0x1F, "B" gives "A", "B" and "".
    // Text after a third separator is dropped.
    std::string_view fields[3];
    for (auto& field : fields) {
        const auto end = input.find('\x1F');
        field = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }

    std::string bytes[3];
    for (int i = 0; i < 3; ++i) {
        bytes[i] = utf8ToWindows1250(fields[i]);
        check(bytes[i].size() <= fields[i].size(), "never more bytes than the text had");
        // Compared from the converted bytes on, because the input may be invalid UTF-8 and need
        // not come back itself.
        check(utf8ToWindows1250(windows1250ToUtf8(bytes[i])) == bytes[i], "converted text round-trips");
    }

    TAdresar list;
    check(list.Pridat(bytes[0], bytes[1], bytes[2]), "an empty list takes a contact");
    const TKontakt& k = list.slot(1);
    // Reads the raw length bytes, as text() clamps to the capacity and would hide a length that is
    // too large.
    check(k.jmeno.length <= 20 && k.prijmeni.length <= 20 && k.telefon.length <= 15,
          "never more bytes than a field holds");
    // With one byte per character, the cut at 20 cannot split a character.
    check(k.jmeno.text() == std::string_view(bytes[0]).substr(0, 20), "the first name is cut, not changed");
    check(k.telefon.text() == std::string_view(bytes[2]).substr(0, 15), "the phone is cut, not changed");
    return 0;
}
