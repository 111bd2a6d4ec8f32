// The download limit of a run over real servers: the HTTPS test server
// (HTTP/1.1, a pool of connections) and nginx (HTTP/2, many streams on one
// connection). What is asserted cannot flake on a slow machine: a lower
// bound on the time (the budget allows no more bytes than it allows, and
// slowness only adds time), and runs that must not fail.

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/line/rate_limit.h"
#include "support/nginx_server.h"
#include "support/patch_bench.h"
#include "support/table_rows.h"

namespace launcher {
namespace {

using test::PrintTo; // table rows print by name
using test::Published;
using test::pattern;
using test::read_file;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

const Published EXE{"system/vexa.exe", pattern(700, 9)};

// The least time `bytes` can take under a limit of `rate` bytes a second:
// the budget holds a burst at most, and a piece may take it below zero.
double least_seconds(std::uint64_t bytes, std::uint64_t rate) {
    const double allowance = rate * std::chrono::duration<double>(RateLimit::BURST).count() + RateLimit::PIECE;
    return (static_cast<double>(bytes) - allowance) / static_cast<double>(rate);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct ServerRow {
    const char* name;
    bool nginx; // else the HTTPS test server
};

class DownloadLimit : public test::PatchBench, public testing::WithParamInterface<ServerRow> {
protected:
    // Publishes `files` on the row's server, with the game's program
    // already in place, and gives the manifest's address.
    std::string serve_files(const std::vector<Published>& files) {
        std::vector<Published> all = files;
        all.push_back(EXE);
        place(EXE);
        if (!GetParam().nginx) {
            publish(all);
            return manifest_url();
        }
        for (const auto& file : all)
            client.write(file.path, file.content);
        client.write("manifest.json", test::manifest_json(all));
        nginx.emplace(client.path());
        return nginx->manifest_url();
    }

    void SetUp() override {
        if (GetParam().nginx && !test::NginxServer::available())
            GTEST_SKIP() << "nginx is not installed";
    }

    test::TempDir client;
    std::optional<test::NginxServer> nginx;
};

// Many transfers in flight share one budget: no Updating event reports more
// than the budget allowed by its time, and the whole takes at least what
// the limit allows. A limit per transfer would let them finish several
// times sooner.
TEST_P(DownloadLimit, HoldsForAllTransfersInFlightTogether) {
    constexpr std::uint64_t RATE = 8 * MiB;
    std::vector<Published> files;
    for (int i = 0; i < 48; ++i)
        files.push_back({fmt::format("data/f{:02}.pak", i), pattern(256 * KiB - 2, 3) + fmt::format("{:02}", i)});
    const std::string url = serve_files(files);
    settings.download_limit = RATE;

    const auto start = Clock::now();
    std::uint64_t late = 0;
    auto run = check_at(url, CheckKind::Full, [&](const PatchEvent& event) {
        if (auto* updating = event.get<PatchEvent::Updating>())
            if (updating->done_bytes > RATE * seconds_since(start) + RATE / 20 + RateLimit::PIECE)
                late = updating->done_bytes;
    });
    const double took = seconds_since(start);
    ASSERT_TRUE(run.result) << run.error();
    for (const auto& file : files)
        EXPECT_TRUE(read_file(game / file.path) == file.content) << file.path;
    EXPECT_EQ(late, 0u) << "an event reported more than the budget allowed by then";
    EXPECT_GE(took, least_seconds(48 * 256 * KiB, RATE));
    if (nginx) {
        // Side by side, on the streams of one connection.
        EXPECT_GE(test::most_at_once(nginx->access_log(files.size() + 1), false), 4u);
    } else {
        EXPECT_GT(server.connection_count(), 1);
    }
}

// A transfer the limit pauses is not silent, nor slow: pieces that wait five
// times the read time-out for the budget do not time it out, nor does a
// pace that the limit holds far below the speed floor, on a single request
// (the manifest, padded) nor on the batch's.
TEST_P(DownloadLimit, WaitingForTheBudgetIsNoSilence) {
    constexpr std::uint64_t RATE = 32 * KiB; // a piece of 16 KiB every half second
    const std::vector<Published> files = {{"data/a.pak", pattern(24 * KiB, 1)}, {"data/b.pak", pattern(24 * KiB, 2)}};
    std::string url = serve_files(files);
    const std::string padding(24 * KiB, ' '); // white space after the document
    const std::string manifest = test::manifest_json({files[0], files[1], EXE}) + padding;
    if (nginx)
        client.write("manifest.json", manifest);
    else
        publish_manifest(manifest);
    settings.download_limit = RATE;
    settings.read_timeout = 100ms;
    settings.min_speed = 4 * RATE;
    settings.min_speed_window = 100ms;

    const auto start = Clock::now();
    auto run = check_at(url);
    const double took = seconds_since(start);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / "data/b.pak"), files[1].content);
    EXPECT_GE(took, least_seconds(manifest.size() + 48 * KiB, RATE));
}

// Cancel stops a run that the limit holds to a trickle, and what arrived
// stays for the next run.
TEST_P(DownloadLimit, CancelStopsARunTheLimitHolds) {
    const Published big{"data/big.pak", pattern(MiB, 4)}; // a minute at this limit
    const std::string url = serve_files({big});
    settings.download_limit = 16 * KiB;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(500ms);
        cancel->store(true);
    });
    auto run = check_at(url);
    EXPECT_EQ(run.error(), "updating data/big.pak: cancelled");
    EXPECT_FALSE(std::filesystem::exists(game / big.path));
    EXPECT_TRUE(big.content.starts_with(read_file(part(big.content))));
}

INSTANTIATE_TEST_SUITE_P(Servers, DownloadLimit,
                         testing::Values(ServerRow{"Http11", false}, ServerRow{"Http2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace launcher
