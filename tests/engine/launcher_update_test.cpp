// A check that ended well looks for a newer launcher: only a signed,
// higher release with other bytes is fetched, into the staging folder,
// verified like any file; a launcher that cannot fetch it still has a
// current game.

#include <gtest/gtest.h>

#include "engine/launcher_update.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/manifest/sha256.h"
#include "support/patch_bench.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::Published;
using test::Request;
using test::Response;
using test::pattern;
using test::read_file;

const Published EXE{"system/vexa.exe", pattern(700, 9)};
const std::string OLD_LAUNCHER = pattern(40'000, 1);
const std::string NEW_LAUNCHER = pattern(50'000, 2);

class LauncherUpdate : public test::PatchBench {
protected:
    LauncherUpdate() {
        trust = ManifestTrust{key.public_key(), dir / "cfg/manifest-serials.json"};
        own_launcher = OwnLauncher{dir.write("own/korvane-launcher", OLD_LAUNCHER), "0.1", "linux-x86_64"};
    }

    // Publishes the game and, for `platform`, launcher `content` as
    // `version`, signed.
    void publish_launcher(const std::string& version, const std::string& content,
                          const std::string& platform = "linux-x86_64") {
        publish({EXE});
        release = LauncherRelease{platform, version, content.size(), test::sha256_hex(content)};
        dir.write("www/client/" + launcher_path(release), content);
        std::string json = test::manifest_json({EXE});
        json.insert(1, fmt::format(R"("launcher": {{"{}": {{"version": "{}", "size": {}, "sha256": "{}"}}}}, )",
                                   platform, version, content.size(), release.sha256));
        publish_manifest(json);
        dir.write("www/client/manifest.json.sig", key.sign(json));
    }

    fs::path staged() const { return staging() / staged_launcher_name(release); }
    std::size_t launcher_requests() const {
        std::size_t count = 0;
        for (const Request& request : server.requests())
            count += request.target == "/client/" + launcher_path(release);
        return count;
    }

    SigningKey key = test::new_signing_key();
    LauncherRelease release;
};

TEST_F(LauncherUpdate, OnlyASignedHigherReleaseWithOtherBytesIsFetched) {
    struct Row {
        const char* name;
        const char* version; // published; this launcher is 0.1
        bool signed_run;
        bool fetch;
        bool same_bytes;
        const char* platform;
        bool staged;
        const char* log; // a line the run logs, or ""
    };
    const Row rows[] = {
        {"higher", "0.2", true, true, false, "linux-x86_64", true, "INFO launcher::patch: launcher 0.2 is published, this one is 0.1: fetching it"},
        {"higher by a fourth number", "0.1.0.1", true, true, false, "linux-x86_64", true, ""},
        {"equal", "0.1.0", true, true, false, "linux-x86_64", false, ""},
        {"lower", "0.0.9", true, true, false, "linux-x86_64", false, ""},
        {"the same bytes", "0.2", true, true, true, "linux-x86_64", false, ""},
        {"another platform's", "0.2", true, true, false, "windows-x86_64", false, ""},
        {"without the publisher's key", "0.2", false, true, false, "linux-x86_64", false,
         "INFO launcher::patch: launcher 0.2 is published, this one is 0.1; a launcher replaces itself only when "
         "it carries the publisher's key"},
        {"a program that never replaces itself", "0.2", true, false, false, "linux-x86_64", false,
         "INFO launcher::patch: launcher 0.2 is published, this one is 0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(game);
        fs::remove_all(dir / "cfg");
        publish_launcher(row.version, row.same_bytes ? OLD_LAUNCHER : NEW_LAUNCHER, row.platform);
        if (!row.signed_run)
            trust.reset();
        own_launcher->fetch = row.fetch;
        const std::size_t before = launcher_requests();

        auto run = check();
        ASSERT_TRUE(run.result) << run.error();
        EXPECT_EQ(read_file(game / EXE.path), EXE.content) << "the game first";
        EXPECT_FALSE(run.result->launcher_failure);
        if (row.staged) {
            ASSERT_TRUE(run.result->launcher);
            EXPECT_EQ(*run.result->launcher, (StagedLauncher{row.version, staged()}));
            EXPECT_EQ(read_file(staged()), NEW_LAUNCHER);
        } else {
            EXPECT_FALSE(run.result->launcher);
            EXPECT_EQ(launcher_requests(), before) << "nothing fetched";
        }
        if (*row.log) {
            EXPECT_TRUE(logged(row.log));
        }
        EXPECT_EQ(read_file(own_launcher->file), OLD_LAUNCHER) << "the running launcher is the window's to replace";
        trust = ManifestTrust{key.public_key(), dir / "cfg/manifest-serials.json"};
    }
}

// A launcher that could not be fetched leaves the game current and the run
// a success; the next check goes on from what was staged. A verified copy
// waiting in the staging folder is not fetched again.
TEST_F(LauncherUpdate, AFailedFetchLeavesAGoodCheckAndTheNextOneResumes) {
    publish_launcher("0.2", NEW_LAUNCHER);
    fault(launcher_path(release), [](const Request&) { return Response{.body = NEW_LAUNCHER, .close_after = 20'000}; });
    auto cut = check();
    ASSERT_TRUE(cut.result) << cut.error();
    EXPECT_FALSE(cut.result->launcher);
    ASSERT_TRUE(cut.result->launcher_failure);
    EXPECT_TRUE(cut.result->launcher_failure->starts_with("updating the launcher to 0.2: ")) << *cut.result->launcher_failure;
    EXPECT_EQ(read_file(game / EXE.path), EXE.content);
    EXPECT_FALSE(fs::exists(staged()));

    serve();
    auto resumed = check();
    ASSERT_TRUE(resumed.result) << resumed.error();
    ASSERT_TRUE(resumed.result->launcher);
    EXPECT_EQ(read_file(staged()), NEW_LAUNCHER);
    const auto requests = file_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/client/" + launcher_path(release));
    EXPECT_EQ(requests.back().header("range"), "bytes=20000-") << "resumed where the cut left it";

    const std::size_t before = launcher_requests();
    auto again = check();
    ASSERT_TRUE(again.result) << again.error();
    EXPECT_EQ(again.result->launcher, resumed.result->launcher);
    EXPECT_EQ(launcher_requests(), before) << "the verified copy is used";
}

// The publisher's record says one thing, the file another: the digest
// refuses it and nothing is staged.
TEST_F(LauncherUpdate, AWrongDigestIsRefused) {
    publish_launcher("0.2", NEW_LAUNCHER);
    std::string forged = NEW_LAUNCHER;
    forged[100] ^= 1;
    dir.write("www/client/" + launcher_path(release), forged);
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_FALSE(run.result->launcher);
    ASSERT_TRUE(run.result->launcher_failure);
    EXPECT_NE(run.result->launcher_failure->find("updating the launcher to 0.2"), std::string::npos);
    EXPECT_NE(run.result->launcher_failure->find("sha256 mismatch"), std::string::npos) << *run.result->launcher_failure;
    EXPECT_FALSE(fs::exists(staged()));
}

} // namespace
} // namespace launcher
