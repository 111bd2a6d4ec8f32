// Two releases through the tools: published with `korvane-manifest publish`
// into one site, served by nginx, installed and updated by korvane-patch.
// The update fetches only new chunks, survives being killed, leaves every
// destination either its old or its new file at every moment, and a
// launcher without chunks installs the same site.

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/manifest/sha256.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::run_process;
using test::TempDir;
using test::random_bytes;

// Small chunks, so that a few MiB make many.
constexpr const char* LIMITS = "1024/4096/16384";

class DeltaJourney : public ::testing::Test {
protected:
    TempDir client, site, game, home;

    void SetUp() override {
        if (!test::NginxServer::available())
            GTEST_SKIP() << "nginx is not installed";
        client.write("system/vexa.exe", "#!/bin/sh\necho game\n");
        client.write("data/world.pak", release_1_pack);
        client.write("data/maps/map1.dat", random_bytes(40'000, 3));
    }

    void publish() {
        auto published = run_process({KORVANE_MANIFEST_BIN, "publish", "--chunk-limits", LIMITS,
                                      client.path().string(), site.path().string()});
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }

    test::ChildProcess start_patch(const test::NginxServer& nginx, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{KORVANE_PATCH_BIN, "--full", "--manifest-url", nginx.manifest_url(),
                                      "--ca-file", nginx.ca_file().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(game.path().string());
        return test::ChildProcess(argv, {{"NO_COLOR", "1"},
                                         {"HOME", home.path().string()},
                                         {"XDG_CONFIG_HOME", (home / "cfg").string()},
                                         {"XDG_DATA_HOME", (home / "data").string()}});
    }

    ProcessResult patch(const test::NginxServer& nginx, std::vector<std::string> extra = {}) {
        return start_patch(nginx, std::move(extra)).wait();
    }

    void expect_installed(const char* when) {
        for (const char* rel : {"system/vexa.exe", "data/world.pak", "data/maps/map1.dat"})
            EXPECT_EQ(test::read_file(game / rel), test::read_file(client / rel)) << when << ": " << rel;
    }

    // Release 2 of the pack: edits through it, an insertion near the start,
    // a deletion near the end, and 6 MiB of new bytes in the middle.
    std::string release_2_pack() const {
        std::string s = release_1_pack;
        for (std::size_t at = 100'000; at + 64 < s.size(); at += 1'000'000)
            std::memset(s.data() + at, 'e', 64);
        s.insert(20'000, random_bytes(3000, 7));
        s.erase(s.size() - 50'000, 10'000);
        s.insert(s.size() / 2, random_bytes(6 << 20, 8));
        return s;
    }

    std::string release_1_pack = random_bytes(6 << 20, 2);
};

// The chunk files a log lists as fetched: "/client/chunks/ab/<sha>.zst".
std::set<std::string> chunks_in(const std::vector<test::NginxLogEntry>& log, std::size_t from = 0) {
    std::set<std::string> out;
    for (std::size_t i = from; i < log.size(); ++i)
        if (log[i].uri.starts_with("/client/chunks/") && log[i].status == 200)
            out.insert(fs::path(log[i].uri).stem().string());
    return out;
}

TEST_F(DeltaJourney, AnUpdateKilledAndRunAgainFetchesOnlyNewChunksAndNeverHalfAFile) {
    publish();
    test::NginxServer nginx(site.path());
    auto first = patch(nginx);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    expect_installed("release 1");
    const std::string old_sha = *hash_file(game / "data/world.pak");

    client.write("data/world.pak", release_2_pack());
    client.write("data/maps/map1.dat", random_bytes(40'000, 4));
    publish();
    const std::string new_sha = *hash_file(client / "data/world.pak");
    const std::size_t before_update = nginx.access_log().size();

    // Whatever the update does, the pack is its old or its new self.
    std::atomic<bool> watching{true};
    std::atomic<int> looks{0}, wrong{0};
    std::thread watcher([&] {
        while (watching) {
            auto digest = hash_file(game / "data/world.pak");
            if (digest && *digest != old_sha && *digest != new_sha)
                ++wrong;
            ++looks;
        }
    });

    // Killed once some chunks are kept, and run again.
    auto kept_chunks = [&] {
        std::set<std::string> kept;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(game / ".launcher-patch/chunks", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".zst")
                kept.insert(it->path().stem().string());
        return kept;
    };
    {
        auto run = start_patch(nginx);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (kept_chunks().size() < 20 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run.signal(SIGKILL);
        run.wait();
    }
    const std::set<std::string> kept = kept_chunks();
    ASSERT_GE(kept.size(), 20u);
    const std::size_t before_rerun = nginx.access_log().size();
    auto again = patch(nginx);
    watching = false;
    watcher.join();
    ASSERT_EQ(again.exit_code, 0) << again.err;
    expect_installed("release 2");
    EXPECT_EQ(wrong, 0) << "of " << looks << " looks at the pack";
    EXPECT_GT(looks, 2);

    // No kept chunk was fetched again, and only chunks crossed the line.
    const auto log = nginx.access_log();
    for (const auto& digest : chunks_in(log, before_rerun))
        EXPECT_FALSE(kept.contains(digest)) << digest << " was kept, and fetched again";
    std::uint64_t sent = 0;
    for (std::size_t i = before_update; i < log.size(); ++i) {
        const auto& entry = log[i];
        EXPECT_TRUE(entry.uri == "/client/manifest.json" || entry.uri.starts_with("/client/chunks/")) << entry.uri;
        if (i >= before_rerun)
            sent += entry.body_bytes_sent;
    }
    EXPECT_LT(sent, (6u << 20) + (2u << 20)) << "the new bytes and little more";
    EXPECT_NE(again.out.find("patch complete: 3 files checked, 2 updated, "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(" reused\n"), std::string::npos) << again.out;
}

TEST_F(DeltaJourney, ALauncherWithoutChunksInstallsTheSameSite) {
    publish();
    client.write("data/world.pak", release_2_pack());
    publish();
    test::NginxServer nginx(site.path());
    auto installed = patch(nginx, {"--whole-files"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    expect_installed("whole files");
    for (const auto& entry : nginx.access_log())
        EXPECT_FALSE(entry.uri.starts_with("/client/chunks/")) << entry.uri;
    EXPECT_NE(installed.out.find("patch complete: 3 files checked, 3 downloaded, "), std::string::npos)
        << installed.out;
}

} // namespace
} // namespace launcher
