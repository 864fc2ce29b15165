#pragma once

#include "adresar.h"
#include "adresarsoubor.h"
#include "inouterror.h"
#include "tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <grp.h>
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
inline TAdresar listOf(std::initializer_list<const char*> firstNames)
{
    TAdresar list;
    for (const char* name : firstNames)
        (void)list.Pridat(name, "X", "1");
    if (static_cast<std::size_t>(list.pocet()) != firstNames.size())
        throw std::logic_error("more than ten contacts");
    return list;
}

// The list's records as the data file holds them.
inline std::string recordsOf(const TAdresar& list)
{
    std::string bytes;
    for (int i = 1; i <= list.pocet(); ++i)
        bytes.append(reinterpret_cast<const char*>(&list.slot(i)), recordSize);
    return bytes;
}

// The code of the EInOutError that `operation` throws: 0 when it throws
// none, -1 when the error's message is not its code's.
template <typename Operation>
int errorCode(Operation operation)
{
    try {
        operation();
    } catch (const EInOutError& error) {
        return error.what() == EInOutError::messageFor(error.code()) ? error.code() : -1;
    }
    return 0;
}
