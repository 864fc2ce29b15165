// A stateful randomized test of the whole sync: random edits on the desktop
// and in the folder, syncs killed at random system calls or stopped by a
// signal between steps, the window saving after such a stop, damaged and
// lost states with namesakes, cards named like the sync's own files and two
// syncs at once, with the invariants checked after every sync. Cards are
// rewritten as long as they were with their modification time put back
// (touch -d), replaced by another file so, and replaced while a sync reads
// them; each run's file system stamps its files as they are, in whole
// seconds (a coarse clock), or with one inode for every file a name held,
// and each sync reads the clock in a tick after every change before;
// and whatever the cache of the cards read holds of a card whose file is
// the one it names is true of the card. Some cards come without a UID; the
// book is lost and brought back by --restore; another client writes a card
// under the name the sync is about to give a new one.
// ADRESAR_SYNC_MODEL_SEED picks the seed, ADRESAR_SYNC_MODEL_MINUTES runs it
// for that long instead of the fixed number of steps (scripts/stress sync).

#include "syncrun.h"

#include "contactmatch.h"
#include "cardcache.h"
#include "contactuid.h"
#include "listmerge.h"
#include "summarizedinput.h"
#include "testsupport.h"
#include "vcard.h"
#include "vcardcontacts.h"
#include "windows1250.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace {

using Texts = std::tuple<std::string, std::string, std::string>;
using Counts = std::map<Texts, std::size_t>;

const std::vector<Texts> pool = {{"Jan", "Nov\xE1k", "123"}, {"Eva", "Mal\xE1", "555"}, {"Petr", "Svoboda", "777"},
                                 {"Jan", "Nov\xE1k", "999"}, {"Ota", "", ""}};

Texts textsOf(const TKontakt& record)
{
    return {std::string(record.jmeno.text()), std::string(record.prijmeni.text()), std::string(record.telefon.text())};
}

std::optional<Texts> contactOfCard(const std::string& bytes);

// A name as someone types it again on a keyboard without Czech letters: in
// capitals, "Nov\xE1k" as "NOVAK". The pool's names hold no other marked letter.
std::string typedPlain(const std::string& windows1250)
{
    std::string plain;
    for (const char c : windows1250)
        plain += c == '\xE1' ? 'A' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return plain;
}

// Contacts counted as one where they are typed alike: names in capitals
// without marks, phones by their digits, with the trunk 0 or without it.
Counts typedAlike(const Counts& counts)
{
    Counts alike;
    for (const auto& [texts, count] : counts) {
        std::string digits;
        std::copy_if(std::get<2>(texts).begin(), std::get<2>(texts).end(), std::back_inserter(digits),
                     [](char c) { return c != ' '; });
        if (digits.starts_with('0'))
            digits.erase(0, 1);
        alike[{typedPlain(std::get<0>(texts)), typedPlain(std::get<1>(texts)), digits}] += count;
    }
    return alike;
}

// A phone as someone types it again, a space after every digit but the last.
std::string spaced(const std::string& phone)
{
    std::string out;
    for (const char c : phone)
        (out += c) += ' ';
    if (!out.empty())
        out.pop_back();
    return out;
}

// The shapes a card of the folder comes in, as phones, servers and older
// programs write them: 3.0 in UTF-8; with CR CR LF line ends and N folded
// with a tab; N with LANGUAGE and the card in ISO-8859-2, which it names;
// 2.1 in Windows-1250 that it does not name; 2.1 in quoted-printable UTF-8;
// 2.1 in Windows-1250 that it names, with N's LANGUAGE.
enum CardForm : unsigned {
    Utf8,
    CrCrLfTabFolded,
    Latin2,
    Windows1250Of21,
    QuotedPrintable21,
    NamedWindows1250Of21,
    cardForms
};

// Quoted-printable of the bytes that need it.
std::string quotedPrintableOf(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || c == '=') {
            static const char* const hex = "0123456789ABCDEF";
            ((out += '=') += hex[byte >> 4]) += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// A card of the texts, in a form, without a UID where `uid` is empty;
// `extra`'s lines end in "\n" too. It reads as the texts, whatever the form.
std::string cardOf(const Texts& texts, const std::string& uid, const std::string& extra, unsigned form = Utf8)
{
    const std::string first = windows1250ToUtf8(std::get<0>(texts)), surname = windows1250ToUtf8(std::get<1>(texts));
    const std::string version =
        form == Windows1250Of21 || form == QuotedPrintable21 || form == NamedWindows1250Of21 ? "2.1" : "3.0";
    std::string n = "N:" + surname + ';' + first + ";;;", fn = "FN:" + first;
    if (form == CrCrLfTabFolded)
        n = "N:" + surname + ";\n\t" + first + ";;;";
    else if (form == Latin2)
        n = "N;LANGUAGE=cs;CHARSET=ISO-8859-2:" + surname + ';' + first + ";;;", fn = "FN;CHARSET=ISO-8859-2:" + first;
    else if (form == QuotedPrintable21)
        n = "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + quotedPrintableOf(surname + ';' + first + ";;;"),
        fn = "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + quotedPrintableOf(first);
    else if (form == NamedWindows1250Of21)
        n = "N;LANGUAGE=cs;CHARSET=WINDOWS-1250:" + surname + ';' + first + ";;;",
        fn = "FN;CHARSET=WINDOWS-1250:" + first;
    std::string card = "BEGIN:VCARD\nVERSION:" + version + '\n' + (uid.empty() ? "" : "UID:" + uid + '\n') + n +
                       '\n' + fn + "\nTEL:" + std::get<2>(texts) + '\n' + extra + "END:VCARD\n";
    // The model's texts are of letters that ISO-8859-2 and Windows-1250 write alike.
    if (form == Latin2 || form == Windows1250Of21 || form == NamedWindows1250Of21)
        card = utf8ToWindows1250(card);
    std::string ended;
    for (const char c : card)
        ended += c == '\n' ? (form == CrCrLfTabFolded ? "\r\r\n" : "\r\n") : std::string(1, c);
    EXPECT_EQ(contactOfCard(ended), texts) << ended;
    return ended;
}

// What a phone keeps of a contact beside a record's texts, each line marked
// with `mark` so that the model can follow it: it is lost only with its card.
// `otherPhone`: a second number, after the one the card reads as its phone.
std::string phoneExtras(const std::string& mark, bool otherPhone = false)
{
    return "EMAIL;TYPE=HOME:" + mark + "@localhost\nitem1.ADR;TYPE=HOME:;;Ulice " + mark +
           ";Praha;;;CZ\nitem1.X-ABLabel:" + mark + "\nNOTE:pozn\u00e1mka " + mark + "\nCATEGORIES:" + mark +
           "\nPHOTO;ENCODING=b;TYPE=JPEG:" + mark + "\nX-PHONE-EXTRA:" + mark + '\n' +
           (otherPhone ? "TEL;TYPE=HOME:9" + mark.substr(1) + '\n' : "");
}

// The marks of phoneExtras in each card.
std::map<std::string, std::string> marksOf(const std::map<std::string, std::string>& cards)
{
    std::map<std::string, std::string> marks;
    for (const auto& [name, bytes] : cards)
        for (std::size_t at = bytes.find("X-PHONE-EXTRA:"); at != std::string::npos;
             at = bytes.find("X-PHONE-EXTRA:", at + 1))
            marks[bytes.substr(at + 14, bytes.find_first_of("\r\n", at) - at - 14)] = name;
    return marks;
}

std::optional<Texts> contactOfCard(const std::string& bytes)
{
    try {
        const std::vector<VCard> cards = readVCards(bytes);
        if (cards.size() != 1)
            return std::nullopt;
        const std::optional<CardContact> contact = contactFromCard(cards.front());
        if (!contact)
            return std::nullopt;
        const FittedContact fitted = fitToRecord(*contact);
        return Texts{fitted.jmeno, fitted.prijmeni, fitted.telefon};
    } catch (const VCardError&) {
        return std::nullopt;
    }
}

// Real system calls for the data file and the folder, counted together;
// the `killAt`-th call throws Killed before it runs.
struct KillSwitch {
    std::shared_ptr<long> calls = std::make_shared<long>(0);
    long killAt = 0;  // 0 for never

    template <typename Result, typename... Args>
    void wrap(std::function<Result(Args...)>& slot)
    {
        slot = [real = slot, calls = calls, killAt = killAt](Args... args) {
            ++*calls;
            if (killAt > 0 && *calls == killAt)
                throw Killed{};
            if (killAt > 0 && *calls > killAt) {
                errno = EIO;  // the clean-up on the way out: a killed process does none
                return Result(-1);
            }
            return real(args...);
        };
    }

    [[nodiscard]] SystemCalls fileCalls()
    {
        SystemCalls c = SystemCalls::real();
        wrap(c.openat), wrap(c.read), wrap(c.pwrite), wrap(c.fsync), wrap(c.renameat), wrap(c.unlinkat),
            wrap(c.linkat), wrap(c.ftruncate), wrap(c.fallocate);
        return c;
    }
    [[nodiscard]] FolderCalls folderCalls()
    {
        FolderCalls c = FolderCalls::real();
        wrap(c.openat), wrap(c.read), wrap(c.write), wrap(c.fsync), wrap(c.linkat), wrap(c.unlinkat),
            wrap(c.renameat2), wrap(c.mkdirat);
        return c;
    }
};

// How a run's file system stamps its files: as they are; in whole seconds,
// as a coarse clock does; or each with an inode of its name's, as one that
// gives a freed inode to the next file at once.
enum class Stamps { AsTheyAre, WholeSeconds, InodeOfTheName };

// The whole seconds of such a run are ticks of 10 ms, its clock's as well
// as its files', so that a sync after a change waits a tick, not a second.
constexpr long long nanosecondsOfASecond = 10'000'000;

timespec inWholeSeconds(const timespec& t)
{
    const long long nanoseconds = static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
    return {static_cast<time_t>(nanoseconds / nanosecondsOfASecond), 0};
}

// A stat of the file `name` as such a file system gives it.
void stamp(Stamps stamps, const std::string& name, struct stat& st)
{
    if (stamps == Stamps::WholeSeconds)
        st.st_mtim = inWholeSeconds(st.st_mtim), st.st_ctim = inWholeSeconds(st.st_ctim);
    if (stamps == Stamps::InodeOfTheName && S_ISREG(st.st_mode) && name.ends_with(".vcf"))
        st.st_ino = static_cast<ino_t>(std::hash<std::string>{}(name) | 1U);
}

// The folder's calls on such a file system: its files' stats stamped so,
// those of open files by the name they were opened by. Its clock is read in
// a tick after the time it was asked in: every change before, the sync's
// own included, is then in an earlier tick (isSettled), so that which cards
// a sync takes from the cache of the cards read, and so its system calls
// and where a kill falls, follow from the steps alone, and a seed runs alike
// however loaded the machine.
FolderCalls stamped(FolderCalls calls, Stamps stamps)
{
    calls.clock = [real = calls.clock, stamps](timespec* now) {
        const auto tickOf = [stamps](const timespec& t) {
            const timespec tick = stamps == Stamps::WholeSeconds ? inWholeSeconds(t) : t;
            return std::pair{tick.tv_sec, tick.tv_nsec};
        };
        // The time asked in, to the nanosecond: the coarse clock may lag
        // behind it by more than a tick, and a file changed before it be
        // stamped after the coarse clock's present.
        timespec asked{};
        if (::clock_gettime(CLOCK_REALTIME, &asked) != 0)
            return -1;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (real(now) != 0)
                return -1;
        } while (tickOf(*now) <= tickOf(asked));
        if (stamps == Stamps::WholeSeconds)
            *now = inWholeSeconds(*now);
        return 0;
    };
    if (stamps == Stamps::AsTheyAre)
        return calls;
    auto names = std::make_shared<std::map<int, std::string>>();
    calls.openat = [real = calls.openat, names](int dirfd, const char* path, int flags, mode_t mode) {
        const int fd = real(dirfd, path, flags, mode);
        if (fd >= 0)
            (*names)[fd] = path;
        return fd;
    };
    calls.close = [real = calls.close, names](int fd) {
        names->erase(fd);
        return real(fd);
    };
    calls.fstatat = [real = calls.fstatat, names, stamps](int dirfd, const char* path, struct stat* st, int flags) {
        const int result = real(dirfd, path, st, flags);
        if (result == 0) {
            const auto open = names->find(dirfd);
            stamp(stamps, *path == '\0' && open != names->end() ? open->second : std::string(path), *st);
        }
        return result;
    };
    return calls;
}

// A card's bytes, as long as they were and saying something else: its
// phone's digits and its UID each moved on by one, as another card of
// another contact (the UID of the one it was links no record to it).
std::string sameLengthOther(std::string bytes)
{
    for (const char* line : {"\r\nTEL:", "\r\nUID:"}) {
        const std::size_t start = bytes.find(line);
        for (std::size_t at = start == std::string::npos ? bytes.size() : start + 6; at < bytes.size() && bytes[at] != '\r';
             ++at)
            if (std::isdigit(static_cast<unsigned char>(bytes[at])))
                bytes[at] = static_cast<char>('0' + (bytes[at] - '0' + 1) % 10);
            else if (std::isalpha(static_cast<unsigned char>(bytes[at])))
                bytes[at] = bytes[at] == 'z' ? 'a' : bytes[at] == 'Z' ? 'A' : static_cast<char>(bytes[at] + 1);
    }
    return bytes;
}

// The modification time of `path` set to `was`'s, as touch -d does.
void modifiedAs(const std::filesystem::path& path, const struct stat& was)
{
    const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Snapshot {
    std::string records;
    std::map<std::string, std::string> files;  // every file of the folder, state included
    bool operator==(const Snapshot&) const = default;
};

// Everything in a snapshot, to tell what a failing step started from.
std::string describe(const Snapshot& s)
{
    std::string text = "records:";
    for (std::size_t i = 0; i + sizeof(TKontakt) <= s.records.size(); i += sizeof(TKontakt)) {
        TKontakt record{};
        std::memcpy(&record, s.records.data() + i, sizeof record);
        const auto [first, surname, phone] = textsOf(record);
        text.append(" [").append(first).append("|").append(surname).append("|").append(phone).append("]");
    }
    for (const auto& [name, bytes] : s.files)
        text.append("\n").append(name).append(":\n").append(bytes);
    return text;
}

// The cards of a snapshot.
std::map<std::string, std::string> cardsOf(const Snapshot& s)
{
    std::map<std::string, std::string> found;
    for (const auto& [name, bytes] : s.files)
        if (name.ends_with(".vcf"))
            found[name] = bytes;
    return found;
}

class Model {
public:
    explicit Model(unsigned seed) : random_(seed), stamps_(static_cast<Stamps>(seed % 3))
    {
        std::filesystem::create_directory(vdir());
        (void)file().modify(IfMissing::Create, [](TAdresar&) { return true; });
    }

    // One random step, and the invariants after it.
    void step()
    {
        const unsigned what = random_() % 25;
        if (what < 6)
            editDesktop();
        else if (what < 12)
            editFolder();
        else if (what < 13)
            damageState();
        else if (what < 14)
            twoSyncsAtOnce();
        else if (what < 16)
            stoppedThenEditedInWindow();
        else if (what < 17)
            replacedWhileRead();
        else if (what < 18)
            restoredAfterALoss();
        else if (what < 19)
            nameTakenMeanwhile();
        else
            syncChecked();
    }

    long syncs = 0, kills = 0, stops = 0, refusals = 0, updatesChecked = 0, editsAfterStops = 0, lostStates = 0,
         cachedChecked = 0, restoresChecked = 0, namesTaken = 0;

private:
    [[nodiscard]] std::filesystem::path vdir() const { return dir_ / "vdir"; }

    // A phone's card of the texts in one of the forms; a third of those
    // with a phone carry a second number, and a fifth of all have no UID,
    // as older programs write them.
    std::string phoneCard(const Texts& texts, const std::string& uid, const std::string& mark)
    {
        const unsigned form = random_() % cardForms;
        const bool otherPhone = !std::get<2>(texts).empty() && random_() % 3 == 0;
        const bool withoutUid = random_() % 5 == 0;
        return cardOf(texts, withoutUid ? std::string() : uid, phoneExtras(mark, otherPhone), form);
    }

    [[nodiscard]] AddressBookFile file(SystemCalls calls = SystemCalls::real()) const
    {
        return AddressBookFile(dir_ / "adresy.dat", std::move(calls));
    }

    [[nodiscard]] TAdresar list() const
    {
        TAdresar l;
        (void)file().Nacist(l, Access::ReadOnly);
        return l;
    }

    [[nodiscard]] Counts listCounts() const
    {
        Counts counts;
        const TAdresar l = list();
        for (int i = 1; i <= l.pocet(); ++i)
            ++counts[textsOf(l.slot(i))];
        return counts;
    }

    [[nodiscard]] std::map<std::string, std::string> cards() const
    {
        std::map<std::string, std::string> result;
        for (const std::string& name : TempDir::entriesOf(vdir()))
            if (name.ends_with(".vcf"))
                result[name] = readBytes(vdir() / name);
        return result;
    }

    [[nodiscard]] Counts cardCounts() const
    {
        Counts counts;
        for (const auto& [name, bytes] : cards())
            if (const std::optional<Texts> texts = contactOfCard(bytes))
                ++counts[*texts];
        return counts;
    }

    // Contacts whose linked card was changed into no contact: their records
    // stay as they were.
    // The bytes of a link's card: under its name, or where a client renamed
    // it, by its UID.
    [[nodiscard]] static std::optional<std::string> linkedCard(const SyncStateEntry& entry,
                                                               const std::map<std::string, std::string>& all)
    {
        if (all.count(entry.file))
            return all.at(entry.file);
        for (const auto& [name, text] : all)
            if (!entry.uid.empty() && readCardRecord(text).uid == entry.uid)
                return text;
        return std::nullopt;
    }

    [[nodiscard]] Counts emptiedLinks() const
    {
        Counts counts;
        std::optional<SyncState> state = parseSyncState(readBytes(vdir() / syncStateFileName));
        if (!state)
            state = parseSyncState(readBytes(vdir() / previousSyncStateFileName));
        if (!state)
            return counts;
        const TAdresar l = list();
        const std::map<std::string, std::string> all = cards();
        for (const SyncStateEntry& entry : state->entries) {
            const std::optional<std::string> bytes = linkedCard(entry, all);
            if (!bytes || contactOfCard(*bytes))
                continue;
            for (int i = 1; i <= l.pocet(); ++i)
                if (contactKey(l.slot(i)) == entry.contact) {
                    ++counts[textsOf(l.slot(i))];
                    break;
                }
        }
        return counts;
    }

    // The cards' contacts as the merge holds them: each as it reads, and a
    // card emptied there as its record, which keeps its place; a card whose
    // record had its phone cleared here while the card keeps another number
    // as the record too (it holds none of the card's numbers), as long as
    // the card has the bytes the sync left, under its name or another.
    [[nodiscard]] Counts cardsAsLinked() const
    {
        Counts counts = cardCounts();
        for (const auto& [texts, count] : emptiedLinks())
            counts[texts] += count;
        const std::optional<SyncState> state = parseSyncState(readBytes(vdir() / syncStateFileName));
        if (!state)
            return counts;
        const std::map<std::string, std::string> all = cards();
        for (const SyncStateEntry& entry : state->entries) {
            const std::optional<std::string> card = linkedCard(entry, all);
            if (entry.out || !entry.texts || !card || contentHash(*card) != entry.hash)
                continue;
            const Texts linked{entry.texts->jmeno, entry.texts->prijmeni, entry.texts->telefon};
            if (const std::optional<Texts> read = heldApart(*card, linked)) {
                if (--counts[*read] == 0)
                    counts.erase(*read);
                ++counts[linked];
            }
        }
        return counts;
    }

    // What a card reads as where its link holds `linked` with the phone
    // cleared and the card another number; nullopt where it is no such card.
    [[nodiscard]] static std::optional<Texts> heldApart(const std::string& bytes, const Texts& linked)
    {
        std::optional<Texts> read = contactOfCard(bytes);
        if (!read || !std::get<2>(linked).empty() || std::get<2>(*read).empty() ||
            std::get<0>(*read) != std::get<0>(linked) || std::get<1>(*read) != std::get<1>(linked))
            return std::nullopt;
        return read;
    }

    // The cards' contacts as the book holds them after a sync of `plan`:
    // those linked (cardsAsLinked), but for the cards it leaves in the folder
    // only, outside the book (no room for them in ten, or a folder larger
    // than the book whose card is not taken in or was taken out), which no
    // record holds.
    [[nodiscard]] Counts cardsInTheBook(const SyncPlan& plan) const
    {
        Counts counts = cardsAsLinked();
        outOfTheBook(plan, cards(), counts);
        return counts;
    }

    // `counts` less the contacts of the cards of `cardsThere` that `plan`
    // leaves outside the book.
    static void outOfTheBook(const SyncPlan& plan, const std::map<std::string, std::string>& cardsThere, Counts& counts)
    {
        for (const SyncAction& action : plan.actions) {
            if (action.kind != SyncAction::LeaveCard || !cardsThere.count(action.file) ||
                (action.reason != LeftReason::NoRoom && action.reason != LeftReason::TakenOut &&
                 action.reason != LeftReason::NotTaken))
                continue;
            if (const std::optional<Texts> texts = contactOfCard(cardsThere.at(action.file)); texts && counts.count(*texts))
                if (--counts[*texts] == 0)
                    counts.erase(*texts);
        }
    }

    [[nodiscard]] Snapshot snapshot() const
    {
        Snapshot s{readBytes(dir_ / "adresy.dat"), {}};
        for (const std::string& name : TempDir::entriesOf(vdir()))
            s.files[name] = readBytes(vdir() / name);
        return s;
    }

    // Every regular file under the folder, the sync's own included.
    [[nodiscard]] std::map<std::string, std::string> everyFile() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(vdir()))
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(vdir()).string()] = readBytes(entry.path());
        return files;
    }

    // Whether a sync would find no state to merge from.
    [[nodiscard]] bool noState() const
    {
        return !parseSyncState(readBytes(vdir() / syncStateFileName)) &&
               !parseSyncState(readBytes(vdir() / previousSyncStateFileName));
    }

    // What one sync leaves for the next to find again: all but the cache of
    // the cards read, which a sync with nothing to do writes anew where it
    // read cards it had not held.
    [[nodiscard]] Snapshot allButTheCache() const
    {
        Snapshot s = snapshot();
        s.files.erase(cardCacheFileName);
        return s;
    }

    void restore(const Snapshot& s) const
    {
        writeBytes(dir_ / "adresy.dat", s.records);
        for (const std::string& name : TempDir::entriesOf(vdir()))
            std::filesystem::remove(vdir() / name);
        for (const auto& [name, bytes] : s.files)
            writeBytes(vdir() / name, bytes);
    }

    [[nodiscard]] std::size_t total() const
    {
        std::size_t n = 0;
        for (const auto& counts : {listCounts(), cardCounts()})
            for (const auto& [texts, count] : counts)
                n += count;
        return n;
    }

    void editDesktop()
    {
        const bool room = total() < 9;
        if (random_() % 2 == 0) {
            changeInWindow();
            return;
        }
        otherDesktopEdits_ = true;
        (void)file().modify(IfMissing::Fail, [&](TAdresar& l) {
            if (random_() % 2 == 0 && room) {
                const Texts& t = pool[random_() % pool.size()];
                return l.Pridat(std::get<0>(t), std::get<1>(t), std::get<2>(t));
            }
            return l.pocet() > 0 && l.Odebrat(static_cast<int>(random_() % static_cast<unsigned>(l.pocet())) + 1) ==
                                        RemovalResult::Odebrano;
        });
    }

    // A contact changed in the window: its record removed, and the changed
    // one added at the end. Where it is the only change since the last sync,
    // its card must be updated in place, keeping all the phone wrote in it.
    void changeInWindow()
    {
        const TAdresar before = list();
        if (before.pocet() == 0)
            return;
        const int position = 1 + static_cast<int>(random_() % static_cast<unsigned>(before.pocet()));
        const Texts old = textsOf(before.slot(position));
        Texts changed = old;
        const Texts& other = pool[random_() % pool.size()];
        const bool hadName = !std::get<0>(old).empty() || !std::get<1>(old).empty();
        const bool hadPhone = !std::get<2>(old).empty();
        // Whether the changed record is the old one by the rule of a change
        // here: the same name however typed, or the same phone's digits.
        bool sharesNameOrPhone = false;
        switch (random_() % 6) {
        case 0:
            std::get<2>(changed) = std::get<2>(old) + std::to_string(random_() % 10);
            sharesNameOrPhone = hadName;
            break;
        case 1:
            std::get<0>(changed) = std::get<0>(other) + "x";
            sharesNameOrPhone = hadPhone;
            break;
        case 2:
            std::get<2>(changed).clear();
            sharesNameOrPhone = hadName;
            break;
        case 3:
            std::get<0>(changed).clear(), std::get<1>(changed).clear();
            sharesNameOrPhone = hadPhone;
            break;
        case 4:
            // The name typed again in capitals without its marks, with a new phone.
            std::get<0>(changed) = typedPlain(std::get<0>(old)), std::get<1>(changed) = typedPlain(std::get<1>(old));
            std::get<2>(changed) = std::get<2>(old) + std::to_string(random_() % 10);
            sharesNameOrPhone = hadName;
            break;
        default:
            // The phone typed again with spaces, with a new first name.
            std::get<2>(changed) = spaced(std::get<2>(old));
            std::get<0>(changed) = std::get<0>(other) + "y";
            sharesNameOrPhone = hadPhone;
        }
        // No contact left to edit, or a phone spaced again or too long to
        // take the phone's added digits.
        if (changed == Texts{} || std::get<2>(changed).size() > 11 ||
            (std::get<2>(changed) != std::get<2>(old) && std::get<2>(old).find(' ') != std::string::npos))
            return;
        bool done = false;
        (void)file().modify(IfMissing::Fail, [&](TAdresar& l) {
            done = l.Odebrat(position) == RemovalResult::Odebrano &&
                   l.Pridat(std::get<0>(changed), std::get<1>(changed), std::get<2>(changed));
            return done;
        });
        if (!done)
            return;
        int twins = 0;
        for (int i = 1; i <= before.pocet(); ++i)
            twins += textsOf(before.slot(i)) == old ? 1 : 0;
        const std::optional<SyncState> state = parseSyncState(readBytes(vdir() / syncStateFileName));
        const TKontakt record = before.slot(position);
        // Its link, where the state is one to read.
        const SyncStateEntry* entry = nullptr;
        if (state)
            if (const auto found = std::find_if(state->entries.begin(), state->entries.end(),
                                                [&](const SyncStateEntry& e) { return e.contact == contactKey(record); });
                found != state->entries.end())
                entry = &*found;
        const Counts onCards = cardCounts();
        // Its card holds the contact still: not emptied there, nor changed.
        const std::map<std::string, std::string> now = cards();
        const bool cardHoldsIt = entry && now.count(entry->file) && contactOfCard(now.at(entry->file)) == old;
        if (twins == 1 && sharesNameOrPhone && !onCards.count(changed) && cardHoldsIt && !stateDamaged_ &&
            !otherDesktopEdits_ && !changedInWindow_) {
            changedInWindow_ = {entry->file, changed};
            // As a user syncs after an edit, at once, often.
            if (random_() % 2 == 0)
                syncChecked();
        } else {
            otherDesktopEdits_ = true;
        }
    }

    // The folder's other programs at work: whatever of a card they write is new there.
    template <typename Edit>
    void inFolder(Edit edit)
    {
        const std::map<std::string, std::string> before = cards();
        edit();
        for (const auto& [name, bytes] : cards())
            if (std::none_of(before.begin(), before.end(), [&](const auto& card) { return card.second == bytes; }))
                folderWrote_[name] = bytes;
    }

    void editFolder()
    {
        inFolder([this] { changeFolder(); });
    }

    void changeFolder()
    {
        const std::map<std::string, std::string> now = cards();
        const auto pick = [&]() -> std::string {
            auto it = now.begin();
            std::advance(it, static_cast<long>(random_() % now.size()));
            return it->first;
        };
        const unsigned what = random_() % 8;
        const std::string number = std::to_string(random_() % 1000);
        folderEdited_ = true;
        if (what >= 6 && !now.empty()) {
            // Rewritten as long as it was, with the modification time it had:
            // in place (touch -d), or as another file put in its place.
            const std::string name = pick();
            const std::filesystem::path path = vdir() / name;
            struct stat was{};
            ASSERT_EQ(::lstat(path.c_str(), &was), 0);
            const std::filesystem::path written = what == 6 ? path : dir_ / "replacement";
            writeBytes(written, sameLengthOther(now.at(name)));
            modifiedAs(written, was);
            if (written != path)
                std::filesystem::rename(written, path);
            return;
        }
        if (what == 5) {
            // A card whose name looks like one of the sync's own files.
            static const std::vector<std::string> lookalikes = {
                ".adresar-sync.vcf", ".adresar-sync.next.vcf", ".adresar-sync.previous.vcf", ".adresar-sync.d.vcf",
                "aside.vcf", "replaced-by-0.vcf", ".adresar-sync.cache.vcf"};
            const std::string& name = lookalikes[random_() % lookalikes.size()];
            if (total() < 9 && !now.count(name))
                writeBytes(vdir() / name, phoneCard(pool[random_() % pool.size()], "look-" + number, "l" + number));
        } else if (what == 0 || now.empty()) {
            if (total() < 9)
                writeBytes(vdir() / ("phone-" + number + ".vcf"),
                           phoneCard(pool[random_() % pool.size()], "phone-" + number, "p" + number));
        } else if (what == 1) {
            std::filesystem::remove(vdir() / pick());
        } else if (what == 2) {
            // Changed: another contact's texts, or the same with more in it.
            const std::string name = pick();
            const std::string uid = "edited-" + number;
            writeBytes(vdir() / name, random_() % 2 ? phoneCard(pool[random_() % pool.size()], uid, "e" + number)
                                                    : phoneCard(contactOfCard(now.at(name)).value_or(pool[0]), uid,
                                                                "x" + number));
        } else if (what == 3) {
            writeBytes(vdir() / pick(), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:empty-" + number +
                                            "\r\nN:;;;;\r\nFN:\r\nEMAIL:e@localhost\r\nEND:VCARD\r\n");
        } else {
            // Renamed by a client; the UID stays.
            std::filesystem::rename(vdir() / pick(), vdir() / ("renamed-" + number + ".vcf"));
        }
    }

    void damageState()
    {
        inFolder([this] { damageStateAndWriteANamesake(); });
    }

    void damageStateAndWriteANamesake()
    {
        const std::filesystem::path state = vdir() / syncStateFileName;
        switch (random_() % 6) {
        case 0: std::filesystem::remove(state); break;
        case 1:
            if (std::filesystem::exists(state))
                std::filesystem::resize_file(state, std::filesystem::file_size(state) / 2);
            break;
        case 2: writeBytes(state, "adresar-sync 2 x\nnot\ta state\n"); break;
        default: {
            std::filesystem::remove(state);
            std::filesystem::remove(vdir() / previousSyncStateFileName);
            // A namesake of a record, as another person or the same one
            // changed on one side: without a state, nothing tells which.
            const TAdresar l = list();
            if (l.pocet() > 0 && total() < 9) {
                Texts namesake = textsOf(l.slot(1 + static_cast<int>(random_() % static_cast<unsigned>(l.pocet()))));
                const std::string number = std::to_string(random_() % 1000);
                if (random_() % 2)
                    std::get<2>(namesake) += number;
                else
                    std::get<0>(namesake) += "a";
                writeBytes(vdir() / ("namesake-" + number + ".vcf"),
                           phoneCard(namesake, "namesake-" + number, "n" + number));
            }
        }
        }
        stateDamaged_ = true;
        otherDesktopEdits_ = true;
    }

    // Whatever the cache holds of a card whose file, as the file system
    // stamps it, is the one it names, is what the card's bytes say.
    void checkCacheTruthful()
    {
        const std::string text = readBytes(vdir() / cardCacheFileName);
        for (const CachedCard& cached : CardCache(CardCache::ofText(text), programBuild()).cards()) {
            struct stat st{};
            const std::filesystem::path path = vdir() / cached.name;
            if (::lstat(path.c_str(), &st) != 0)
                continue;
            stamp(stamps_, cached.name, st);
            if (identityOf(st) != cached.identity)
                continue;
            ++cachedChecked;
            ASSERT_EQ(describedSummary(cached.summary), describedSummary(summaryOf(readBytes(path))))
                << cached.name << ": the cache holds what the card no longer says";
        }
    }

    // A sync during which another program puts a card in place of one, as
    // vdirsyncer does, after the sync looked at its file and before it read
    // it: the sync reads it as it is then, or takes it as it was before, and
    // either way the replacement stays, and the next sync takes it up.
    void replacedWhileRead()
    {
        const Snapshot before = snapshot();
        const std::map<std::string, std::string> now = cards();
        if (now.empty())
            return;
        auto it = now.begin();
        std::advance(it, static_cast<long>(random_() % now.size()));
        const std::string name = it->first;
        std::string replacement = it->second;
        const std::string line = "X-REPLACED:" + std::to_string(random_() % 1000) + "\r\n";
        replacement.insert(replacement.rfind("END:VCARD"), line);
        auto replaced = std::make_shared<bool>(false);
        const auto replace = [this, name, replacement, replaced] {
            if (std::exchange(*replaced, true))
                return;
            writeBytes(dir_ / "replacement", replacement);
            std::filesystem::rename(dir_ / "replacement", vdir() / name);
            folderWrote_[name] = replacement;
        };
        FolderCalls calls = stamped(FolderCalls::real(), stamps_);
        calls.fstatat = [real = calls.fstatat, name, replace](int dirfd, const char* path, struct stat* st, int flags) {
            const int result = real(dirfd, path, st, flags);
            if (path == name)
                replace();
            return result;
        };
        calls.openat = [real = calls.openat, name, replace](int dirfd, const char* path, int flags, mode_t mode) {
            if (path == name)
                replace();
            return real(dirfd, path, flags, mode);
        };
        const bool accepted =
            !runSyncSteps(file(), SyncFolder(vdir().string(), calls), IfMissing::Fail, false, [] {}).plan.refusal;
        ++syncs;
        checkCacheTruthful();
        if (*replaced) {
            const std::map<std::string, std::string> after = cards();
            EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                                    [&](const auto& card) { return card.second.find(line) != std::string::npos; }))
                << name << " was replaced while read, and the replacement is gone";
        }
        // The next sync takes up what the one with the other writer left.
        folderEdited_ = otherDesktopEdits_ = true;
        SyncPlan plan;
        if (!accepted || !plainSync(false, nullptr, &plan)) {
            ++refusals;
            return;
        }
        ++syncs;
        ASSERT_EQ(listCounts(), cardsInTheBook(plan)) << "both sides hold the same contacts; before:\n" << describe(before);
        takeAsSynced(listCounts());
    }

    // The records as a sync without a state links them: a card that carries
    // the UID of a record's card (one a sync wrote for those texts) is that
    // card changed there, unless the list holds the card's contact, and the
    // record takes its texts, as a card changed there does.
    [[nodiscard]] static Counts withOwnCardsChanged(const Counts& records,
                                                    const std::map<std::string, std::string>& cardsThere)
    {
        Counts linked = records;
        for (const auto& [name, bytes] : cardsThere) {
            const std::string uid = readCardRecord(bytes).uid;
            const std::optional<Texts> read = contactOfCard(bytes);
            if (uid.empty() || !read || records.count(*read))
                continue;
            const auto own = std::find_if(linked.begin(), linked.end(), [&](const auto& held) {
                const auto& [first, surname, phone] = held.first;
                return held.second > 0 && occurrenceOfUid(recordWith(first, surname, phone), uid) > 0;
            });
            if (own == linked.end() || own->first == *read)
                continue;
            --own->second;
            ++linked[*read];
        }
        std::erase_if(linked, [](const auto& held) { return held.second == 0; });
        return linked;
    }

    // Whether nothing changed on either side since the last sync that ran to
    // its end.
    [[nodiscard]] bool nothingChangedSinceTheLastSync() const
    {
        return !folderEdited_ && !otherDesktopEdits_ && !stateDamaged_ && !changedInWindow_ &&
               !std::filesystem::exists(vdir() / nextSyncStateFileName);
    }

    // The book emptied, or all but one record removed, then `sync --restore`
    // and a sync. From a settled sync, where a client may have renamed a card
    // since (with its UID, or none), the contacts the state links come back,
    // each as its card holds it, twins included, and nothing else; the sync
    // after it finds each linked card its record's, doubling none.
    void restoredAfterALoss()
    {
        syncChecked();
        if (::testing::Test::HasFatalFailure() || !nothingChangedSinceTheLastSync())
            return;
        const std::optional<SyncState> state = parseSyncState(readBytes(vdir() / syncStateFileName));
        if (!state)
            return;
        const std::map<std::string, std::string> now = cards();
        std::string renamed;
        if (!now.empty() && random_() % 2 == 0) {
            auto it = now.begin();
            std::advance(it, static_cast<long>(random_() % now.size()));
            // Under a name no card has: a rename, not a card replaced.
            const std::string name = "renamed-" + std::to_string(random_() % 1000) + ".vcf";
            if (!now.count(name)) {
                renamed = it->first;
                std::filesystem::rename(vdir() / renamed, vdir() / name);
                folderEdited_ = true;
            }
        }
        const bool keepOne = random_() % 2 == 0;
        std::optional<TKontakt> kept;
        (void)file().modify(IfMissing::Fail, [&](TAdresar& l) {
            const int keep = keepOne && l.pocet() > 0 ? 1 + static_cast<int>(random_() % static_cast<unsigned>(l.pocet())) : 0;
            const int before = l.pocet();
            for (int i = l.pocet(); i >= 1; --i)
                if (i != keep)
                    (void)l.Odebrat(i);
            if (l.pocet() == 1)
                kept = l.slot(1);
            return l.pocet() != before;
        });
        // The links in the state's order, each as its card holds it; one whose
        // card holds no contact (emptied there), as the record kept holds it
        // where that is the link's; then the record kept, where no link took
        // it. A card renamed is found by its UID, or without one by the
        // contact the link holds.
        Counts linked;
        bool keptTaken = !kept;
        for (const SyncStateEntry& entry : state->entries) {
            const auto card = now.find(entry.file);
            std::optional<Texts> texts;
            if (!entry.out && card != now.end())
                texts = contactOfCard(card->second);
            if (texts && entry.file == renamed && readCardRecord(card->second).uid.empty() &&
                contactKey(recordWith(std::get<0>(*texts), std::get<1>(*texts), std::get<2>(*texts))) != entry.contact)
                texts.reset();
            if (entry.out) {
                continue;
            } else if (texts) {
                ++linked[*texts];
                keptTaken = keptTaken || textsOf(*kept) == *texts;
            } else if (!keptTaken && occurrenceOfUid(*kept, entry.contact) > 0) {
                ++linked[textsOf(*kept)];
                keptTaken = true;
            }
        }
        if (!keptTaken)
            ++linked[textsOf(*kept)];
        otherDesktopEdits_ = true;
        const Snapshot lost = snapshot();
        const RestoreResult restored =
            restoreLinkedContacts(file(), SyncFolder(vdir().string(), stamped(FolderCalls::real(), stamps_)));
        ASSERT_FALSE(restored.refusal) << *restored.refusal;
        ++restoresChecked;
        EXPECT_EQ(listCounts(), linked) << "the contacts the last sync linked come back, as their cards hold them; "
                                           "lost:\n"
                                        << describe(lost);
        syncChecked();
    }

    // Another client writes a card under the name the sync gives a contact
    // added here, after the sync planned it and before it writes it: the
    // other client's card stays as it wrote it, and the next sync holds it
    // and the contact added, each on both sides; from a settled sync, both
    // sides hold what the list held and the other client's contact.
    void nameTakenMeanwhile()
    {
        syncChecked();
        if (::testing::Test::HasFatalFailure() || total() >= 8)
            return;
        const bool quiet = nothingChangedSinceTheLastSync();
        const Texts& added = pool[random_() % pool.size()];
        (void)file().modify(IfMissing::Fail, [&](TAdresar& l) {
            return l.Pridat(std::get<0>(added), std::get<1>(added), std::get<2>(added));
        });
        otherDesktopEdits_ = true;
        const Counts window = listCounts();
        std::optional<std::pair<std::string, std::string>> taken;
        const std::string number = std::to_string(random_() % 1000);
        // Another contact: a card of the same texts new on both sides is the
        // contact added, one contact.
        const Texts& theirs = pool[(&added - pool.data() + 1 + random_() % (pool.size() - 1)) % pool.size()];
        const auto takeTheName = [&] {
            const std::optional<PendingSync> pending =
                parsePendingSync(readBytes(vdir() / nextSyncStateFileName));
            if (taken || !pending || pending->writes.empty())
                return;
            const std::string name = pending->writes[random_() % pending->writes.size()].file;
            if (std::filesystem::exists(vdir() / name))
                return;
            taken = {name, phoneCard(theirs, "taken-" + number, "t" + number)};
            writeBytes(vdir() / name, taken->second);
            folderWrote_[name] = taken->second;
            folderEdited_ = true;
        };
        const SyncPlan planned = runSyncSteps(file(), SyncFolder(vdir().string(), stamped(FolderCalls::real(), stamps_)),
                                              IfMissing::Fail, false, takeTheName)
                                     .plan;
        const bool accepted = !planned.refusal;
        ++syncs;
        if (!taken) {
            // No card to write: a sync like any other.
            if (!accepted) {
                ++refusals;
                return;
            }
            ASSERT_EQ(listCounts(), cardsInTheBook(planned)) << "both sides hold the same contacts";
            takeAsSynced(listCounts());
            return;
        }
        ++namesTaken;
        EXPECT_EQ(cards().count(taken->first) ? cards().at(taken->first) : std::string(), taken->second)
            << "another client's card under the name planned stays as it wrote it";
        SyncPlan plan;
        if (!accepted || !plainSync(false, nullptr, &plan)) {
            ++refusals;
            return;
        }
        ++syncs;
        const Counts merged = listCounts();
        ASSERT_EQ(merged, cardsInTheBook(plan)) << "both sides hold the same contacts, the name taken meanwhile";
        if (quiet) {
            Counts expected = window;
            ++expected[*contactOfCard(taken->second)];
            EXPECT_EQ(merged, expected) << "the contact added here and the other client's are both held";
        }
        takeAsSynced(merged);
    }

    // One sync, uninterrupted, with nothing checked; false where it refused.
    // `calls` counts its system calls.
    bool plainSync(bool force, long* calls = nullptr, SyncPlan* plan = nullptr) const
    {
        KillSwitch counter;
        const SyncFolder folder(vdir().string(), stamped(counter.folderCalls(), stamps_));
        SyncRunResult result = runSyncSteps(file(counter.fileCalls()), folder, IfMissing::Fail, force, [] {});
        if (calls)
            *calls = *counter.calls;
        const bool accepted = !result.plan.refusal;
        if (plan)
            *plan = std::move(result.plan);
        return accepted;
    }

    // A sync that may be killed or stopped; true where it ran to the end.
    bool attempt(bool force, long killAt, int stopAt)
    {
        KillSwitch kill;
        kill.killAt = killAt;
        try {
            int checkpoints = 0;
            const SyncFolder folder(vdir().string(), stamped(kill.folderCalls(), stamps_));
            EXPECT_TRUE(folder.lockAgainstOtherSyncs(std::chrono::seconds(10), [] {}));
            (void)runSyncSteps(file(kill.fileCalls()), folder, IfMissing::Fail, force, [&] {
                if (++checkpoints == stopAt)
                    throw Killed{};
            });
            return true;
        } catch (const Killed&) {
            return false;
        }
    }

    void syncChecked()
    {
        const bool force = random_() % 4 == 0;
        const bool stateLost = noState();
        const std::map<std::string, std::string> filesBefore = everyFile();
        const Snapshot before = snapshot();
        Counts ours = listCounts();
        Counts theirs = cardsAsLinked();
        // What each side held before the merges below count one text as another.
        const Counts oursHeld = ours, theirsHeld = theirs;
        const std::map<std::string, std::string> cardsBefore = cards();

        // What one uninterrupted sync makes of it.
        long calls = 0;
        SyncPlan plan;
        const bool accepted = plainSync(force, &calls, &plan);
        // A contact both sides changed, in different texts, is one contact
        // of both sides' texts: on each side, the texts it had count as the
        // merged ones, each text taken from one side.
        for (const SyncAction& merge : plan.actions) {
            // Updated in place, or already holding what the merge makes.
            if (!merge.record || !merge.here || (merge.kind != SyncAction::UpdateCard && merge.kind != SyncAction::Keep))
                continue;
            const Texts here = textsOf(*merge.here), merged = textsOf(*merge.record);
            const std::optional<Texts> there = contactOfCard(cardsBefore.at(merge.file));
            ASSERT_TRUE(there.has_value());
            EXPECT_TRUE(std::get<0>(merged) == std::get<0>(here) || std::get<0>(merged) == std::get<0>(*there));
            EXPECT_TRUE(std::get<1>(merged) == std::get<1>(here) || std::get<1>(merged) == std::get<1>(*there));
            EXPECT_TRUE(std::get<2>(merged) == std::get<2>(here) || std::get<2>(merged) == std::get<2>(*there));
            for (auto [counts, was] : {std::pair{&ours, here}, std::pair{&theirs, *there}}) {
                if (const auto held = counts->find(was); held != counts->end()) {
                    --held->second;
                    if (held->second == 0)
                        counts->erase(held);
                }
                ++(*counts)[merged];
            }
        }
        // The cards it leaves outside the book are no contact of the book's.
        outOfTheBook(plan, cardsBefore, theirs);
        ++syncs;
        const Snapshot expected = snapshot();
        restore(before);

        // The same, killed or stopped somewhere, then finished.
        const unsigned how = random_() % 4;
        const long killAt = how < 2 ? 1 + static_cast<long>(random_() % static_cast<unsigned long>(calls)) : 0;
        const int stopAt = how == 2 ? 1 + static_cast<int>(random_() % 6) : 0;
        const bool finished = attempt(force, killAt, stopAt);
        ++syncs;
        checkCacheTruthful();
        if (!finished) {
            how < 2 ? ++kills : ++stops;
            ASSERT_EQ(plainSync(force), accepted);
            ++syncs;
        }
        const Snapshot after = snapshot();
        ASSERT_TRUE(after.records == expected.records)
            << "a stopped sync, finished, ends where one sync ends (killed at call " << killAt << ", stopped at step "
            << stopAt << "); before:\n" << describe(before) << "\n----- one sync:\n" << describe(expected)
            << "\n----- stopped and finished:\n" << describe(after);
        ASSERT_EQ(cards(), cardsOf(expected));

        if (!accepted) {
            ++refusals;
            ASSERT_EQ(after.records, before.records) << "a refusal changes nothing";
            ASSERT_EQ(everyFile(), filesBefore) << "a refusal changes no file of the folder, the state's neither";
            return;
        }
        const Counts merged = listCounts();
        ASSERT_EQ(merged, cardsInTheBook(plan)) << "both sides hold the same contacts; before:\n" << describe(before);
        for (const auto& [texts, count] : merged) {
            const std::size_t o = ours.count(texts) ? ours.at(texts) : 0, t = theirs.count(texts) ? theirs.at(texts) : 0;
            EXPECT_LE(count, std::max(o, t)) << "no duplicates; before:\n" << describe(before) << "\n----- after:\n"
                                             << describe(snapshot());
        }
        // A record and a card new on both sides whose texts are alike however
        // typed are one contact, which the sync links, the record taking the
        // card's texts (a record is new here where the list no longer holds
        // the texts of its link, changed here): a contact is held while its
        // texts are held so, as many times as either side held them.
        const Counts oursAlike = typedAlike(ours), theirsAlike = typedAlike(theirs), mergedAlike = typedAlike(merged);
        const auto countIn = [](const Counts& side, const Texts& texts) {
            return side.count(texts) ? side.at(texts) : std::size_t{0};
        };
        const auto heldAlike = [&](const Texts& texts) {
            const Texts alike = typedAlike({{texts, 1}}).begin()->first;
            return countIn(mergedAlike, alike) >= std::max(countIn(oursAlike, alike), countIn(theirsAlike, alike));
        };
        for (const auto& [texts, count] : ours) {
            const std::size_t t = countIn(theirs, texts), held = countIn(merged, texts), b = countIn(base_, texts);
            if (!stateDamaged_ && countIn(oursHeld, texts) >= b && countIn(theirsHeld, texts) >= b && count >= b &&
                t >= b) {
                EXPECT_TRUE(held == std::max(count, t) || (held < std::max(count, t) && heldAlike(texts)))
                    << "nothing lost that neither side deleted: " << std::get<0>(texts) << ' ' << std::get<1>(texts) << ' '
                    << std::get<2>(texts) << " (" << b << " after the last sync), held " << held << "; before:\n"
                    << describe(before) << "\n----- after:\n" << describe(snapshot());
            }
        }
        // Without a state nothing is linked but the same texts however typed,
        // and a card that carries the UID the sync gave a record's card (the
        // model's own UIDs link no other): no record or card is overwritten
        // by another.
        if (stateLost) {
            ++lostStates;
            for (const Counts& side : {withOwnCardsChanged(ours, cardsBefore), theirs})
                for (const auto& [texts, count] : typedAlike(side))
                    EXPECT_GE(countIn(mergedAlike, texts), count)
                        << std::get<0>(texts) << ' ' << std::get<2>(texts) << " overwritten; before:\n" << describe(before);
        }
        // A card added or changed in the folder since the last sync is never
        // deleted; one the sync wrote itself (a sync stopped midway) may be.
        for (const auto& [name, bytes] : cardsBefore) {
            if (const auto written = folderWrote_.find(name); written != folderWrote_.end() && written->second == bytes) {
                EXPECT_EQ(cards().count(name), 1U) << name << " was new or changed, and is gone; before:\n"
                                                   << describe(before) << "\n----- after:\n" << describe(snapshot());
            }
        }
        // What a phone wrote in a card is lost only with the whole card.
        const std::map<std::string, std::string> marksBefore = marksOf(cardsBefore), marksAfter = marksOf(cards());
        for (const auto& [mark, name] : marksBefore) {
            if (!marksAfter.count(mark)) {
                EXPECT_EQ(cards().count(name), 0U) << name << " lost " << mark << " but stays; before:\n" << describe(before);
            }
        }
        // A contact changed in the window, and nothing else since the last
        // sync: its card is updated in place, its other lines kept.
        if (changedInWindow_ && !folderEdited_ && !otherDesktopEdits_) {
            const auto& [name, texts] = *changedInWindow_;
            ASSERT_EQ(cards().count(name), 1U) << name << " was deleted for an edit; before:\n" << describe(before);
            // Or, the phone cleared, the card reads as the number it keeps.
            const std::string bytes = cards().at(name);
            EXPECT_TRUE(contactOfCard(bytes) == texts || heldApart(bytes, texts)) << describe(before);
            for (const auto& [mark, markedName] : marksBefore)
                EXPECT_TRUE(markedName != name || marksAfter.count(mark)) << mark;
            ++updatesChecked;
        }
        // A second sync finds nothing to do.
        const Snapshot settled = allButTheCache();
        ASSERT_TRUE(plainSync(false));
        ++syncs;
        ASSERT_TRUE(allButTheCache() == settled) << "a second sync changes something:\n"
                                                 << describe(settled) << "\n----- into\n" << describe(snapshot());
        checkCacheTruthful();

        takeAsSynced(merged);
    }

    // After a sync that ran to its end: what the next one starts from.
    void takeAsSynced(const Counts& merged)
    {
        base_ = merged;
        folderWrote_.clear();
        stateDamaged_ = false;
        changedInWindow_.reset();
        folderEdited_ = otherDesktopEdits_ = false;
    }

    // A sync killed or stopped, then the window saves before the next sync
    // (a record added or removed): the next sync keeps what the window
    // holds. Where nothing changed in the folder since the last sync but
    // what the stopped one did, both sides end as the window's list.
    void stoppedThenEditedInWindow()
    {
        const bool quiet = !folderEdited_ && !stateDamaged_;
        const bool damagedBefore = stateDamaged_;
        const Snapshot before = snapshot();
        long calls = 0;
        const bool accepted = plainSync(false, &calls);
        restore(before);
        if (!accepted)
            return;
        const bool killed = random_() % 2 == 0;
        if (!attempt(false, killed ? 1 + static_cast<long>(random_() % static_cast<unsigned long>(calls)) : 0,
                     killed ? 0 : 1 + static_cast<int>(random_() % 6)))
            killed ? ++kills : ++stops;
        ++syncs;
        // A sync whose state became current saw what the folder wrote before
        // it, whether or not it removed its plan after; so did one stopped as
        // it put its state in place, after it saved its list (the state it
        // planned from kept alike as the previous one, beside its plan),
        // whose state the next sync merges from.
        const bool stoppedMidway = std::filesystem::exists(vdir() / nextSyncStateFileName);
        const std::string current = readBytes(vdir() / syncStateFileName);
        const std::optional<SyncState> currentState = parseSyncState(current);
        const std::optional<PendingSync> stopped = parsePendingSync(readBytes(vdir() / nextSyncStateFileName));
        const bool puttingItsStateInPlace = stopped && currentState && currentState->listHash == stopped->listHashBefore &&
                                            readBytes(vdir() / previousSyncStateFileName) == current;
        const bool itsStateCurrent = stopped && currentState && *currentState == stopped->state;
        if (!stoppedMidway || itsStateCurrent || puttingItsStateInPlace)
            folderWrote_.clear();
        // Most often the window undoes or redoes what the stopped sync did
        // in the folder: adds a contact whose card it deleted, or removes
        // one whose card it wrote or updated.
        std::vector<std::pair<Texts, bool>> undoing;
        if (const std::optional<PendingSync> pending = parsePendingSync(readBytes(vdir() / nextSyncStateFileName))) {
            for (const auto* changes : {&pending->writes, &pending->updates})
                for (const PendingSync::Change& card : *changes)
                    if (const std::optional<Texts> texts = contactOfCard(card.bytes))
                        undoing.emplace_back(*texts, false);
            for (const PendingSync::Change& gone : pending->deletes)
                if (const auto was = before.files.find(gone.file); was != before.files.end())
                    if (const std::optional<Texts> texts = contactOfCard(was->second))
                        undoing.emplace_back(*texts, true);
        }
        std::optional<Texts> added;
        const bool room = total() < 9;
        (void)file().modify(IfMissing::Fail, [&](TAdresar& l) {
            if (!undoing.empty() && random_() % 4 != 0) {
                const auto& [texts, add] = undoing[random_() % undoing.size()];
                if (add) {
                    added = texts;
                    return l.Pridat(std::get<0>(texts), std::get<1>(texts), std::get<2>(texts));
                }
                for (int i = 1; i <= l.pocet(); ++i)
                    if (textsOf(l.slot(i)) == texts)
                        return l.Odebrat(i) == RemovalResult::Odebrano;
                return false;
            }
            if (l.pocet() > 0 && (random_() % 2 == 0 || !room))
                return l.Odebrat(static_cast<int>(random_() % static_cast<unsigned>(l.pocet())) + 1) ==
                       RemovalResult::Odebrano;
            added = pool[random_() % pool.size()];
            return l.Pridat(std::get<0>(*added), std::get<1>(*added), std::get<2>(*added));
        });
        const Counts window = listCounts();
        // An addition of a contact whose linked card the folder lost or changed
        // is, to the count, that contact kept here while deleted or changed
        // there: it goes, or follows the card.
        // And one that shares the name or the phone with a contact the state
        // links and the list no longer holds is that contact edited here.
        const bool addedIsGoneThere = added && (linkedWithCardGone(*added) || pairsWithARemoval(*added));
        otherDesktopEdits_ = true;
        ++syncs;
        SyncPlan plan;
        if (!plainSync(false, nullptr, &plan)) {
            // What the stopped sync did is synced, but not what is known of
            // it; where it was finished, it saw what the folder wrote.
            ++refusals;
            stateDamaged_ = true;
            if (stoppedMidway && !std::filesystem::exists(vdir() / nextSyncStateFileName))
                folderWrote_.clear();
            return;
        }
        ++editsAfterStops;
        const Counts merged = listCounts();
        ASSERT_EQ(merged, cardsInTheBook(plan)) << "both sides hold the same contacts; before:\n" << describe(before);
        // From a damaged state the merge works from the one before, whose
        // links may hold the contact added: that is as likely the contact kept.
        if (added && !addedIsGoneThere && !damagedBefore) {
            EXPECT_TRUE(merged.count(*added)) << "a contact added in the window after a stop is kept: "
                                              << std::get<0>(*added) << ' ' << std::get<2>(*added) << "; before:\n"
                                              << describe(before) << "\n----- after:\n" << describe(snapshot());
        }
        if (quiet) {
            EXPECT_EQ(merged, window) << "the window's list is what both sides hold; before:\n" << describe(before);
        }
        takeAsSynced(merged);
    }

    // Whether the state (or, where it is missing, the one before) links a
    // card of the contact that no longer holds it: gone from the folder (by
    // name and by UID), or changed there into another contact.
    // The state a sync would merge from: the current one, or the one before.
    [[nodiscard]] std::optional<SyncState> stateMergedFrom() const
    {
        std::optional<SyncState> state = parseSyncState(readBytes(vdir() / syncStateFileName));
        return state ? state : parseSyncState(readBytes(vdir() / previousSyncStateFileName));
    }

    [[nodiscard]] bool linkedWithCardGone(const Texts& texts) const
    {
        const std::optional<SyncState> state = stateMergedFrom();
        if (!state)
            return false;
        const std::map<std::string, std::string> now = cards();
        const std::string key = contactKey(recordWith(std::get<0>(texts), std::get<1>(texts), std::get<2>(texts)));
        return std::any_of(state->entries.begin(), state->entries.end(), [&](const SyncStateEntry& e) {
            const auto named = now.find(e.file);
            const bool holdsIt = named != now.end() && contactOfCard(named->second) == texts;
            return e.contact == key && !e.out && !holdsIt &&
                   std::none_of(now.begin(), now.end(), [&](const auto& card) {
                       return !e.uid.empty() && card.second.find("UID:" + e.uid + "\r\n") != std::string::npos &&
                              contactOfCard(card.second) == texts;
                   });
        });
    }

    [[nodiscard]] bool pairsWithARemoval(const Texts& texts) const
    {
        const std::optional<SyncState> state = stateMergedFrom();
        if (!state)
            return false;
        const Counts held = listCounts();
        const TKontakt added = recordWith(std::get<0>(texts), std::get<1>(texts), std::get<2>(texts));
        return std::any_of(state->entries.begin(), state->entries.end(), [&](const SyncStateEntry& e) {
            if (e.out || !e.texts)
                return false;
            const Texts linked{e.texts->jmeno, e.texts->prijmeni, e.texts->telefon};
            const TKontakt record = recordFromTexts(*e.texts);
            const bool shares = sameNameHoweverTyped(record, added) ||
                                (!e.texts->telefon.empty() && samePhone(e.texts->telefon, std::get<2>(texts)));
            return shares && linked != texts && !held.count(linked);
        });
    }

    // Two syncs at once end as one sync followed by one that does nothing.
    void twoSyncsAtOnce()
    {
        const Snapshot before = snapshot();
        const bool accepted = plainSync(false);
        plainSync(false);
        const Snapshot expected = snapshot();
        restore(before);
        const auto run = [this] {
            const SyncFolder folder(vdir().string(), stamped(FolderCalls::real(), stamps_));
            ASSERT_TRUE(folder.lockAgainstOtherSyncs(std::chrono::seconds(10), [] {}));
            (void)runSyncSteps(file(), folder, IfMissing::Fail, false, [] {});
        };
        std::thread other(run);
        run();
        other.join();
        syncs += 4;
        ASSERT_EQ(snapshot().records, expected.records);
        ASSERT_EQ(cards(), cardsOf(expected)) << "two syncs at once write the cards one sync writes";
        checkCacheTruthful();
        if (accepted)
            takeAsSynced(listCounts());
    }

    TempDir dir_;
    std::mt19937 random_;
    Stamps stamps_;
    Counts base_;
    // The cards the folder's other programs wrote since the last sync, as they wrote them.
    std::map<std::string, std::string> folderWrote_;
    bool stateDamaged_ = true;  // no state yet: a first sync links only the same texts
    // Since the last sync: the one contact changed in the window (its card
    // and its new texts), and whether anything else changed on either side.
    std::optional<std::pair<std::string, Texts>> changedInWindow_;
    bool folderEdited_ = false, otherDesktopEdits_ = false;
};

} // namespace

TEST(SyncModel, RandomEditsKillsAndDamageNeverLoseOrDuplicate)
{
    const char* seedText = std::getenv("ADRESAR_SYNC_MODEL_SEED");
    const char* minutesText = std::getenv("ADRESAR_SYNC_MODEL_MINUTES");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 2020;
    const double minutes = minutesText ? std::strtod(minutesText, nullptr) : 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::ratio<60>>(minutes);
    long steps = 0, runs = 0;
    Model total(seed);
    for (unsigned run = 0; minutes > 0 ? std::chrono::steady_clock::now() < until : run < 3; ++run, ++runs) {
        Model model(seed + run);
        for (int i = 0; i < 120; ++i, ++steps) {
            SCOPED_TRACE("seed " + std::to_string(seed + run) + ", step " + std::to_string(i));
            model.step();
            if (HasFatalFailure() || HasNonfatalFailure())
                return;
        }
        total.syncs += model.syncs, total.kills += model.kills, total.stops += model.stops,
            total.refusals += model.refusals, total.updatesChecked += model.updatesChecked,
            total.editsAfterStops += model.editsAfterStops, total.lostStates += model.lostStates,
            total.cachedChecked += model.cachedChecked, total.restoresChecked += model.restoresChecked,
            total.namesTaken += model.namesTaken;
    }
    std::printf("%ld runs, %ld steps: %ld syncs, %ld killed at a system call, %ld stopped between steps, %ld refused, "
                "%ld edits in the window checked as updates in place, %ld window saves after a stop, %ld syncs without a state, "
                "%ld cards the cache held checked against their bytes, %ld restores after a loss checked, "
                "%ld names taken by another client between plan and write\n",
                runs, steps, total.syncs, total.kills, total.stops, total.refusals, total.updatesChecked,
                total.editsAfterStops, total.lostStates, total.cachedChecked, total.restoresChecked, total.namesTaken);
}
