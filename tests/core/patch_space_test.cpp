// Downloads against a file system that is nearly full: a small tmpfs
// mounted on the game folder (root only; skipped otherwise).

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/patch_download.h"
#include "core/transfer_rate.h"
#include "platform/disk_space.h"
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
    EXPECT_EQ(run.error(), fmt::format("not enough space in {}: {} more needed, {} free", game.string(),
                                       format_bytes(SPACE_MARGIN + SPACE_MARGIN_PER_FILE + 16 * MiB),
                                       format_bytes(before->available)));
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
    EXPECT_EQ(run.error(), fmt::format("updating data/world.pak: {:#}", Error::os(ENOSPC)));
    const std::string kept = read_file(part(world.content));
    EXPECT_GE(kept.size(), 1 * MiB);
    EXPECT_LE(kept.size(), 2 * MiB);
    EXPECT_EQ(kept, world.content.substr(0, kept.size()));
    EXPECT_FALSE(fs::exists(game / world.path));
}

} // namespace
} // namespace launcher
