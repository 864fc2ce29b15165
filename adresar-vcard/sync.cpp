#include "sync.h"

#include "programname.h"

#include "adresarsoubor.h"
#include "bookinuse.h"
#include "contactuid.h"
#include "inouterror.h"
#include "messagetext.h"
#include "vcardsync.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {


// A failed step on the folder; the sync stops there.
class FolderError : public std::runtime_error {
public:
    FolderError(const std::string& path, int error) : std::runtime_error(shownName(path) + ": " + systemErrorText(error)) {}
};

class Folder {
public:
    explicit Folder(const std::string& path) : path_(path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            throw FolderError(path, errno);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() { ::close(fd_); }

    // The file's bytes; nullopt when it does not exist.
    [[nodiscard]] std::optional<std::string> read(const std::string& name) const
    {
        const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT)
                return std::nullopt;
            throw FolderError(where(name), errno);
        }
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                const int error = errno;
                ::close(fd);
                throw FolderError(where(name), error);
            }
            if (got == 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return bytes;
    }

    // Every regular *.vcf file, as vdirsyncer and khard see the folder.
    [[nodiscard]] std::vector<VdirFile> cards() const
    {
        const int fd = ::dup(fd_);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!dir)
            throw FolderError(path_, errno);
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat st{};
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vcf") == 0 &&
                ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                names.push_back(name);
        }
        ::closedir(dir);
        std::vector<VdirFile> files;
        for (const std::string& name : names)
            if (std::optional<std::string> bytes = read(name))
                files.push_back({name, std::move(*bytes)});
        return files;
    }

    // Writes a file that must not exist yet: a hidden new file, synced, then
    // linked under its name, which fails rather than replace anything.
    // False where the name was taken meanwhile.
    [[nodiscard]] bool create(const std::string& name, const std::string& bytes) const
    {
        const std::string temporary = ".adresar-sync-new";
        writeHidden(temporary, bytes);
        const bool linked = ::linkat(fd_, temporary.c_str(), fd_, name.c_str(), 0) == 0;
        const int error = errno;
        ::unlinkat(fd_, temporary.c_str(), 0);
        if (!linked && error != EEXIST)
            throw FolderError(where(name), error);
        return linked;
    }

    // Replaces a hidden file of the sync's own by rename, so that a reader
    // sees the old one or the new one whole.
    void replace(const std::string& name, const std::string& bytes) const
    {
        const std::string temporary = name + ".new";
        writeHidden(temporary, bytes);
        if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0)
            throw FolderError(where(name), errno);
    }

    void remove(const std::string& name) const
    {
        if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
            throw FolderError(where(name), errno);
    }

    void syncDirectory() const
    {
        if (::fsync(fd_) != 0 && errno != EINVAL)
            throw FolderError(path_, errno);
    }

    [[nodiscard]] std::string where(const std::string& name) const { return path_ + '/' + name; }

private:
    void writeHidden(const std::string& name, std::string_view bytes) const
    {
        const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            throw FolderError(where(name), errno);
        int error = 0;
        while (!bytes.empty() && error == 0) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0 && errno != EINTR)
                error = errno;
            else if (written > 0)
                bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        if (error == 0 && ::fsync(fd) != 0)
            error = errno;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        if (error != 0) {
            ::unlinkat(fd_, name.c_str(), 0);
            throw FolderError(where(name), error);
        }
    }

    std::string path_;
    int fd_ = -1;
};

} // namespace

int runSync(const SyncRequest& request, std::ostream& errors)
{
    const std::string dataFile = shownName(request.dataFile);
    const std::optional<BookInUseLock> alone = BookInUseLock::forSync(request.dataFile);
    if (!alone) {
        errors << messagePrefix
               << say("%1: open in an address book window (or another sync); left alone, try again later",
                      "%1: je otevřený v okně adresáře (nebo v jiné synchronizaci); zůstal, jak byl, "
                      "zkuste to později",
                      {dataFile})
               << '\n';
        return exitWindowOpen;
    }

    try {
        const Folder folder(request.vdir);
        const AddressBookFile file(request.dataFile);

        // A file of more than ten records would lose the rest in the save.
        TAdresar probe;
        LoadResult loaded = LoadResult::Complete;
        try {
            loaded = file.Nacist(probe, Access::ReadOnly);
        } catch (const EInOutError& error) {
            if (error.code() != 2 || !request.force) {
                errors << messagePrefix
                       << (error.code() == 2
                               ? say("%1: %2; nothing was synced (--force creates it)",
                                     "%1: %2; nic nebylo synchronizováno (--force ho vytvoří)", {dataFile, error.what()})
                               : say("%1: %2; nothing was synced", "%1: %2; nic nebylo synchronizováno",
                                     {dataFile, error.what()}))
                       << '\n';
                return 1;
            }
        }
        if (loaded == LoadResult::OnlyFirstTen) {
            errors << messagePrefix
                   << say("%1: holds more than ten contacts; nothing was synced",
                          "%1: obsahuje víc než deset kontaktů; nic nebylo synchronizováno", {dataFile})
                   << '\n';
            return 1;
        }

        SyncInput input;
        input.force = request.force;
        const std::optional<std::string> stateText = folder.read(syncStateFileName);
        if (stateText) {
            input.state = parseSyncState(*stateText);
            if (!input.state)
                errors << messagePrefix
                       << say("%1: not a state this version reads; rebuilt by matching contents",
                              "%1: stav, který tato verze nepřečte; sestaven znovu podle shody obsahu",
                              {shownName(folder.where(syncStateFileName))})
                       << '\n';
        }
        input.files = folder.cards();

        SyncPlan plan;
        int written = 0, deleted = 0;
        file.modify(request.force ? IfMissing::Create : IfMissing::Fail, [&](TAdresar& list) {
            input.list = list;
            plan = planSync(input);
            if (plan.refusal)
                return false;
            // New files first: a kill before the state is written leaves
            // files that the next sync links by their UIDs.
            for (const VdirFile& card : plan.writes) {
                if (folder.create(card.name, card.bytes)) {
                    ++written;
                } else {
                    errors << messagePrefix
                           << say("%1: appeared meanwhile; left as it is", "%1: mezitím se objevil; zůstal, jak je",
                                  {shownName(folder.where(card.name))})
                           << '\n';
                    std::erase_if(plan.state, [&](const SyncStateEntry& e) { return e.file == card.name; });
                }
            }
            for (const SyncStateEntry& gone : plan.deletes) {
                const std::optional<std::string> bytes = folder.read(gone.file);
                if (bytes && contentHash(*bytes) == gone.hash) {
                    folder.remove(gone.file);
                    ++deleted;
                } else if (bytes) {
                    errors << messagePrefix
                           << say("%1: changed meanwhile; kept", "%1: mezitím se změnil; ponechán",
                                  {shownName(folder.where(gone.file))})
                           << '\n';
                }
            }
            if (written + deleted > 0)
                folder.syncDirectory();
            list = plan.list;
            return plan.listChanged;
        });
        if (plan.refusal) {
            errors << messagePrefix << dataFile << ": " << *plan.refusal << '\n';
            return 1;
        }
        // Last: until the state is written, the next sync matches by contents.
        if (const std::string newState = formatSyncState(plan.state); newState != stateText) {
            folder.replace(syncStateFileName, newState);
            folder.syncDirectory();
        }

        for (const std::string& note : plan.notes)
            errors << messagePrefix << note << '\n';
        if (written + deleted + plan.recordsAdded + plan.recordsChanged + plan.recordsRemoved > 0)
            errors << messagePrefix
                   << say("%1: %2 added, %3 changed, %4 removed; %5: %6 written, %7 deleted",
                          "%1: přidáno %2, změněno %3, odebráno %4; %5: zapsáno %6, smazáno %7",
                          {dataFile, std::to_string(plan.recordsAdded), std::to_string(plan.recordsChanged),
                           std::to_string(plan.recordsRemoved), shownName(request.vdir), std::to_string(written),
                           std::to_string(deleted)})
                   << '\n';
        return 0;
    } catch (const EInOutError& error) {
        errors << messagePrefix << dataFile << ": " << error.what() << '\n';
    } catch (const FolderError& error) {
        errors << messagePrefix << error.what() << '\n';
    }
    return 1;
}
