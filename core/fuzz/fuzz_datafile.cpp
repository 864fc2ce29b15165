// Arbitrary bytes as adresy.dat: load, list, save, load again.
#include "addressbookfile.h"
#include "check.h"
#include "tempdir.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::filesystem::path& dataFile()
{
    // Static, so the directory is made once per process and each input overwrites the same file.
    static const std::filesystem::path path = makeTemporaryDirectory("fuzz-datafile") / dataFileName;
    return path;
}


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        // The inner block closes the stream, so the bytes are flushed before the load below opens
        // the file. Truncating removes what a longer earlier input left.
        std::ofstream out(dataFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const AddressBookFile file(dataFile());

    TAdresar first;
    const LoadResult result = file.Nacist(first);
    // Integer division: a partial record at the end does not count.
    const std::size_t records = size / recordSize;
    check(first.pocet() <= TAdresar::capacity, "at most ten contacts");
    check(static_cast<std::size_t>(first.pocet()) == std::min<std::size_t>(records, 10), "every whole record up to ten");
    check((result == LoadResult::OnlyFirstTen) == (records > 10), "more than ten is reported");

    for (int i = 1; i <= first.pocet(); ++i) {
        const TKontakt& k = first.slot(i);
        // Compares the whole record, so a length byte above the capacity and bytes behind the text
        // must survive the load too.
        check(std::memcmp(&k, data + (i - 1) * recordSize, recordSize) == 0, "records load as stored");
        check(k.jmeno.text().size() <= 20 && k.prijmeni.text().size() <= 20 && k.telefon.text().size() <= 15,
              "every field within its capacity");
    }
    const auto lines = first.Vypis();
    check(lines.size() == static_cast<std::size_t>(first.pocet()), "one line per contact");
    // At most 62 bytes: a two-digit position, ". ", the names with a space between, ": " and the
    // phone.
    for (const auto& line : lines)
        check(line.size() <= 2 + 2 + 20 + 1 + 20 + 2 + 15, "a line holds no more than its fields");

    file.Ulozit(first);
    check(std::filesystem::file_size(dataFile()) == recordSize * static_cast<std::size_t>(first.pocet()),
          "a save leaves exactly the list's records");

    TAdresar second;
    // Complete even where the first load reported more than ten, since the save wrote back only
    // the records that were kept.
    check(file.Nacist(second) == LoadResult::Complete, "the saved file loads whole");
    check(second.pocet() == first.pocet(), "the second load has as many contacts");
    for (int i = 1; i <= first.pocet(); ++i)
        check(std::memcmp(&first.slot(i), &second.slot(i), recordSize) == 0, "the second load equals the first");
    return 0;
}
