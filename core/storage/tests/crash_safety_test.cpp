#include "addressbookfile.h"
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

enum class SavePath { Rename, RenameOfANamedFile, InPlace };

std::string nameOf(SavePath path)
{
    switch (path) {
    case SavePath::Rename: return "rename";
    case SavePath::RenameOfANamedFile: return "rename without unnamed files";
    case SavePath::InPlace: return "in place";
    }
    return {};
}

class CrashSafety : public ::testing::TestWithParam<SavePath> {};

} // namespace

// A process that saves two lists in turn is killed at random points. Where
// the save replaces the file by rename, the file always holds one of them
// whole, and what a kill leaves beside it is a whole list, or where the new
// file is named from the start, the start of one. Written in place, a kill
// between the write and the truncation may leave the shorter list followed
// by the longer one's tail, but never a torn record.
TEST_P(CrashSafety, SaveKilledAtAnyPoint)
{
    constexpr int kills = 300;
    const SavePath path = GetParam();
    TempDir dir;
    SystemCalls calls = SystemCalls::real();
    if (path == SavePath::RenameOfANamedFile)
        calls.openat = [](int dirfd, const char* name, int flags, mode_t mode) {
            if ((flags & O_TMPFILE) == O_TMPFILE) {
                errno = EOPNOTSUPP;
                return -1;
            }
            return ::openat(dirfd, name, flags, mode);
        };
    const AddressBookFile file(dir / dataFileName, calls);
    const TAdresar first = numbered(3, "Prvni");
    const TAdresar second = numbered(7, "Druhy");
    const std::string firstBytes = recordsOf(first), secondBytes = recordsOf(second);
    const std::string mixed = firstBytes + secondBytes.substr(firstBytes.size());

    TAdresar scratch;
    file.NovyAdresar(scratch);
    if (path == SavePath::InPlace)
        std::filesystem::create_hard_link(dir / dataFileName, dir / "second link");
    // Kills land within the first few saves, however fast this disk and build are.
    const auto started = std::chrono::steady_clock::now();
    constexpr int timedSaves = 10;
    for (int i = 0; i < timedSaves; ++i)
        file.Ulozit(first);
    const auto oneSave = std::chrono::duration_cast<std::chrono::microseconds>(
        (std::chrono::steady_clock::now() - started) / timedSaves);

    std::mt19937 random(20261215);
    std::uniform_int_distribution<long> delayMicroseconds(0, 8 * oneSave.count());
    int sawFirst = 0, sawSecond = 0, sawMixed = 0, leftBehind = 0;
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
        const bool writesInPlace = path == SavePath::InPlace;
        // What a kill left beside the file: a whole list where the new file
        // was unnamed until its rename, the start of one where it was named
        // from its creation. Removed, so that the next save takes the same path.
        for (const std::string& name : dir.entries()) {
            if (name == dataFileName || name == "second link")
                continue;
            const std::string left = readBytes(dir / name);
            if (path == SavePath::Rename)
                EXPECT_TRUE(left == firstBytes || left == secondBytes) << name << " after kill " << kill;
            else
                EXPECT_TRUE(firstBytes.starts_with(left) || secondBytes.starts_with(left))
                    << name << " after kill " << kill;
            std::filesystem::remove(dir / name);
            ++leftBehind;
        }
        if (bytes == firstBytes) {
            ++sawFirst;
        } else if (bytes == secondBytes) {
            ++sawSecond;
        } else if (writesInPlace && bytes == mixed) {
            ++sawMixed;
        } else {
            FAIL() << "after kill " << kill << " the file holds " << loaded.pocet() << " records, "
                   << (bytes == mixed ? "mixed" : "torn");
        }
    }
    // Both outcomes occurred, so the kills did land while saves were under way.
    EXPECT_GT(sawFirst, 0);
    EXPECT_GT(sawSecond, 0);
    if (path == SavePath::InPlace) {
        EXPECT_EQ(leftBehind, 0);
    }
    std::printf("[          ] %s: %d kills, one save %lld us: %d times the first list, %d times the second, "
                "%d times mixed, %d files left beside it\n",
                nameOf(path).c_str(), kills, static_cast<long long>(oneSave.count()), sawFirst, sawSecond,
                sawMixed, leftBehind);
}

INSTANTIATE_TEST_SUITE_P(EverySavePath, CrashSafety,
                         ::testing::Values(SavePath::Rename, SavePath::RenameOfANamedFile, SavePath::InPlace),
                         [](const auto& info) {
                             std::string name = nameOf(info.param);
                             std::erase(name, ' ');
                             return name;
                         });
