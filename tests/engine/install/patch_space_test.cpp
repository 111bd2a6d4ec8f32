// Downloads against a file system that is nearly full: a small tmpfs
// mounted on the game folder (root only; skipped otherwise), or a limit on
// the size of the files the process writes.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/patch_download.h"
#include "engine/progress/transfer_rate.h"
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

// Fills the file system that holds `file` with it until a write is refused.
void fill_disk(const fs::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);
    for (std::size_t block : {std::size_t(1) << 20, std::size_t(4096)}) {
        const std::string bytes(block, 'f');
        while (std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size()) {
        }
    }
    std::fclose(out);
}

// Limits the size of the files this process writes, as `ulimit -f` does, or
// lifts the limit. A write past it fails with EFBIG: the test ignores the
// SIGXFSZ that would otherwise stop the process.
void limit_file_size(std::optional<rlim_t> bytes) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = bytes.value_or(limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// A 206 answer with the rest of `content` from the offset `request` asks for.
Response rest_from_range(const Request& request, const std::string& content) {
    const auto range = request.header("range");
    if (!range)
        return {.body = content};
    const std::uint64_t from = std::stoull(range->substr(std::string_view("bytes=").size()));
    return {.status = 206,
            .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size())}},
            .body = content.substr(from)};
}

// The disk refuses the first write of a body, which is still in its buffer
// when the line drops after part of it; the disk takes writes again before
// the next request. That write's failure ends the run with the system's
// text (a full disk stays a full disk for the window), not the drop: the
// bytes it held never reached the file, and a try resuming after them
// installed a file of zeros and then the rest, with the digest of the bytes
// received. The staging file holds only bytes of the body, and the next run
// resumes from what it holds. Small bodies are buffered on the network
// thread, large ones (from BACKGROUND_HASH_MIN) in the body writer's
// buffers of BODY_BUFFER bytes.
TEST_F(DownloadSpace, ATryWhoseBytesNeverReachedTheDiskIsNotResumedAfterThem) {
    enum class Refusal { FullDisk, SizeLimit };
    struct Row {
        const char* name;
        std::size_t size;
        std::uint64_t drop_after;
        Refusal refusal;
    };
    const Row rows[] = {
        {"small file, disk full", 200'000, 100'000, Refusal::FullDisk},
        {"large file, disk full", 3 * MiB, 3 * MiB / 2, Refusal::FullDisk},
        {"small file, file-size limit", 200'000, 100'000, Refusal::SizeLimit},
        {"large file, file-size limit", 3 * MiB, 3 * MiB / 2, Refusal::SizeLimit},
    };
    settings.retry = {.tries = 3, .first_wait = std::chrono::milliseconds(1)};
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    bool unmounted = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<test::SmallDisk> disk;
        if (row.refusal == Refusal::FullDisk) {
            disk.emplace(game, 40 * MiB);
            if (!disk->mounted()) {
                unmounted = true;
                continue;
            }
        }
        const Published pak{"data/small.bin", pattern(row.size, 5)};
        publish({EXE, pak});
        place(EXE);
        fs::remove_all(staging());
        fs::remove(game / pak.path);
        const fs::path filler = game / "other-program.bin";
        auto refuse = [&] {
            if (row.refusal == Refusal::FullDisk)
                fill_disk(filler);
            else
                limit_file_size(64 * 1024);
        };
        auto allow = [&] {
            if (row.refusal == Refusal::FullDisk)
                fs::remove(filler);
            else
                limit_file_size(std::nullopt);
        };
        int requests = 0;
        fault(pak.path, [&](const Request& request) {
            if (++requests == 1) {
                refuse();
                return Response{.body = pak.content, .close_after = row.drop_after};
            }
            allow();
            return rest_from_range(request, pak.content);
        });

        auto failed = check();
        allow();
        EXPECT_EQ(failed.error(), fmt::format("updating data/small.bin: {:#}",
                                              platform::os_error(row.refusal == Refusal::FullDisk ? ENOSPC : EFBIG)));
        if (!failed.result && row.refusal == Refusal::FullDisk) {
            EXPECT_EQ(failed.result.error().kind(), ErrorKind::NoSpace);
        }
        EXPECT_EQ(requests, 1) << "tried again after bytes that never reached the disk";
        EXPECT_FALSE(logged("INFO launcher::patch: resuming data/small.bin at " + std::to_string(row.drop_after) +
                            " bytes"));
        std::uint64_t kept = 0;
        if (fs::exists(part(pak.content))) {
            const std::string staged = read_file(part(pak.content));
            kept = staged.size();
            EXPECT_TRUE(staged == pak.content.substr(0, kept)) << "the staging file is not a prefix of the body";
        }
        if (fs::exists(game / pak.path)) {
            EXPECT_TRUE(read_file(game / pak.path) == pak.content) << "installed a file that is not the entry's";
        }

        serve();
        auto next = check();
        ASSERT_TRUE(next.result) << next.error();
        EXPECT_TRUE(read_file(game / pak.path) == pak.content);
        EXPECT_EQ(file_requests().back().header("range"),
                  kept > 0 ? std::optional<std::string>(fmt::format("bytes={}-", kept)) : std::nullopt);
    }
    std::signal(SIGXFSZ, old_handler);
    if (unmounted)
        GTEST_SKIP() << "the full-disk rows: " << test::CANNOT_MOUNT;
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
