/*
 * Checks the free space and block size reported for a small file system mounted for the test, and
 * the error for a missing path.
 */
#include "platform/disk_space.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

TEST(DiskSpace, ReportsWhatAFileSystemCanStillTake) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "disk");
    test::SmallDisk disk(dir / "disk", 1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << test::CANNOT_MOUNT;
    auto empty = disk_space(dir / "disk");
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_EQ(empty->available, 1u << 20);
    EXPECT_EQ(empty->block_size, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

    // A file of one byte takes a whole block.
    test::write_file(dir / "disk/a", "x");
    // Space goes by whole blocks: with 4096-byte pages, one byte leaves 1048576 - 4096 = 1044480.
    EXPECT_EQ(disk_space(dir / "disk")->available, (1u << 20) - empty->block_size);

    // A missing folder is an error, not zero bytes available.
    auto missing = disk_space(dir / "disk/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), platform::os_error(ENOENT));
}

} // namespace
} // namespace launcher::platform
