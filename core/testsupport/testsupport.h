#pragma once

#include "adresar.h"
#include "addressbookfile.h"
#include "inouterror.h"
#include "tempdir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it.
class TempDir {
public:
    TempDir() : path_(makeTemporaryDirectory("adresar-test")) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Every entry's name, sorted, to see that nothing was left behind.
    [[nodiscard]] std::vector<std::string> entries() const { return entriesOf(path_); }
    [[nodiscard]] static std::vector<std::string> entriesOf(const std::filesystem::path& directory)
    {
        std::vector<std::string> names;
        std::filesystem::directory_iterator listing(directory);
        std::transform(begin(listing), end(listing), std::back_inserter(names),
                       [](const auto& entry) { return entry.path().filename().string(); });
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

// Until the clock that the file system stamps files with has passed the
// change time of every file in `directory`: until then, a change leaves
// the same change time.
inline void waitPastChanges(const std::filesystem::path& directory)
{
    timespec latest{};
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) == 0 &&
            (st.st_ctim.tv_sec > latest.tv_sec ||
             (st.st_ctim.tv_sec == latest.tv_sec && st.st_ctim.tv_nsec > latest.tv_nsec)))
            latest = st.st_ctim;
    }
    for (;;) {
        timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > latest.tv_sec || (now.tv_sec == latest.tv_sec && now.tv_nsec > latest.tv_nsec))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline std::string readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Takes the lock that an instance holds while it changes the file, as
// another instance would; it holds until the descriptor is closed. -1 where
// the file cannot be opened or the lock taken.
inline int holdWriteLock(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock held{};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &held) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Exit code of a child that could not become the user asked for.
inline constexpr int cannotDropRoot = 77;

// Runs `body` in a child process and returns its exit code, or 128 plus the
// signal that ended it. A child that hangs is ended after a minute.
template <typename Body>
int runInChild(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child process as another user, whom permissions bind.
template <typename Body>
int runAs(uid_t uid, gid_t gid, Body body)
{
    return runInChild([&] {
        const gid_t groups[] = {gid};
        if (::geteuid() == 0 && (::setgroups(1, groups) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            return cannotDropRoot;
        if (::geteuid() != uid)
            return cannotDropRoot;
        return body();
    });
}

// Runs `body` as a user whom permissions bind: nobody, where the tests run as root.
template <typename Body>
int runUnprivileged(Body body)
{
    if (::geteuid() != 0)
        return runInChild(body);
    return runAs(65534, 65534, body);
}

// A list of contacts with these first names, surname "X" and phone "1".
// Whether one of the lines (a sync's notes, a command's messages) says `part`.
inline bool mentions(const std::vector<std::string>& lines, const std::string& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

inline TAdresar listOf(std::initializer_list<const char*> firstNames)
{
    TAdresar list;
    for (const char* name : firstNames)
        (void)list.Pridat(name, "X", "1");
    if (static_cast<std::size_t>(list.pocet()) != firstNames.size())
        throw std::logic_error("more than ten contacts");
    return list;
}

// The code of the EInOutError that `operation` throws: 0 when it throws
// none, -1 when the error's message does not begin with its code's (an
// incomplete save's goes on to say what the file holds).
template <typename Operation>
int errorCode(const Operation& operation)
{
    try {
        operation();
    } catch (const EInOutError& error) {
        const std::string message = error.what();
        const std::string own = EInOutError::messageFor(error.code());
        const bool incomplete = dynamic_cast<const ESaveIncomplete*>(&error) != nullptr;
        return message == own || (incomplete && message.starts_with(own + "; ")) ? error.code() : -1;
    }
    return 0;
}

// What an incomplete save that `operation` throws says the file holds;
// nullopt where it throws no ESaveIncomplete.
template <typename Operation>
std::optional<ESaveIncomplete::Holds> incompleteSave(Operation operation)
{
    try {
        operation();
    } catch (const ESaveIncomplete& error) {
        return error.holds();
    } catch (const EInOutError&) {
        // Failed without changing the file: not an incomplete save.
        return std::nullopt;
    }
    return std::nullopt;
}

// Thrown by an injected fault where the process is killed: nothing after it
// runs.
struct Killed {};

// Real system calls with chosen ones failing. `Calls` is a table of calls
// like SystemCalls, with its real(); a call is named by its member, so that
// a misspelt one does not compile; fired() counts the faults that were
// injected, so that a test can see its fault happen.
template <typename Calls>
class CallFaults {
public:
    // The `nth` call of `call` that `when` accepts (every one without it)
    // fails with `error`.
    template <typename Result, typename... Args>
    CallFaults& fail(std::function<Result(Args...)> Calls::*call, int nth, int error,
                 const std::type_identity_t<std::function<bool(Args...)>>& when = {})
    {
        auto& slot = calls_.*call;
        slot = [real = slot, when, nth, error, count = std::make_shared<int>(0), fired = fired_](Args... args) {
            if ((!when || when(args...)) && ++*count == nth) {
                ++*fired;
                errno = error;
                if constexpr (std::is_pointer_v<Result>)
                    return Result(nullptr);
                else
                    return Result(-1);
            }
            return real(args...);
        };
        return *this;
    }

    // The `nth` read returns half of what it was asked for.
    CallFaults& shortRead(int nth)
    {
        calls_.read = [real = calls_.read, nth, count = std::make_shared<int>(0), fired = fired_](int fd, void* buffer,
                                                                                                  size_t size) {
            if (++*count != nth)
                return real(fd, buffer, size);
            ++*fired;
            return real(fd, buffer, size / 2);
        };
        return *this;
    }

    // Runs `action` before the `nth` call of `call`, which then goes ahead.
    template <typename Result, typename... Args>
    CallFaults& before(std::function<Result(Args...)> Calls::*call, int nth, std::function<void()> action)
    {
        auto& slot = calls_.*call;
        slot = [real = slot, action = std::move(action), nth, count = std::make_shared<int>(0), fired = fired_](Args... args) {
            if (++*count == nth) {
                ++*fired;
                action();
            }
            return real(args...);
        };
        return *this;
    }

    [[nodiscard]] const Calls& calls() const { return calls_; }
    [[nodiscard]] int fired() const { return *fired_; }

private:
    Calls calls_ = Calls::real();
    std::shared_ptr<int> fired_ = std::make_shared<int>(0);
};

using Faults = CallFaults<SystemCalls>;

// For Faults::fail: only the open of an unnamed file.
inline bool unnamedFile(int, const char*, int flags, mode_t)
{
    return (flags & O_TMPFILE) == O_TMPFILE;
}
