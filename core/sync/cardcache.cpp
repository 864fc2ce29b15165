/*
 * Turns card summaries into a tab-separated text cache and reads them back for files that are
 * still the same. formatCardCache writes a header and one checksummed line for each card that has
 * an identity. CardCache pulls that text through its Source in pieces and walks it forward only,
 * so find must be asked for names in ascending order. A line that fails advance's checks ends the
 * cache for good, and later lookups find nothing more. formatCardCache stores whatever identities
 * it is given; isSettled and keepsChangeTimes are for its caller to apply first.
 */
#include "cardcache.h"

#include "syncformat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <numeric>

namespace {

constexpr std::string_view cacheVersion = "adresar-sync-cache 1";
// By index: 0 name, 1 to 7 identity, 8 hash, 9 UID, 10 record word, 11 to 13 the record's texts,
// 14 plain or rich, 15 cut or whole. formatCardCache writes this order and cachedIdentity and
// cachedSummary read it by number, so they must change together, with cacheVersion.
constexpr std::size_t cacheFields = 16;  // and the checksum
constexpr std::string_view cacheRecordWord = "record", cacheNoRecordWord = "none";
constexpr std::string_view cachePlainWord = "plain", cacheRichWord = "rich";
constexpr std::string_view cacheCutWord = "cut", cacheWholeWord = "whole";

// Against damage, not against anyone: 64-bit FNV-1a, fast over thousands of lines.
std::string cacheLineChecksum(std::string_view text)
{
    // The product wraps at 64 bits, as the hash means it to. The cast keeps bytes from 0x80 up
    // from being sign-extended where char is signed.
    const std::uint64_t hash = std::accumulate(text.begin(), text.end(), 0xcbf29ce484222325ULL, [](std::uint64_t h, char c) {
        return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    });
    // Sixteen hexadecimal digits hold the largest 64-bit value, so the conversion cannot fail.
    // Leading zeros are not written, so a checksum may be shorter.
    std::array<char, 16> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), hash, 16);
    (void)error;
    return {digits.data(), end};
}

// The fields of one line, as they are written (no field of the numbers or
// of a name needs an escape; the others are unescaped when used); nothing
// where its checksum, unless `checked` already, does not hold.
std::optional<std::array<std::string_view, cacheFields>> cacheLineFields(std::string_view line, bool checked = false)
{
    const std::size_t last = line.rfind('\t');
    if (last == std::string_view::npos || (!checked && line.substr(last + 1) != cacheLineChecksum(line.substr(0, last))))
        return std::nullopt;
    line = line.substr(0, last);
    std::array<std::string_view, cacheFields> fields;
    for (std::size_t i = 0; i < cacheFields; ++i) {
        const std::size_t tab = line.find('\t');
        // Exactly sixteen fields pass: the tab must be missing at the last one and only there. A
        // line with fifteen fields fails at i = 14, one with seventeen at i = 15.
        if ((tab == std::string_view::npos) != (i + 1 == cacheFields))
            return std::nullopt;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    return fields;
}

template <typename Number>
bool readCacheNumber(std::string_view text, Number& number)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole field must be the number: "12x" stops early, a value too big for the type gives an
    // error, and so does a minus sign for an unsigned one.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<CardIdentity> cachedIdentity(const std::array<std::string_view, cacheFields>& f)
{
    CardIdentity identity;
    if (!readCacheNumber(f[1], identity.device) || !readCacheNumber(f[2], identity.inode) || !readCacheNumber(f[3], identity.size) ||
        !readCacheNumber(f[4], identity.modifiedSeconds) || !readCacheNumber(f[5], identity.modifiedNanoseconds) ||
        !readCacheNumber(f[6], identity.changedSeconds) || !readCacheNumber(f[7], identity.changedNanoseconds))
        return std::nullopt;
    return identity;
}

std::optional<CardSummary> cachedSummary(const std::array<std::string_view, cacheFields>& f)
{
    std::optional<std::string> hash = unescapeSyncField(f[8]), uid = unescapeSyncField(f[9]);
    std::optional<std::string> jmeno = unescapeSyncField(f[11]), prijmeni = unescapeSyncField(f[12]),
                               telefon = unescapeSyncField(f[13]);
    if (!hash || hash->empty() || !uid || !jmeno || !prijmeni || !telefon)
        return std::nullopt;
    if ((f[10] != cacheRecordWord && f[10] != cacheNoRecordWord) || (f[14] != cachePlainWord && f[14] != cacheRichWord) ||
        (f[15] != cacheCutWord && f[15] != cacheWholeWord))
        return std::nullopt;
    // Used only for the sizes of its fields: a text longer than the record can hold is refused
    // before recordWith gets it.
    const TKontakt fits{};
    if (jmeno->size() > fits.jmeno.bytes.size() || prijmeni->size() > fits.prijmeni.bytes.size() ||
        telefon->size() > fits.telefon.bytes.size())
        return std::nullopt;
    CardSummary summary;
    summary.hash = std::move(*hash);
    summary.reading.uid = std::move(*uid);
    // A line marked as having no record must have its three texts empty; otherwise it contradicts
    // itself and is not used.
    if (f[10] == cacheRecordWord)
        summary.reading.record = recordWith(*jmeno, *prijmeni, *telefon);
    else if (!jmeno->empty() || !prijmeni->empty() || !telefon->empty())
        return std::nullopt;
    summary.reading.plain = f[14] == cachePlainWord;
    summary.cut = f[15] == cacheCutWord;
    return summary;
}

std::string_view cachedName(std::string_view line)
{
    return line.substr(0, line.find('\t'));
}

// The hexadecimal GNU build ID among the notes of a program header.
int findProgramBuildId(dl_phdr_info* info, size_t /*size*/, void* data)
{
    auto& build = *static_cast<std::string*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && build.empty(); ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE)
            continue;
        // Anything but 8 counts as 4. With a 12-byte note header and the 4-byte name, the
        // description begins at 16; if it is 20 bytes long, the next note begins at 36, or at 40
        // with alignment 8.
        const std::size_t align = header.p_align == 8 ? 8 : 4;
        const auto pad = [align](std::size_t n) { return (n + align - 1) / align * align; };
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives the notes' place as a number
        const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        std::size_t offset = 0;
        while (offset + sizeof(ElfW(Nhdr)) <= header.p_memsz) {
            ElfW(Nhdr) note{};
            std::memcpy(&note, at + offset, sizeof note);
            // The description and the next note begin at the segment's alignment.
            const std::size_t name = offset + sizeof note;
            const std::size_t description = pad(name + note.n_namesz);
            const std::size_t next = pad(description + note.n_descsz);
            // A note whose padded end lies past the segment stops the search here, before its name
            // or description is read.
            if (next > header.p_memsz)
                break;
            // The name's length of 4 counts its closing NUL, which memcmp compares too.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(at + name, "GNU", 4) == 0) {
                static constexpr std::string_view digits = "0123456789abcdef";
                for (std::size_t b = 0; b < note.n_descsz; ++b)
                    (build += digits[at[description + b] >> 4]) += digits[at[description + b] & 15];
                break;
            }
            offset = next;
        }
    }
    // A nonzero value stops dl_iterate_phdr, so a shared library's build ID is never taken for the
    // program's.
    return 1;  // the first object is the program itself
}

} // namespace

CardIdentity identityOf(const struct stat& st)
{
    // The order must stay that of CardIdentity's fields: the size and the times share one type, so
    // two swapped values would still compile.
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

bool isSettled(const CardIdentity& identity, const timespec& now)
{
    // A change at 100 s with no nanoseconds is unsettled at 100.7 s and settled at 101 s; one at
    // 100.3 s is settled at 100.7 s. A fine-grained time that happens to fall on a whole second is
    // held to the stricter rule too, which costs at most another reading.
    if (identity.changedNanoseconds == 0)
        return identity.changedSeconds < now.tv_sec;
    return identity.changedSeconds < now.tv_sec ||
           (identity.changedSeconds == now.tv_sec && identity.changedNanoseconds < now.tv_nsec);
}

bool keepsChangeTimes(long type)
{
    static constexpr std::array<unsigned long, 8> local = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // XFS
        0x9123683E,  // Btrfs
        0x01021994,  // tmpfs
        0xF2F52010,  // F2FS
        0x2FC12FC1,  // ZFS
        0xCA451A4E,  // bcachefs
        0x794C7630,  // overlayfs
    };
    // Compared unsigned, since a number such as 0x9123683E is negative in a 32-bit long.
    return std::find(local.begin(), local.end(), static_cast<unsigned long>(type)) != local.end();
}

const std::string& programBuild()
{
    // Looked up once, at the first call; the reference returned stays good afterwards.
    static const std::string build = [] {
        std::string found;
        (void)dl_iterate_phdr(findProgramBuildId, &found);
        return found;
    }();
    return build;
}

std::string formatCardCache(const std::vector<VdirFile>& files, const std::vector<CardSummary>& summaries,
                            const std::vector<std::optional<CardIdentity>>& identities, std::string_view build)
{
    std::string body;
    const auto field = [&body](std::string_view text) { (body += text) += '\t'; };
    const auto number = [&field](auto value) {
        // Room for any 64-bit number, which takes at most 20 characters with its sign.
        std::array<char, 24> digits{};
        const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
        (void)error;
        field(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    };
    for (std::size_t i = 0; i < files.size() && i < summaries.size() && i < identities.size(); ++i) {
        if (!identities[i])
            continue;
        const CardIdentity& id = *identities[i];
        const CardSummary& summary = summaries[i];
        const CardReading& reading = summary.reading;
        const TKontakt record = reading.record.value_or(TKontakt{});
        // The checksum covers the line from here to the tab before it, the same bytes
        // cacheLineFields cuts off at the last tab.
        const std::size_t lineStart = body.size();
        field(files[i].name);
        number(id.device), number(id.inode), number(id.size);
        number(id.modifiedSeconds), number(id.modifiedNanoseconds), number(id.changedSeconds),
            number(id.changedNanoseconds);
        field(escapeSyncField(summary.hash));
        field(escapeSyncField(reading.uid));
        field(reading.record ? cacheRecordWord : cacheNoRecordWord);
        for (const std::string_view text : {record.jmeno.text(), record.prijmeni.text(), record.telefon.text()})
            field(escapeSyncField(text));
        field(reading.plain ? cachePlainWord : cacheRichWord);
        body += summary.cut ? cacheCutWord : cacheWholeWord;
        (((body += '\t') += cacheLineChecksum(std::string_view(body).substr(lineStart))) += '\n');
    }
    return std::string(cacheVersion) + '\t' + escapeSyncField(build) + '\n' + body;
}

CardCache::CardCache(Source source, std::string_view build) : source_(std::move(source))
{
    std::string_view header;
    // An empty build is refused before anything is read, as two programs without an ID could not
    // be told apart. The header must match formatCardCache's to the byte.
    if (build.empty() || !nextLine(header) || header != std::string(cacheVersion) + '\t' + escapeSyncField(build))
        end();
}

CardCache::Source CardCache::ofText(std::string text)
{
    // The position lives in the function object, so a copy of the Source goes on from there by
    // itself.
    return [text = std::move(text), at = std::size_t(0)](char* buffer, std::size_t size) mutable {
        const std::size_t n = std::min(size, text.size() - at);
        std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), n, buffer);
        at += n;
        return n;
    };
}

void CardCache::end()
{
    // Without a source nextLine gives nothing, which makes the end final. count_ is kept, so
    // cardsHeld still counts the lines taken before.
    source_ = nullptr;
    buffer_ = std::string();
    start_ = 0;
    line_.clear();
}

// The view points into buffer_ and holds only until the next call or end(); advance therefore
// copies the line.
bool CardCache::nextLine(std::string_view& line)
{
    while (source_) {
        if (const std::size_t feed = buffer_.find('\n', start_); feed != std::string::npos) {
            line = std::string_view(buffer_).substr(start_, feed - start_);
            start_ = feed + 1;
            return true;
        }
        // Only the unfinished line is carried over: with 65536 bytes held and start_ at 60000,
        // 5536 stay and up to 65536 are added behind them.
        buffer_.erase(0, start_);
        start_ = 0;
        const std::size_t kept = buffer_.size();
        buffer_.resize(kept + 65536);
        const std::size_t got = source_(buffer_.data() + kept, 65536);
        buffer_.resize(kept + got);
        if (got == 0)
            break;  // the end, or a line cut off
    }
    return false;
}

bool CardCache::advance()
{
    std::string_view line;
    // Names must rise strictly, so a repeated name ends the cache as well.
    if (!nextLine(line) || !cacheLineFields(line) || !isCardFileName(cachedName(line)) ||
        (!line_.empty() && !(cachedName(line_) < cachedName(line)))) {
        end();
        return false;
    }
    line_ = line;
    ++count_;
    return true;
}

std::optional<CardSummary> CardCache::find(std::string_view name, const CardIdentity& identity)
{
    // Stops at the first name not below the one sought. With lines a, c and d, looking for b stops
    // at c and finds nothing, and c is then found without reading on.
    while ((line_.empty() || cachedName(line_) < name) && advance()) {
    }
    if (line_.empty() || cachedName(line_) != name)
        return std::nullopt;
    const std::optional<std::array<std::string_view, cacheFields>> fields = cacheLineFields(line_, true);
    // An identity that cannot be read is an empty optional, which equals no identity, so the card
    // counts as changed.
    if (!fields || cachedIdentity(*fields) != identity)
        return std::nullopt;
    return cachedSummary(*fields);
}

// Counts each line advance accepted, those find passed included, even if its identity or summary
// would not read.
std::size_t CardCache::cardsHeld()
{
    while (advance()) {
    }
    return count_;
}

std::vector<CachedCard> CardCache::cards()
{
    std::vector<CachedCard> all;
    while (advance()) {
        // advance has already split this very line, so there is a value. The fields are views into
        // line_, hence the copy of the name before the next step.
        const std::array<std::string_view, cacheFields> fields = *cacheLineFields(line_, true);
        const std::optional<CardIdentity> identity = cachedIdentity(fields);
        std::optional<CardSummary> summary = cachedSummary(fields);
        if (identity && summary)
            all.push_back({std::string(fields[0]), *identity, std::move(*summary)});
    }
    return all;
}
