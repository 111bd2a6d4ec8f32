#include "platform/disk_space.h"

#include <windows.h>

#include <bit>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

// The figures of the volume as the system reports them for its root, to
// compare with; the temporary folder and a folder far below it, beyond
// MAX_PATH, lie on that volume.
TEST(DiskSpace, ReportsTheVolumeOfAnyFolderOnIt) {
    test::TempDir dir;
    fs::path deep = dir.path();
    for (int i = 0; deep.native().size() < 400; ++i)
        deep /= "folder-with-a-fairly-long-name-" + std::to_string(i);
    fs::create_directories(deep);

    for (const fs::path& folder : {dir.path(), deep}) {
        auto space = disk_space(folder);
        ASSERT_TRUE(space) << space.error().full();
        EXPECT_GT(space->available, 0u);
        EXPECT_TRUE(std::has_single_bit(space->block_size)) << space->block_size;
        EXPECT_GE(space->block_size, 512u);

        ULARGE_INTEGER available{}, total{}, total_free{};
        const std::wstring root = dir.path().root_path().wstring();
        ASSERT_TRUE(::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &total_free));
        EXPECT_LE(space->available, total.QuadPart);
    }
}

} // namespace
} // namespace launcher::platform
