// Downloads against a file system that is nearly full: a small tmpfs
// mounted on the game folder (root only; skipped otherwise).

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/patch_download.h"
#include "engine/transfer_rate.h"
#include "platform/disk_space.h"
#include "platform/os_error.h"
#include "support/patch_bench.h"
#include "support/small_disk.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::pattern;
using test::Published;
using test::read_file;
using test::Request;
using test::Response;

constexpr std::uint64_t MiB = 1024 * 1024;
const Published EXE{"system/vexa.exe", pattern(700, 9)};

using DownloadSpace = test::PatchBench;

TEST_F(DownloadSpace, PlanLargerThanTheDiskFailsBeforeAnythingIsWritten) {
    test::SmallDisk disk(game, 40 * MiB);
    if (!disk.mounted())
        GTEST_SKIP() << test::CANNOT_MOUNT;
    const Published world{"data/world.pak", pattern(16 * MiB, 3)};
    publish({EXE, world});
    place(EXE);
    const auto before = platform::disk_space(game);
    ASSERT_TRUE(before);

    auto run = check();
    // "More needed" is what must be freed: the need less what is free.
    EXPECT_EQ(run.error(), fmt::format("not enough space in {}: {} more needed, {} free", game.string(),
                                       format_bytes(SPACE_MARGIN + SPACE_MARGIN_PER_FILE + 16 * MiB - before->available),
                                       format_bytes(before->available)));
    // The window says how much to free, from the figure itself.
    EXPECT_EQ(run.result.error().kind(), ErrorKind::NoSpace);
    EXPECT_EQ(run.result.error().kind_value(), SPACE_MARGIN + SPACE_MARGIN_PER_FILE + 16 * MiB - before->available);
    EXPECT_TRUE(file_requests().empty());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(platform::disk_space(game)->available, before->available);
}

// Another program takes the space while the file arrives: the transfer
// fails with the system's text and its staging file keeps what it got.
TEST_F(DownloadSpace, SpaceTakenMeanwhileFailsTheTransferAndKeepsWhatArrived) {
    test::SmallDisk disk(game, 48 * MiB);
    if (!disk.mounted())
        GTEST_SKIP() << test::CANNOT_MOUNT;
    const Published world{"data/world.pak", pattern(8 * MiB, 4)};
    publish({EXE, world});
    place(EXE);
    fault(world.path, [&](const Request&) -> Response {
        const auto space = platform::disk_space(game);
        if (space && space->available > 2 * MiB)
            test::write_file(game / "other-program.bin", std::string(space->available - 2 * MiB, 'o'));
        return {.body = world.content};
    });

    auto run = check();
    EXPECT_EQ(run.error(), fmt::format("updating data/world.pak: {:#}", platform::os_error(ENOSPC)));
    EXPECT_EQ(run.result.error().kind(), ErrorKind::NoSpace); // what to free is not known here
    EXPECT_EQ(run.result.error().kind_value(), 0u);
    const std::string kept = read_file(part(world.content));
    EXPECT_GE(kept.size(), 1 * MiB);
    EXPECT_LE(kept.size(), 2 * MiB);
    EXPECT_EQ(kept, world.content.substr(0, kept.size()));
    EXPECT_FALSE(fs::exists(game / world.path));
}

// A folder of the game that a player moved to another disk and linked back:
// its files cannot be renamed there from the staging folder, so each is
// staged on that disk beside its destination, and that disk's space is
// checked for them too.
TEST_F(DownloadSpace, AFolderOnAnotherDiskIsInstalledThere) {
    const fs::path other = dir / "other-disk";
    fs::create_directories(other);
    test::SmallDisk disk(other, 40 * MiB);
    if (!disk.mounted())
        GTEST_SKIP() << test::CANNOT_MOUNT;
    fs::create_directories(game);
    fs::create_directory_symlink(other, game / "data");
    const Published world{"data/world.pak", pattern(3 * MiB, 5)};
    const Published map{"data/maps/map1.dat", pattern(5000, 6)};
    publish({EXE, world, map});

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_TRUE(read_file(other / "world.pak") == world.content);
    EXPECT_TRUE(read_file(other / "maps/map1.dat") == map.content);
    EXPECT_TRUE(read_file(game / EXE.path) == EXE.content);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(other))
        left.push_back(entry.path().lexically_relative(other).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"maps", "maps/map1.dat", "world.pak"}));
    EXPECT_FALSE(fs::exists(staging()));

    // More than that disk can take fails before a request, naming it.
    const Published big{"data/big.pak", pattern(8 * MiB, 7)};
    publish({EXE, world, map, big});
    const auto space = platform::disk_space(other);
    ASSERT_TRUE(space);
    auto full = check();
    EXPECT_EQ(full.error(),
              fmt::format("not enough space in {}: {} more needed, {} free", (game / "data").string(),
                          format_bytes(SPACE_MARGIN + SPACE_MARGIN_PER_FILE + 8 * MiB - space->available),
                          format_bytes(space->available)));
}

// The staging file of a release the player never finished holds space no
// run will use: it goes before the free space is counted, so the download
// it would have crowded out fits.
TEST_F(DownloadSpace, AStagingFileOfAnUnfinishedReleaseGivesItsSpaceBack) {
    test::SmallDisk disk(game, 64 * MiB);
    if (!disk.mounted())
        GTEST_SKIP() << test::CANNOT_MOUNT;
    const Published world{"data/world.pak", pattern(16 * MiB, 3)};
    publish({EXE, world});
    place(EXE);
    const fs::path unfinished = staging() / (test::sha256_hex("release 1's world.pak") + ".part");
    test::write_file(unfinished, std::string(24 * MiB, 'w'));
    const auto before = platform::disk_space(game);
    ASSERT_TRUE(before);
    ASSERT_LT(before->available, SPACE_MARGIN + 16 * MiB) << "the download would not fit beside it";

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_TRUE(read_file(game / world.path) == world.content);
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(DownloadSpace, AStagingFolderThatIsALinkIsRefused) {
    publish({EXE});
    fs::create_directories(game);
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", staging());
    // Not the launcher's to tidy: it lies in another place.
    const fs::path other = test::write_file(dir / "elsewhere" / (test::sha256_hex("not ours") + ".part"), "x");

    auto run = check();
    EXPECT_EQ(run.error(), fmt::format("the staging folder {} is a link to another place: remove the link and check "
                                       "again",
                                       staging().string()));
    EXPECT_TRUE(file_requests().empty());
    EXPECT_FALSE(fs::exists(game / EXE.path));
    EXPECT_TRUE(fs::exists(other));
}

} // namespace
} // namespace launcher
