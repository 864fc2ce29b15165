#include "cardcache.h"
#include "syncfolder.h"
#include "syncrun.h"

#include "contactuid.h"
#include "summarizedinput.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const std::string cachedJanCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:jan\r\nN:Novak;Jan;;;\r\nFN:Jan Novak\r\nTEL:123\r\nEND:VCARD\r\n";
// As long as Jan's, and another contact.
const std::string cachedJenCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:jan\r\nN:Novak;Jen;;;\r\nFN:Jen Novak\r\nTEL:123\r\nEND:VCARD\r\n";
const std::string cachedEvaCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:eva\r\nN:Mala;Eva;;;\r\nFN:Eva Mala\r\nEND:VCARD\r\n";

CardIdentity identityAt(std::int64_t seconds, std::int64_t nanoseconds)
{
    CardIdentity identity{1, 2, 3, seconds, nanoseconds, seconds, nanoseconds};
    return identity;
}

CardIdentity identityOfFile(const std::filesystem::path& path)
{
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return identityOf(st);
}

struct CachedLine {
    std::string name;
    CardIdentity identity;
    CardSummary summary;
};

std::string cacheOf(const std::vector<CachedLine>& cards, const std::string& build = programBuild())
{
    std::vector<VdirFile> files;
    std::vector<CardSummary> summaries;
    std::vector<std::optional<CardIdentity>> identities;
    for (const CachedLine& card : cards) {
        files.push_back({card.name, {}});
        summaries.push_back(card.summary);
        identities.emplace_back(card.identity);
    }
    return formatCardCache(files, summaries, identities, build);
}

// The names of the cards a cache holds that a reader can use.
std::vector<std::string> namesIn(const std::string& text)
{
    const std::vector<CachedCard> cards = CardCache(CardCache::ofText(text), programBuild()).cards();
    std::vector<std::string> names(cards.size());
    std::transform(cards.begin(), cards.end(), names.begin(), [](const CachedCard& card) { return card.name; });
    return names;
}

// A folder of cards read as a sync reads it, and the cache written as a
// sync writes it. Each open of a card is counted.
class CardFolder {
public:
    CardFolder()
    {
        calls_.openat = [this, real = calls_.openat](int dirfd, const char* path, int flags, mode_t mode) {
            if (std::string(path).ends_with(".vcf"))
                ++opened_[path];
            return real(dirfd, path, flags, mode);
        };
    }

    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
    FolderCalls& calls() { return calls_; }

    // The cards, and which were opened to be read.
    SyncFolder::CardsRead read()
    {
        opened_.clear();
        return SyncFolder(dir_.path().string(), calls_).readCards(cardCacheFileName);
    }
    [[nodiscard]] bool wasRead(const std::string& name) const { return opened_.count(name) > 0; }

    void remember(const SyncFolder::CardsRead& read) const
    {
        writeBytes(dir_ / cardCacheFileName, formatCardCache(read.readable, read.summaries, read.identities, programBuild()));
    }

    // Read and remembered, once every card is settled, twice: the second
    // reading is the cache's.
    SyncFolder::CardsRead settle()
    {
        waitPastChanges(dir_.path());
        remember(read());
        SyncFolder::CardsRead again = read();
        remember(again);
        return again;
    }

private:
    TempDir dir_;
    FolderCalls calls_ = FolderCalls::real();
    std::map<std::string, int> opened_;
};

std::optional<CardSummary> summaryIn(const SyncFolder::CardsRead& read, const std::string& name)
{
    for (std::size_t i = 0; i < read.readable.size(); ++i)
        if (read.readable[i].name == name)
            return read.summaries[i];
    return std::nullopt;
}

std::optional<CardIdentity> identityIn(const SyncFolder::CardsRead& read, const std::string& name)
{
    for (std::size_t i = 0; i < read.readable.size(); ++i)
        if (read.readable[i].name == name)
            return read.identities[i];
    return std::nullopt;
}

void setModified(const std::filesystem::path& path, const CardIdentity& was)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {was.modifiedSeconds, was.modifiedNanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

} // namespace

// What the cache writes it reads back, every field of a card's summary and
// identity, escapes and single-byte texts included.
TEST(CardCacheFile, ReadsBackWhatItWrote)
{
    CardSummary plain = summaryOf(cachedJanCard);
    CardSummary none{contentHash("x"), {"a\tuid\\with\nall", std::nullopt, {}, false}, false};
    CardSummary bornEmpty{contentHash(""), {"uid", TKontakt{}, {}, true}, false};
    CardSummary cut{contentHash("y"), {"", recordWith("Jaroslava\tx", "Dvo\xF8\xE1kov\xE1\\", "+420\r\n"), {}, false}, true};
    const std::vector<CachedLine> cards = {{"a.vcf", identityAt(1, 2), plain},
                                       {"b b.vcf", {7, 8, 9, 10, 11, 12, 13}, none},
                                       {"c.vcf", identityAt(-5, 999999999), bornEmpty},
                                       {"d.vcf", identityAt(1798000000, 1), cut}};
    const std::string text = cacheOf(cards);
    CardCache cache(CardCache::ofText(text), programBuild());
    const std::vector<CachedCard> read = cache.cards();
    ASSERT_EQ(read.size(), cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(cards[i].name);
        EXPECT_EQ(read[i].name, cards[i].name);
        EXPECT_EQ(read[i].identity, cards[i].identity);
        EXPECT_EQ(describedSummary(read[i].summary), describedSummary(cards[i].summary));
    }

    // Looked up in the order of the names, each is found where its identity is the same.
    CardCache lookups(CardCache::ofText(text), programBuild());
    EXPECT_FALSE(lookups.find("a.vcf", identityAt(1, 3)));
    EXPECT_FALSE(lookups.find("aa.vcf", identityAt(1, 2)));
    EXPECT_EQ(describedSummary(lookups.find("b b.vcf", {7, 8, 9, 10, 11, 12, 13})), describedSummary(none));
    EXPECT_EQ(describedSummary(lookups.find("d.vcf", identityAt(1798000000, 1))), describedSummary(cut));
    EXPECT_EQ(lookups.cardsHeld(), cards.size());
}

// Of a cache another build wrote nothing is used; of a damaged one nothing
// from the damage on: a line whose checksum does not hold, cut off, out of
// order, or naming no card's file.
TEST(CardCacheFile, UsesNothingItCannotTrust)
{
    const CardSummary summary = summaryOf(cachedJanCard);
    const std::string text =
        cacheOf({{"a.vcf", identityAt(1, 2), summary}, {"b.vcf", identityAt(1, 2), summary}, {"c.vcf", identityAt(1, 2), summary}});
    const std::size_t second = text.find("b.vcf"), third = text.find("c.vcf");
    const auto changed = [&](std::size_t at, char c) {
        std::string damaged = text;
        damaged[at] = c;
        return damaged;
    };
    struct Row {
        const char* what;
        std::string text;
        std::vector<std::string> used;
    };
    const std::vector<Row> rows = {
        {"whole", text, {"a.vcf", "b.vcf", "c.vcf"}},
        {"another build's", cacheOf({{"a.vcf", identityAt(1, 2), summary}}, "another"), {}},
        {"no build's", cacheOf({{"a.vcf", identityAt(1, 2), summary}}, ""), {}},
        {"another version's", "adresar-sync-cache 2" + text.substr(text.find('\t')), {}},
        {"a byte of the second card's line changed", changed(text.find("\t1\t", second) + 1, '4'), {"a.vcf"}},
        {"the second card's name changed", changed(second, 'x'), {"a.vcf"}},
        {"cut off in the last line", text.substr(0, text.size() - 2), {"a.vcf", "b.vcf"}},
        {"the last line without its line feed", text.substr(0, text.size() - 1), {"a.vcf", "b.vcf"}},
        {"out of order", text.substr(0, second) + text.substr(third) + text.substr(second, third - second),
         {"a.vcf", "c.vcf"}},
        {"the header only", text.substr(0, text.find('\n') + 1), {}},
        {"empty", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(namesIn(row.text), row.used);
    }
    // A line naming no card's file, checksum and all, ends what is used.
    std::string noCard = cacheOf({{"a.vcf", identityAt(1, 2), summary}, {"b.txt", identityAt(1, 2), summary}});
    EXPECT_EQ(namesIn(noCard), std::vector<std::string>{"a.vcf"});
    // Looked up, nothing past a damaged line is found either.
    CardCache lookups(CardCache::ofText(changed(text.find("\t1\t", second) + 1, '4')), programBuild());
    EXPECT_FALSE(lookups.find("b.vcf", identityAt(1, 2)));
    EXPECT_FALSE(lookups.find("c.vcf", identityAt(1, 2)));
}

// A line whose checksum holds but one of whose texts has an escape no
// writer makes, or one of whose words no writer writes (written by hand, or
// by a later release), is not used: each of the card's fields is read

// The build a cache is trusted by is the program's GNU build ID, as
// readelf reads it from the program's file: no other of its notes, which
// every build by the same compiler shares.
TEST(CardCacheFile, IsTrustedByTheProgramsOwnBuildIdAlone)
{
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::array<int, 2> output{};
    ASSERT_EQ(::pipe2(output.data(), O_CLOEXEC), 0);
    const pid_t readelf = ::fork();
    ASSERT_GE(readelf, 0);
    if (readelf == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::execlp("readelf", "readelf", "-n", program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    std::string notes;
    std::array<char, 4096> chunk{};
    for (ssize_t got; (got = ::read(output[0], chunk.data(), chunk.size())) > 0;)
        notes.append(chunk.data(), static_cast<std::size_t>(got));
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(readelf, &status, 0), readelf);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "no readelf to read the program's notes";
    const std::size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << notes;
    const std::size_t begin = at + std::string_view("Build ID: ").size();
    EXPECT_EQ(programBuild(), notes.substr(begin, notes.find('\n', begin) - begin));
}

// before any is.
TEST(CardCacheFile, UsesNoLineWithATextItCannotRead)
{
    // 64-bit FNV-1a, in hexadecimal: what the cache checks a line by.
    const auto checksum = [](std::string_view text) {
        const std::uint64_t hash = std::accumulate(text.begin(), text.end(), 0xcbf29ce484222325ULL, [](std::uint64_t h, char c) {
            return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        });
        std::ostringstream out;
        out << std::hex << hash;
        return out.str();
    };
    const CardSummary summary = summaryOf(cachedJanCard);
    const std::string text = cacheOf({{"a.vcf", identityAt(1, 2), summary}, {"b.vcf", identityAt(1, 2), summary}});
    const std::size_t second = text.find("b.vcf");
    const std::string secondLine = text.substr(second, text.size() - second - 1);
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = secondLine.find('\t', start);
        fields.push_back(secondLine.substr(start, tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    ASSERT_EQ(fields.size(), 17U);
    ASSERT_EQ(fields[16], checksum(secondLine.substr(0, secondLine.rfind('\t'))));
    ASSERT_EQ(fields[13], "123");  // the phone
    for (const auto& [what, field] : {std::pair{"the hash", 8}, {"the UID", 9}, {"the first name", 11},
                                      {"the surname", 12}, {"the phone", 13}, {"whether it has a record", 10},
                                      {"whether it is plain", 14}, {"whether it was cut", 15}}) {
        SCOPED_TRACE(what);
        std::vector<std::string> damaged = fields;
        damaged[static_cast<std::size_t>(field)] += "\\q";
        std::string line;
        for (std::size_t i = 0; i + 1 < damaged.size(); ++i)
            (line += damaged[i]) += '\t';
        line += checksum(std::string_view(line).substr(0, line.size() - 1));
        EXPECT_EQ(namesIn(text.substr(0, second) + line + '\n'), std::vector<std::string>{"a.vcf"});
    }
}

// An identity is settled where its change time lies in an earlier tick of
// the file system's clock than the moment it was taken: a second where the
// times have no nanoseconds, else the clock's own.
TEST(CardIdentity, IsSettledOnlyInAnEarlierTick)
{
    struct Row {
        const char* what;
        CardIdentity identity;
        timespec now;
        bool settled;
    };
    const std::vector<Row> rows = {
        {"changed a tick before", identityAt(100, 500), {100, 501}, true},
        {"changed a second before", identityAt(99, 999999999), {100, 0}, true},
        {"changed in the tick it was taken in", identityAt(100, 500), {100, 500}, false},
        {"changed after it was taken (a clock ahead)", identityAt(101, 1), {100, 500}, false},
        {"whole seconds, changed in that second", identityAt(100, 0), {100, 999999999}, false},
        {"whole seconds, changed a second before", identityAt(99, 0), {100, 0}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(isSettled(row.identity, row.now), row.settled);
    }
    // The modification time, which touch -d sets, settles nothing.
    CardIdentity touched = identityAt(100, 500);
    touched.modifiedSeconds = 1;
    EXPECT_FALSE(isSettled(touched, {100, 500}));
}

TEST(CardIdentity, OnlyLocalFileSystemsKeepChangeTimesOfTheirOwnClock)
{
    struct Row {
        const char* what;
        long type;
        bool keeps;
    };
    const std::vector<Row> rows = {
        {"ext4", 0xEF53, true},      {"tmpfs", 0x01021994, true}, {"XFS", 0x58465342, true},
        {"Btrfs", 0x9123683E, true}, {"NFS", 0x6969, false},      {"SMB", 0xFE534D42, false},
        {"FUSE", 0x65735546, false}, {"FAT", 0x4D44, false},      {"9p", 0x01021997, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(keepsChangeTimes(row.type), row.keeps);
    }
}

// A card is read again wherever anything of its file's identity is not what
// the cache holds; and only there.
TEST(FolderCache, ACardIsReadWhereItsFileIsNotTheOneTheCacheRead)
{
    struct Row {
        const char* what;
        std::function<void(CardFolder&)> change;
        bool read;
    };
    const auto sameSizeBack = [](CardFolder& f) {
        const CardIdentity was = identityOfFile(f / "jan.vcf");
        std::ofstream out(f / "jan.vcf", std::ios::binary | std::ios::in | std::ios::out);
        out.write(cachedJenCard.data(), static_cast<std::streamsize>(cachedJenCard.size()));
        out.close();
        setModified(f / "jan.vcf", was);
    };
    const std::vector<Row> rows = {
        {"nothing", [](CardFolder&) {}, false},
        {"rewritten in place as long as it was, its modification time put back (touch -d)", sameSizeBack, true},
        {"replaced by another file as long, with its modification time",
         [](CardFolder& f) {
             const CardIdentity was = identityOfFile(f / "jan.vcf");
             writeBytes(f / "new", cachedJenCard);
             setModified(f / "new", was);
             std::filesystem::rename(f / "new", f / "jan.vcf");
         },
         true},
        {"grown", [](CardFolder& f) { writeBytes(f / "jan.vcf", cachedJanCard + "\r\n"); }, true},
        {"touched, its bytes the same",
         [](CardFolder& f) {
             CardIdentity was = identityOfFile(f / "jan.vcf");
             --was.modifiedSeconds;
             setModified(f / "jan.vcf", was);
         },
         true},
        {"its mode changed", [](CardFolder& f) { std::filesystem::permissions(f / "jan.vcf", std::filesystem::perms::owner_read); }, true},
        {"linked under another name", [](CardFolder& f) { std::filesystem::create_hard_link(f / "jan.vcf", f / "link"); }, true},
        // What the file system reports, as one might: the same inode for another file.
        {"replaced by another file as long, with its modification time and inode",
         [](CardFolder& f) {
             const CardIdentity was = identityOfFile(f / "jan.vcf");
             std::filesystem::remove(f / "jan.vcf");
             writeBytes(f / "jan.vcf", cachedJenCard);
             setModified(f / "jan.vcf", was);
             f.calls().fstatat = [real = f.calls().fstatat, was](int dirfd, const char* path, struct stat* st, int flags) {
                 const int result = real(dirfd, path, st, flags);
                 if (result == 0 && std::string(path) == "jan.vcf")
                     st->st_ino = static_cast<ino_t>(was.inode);
                 return result;
             };
         },
         true},
        {"on another device, as the file system reports it",
         [](CardFolder& f) {
             f.calls().fstatat = [real = f.calls().fstatat](int dirfd, const char* path, struct stat* st, int flags) {
                 const int result = real(dirfd, path, st, flags);
                 if (result == 0 && std::string(path) == "jan.vcf")
                     ++st->st_dev;
                 return result;
             };
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CardFolder folder;
        writeBytes(folder / "jan.vcf", cachedJanCard);
        writeBytes(folder / "eva.vcf", cachedEvaCard);
        const SyncFolder::CardsRead settled = folder.settle();
        EXPECT_FALSE(folder.wasRead("jan.vcf")) << "the cache's, once settled";
        EXPECT_EQ(settled.fromCache, 2U);
        row.change(folder);
        const SyncFolder::CardsRead read = folder.read();
        EXPECT_EQ(folder.wasRead("jan.vcf"), row.read);
        EXPECT_FALSE(folder.wasRead("eva.vcf"));
        EXPECT_EQ(describedSummary(summaryIn(read, "jan.vcf")), describedSummary(summaryOf(readBytes(folder / "jan.vcf"))));
        EXPECT_EQ(describedSummary(summaryIn(read, "eva.vcf")), describedSummary(summaryOf(cachedEvaCard)));
    }
}

// A card changed in the tick it was read in is not remembered: a change in
// that tick after the read would leave its identity as it was.
TEST(FolderCache, ACardChangedInTheTickItIsReadInIsReadAgain)
{
    struct Row {
        const char* what;
        bool wholeSeconds;  // the file system keeps times without nanoseconds
        std::function<timespec(const CardIdentity&)> clock;
        bool remembered;
    };
    const std::vector<Row> rows = {
        {"read in the tick of its change", false, [](const CardIdentity& c) {
             return timespec{c.changedSeconds, c.changedNanoseconds};
         }, false},
        {"read a tick after", false, [](const CardIdentity& c) {
             return timespec{c.changedSeconds, c.changedNanoseconds + 1};
         }, true},
        {"whole seconds, read later in the second of its change", true, [](const CardIdentity& c) {
             return timespec{c.changedSeconds, 999999999};
         }, false},
        {"whole seconds, read in the next second", true, [](const CardIdentity& c) {
             return timespec{c.changedSeconds + 1, 0};
         }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CardFolder folder;
        if (row.wholeSeconds)
            folder.calls().fstatat = [real = folder.calls().fstatat](int dirfd, const char* path, struct stat* st, int flags) {
                const int result = real(dirfd, path, st, flags);
                st->st_mtim.tv_nsec = st->st_ctim.tv_nsec = 0;
                return result;
            };
        writeBytes(folder / "jan.vcf", cachedJanCard);
        CardIdentity changed = identityOfFile(folder / "jan.vcf");
        if (row.wholeSeconds)
            changed.changedNanoseconds = 0;
        const timespec now = row.clock(changed);
        folder.calls().clock = [now](timespec* t) {
            *t = now;
            return 0;
        };
        const SyncFolder::CardsRead read = folder.read();
        EXPECT_EQ(identityIn(read, "jan.vcf").has_value(), row.remembered);
        folder.remember(read);
        (void)folder.read();
        EXPECT_EQ(folder.wasRead("jan.vcf"), !row.remembered);
    }
}

// Where the file system's times do not come from this computer's clock,
// the cache is neither used nor written.
TEST(FolderCache, ElsewhereEveryCardIsRead)
{
    CardFolder folder;
    writeBytes(folder / "jan.vcf", cachedJanCard);
    (void)folder.settle();
    folder.calls().fstatfs = [real = folder.calls().fstatfs](int fd, struct statfs* st) {
        const int result = real(fd, st);
        st->f_type = 0x6969;  // NFS
        return result;
    };
    const SyncFolder::CardsRead read = folder.read();
    EXPECT_TRUE(folder.wasRead("jan.vcf"));
    EXPECT_EQ(read.fromCache, 0U);
    EXPECT_FALSE(identityIn(read, "jan.vcf").has_value());
    EXPECT_EQ(describedSummary(summaryIn(read, "jan.vcf")), describedSummary(summaryOf(cachedJanCard)));
}

// A card mounted over a name of the folder keeps another file system's times.
TEST(FolderCache, ACardOnAnotherFileSystemIsNotRemembered)
{
    CardFolder folder;
    writeBytes(folder / "jan.vcf", cachedJanCard);
    folder.calls().fstatat = [real = folder.calls().fstatat](int dirfd, const char* path, struct stat* st, int flags) {
        const int result = real(dirfd, path, st, flags);
        if (result == 0 && S_ISREG(st->st_mode))
            ++st->st_dev;
        return result;
    };
    EXPECT_FALSE(identityIn(folder.read(), "jan.vcf").has_value());
}

// A card replaced between the look at its identity and its read is taken as
// the file read, and not remembered (its change came after the sync's
// clock): the next sync reads it again, and remembers that very file.
TEST(FolderCache, ACardReplacedBeforeItIsReadIsTakenAsItIsThen)
{
    CardFolder folder;
    writeBytes(folder / "jan.vcf", cachedJanCard);
    (void)folder.settle();
    writeBytes(folder / "jan.vcf", cachedEvaCard);  // its identity now is not the cache's
    const auto openat = folder.calls().openat;
    folder.calls().openat = [&folder, openat, replaced = false](int dirfd, const char* path, int flags,
                                                                 mode_t mode) mutable {
        if (std::string(path) == "jan.vcf" && !std::exchange(replaced, true)) {
            writeBytes(folder / "new", cachedJenCard);
            std::filesystem::rename(folder / "new", folder / "jan.vcf");
        }
        return openat(dirfd, path, flags, mode);
    };
    const SyncFolder::CardsRead read = folder.read();
    EXPECT_EQ(describedSummary(summaryIn(read, "jan.vcf")), describedSummary(summaryOf(cachedJenCard)));
    EXPECT_FALSE(identityIn(read, "jan.vcf").has_value());
    folder.remember(read);
    folder.calls().openat = openat;
    waitPastChanges(folder / "");
    const SyncFolder::CardsRead next = folder.read();
    EXPECT_TRUE(folder.wasRead("jan.vcf"));
    EXPECT_EQ(describedSummary(summaryIn(next, "jan.vcf")), describedSummary(summaryOf(cachedJenCard)));
    EXPECT_EQ(identityIn(next, "jan.vcf"), identityOfFile(folder / "jan.vcf"));
}

// A card written to while it is read: its identity, taken before, is not
// what the writer leaves, and the next sync reads it again.
TEST(FolderCache, ACardWrittenWhileItIsReadIsReadAgain)
{
    CardFolder folder;
    writeBytes(folder / "jan.vcf", cachedJanCard);
    waitPastChanges(folder / "");
    const auto read = folder.calls().read;
    folder.calls().read = [&folder, read, written = false](int fd, void* buffer, size_t size) mutable {
        const ssize_t got = read(fd, buffer, size);
        if (!std::exchange(written, true)) {
            std::ofstream out(folder / "jan.vcf", std::ios::binary | std::ios::in | std::ios::out);
            out.write(cachedJenCard.data(), static_cast<std::streamsize>(cachedJenCard.size()));
        }
        return got;
    };
    const SyncFolder::CardsRead first = folder.read();
    EXPECT_TRUE(identityIn(first, "jan.vcf").has_value());
    folder.remember(first);
    folder.calls().read = read;
    const SyncFolder::CardsRead again = folder.read();
    EXPECT_TRUE(folder.wasRead("jan.vcf"));
    EXPECT_EQ(describedSummary(summaryIn(again, "jan.vcf")), describedSummary(summaryOf(cachedJenCard)));
}

namespace {

// A book and a folder synced through the cache, each open of a card counted.
class SyncCache : public ::testing::Test {
public:
    SyncCache()
    {
        std::filesystem::create_directory(vdir());
        calls_.openat = [this, real = calls_.openat](int dirfd, const char* path, int flags, mode_t mode) {
            if (std::string(path).ends_with(".vcf"))
                ++opened_;
            return real(dirfd, path, flags, mode);
        };
        (void)file().modify(IfMissing::Create, [](TAdresar& list) {
            return list.Pridat("Jan", "Novak", "123") && list.Pridat("Eva", "Mala", "555");
        });
    }

    [[nodiscard]] std::filesystem::path vdir() const { return dir_ / "vdir"; }
    [[nodiscard]] AddressBookFile file() const { return AddressBookFile(dir_ / "adresy.dat"); }
    FolderCalls& calls() { return calls_; }

    SyncRunResult sync()
    {
        opened_ = 0;
        return runSyncSteps(file(), SyncFolder(vdir().string(), calls_), IfMissing::Fail, false, [] {});
    }

    // Synced, and synced again once every card is settled: the cache holds them all.
    void settled()
    {
        (void)sync();
        waitPastChanges(vdir());
        (void)sync();
        ASSERT_EQ(CardCache(CardCache::ofText(readBytes(vdir() / cardCacheFileName)), programBuild()).cardsHeld(), 2U);
    }

    [[nodiscard]] std::string cardOf(const std::string& part) const
    {
        const std::vector<std::string> names = TempDir::entriesOf(vdir());
        const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return name.ends_with(".vcf") && readBytes(vdir() / name).find(part) != std::string::npos;
        });
        return found == names.end() ? std::string() : *found;
    }

    // Every file, and the identity of each of the folder's: a file written anew is another.
    [[nodiscard]] std::map<std::string, std::pair<std::string, CardIdentity>> files() const
    {
        std::map<std::string, std::pair<std::string, CardIdentity>> all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
            if (entry.is_regular_file())
                all[entry.path().string()] = {readBytes(entry.path()), identityOfFile(entry.path())};
        return all;
    }

    [[nodiscard]] int opened() const { return opened_; }

private:
    TempDir dir_;
    FolderCalls calls_ = FolderCalls::real();
    int opened_ = 0;
};

} // namespace

// A sync with nothing to do reads no card and writes no file; a card
// changed since is the one read.
TEST_F(SyncCache, ASyncWithNothingToDoReadsNoCardAndWritesNoFile)
{
    settled();
    const auto before = files();
    EXPECT_FALSE(sync().plan.refusal);
    EXPECT_EQ(opened(), 0);
    EXPECT_EQ(files(), before);

    const std::string eva = cardOf("Mala");
    std::string bytes = readBytes(vdir() / eva);
    bytes.replace(bytes.find("TEL:555"), 7, "TEL:556");
    writeBytes(vdir() / eva, bytes);
    const SyncRunResult result = sync();
    EXPECT_EQ(opened(), 2);  // read, then its time renewed for vdirsyncer (SyncFolder::refresh)
    EXPECT_EQ(result.plan.recordsChanged, 1);
}

// The timer's check reads as the sync does, through the cache, and writes nothing.
TEST_F(SyncCache, TheTimersCheckReadsThroughTheCacheAndWritesNothing)
{
    (void)sync();
    waitPastChanges(vdir());
    const auto before = files();
    int opened = 0;
    FolderCalls counted = calls();
    counted.openat = [&opened, real = counted.openat](int dirfd, const char* path, int flags, mode_t mode) {
        if (std::string(path).ends_with(".vcf"))
            ++opened;
        return real(dirfd, path, flags, mode);
    };
    EXPECT_FALSE(checkSync(file(), SyncFolder(vdir().string(), counted)).refusal);
    EXPECT_EQ(files(), before) << "the cache it would write anew is not written";
    settled();
    opened = 0;
    EXPECT_FALSE(checkSync(file(), SyncFolder(vdir().string(), counted)).refusal);
    EXPECT_EQ(opened, 0);
}

// A card the merge updates is read again; where another program changed it
// since the sync read it, the sync reads the folder anew and merges that
// change too, as if it had come before.
TEST_F(SyncCache, ACardChangedBeforeItsUpdateIsReadAnewAndMerged)
{
    settled();
    const std::string jan = cardOf("Novak");
    (void)file().modify(IfMissing::Fail, [](TAdresar& list) {
        return list.Odebrat(1) == RemovalResult::Odebrano && list.Pridat("Jan", "Novak", "124");
    });
    const auto openat = calls().openat;
    calls().openat = [&, openat, changed = false](int dirfd, const char* path, int flags, mode_t mode) mutable {
        if (std::string(path) == jan && !std::exchange(changed, true)) {
            std::string bytes = readBytes(vdir() / jan);
            bytes.insert(bytes.find("END:VCARD"), "EMAIL:jan@localhost\r\n");
            writeBytes(vdir() / jan, bytes);
        }
        return openat(dirfd, path, flags, mode);
    };
    const SyncRunResult result = sync();
    EXPECT_EQ(result.updated, 1);
    EXPECT_TRUE(result.notes.empty()) << testing::PrintToString(result.notes);
    const std::string card = readBytes(vdir() / jan);
    EXPECT_NE(card.find("TEL:124"), std::string::npos) << card;
    EXPECT_NE(card.find("EMAIL:jan@localhost"), std::string::npos) << card;
}

// The cache is only a shortcut: where it cannot be written the sync says so
// and ends as it would, and the next one writes it.
TEST_F(SyncCache, ACacheThatCannotBeWrittenIsANote)
{
    (void)sync();
    waitPastChanges(vdir());
    const auto renameat2 = calls().renameat2;
    calls().renameat2 = [renameat2](int fromDirfd, const char* from, int toDirfd, const char* to, unsigned flags) {
        if (std::string(to) == cardCacheFileName) {
            errno = ENOSPC;
            return -1;
        }
        return renameat2(fromDirfd, from, toDirfd, to, flags);
    };
    const std::vector<std::string> entries = TempDir::entriesOf(vdir());
    const SyncRunResult failed = sync();
    EXPECT_FALSE(failed.plan.refusal);
    ASSERT_EQ(failed.notes.size(), 1U);
    EXPECT_TRUE(failed.notes.front().ends_with("; the next sync reads every card again")) << failed.notes.front();
    EXPECT_EQ(TempDir::entriesOf(vdir()), entries) << "no cache, and no leftover of its write";
    calls().renameat2 = renameat2;
    (void)sync();
    EXPECT_TRUE(std::filesystem::exists(vdir() / cardCacheFileName));
}
