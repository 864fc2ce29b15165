#include "import.h"

#include "cardlines.h"
#include "fileerrors.h"

#include "addressbookfile.h"
#include "contactuid.h"
#include "fileaccess.h"
#include "inouterror.h"
#include "messagetext.h"
#include "listmerge.h"
#include "programname.h"
#include "vcard.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// An open input, closed on every path; standard input stays open.
class Input {
public:
    explicit Input(const std::string& name)
        : fd_(name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC)), owned_(name != "-")
    {
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input()
    {
        if (owned_ && fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

// A read that failed, with its errno.
struct ReadError {
    int error;
};

VCardReader::Source readerOf(int fd)
{
    return [fd](char* buffer, std::size_t size) -> std::size_t {
        for (;;) {
            const ssize_t got = ::read(fd, buffer, size);
            if (got >= 0)
                return static_cast<std::size_t>(got);
            if (errno != EINTR)
                throw ReadError{errno};
        }
    };
}

// A contact that may go into the address book.
struct Candidate {
    int order;          // among the contacts of all inputs
    std::string where;  // "file:line"
    std::string name;   // as messages name it
    TKontakt record;
    std::vector<std::string> changes;  // what fitting the card to the record changed
    // How many records with these texts the book holds once this one is in:
    // 1, or the occurrence that the card's UID names where the card came
    // from a record, so that a book with the same contact twice comes back
    // whole.
    int copies = 1;
};

// The contacts of the inputs, held as far as they can matter: the first
// distinct records, twice as many as the list holds. The book holds no more
// than ten of them, so among these at least ten are new and fill it; every
// later contact either repeats one of them (a duplicate) or finds the list
// full.
class Gathered {
public:
    static constexpr std::size_t held = std::size_t{2} * TAdresar::capacity;

    void add(const std::string& where, const CardContact& contact, std::string_view uid, CardLines& lines)
    {
        // Even places for contacts, odd ones for the lines about what was read between them.
        const int order = 2 * ++contacts_;
        FittedContact fitted = fitToRecord(contact);
        Candidate candidate{order, where, shownText(describeContact(contact)), recordOf(fitted),
                            std::move(fitted.changes)};
        candidate.copies = std::max(1, occurrenceOfUid(candidate.record, uid));
        const auto same = [&](const Candidate& c) { return sameTexts(c.record, candidate.record); };
        const auto earlier = std::find_if(candidates_.begin(), candidates_.end(), same);
        if (std::count_if(candidates_.begin(), candidates_.end(), same) >= candidate.copies) {
            lines.add(CardLines::Duplicate, order,
                      say("%1: %2: the same as %3, skipped", "%1: kontakt %2: totéž co %3, vynechán",
                          {where, candidate.name, earlier->where}));
        } else if (candidates_.size() < held) {
            candidates_.push_back(std::move(candidate));
        } else {
            lines.add(CardLines::NotImported, order, notImported(candidate));
        }
    }

    [[nodiscard]] static std::string notImported(const Candidate& candidate)
    {
        return say("%1: %2 not imported: the address book already holds ten contacts",
                   "%1: kontakt %2 nebyl importován: adresář už obsahuje deset kontaktů", {candidate.where, candidate.name});
    }

    // The place of a line about something read after the contacts so far.
    [[nodiscard]] int nextBetween() const { return 2 * contacts_ + 1; }

    [[nodiscard]] const std::vector<Candidate>& candidates() const { return candidates_; }
    [[nodiscard]] int contacts() const { return contacts_; }

private:
    std::vector<Candidate> candidates_;
    int contacts_ = 0;
};

// Adds the candidates to the list, skipping those it already holds.
// How many were added.
int addCandidates(TAdresar& list, bool replace, const std::vector<Candidate>& candidates, CardLines& lines)
{
    if (replace)
        list.Vyprazdnit();
    int added = 0;
    for (const Candidate& candidate : candidates) {
        int held = 0;
        for (int i = 1; i <= list.pocet(); ++i)
            held += sameTexts(candidate.record, list.slot(i)) ? 1 : 0;
        if (held >= candidate.copies) {
            lines.add(CardLines::Duplicate, candidate.order,
                      say("%1: %2: already in the address book, skipped", "%1: kontakt %2: už v adresáři je, vynechán",
                          {candidate.where, candidate.name}));
            continue;
        }
        if (!list.Pridat(candidate.record.jmeno.text(), candidate.record.prijmeni.text(),
                         candidate.record.telefon.text())) {
            lines.add(CardLines::NotImported, candidate.order, Gathered::notImported(candidate));
            continue;
        }
        ++added;
        for (const std::string& change : candidate.changes)
            lines.add(CardLines::Changed, candidate.order, candidate.where + ": " + candidate.name + ": " + change);
    }
    return added;
}

// "1 contact", "2 contacts"; in Czech the three forms: 1, 2 to 4, and 0 or 5 and more.
std::string counted(int n, std::string_view one, std::string_view more, std::string_view czechOne,
                    std::string_view czechTwoToFour, std::string_view czechMany)
{
    const std::string number = std::to_string(n);
    if (messageLanguage() == MessageLanguage::English)
        return number + ' ' + std::string(n == 1 ? one : more);
    return number + ' ' + std::string(n == 1 ? czechOne : n >= 2 && n <= 4 ? czechTwoToFour : czechMany);
}

// "3 contacts imported, 1 duplicate skipped".
std::string importSummary(int imported, int duplicates)
{
    std::string summary = counted(imported, "contact imported", "contacts imported", "kontakt importován",
                                  "kontakty importovány", "kontaktů importováno");
    if (duplicates > 0)
        summary += ", " + counted(duplicates, "duplicate skipped", "duplicates skipped", "duplikát vynechán",
                                  "duplikáty vynechány", "duplikátů vynecháno");
    return summary;
}

// Why the existing file at `path` cannot be an address book, or nothing
// where it can: records are 58 bytes each, and no length byte of a record
// the program wrote exceeds its field. Text, a vCard above all, fails both.
std::optional<std::string> notAnAddressBook(const std::string& path, const struct stat& status)
{
    if (!S_ISREG(status.st_mode) || status.st_size == 0)
        return std::nullopt;  // the file layer has its own word for these
    std::string head(std::min<std::size_t>(static_cast<std::size_t>(status.st_size), 10 * recordSize), '\0');
    const Input input(path);
    const ssize_t got = input.fd() < 0 ? -1 : ::pread(input.fd(), head.data(), head.size(), 0);
    if (got < 0)
        return std::nullopt;
    head.resize(static_cast<std::size_t>(got));
    bool lengthsFit = static_cast<std::size_t>(status.st_size) % recordSize == 0;
    for (std::size_t record = 0; lengthsFit && record + recordSize <= head.size(); record += recordSize) {
        const auto length = [&](std::size_t offset) { return static_cast<unsigned char>(head[record + offset]); };
        lengthsFit = length(0) <= 20 && length(21) <= 20 && length(42) <= 15;
    }
    if (lengthsFit)
        return std::nullopt;
    std::string start(trimmedText(head.substr(head.starts_with("\xEF\xBB\xBF") ? 3 : 0, 64)));
    std::transform(start.begin(), start.end(), start.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    if (start.starts_with("BEGIN:VCARD"))
        return say("is a vCard file, not an address book", "je soubor vCard, ne adresář");
    return say("is not an address book: its bytes are not 58-byte contact records",
               "není adresář: jeho bajty nejsou záznamy kontaktů po 58 bajtech");
}

std::string usageHintForImport()
{
    return say("the address book comes after --into, the vCard files at the end: "
               "adresar-vcard import --into DATAFILE FILE...",
               "adresář patří za --into, soubory vCard na konec: "
               "adresar-vcard import --into DATOVÝ_SOUBOR SOUBOR...");
}


// The card's contact among those gathered, or a line on why it has none.
void gatherCard(const std::string& input, const VCard& card, Gathered& gathered, CardLines& lines)
{
    const std::string where = input + ':' + std::to_string(card.line);
    const std::string uid = cardUid(card);
    if (const std::optional<CardContact> contact = contactFromCard(card))
        gathered.add(where, *contact, uid, lines);
    else if (isEmptyRecordUid(uid))
        gathered.add(where, CardContact{}, uid, lines);  // exported from a record with no text
    else
        lines.add(CardLines::Empty, gathered.nextBetween(),
                  say("%1: a card with no name and no phone, skipped", "%1: karta bez jména a bez telefonu, vynechána",
                      {where}));
}

// Reads the cards of one input into `gathered`: a card that cannot be read
// is named and skipped. False where the input fails the whole import: it
// cannot be opened or read to its end, is the address book itself, or holds
// no card that could be read, so that no vCard at all is what it is taken for.
bool gatherInput(const std::string& name, const std::optional<struct stat>& book, Gathered& gathered,
                 CardLines& lines)
{
    const std::string input = name == "-" ? say("standard input", "standardní vstup") : shownName(name);
    const auto fail = [&](const std::string& why) {
        lines.add(CardLines::Failed, gathered.nextBetween(), why);
        return false;
    };
    const Input opened(name);
    struct stat status{};
    if (opened.fd() < 0 || ::fstat(opened.fd(), &status) != 0)
        return fail(input + ": " + systemErrorText(errno));
    if (book && datafile::sameFile(status, *book)) {
        fail(say("%1: is the address book given to --into itself", "%1: je sám adresář zadaný u --into", {input}));
        return fail(usageHintForImport());
    }
    VCardReader reader(readerOf(opened.fd()));
    reader.keepOnly({"N", "FN", "TEL", "UID"});
    reader.onNotice([&](VCardReader::Notice notice, int line, const std::string& what) {
        lines.add(notice == VCardReader::Notice::CommentSkipped ? CardLines::Comment : CardLines::ReadAsWindows1250,
                  gathered.nextBetween(), input + ':' + std::to_string(line) + ": " + what);
    });
    int cards = 0;
    int unreadable = 0;
    for (;;) {
        try {
            const std::optional<VCard> card = reader.next();
            if (!card)
                break;
            ++cards;
            gatherCard(input, *card, gathered, lines);
        } catch (const VCardError& e) {
            const std::string where = input + ':' + std::to_string(e.line()) + ": " + e.what();
            if (e.endsInput())
                return fail(where);
            ++unreadable;
            lines.add(CardLines::Unreadable, gathered.nextBetween(), where + say("; skipped", "; vynecháno"));
        } catch (const ReadError& e) {
            return fail(input + ": " + systemErrorText(e.error));
        }
    }
    if (cards == 0)
        return fail(unreadable == 0 ? say("%1: no vCard in this file", "%1: v tomto souboru není žádná vCard", {input})
                                    : say("%1: no card of this file could be read",
                                          "%1: žádnou vizitku tohoto souboru nešlo přečíst", {input}));
    return true;
}

// The warning of a save that wrote in place because every name for a new
// file was taken by what killed saves left.
void reportLeftovers(const ModifyResult& result, std::ostream& errors)
{
    if (result.save.why != WhyInPlace::NamesTaken)
        return;
    std::vector<std::string> names(result.save.leftovers.size());
    std::transform(result.save.leftovers.begin(), result.save.leftovers.end(), names.begin(),
                   [](const std::string& name) { return shownName(name); });
    errors << messagePrefix
           << say("warning: %1 are left from interrupted saves, so saves write in place until they are "
                  "removed; each holds a list that was being saved: look at it with "
                  "'adresar-vcard export FILE' and delete it",
                  "varování: %1 zbyly po přerušených uloženích, a dokud je neodstraníte, ukládá se na místě; "
                  "každý obsahuje seznam, který se ukládal: prohlédněte si ho příkazem "
                  "„adresar-vcard export SOUBOR“ a smažte ho",
                  {joinedNames(names)})
           << '\n';
}

// The counts and the summary of an import that saved; whether something
// was left out.
bool reportImported(const ImportRequest& request, const CardLines& lines, int contacts, int imported,
                    std::ostream& errors)
{
    const int notImported = lines.count(CardLines::NotImported);
    if (notImported > 0)
        errors << messagePrefix
               << say("%1 of %2 contacts not imported", "%1 z %2 kontaktů nebylo importováno",
                      {std::to_string(notImported), std::to_string(contacts)})
               << '\n';
    lines.printCounts(errors);
    if (!request.quiet)
        errors << messagePrefix << importSummary(imported, lines.count(CardLines::Duplicate)) << '\n';
    return notImported > 0 || lines.count(CardLines::Changed) > 0 || lines.count(CardLines::Empty) > 0 ||
           lines.count(CardLines::Unreadable) > 0;
}

} // namespace

int runImport(const ImportRequest& request, std::ostream& errors)
{
    const std::string dataFile = shownName(request.dataFile);
    const std::string nothingImported = say("nothing was imported", "nic nebylo importováno");

    // An input, or what is plainly no address book, is never written over.
    std::optional<struct stat> book;
    if (struct stat status{}; ::stat(request.dataFile.c_str(), &status) == 0) {
        book = status;
        if (const std::optional<std::string> why = notAnAddressBook(request.dataFile, status)) {
            errors << messagePrefix << dataFile << ": " << *why << "; " << nothingImported << '\n'
                   << messagePrefix << usageHintForImport() << '\n';
            return 1;
        }
    }

    CardLines lines;
    Gathered gathered;
    bool failed = false;
    for (const std::string& name : request.inputs)
        failed = !gatherInput(name, book, gathered, lines) || failed;
    if (failed) {
        lines.print(errors, CardLines::WhyFailed);
        errors << messagePrefix
               << say("%1: left as it was; nothing was imported", "%1: zůstal, jak byl; nic nebylo importováno",
                      {dataFile})
               << '\n';
        return 1;
    }

    // Load, add and save are one transaction, so that nothing another
    // instance saves meanwhile is lost. The edit runs again where another
    // program renames a file over the data file during the save: only the
    // last run's lines count.
    const CardLines gatheredLines = lines;
    int imported = 0;
    ModifyResult result;
    try {
        result = AddressBookFile(request.dataFile).modify(IfMissing::Create, [&](TAdresar& list) {
            lines = gatheredLines;
            imported = addCandidates(list, request.replace, gathered.candidates(), lines);
            return request.replace || imported > 0;
        });
    } catch (const ESaveIncomplete& e) {
        lines.print(errors);
        errors << messagePrefix << dataFile << ": " << fileError(e) << '\n';
        return 1;
    } catch (const EInOutError& e) {
        lines.print(errors, CardLines::WhyFailed);
        errors << messagePrefix << dataFile << ": " << fileError(e) << "; " << nothingImported << '\n';
        return 1;
    }

    lines.print(errors);
    reportLeftovers(result, errors);
    return reportImported(request, lines, gathered.contacts(), imported, errors) ? 1 : 0;
}
