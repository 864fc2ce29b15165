// Instances of the program that save and load one file as fast as they can,
// for a while: how many operations each completes, and which errors any of
// them met (33: a lock wait that timed out), and the longest operation.
//
//   lock_stress SECONDS SAVERS LOADERS rename|inplace DIRECTORY

#include "addressbookfile.h"
#include "inouterror.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One instance's loop; its counts go to `out` as "operations code:count ...".
void run(const AddressBookFile& file, bool saves, int who, std::chrono::seconds duration, FILE* out)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    std::map<int, int> errors;
    long operations = 0;
    std::chrono::steady_clock::duration longest{};
    TAdresar list;
    for (int i = 0; i <= who % TAdresar::capacity; ++i)
        (void)list.Pridat("Instance", std::to_string(who), std::to_string(i));
    while (std::chrono::steady_clock::now() < end) {
        const auto started = std::chrono::steady_clock::now();
        try {
            if (saves)
                file.Ulozit(list);
            else
                (void)file.Nacist(list);
            ++operations;
        } catch (const EInOutError& error) {
            ++errors[error.code()];
        }
        longest = std::max(longest, std::chrono::steady_clock::now() - started);
    }
    std::fprintf(out, "%s %d: %ld operations, the longest %lld ms", saves ? "saver" : "loader", who, operations,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    for (const auto& [code, count] : errors)
        std::fprintf(out, ", %d times error %d", count, code);
    std::fprintf(out, "\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: lock_stress SECONDS SAVERS LOADERS rename|inplace DIRECTORY\n");
        return 2;
    }
    const std::chrono::seconds duration(std::stoi(argv[1]));
    const int savers = std::stoi(argv[2]), loaders = std::stoi(argv[3]);
    const bool inPlace = std::string(argv[4]) == "inplace";
    const std::filesystem::path path = std::filesystem::path(argv[5]) / dataFileName;
    TAdresar empty;
    AddressBookFile(path).NovyAdresar(empty);
    if (inPlace)
        std::filesystem::create_hard_link(path, path.string() + ".second");

    std::vector<pid_t> children;
    for (int who = 0; who < savers + loaders; ++who) {
        const pid_t child = ::fork();
        if (child == 0) {
            run(AddressBookFile(path), who < savers, who, duration, stdout);
            std::fflush(stdout);
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children)
        ::waitpid(child, nullptr, 0);
    std::filesystem::remove(path.string() + ".second");
    return 0;
}
