// The free space of a real file system, as the kernel tells it.
#include "core/free_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "core/file_descriptor.h"
#include "tests/support/small_disk.h"

namespace kova {
namespace {

TEST(FreeSpace, IsNoneWhereItCannotBeTold) {
    const struct {
        const char* folder;
        const char* why;
    } cases[] = {
        {"/no/such/folder", "missing"},
        {"/proc", "a file system without blocks"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FreeSpace(c.folder), std::nullopt) << c.why;
    }
}

TEST(FreeSpace, ShrinksAsAFileGrowsAndComesBackWhenItGoes) {
    const test::SmallDisk disk("1m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << disk.error();
    }
    const std::optional<std::uint64_t> empty = FreeSpace(disk.path());
    ASSERT_TRUE(empty.has_value());
    EXPECT_GT(*empty, 0u);
    // The disk is 1 MiB in total and a file system may keep part of that for its own records, so
    // the test sets bounds instead of one exact figure.
    EXPECT_LE(*empty, 1024u * 1024u);

    const std::filesystem::path file = disk.path() / "file";
    {
        // The inner block closes the descriptor before the file is removed. Linux gives back a
        // deleted file's blocks once its last descriptor is gone, so an open one would make the
        // final comparison fail.
        const FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        const std::vector<std::uint8_t> bytes(256 * 1024, 0x5A);
        ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    const std::optional<std::uint64_t> written = FreeSpace(disk.path());
    ASSERT_TRUE(written.has_value());
    // The 256 KiB written must be gone at the least; the file system may take further blocks to
    // keep track of them.
    EXPECT_LE(*written, *empty - 256 * 1024);

    std::filesystem::remove(file);
    EXPECT_EQ(FreeSpace(disk.path()), empty);
}

}  // namespace
}  // namespace kova
