#include "adresarsoubor.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TAdresar numbered(int count, const char* surname)
{
    TAdresar list;
    for (int i = 1; i <= count; ++i)
        EXPECT_TRUE(list.Pridat("Kontakt " + std::to_string(i), surname, std::to_string(i * 111)));
    return list;
}

} // namespace

// A process that saves two lists in turn is killed at random points; the file
// must always hold one of them whole.
TEST(CrashSafety, SaveKilledAtAnyPointLeavesOneWholeList)
{
    constexpr int kills = 300;
    TempDir dir;
    const AddressBookFile file(dir / dataFileName);
    const TAdresar first = numbered(3, "Prvni");
    const TAdresar second = numbered(7, "Druhy");
    const std::string firstBytes = recordsOf(first), secondBytes = recordsOf(second);

    TAdresar scratch;
    file.NovyAdresar(scratch);
    // Kills land within the first few saves, however fast this disk and build are.
    const auto started = std::chrono::steady_clock::now();
    constexpr int timedSaves = 10;
    for (int i = 0; i < timedSaves; ++i)
        file.Ulozit(first);
    const auto oneSave = std::chrono::duration_cast<std::chrono::microseconds>(
        (std::chrono::steady_clock::now() - started) / timedSaves);

    std::mt19937 random(20261215);
    std::uniform_int_distribution<long> delayMicroseconds(0, 8 * oneSave.count());
    int sawFirst = 0, sawSecond = 0;
    for (int kill = 0; kill < kills; ++kill) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "", 1);
            try {
                for (unsigned round = 0;; ++round)
                    file.Ulozit(round % 2 ? second : first);
            } catch (...) {
                ::_exit(3);
            }
        }
        // The delay counts from the child's start, not from fork's return.
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(delayMicroseconds(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed on its own after kill " << kill;

        TAdresar loaded;
        ASSERT_EQ(file.Nacist(loaded), LoadResult::Complete);
        const std::string bytes = recordsOf(loaded);
        ASSERT_TRUE(bytes == firstBytes || bytes == secondBytes)
            << "after kill " << kill << " the file holds " << loaded.pocet() << " records, a mix";
        (bytes == firstBytes ? sawFirst : sawSecond)++;
    }
    // Both outcomes occurred, so the kills did land while saves were under way.
    EXPECT_GT(sawFirst, 0);
    EXPECT_GT(sawSecond, 0);
    // A kill between link and rename may leave one name, which the next save takes over.
    EXPECT_LE(dir.entries().size(), 2u);
    std::printf("[          ] %d kills, one save %lld us: %d times the first list, %d times the second, "
                "%zu files in the directory\n",
                kills, static_cast<long long>(oneSave.count()), sawFirst, sawSecond, dir.entries().size());
}
