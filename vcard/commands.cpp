#include "commands.h"

#include "adresarsoubor.h"
#include "contactuid.h"
#include "inouterror.h"
#include "vcard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* program = "adresar-vcard: ";

std::string systemError(int error)
{
    return std::strerror(error);
}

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
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (!standardInput)
        ::close(fd);
    if (error)
        return std::nullopt;
    return bytes;
}

bool sameFile(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

struct ImportedCard {
    std::string where;  // "file:line"
    CardContact contact;
};

} // namespace

int runExport(const ExportRequest& request, std::ostream& errors)
{
    const bool toStandardOutput = request.output.empty() || request.output == "-";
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
        const int writeError = errno;
        if (::close(fd) != 0 || !written) {
            errors << program << request.output << ": " << systemError(written ? errno : writeError) << '\n';
            return 1;
        }
    }

    if (loaded == LoadResult::OnlyFirstTen) {
        errors << program << request.dataFile
               << ": holds more than ten contacts; only the first ten were exported\n";
        return 1;
    }
    return 0;
}

int runImport(const ImportRequest& request, std::ostream& errors)
{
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

    const AddressBookFile file(request.dataFile);
    TAdresar list;
    if (!request.replace) {
        try {
            (void)file.Nacist(list);
        } catch (const EInOutError& e) {
            if (e.code() != 2) {
                errors << program << request.dataFile << ": " << e.what() << "; nothing was imported\n";
                return 1;
            }
        }
    }

    const int before = list.pocet();
    int notImported = 0;
    for (const ImportedCard& card : cards) {
        const FittedContact fitted = fitToRecord(card.contact);
        const std::string name = describeContact(card.contact);
        if (!list.Pridat(fitted.jmeno, fitted.prijmeni, fitted.telefon)) {
            errors << program << card.where << ": " << name
                   << " not imported: the address book already holds ten contacts\n";
            ++notImported;
            continue;
        }
        for (const std::string& change : fitted.changes) {
            errors << program << card.where << ": " << name << ": " << change << '\n';
            leftOut = true;
        }
    }
    if (notImported > 0) {
        errors << program << notImported << " of " << cards.size() << " contacts not imported\n";
        leftOut = true;
    }

    // An append that added nothing leaves the file as it was.
    if (request.replace || list.pocet() > before) {
        try {
            try {
                file.Ulozit(list);
            } catch (const EInOutError& e) {
                if (e.code() != 2)
                    throw;
                TAdresar scratch;
                file.NovyAdresar(scratch);
                file.Ulozit(list);
            }
        } catch (const EInOutError& e) {
            errors << program << request.dataFile << ": " << e.what() << "; nothing was imported\n";
            return 1;
        }
    }
    return leftOut ? 1 : 0;
}
