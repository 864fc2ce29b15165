/*
 * Checks that replaceFileContents gives a file wholly new contents or, when it fails, leaves the
 * old ones as they were. The failures are real ones, from a process size limit and from a small
 * file system that fills up, and replaceError turns what is thrown into a code to compare.
 */
#include "filereplace.h"
#include "inouterror.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// The code of the EInOutError that replacing throws, 0 for none.
int replaceError(const std::filesystem::path& path, const std::string& bytes)
{
    try {
        replaceFileContents(path, bytes);
        return 0;
    } catch (const EInOutError& e) {
        return e.code();
    }
}

} // namespace

TEST(ReplaceFileContents, ReplacesWholeKeepingTheModeAndCreatesAMissingFile)
{
    const TempDir dir;
    const auto file = dir.path() / "kontakty.vcf";
    // 5000 old bytes against 3 new ones: a leftover tail would show.
    writeBytes(file, std::string(5000, 'o'));
    ::chmod(file.c_str(), 0640);
    EXPECT_EQ(replaceError(file, "new"), 0);
    EXPECT_EQ(readBytes(file), "new");
    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    EXPECT_EQ(replaceError(dir.path() / "nova.vcf", "created"), 0);
    EXPECT_EQ(readBytes(dir.path() / "nova.vcf"), "created");
}

TEST(ReplaceFileContents, AFileSizeLimitLeavesTheOldFileWhole)
{
    const TempDir dir;
    const auto file = dir.path() / "kontakty.vcf";
    writeBytes(file, "old contents");
    // In a child: the limit binds the whole process, and without the check a
    // write past it would kill it.
    const int status = runInChild([&] {
        // The 4096 new bytes exceed this limit. The child returns 3 if the limit cannot be set, 1
        // for a wrong outcome and 0 for disk full.
        const rlimit limit{1024, 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 3;
        return replaceError(file, std::string(4096, 'n')) == EInOutError::diskFull ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readBytes(file), "old contents");
}

TEST(ReplaceFileContents, AFullFileSystemLeavesTheOldFileWholeAndAddsNothing)
{
    const TempDir dir;
    const auto mountPoint = dir.path() / "full";
    std::filesystem::create_directory(mountPoint);
    if (::geteuid() != 0 || ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string old(20000, 'o');
    const auto file = mountPoint / "kontakty.vcf";
    writeBytes(file, old);
    // 80000 bytes exceed the whole 64k, which is 65536, so they would not fit even without the old
    // 20000.
    EXPECT_EQ(replaceError(file, std::string(80000, 'n')), EInOutError::diskFull);
    EXPECT_TRUE(readBytes(file) == old) << "the old file changed";
    EXPECT_EQ(replaceError(mountPoint / "nova.vcf", std::string(100000, 'n')), EInOutError::diskFull);
    EXPECT_FALSE(std::filesystem::exists(mountPoint / "nova.vcf"));
    // One entry, the old file: neither failed attempt left a temporary one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mountPoint), {}), 1);
    ::umount2(mountPoint.c_str(), MNT_DETACH);
}
