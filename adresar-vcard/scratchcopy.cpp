/*
 * Builds a throwaway copy of a card folder and its address book under a new temporary directory,
 * and deletes it on destruction. The constructor fills "folder" entry by entry according to type,
 * then places the book inside that copy or in a separate "book" directory beside it. If a step
 * fails, the partial tree is removed and the exception passed on.
 */
#include "scratchcopy.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* ownDirectory = ".adresar-sync.d";

[[noreturn]] void fail(const fs::path& path, int error)
{
    throw fs::filesystem_error("cannot copy", path, std::error_code(error, std::generic_category()));
}

// One entry as what it is, without following a link.
void copyEntry(const fs::path& from, const fs::path& to, bool descend)
{
    const fs::file_status status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
        fs::copy_symlink(from, to);
    } else if (fs::is_regular_file(status)) {
        fs::copy_file(from, to);
    } else if (fs::is_fifo(status)) {
        // A new FIFO is made because opening the original to copy it could block until a writer
        // came.
        if (::mkfifo(to.c_str(), 0600) != 0)
            fail(to, errno);
    } else if (fs::is_directory(status) && descend) {
        fs::create_directory(to);
        // Full owner rights while the directory is filled; the original's mode may forbid writing
        // and is set only afterwards.
        fs::permissions(to, fs::perms::owner_all);
        for (const fs::directory_entry& entry : fs::directory_iterator(from))
            copyEntry(entry.path(), to / entry.path().filename(), true);
        // Its mode and owner as they are: the sync uses it only where it is its user's alone.
        struct stat st{};
        if (::lstat(from.c_str(), &st) != 0)
            fail(from, errno);
        // The mask drops the file type and keeps the mode bits: 040700 becomes 0700.
        if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
            fail(to, errno);
        // Without privileges a directory cannot be given to another owner, so EPERM is accepted
        // and the copy keeps its present owner.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::lchown(to.c_str(), st.st_uid, st.st_gid) != 0 &&
            errno != EPERM)
            fail(to, errno);
    }
}

} // namespace

ScratchCopy::ScratchCopy(const fs::path& folder, const fs::path& dataFile, bool bookInFolder)
{
    std::string pattern = (fs::temp_directory_path() / "adresar-dry-run-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a null character.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
        fail(pattern, errno);
    root_ = name.data();
    try {
        folder_ = root_ / "folder";
        fs::create_directory(folder_);
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            copyEntry(entry.path(), folder_ / entry.path().filename(), entry.path().filename() == ownDirectory);
        if (bookInFolder) {
            dataFile_ = folder_ / dataFile.filename();
        } else {
            fs::create_directory(root_ / "book");
            dataFile_ = root_ / "book" / dataFile.filename();
        }
        // The book's bytes, never a link that a save would follow out of the copy.
        fs::remove(dataFile_);
        // copy_file refuses an existing target, so the folder's own copy of the book had to go
        // first. With an error code, exists returns false instead of throwing, and the copy then
        // has no book.
        std::error_code missing;
        if (fs::exists(dataFile, missing))
            fs::copy_file(dataFile, dataFile_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the tree is removed here; the
        // error code keeps a failed removal from replacing the first exception.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        throw;
    }
}

ScratchCopy::~ScratchCopy()
{
    // An exception leaving a destructor would end the program, so a failed removal is ignored.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}
