/*
 * Carries out the export and import requests and reports to the stream it is given, returning 0
 * when everything was done and 1 when something failed or was left out. Export loads the address
 * book read-only, builds all the vCards in memory and then writes them to a file or standard
 * output. Import goes the other way in two stages: it parses every input into a list of cards, and
 * only if none failed does it change the address book, in a single modify call. Notes gathered
 * during that call are printed after it has returned or thrown.
 */
#include "commands.h"

#include "adresarsoubor.h"
#include "contactuid.h"
#include "inouterror.h"
#include "vcard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* program = "adresar-vcard: ";

// Takes the number instead of reading errno, so that a caller can save it before another call
// overwrites it.
std::string systemError(int error)
{
    return std::strerror(error);
}

// write may take fewer bytes than it was offered, so each round drops what was taken and offers
// the rest. On false, errno still holds the reason and part of the bytes may already be out. Empty
// input succeeds without a write.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The whole of a file, or of standard input for "-"; nullopt, with the
// reason in `error`, where it cannot be read.
std::optional<std::string> readAll(const std::string& name, int& error)
{
    const bool standardInput = name == "-";
    // A file that is really called "-" can still be reached as "./-".
    const int fd = standardInput ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno;
        // Zero is the end of the file and leaves `error` at 0; a negative count has just set it.
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (!standardInput)
        ::close(fd);
    // What was read before a failure is thrown away, so that a shortened file is not taken for a
    // whole one.
    if (error)
        return std::nullopt;
    return bytes;
}

// Compares the files themselves and not their names, so links and other spellings of a path are
// recognised. Where the comparison fails, as for an output that does not exist yet, the answer is
// false.
bool sameFile(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// A card ready to be added, with its place in the input kept for notes written long after parsing.
struct ImportedCard {
    std::string where;  // "file:line"
    CardContact contact;
};

} // namespace

int runExport(const ExportRequest& request, std::ostream& errors)
{
    const bool toStandardOutput = request.output.empty() || request.output == "-";
    // Must come before the open below, whose O_TRUNC would empty the address book.
    if (!toStandardOutput && sameFile(request.output, request.dataFile)) {
        errors << program << request.output << ": is the address book itself; export never writes it\n";
        return 1;
    }

    TAdresar list;
    LoadResult loaded{};
    try {
        loaded = AddressBookFile(request.dataFile).Nacist(list, Access::ReadOnly);
    } catch (const EInOutError& e) {
        errors << program << request.dataFile << ": " << e.what() << '\n';
        return 1;
    }
    // Built before the output is opened, so an address book that cannot be loaded leaves an
    // existing output file as it was.
    const std::string cards = exportVCards(list, request.version);

    if (toStandardOutput) {
        if (!writeAll(STDOUT_FILENO, cards)) {
            errors << program << "standard output: " << systemError(errno) << '\n';
            return 1;
        }
    } else {
        const int fd = ::open(request.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            errors << program << request.output << ": " << systemError(errno) << '\n';
            return 1;
        }
        const bool written = writeAll(fd, cards);
        // Saved at once because close may change errno. close stands first in the condition so
        // that it runs even after a failed write, and its own failure counts too, since some write
        // errors show up only there.
        const int writeError = errno;
        if (::close(fd) != 0 || !written) {
            errors << program << request.output << ": " << systemError(written ? errno : writeError) << '\n';
            return 1;
        }
    }

    // The cards have been written by now; status 1 tells the caller that they are not the whole
    // address book.
    if (loaded == LoadResult::OnlyFirstTen) {
        errors << program << request.dataFile
               << ": holds more than ten contacts; only the first ten were exported\n";
        return 1;
    }
    return 0;
}

int runImport(const ImportRequest& request, std::ostream& errors)
{
    // `failed` stops the import before the address book is touched. `leftOut` lets it go on and
    // just turns the final status into 1.
    bool failed = false;
    bool leftOut = false;

    // Every file is read first: one that is not vCard leaves the address book untouched.
    std::vector<ImportedCard> cards;
    for (const std::string& input : request.inputs) {
        const std::string shownName = input == "-" ? "standard input" : input;
        int error = 0;
        const std::optional<std::string> bytes = readAll(input, error);
        if (!bytes) {
            errors << program << shownName << ": " << systemError(error) << '\n';
            failed = true;
            // Goes on to the next input, so that one run reports every input that is unusable.
            continue;
        }
        std::vector<VCard> parsed;
        try {
            parsed = readVCards(*bytes);
        } catch (const VCardError& e) {
            errors << program << shownName << ':' << e.line() << ": " << e.what() << '\n';
            failed = true;
            continue;
        }
        if (parsed.empty()) {
            errors << program << shownName << ": no vCard in this file\n";
            failed = true;
            continue;
        }
        for (const VCard& card : parsed) {
            const std::string where = shownName + ':' + std::to_string(card.line);
            // A card that gives no contact is still kept if its first UID marks an empty record:
            // it becomes an empty contact and takes up a place in the list.
            if (std::optional<CardContact> contact = contactFromCard(card)) {
                cards.push_back({where, std::move(*contact)});
            } else if (const auto uid = card.all("UID"); !uid.empty() && isEmptyRecordUid(uid.front()->value)) {
                cards.push_back({where, CardContact{}});  // exported from a record with no text
            } else {
                errors << program << where << ": a card with no name and no phone, skipped\n";
                leftOut = true;
            }
        }
    }
    if (failed) {
        errors << program << request.dataFile << ": left as it was; nothing was imported\n";
        return 1;
    }

    // Load, append and save are one transaction, so that nothing another
    // instance saves meanwhile is lost. The edit runs again where another
    // program renames a file over the data file during the save: only the
    // last run's notes count.
    std::vector<std::string> notes;
    // Adds the cards in order to the list it is handed. With 8 contacts there and 4 cards, two are
    // added, two get a note each, and the last note says "2 of 4 contacts not imported".
    const auto append = [&](TAdresar& list) {
        notes.clear();
        if (request.replace)
            list.Vyprazdnit();
        // Counted after the list may have been emptied, so it is the number of contacts the cards
        // are added to.
        const int before = list.pocet();
        int notImported = 0;
        for (const ImportedCard& card : cards) {
            const FittedContact fitted = fitToRecord(card.contact);
            const std::string name = describeContact(card.contact);
            if (!list.Pridat(fitted.jmeno, fitted.prijmeni, fitted.telefon)) {
                notes.push_back(card.where + ": " + name +
                                " not imported: the address book already holds ten contacts");
                ++notImported;
                continue;
            }
            std::transform(fitted.changes.begin(), fitted.changes.end(), std::back_inserter(notes),
                           [&](const std::string& change) {
                               return std::string(card.where).append(": ").append(name).append(": ").append(change);
                           });
        }
        if (notImported > 0)
            notes.push_back(std::to_string(notImported) + " of " + std::to_string(cards.size()) +
                            " contacts not imported");
        // An append that added nothing leaves the file as it was.
        return request.replace || list.pocet() > before;
    };
    // Called after modify on each way out, so that only the notes of its last run are printed. A
    // single note, even of a shortened text, makes the status 1.
    const auto printNotes = [&] {
        for (const std::string& note : notes)
            errors << program << note << '\n';
        leftOut = leftOut || !notes.empty();
    };

    ModifyResult result;
    try {
        // This handler leaves out "nothing was imported", which the next one adds.
        result = AddressBookFile(request.dataFile).modify(IfMissing::Create, append);
    } catch (const ESaveIncomplete& e) {
        printNotes();
        errors << program << request.dataFile << ": " << e.what() << '\n';
        return 1;
    } catch (const EInOutError& e) {
        printNotes();
        errors << program << request.dataFile << ": " << e.what() << "; nothing was imported\n";
        return 1;
    }
    printNotes();
    // Without a save the file still holds its further contacts, and with --replace they were meant
    // to go.
    if (result.saved && result.loaded == LoadResult::OnlyFirstTen && !request.replace) {
        errors << program << request.dataFile
               << ": held more than ten contacts; only the first ten were kept\n";
        leftOut = true;
    }
    // A warning alone: the save went through, so the status does not change.
    if (result.save.why == WhyInPlace::NamesTaken) {
        errors << program << "warning: ";
        // Comparing addresses finds the last name, which gets no comma: two names print as "a, b".
        for (const std::string& name : result.save.leftovers)
            errors << name << (&name == &result.save.leftovers.back() ? "" : ", ");
        errors << " are left from interrupted saves, so saves write in place until they are removed; "
                  "each holds a list that was being saved: look at it with 'adresar-vcard export FILE' "
                  "and delete it\n";
    }
    return leftOut ? 1 : 0;
}
