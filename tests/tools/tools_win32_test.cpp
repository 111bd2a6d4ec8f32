// korvane-manifest.exe and korvane-patch.exe end to end on Windows: a client
// published with the one, served over HTTPS by the test server on loopback
// (addressed as localhost), patched with the other. The same messages, exit
// codes and files as the Linux tools (tests/tools/tools_test.cpp, which
// drives them against nginx).

#include <windows.h>

#include <csignal>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/manifest/manifest.h"
#include "engine/manifest/sha256.h"
#include "support/https_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::run_process;
using test::TempDir;

// The mt19937 sequence is fixed by the C++ standard, so a seed gives the same bytes on each run.
// Each byte takes one draw and keeps its low eight bits. Calls with the same length but another
// seed give files that differ only in content.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng());
    return out;
}

// Trailing CR and LF are cut first, so "a\r\nb\r\n" gives "b". For empty text, or text of line
// endings alone, find_last_not_of returns npos, npos + 1 wraps to 0 and the result is empty.
std::string last_line(const std::string& text) {
    auto trimmed = text.substr(0, text.find_last_not_of("\r\n") + 1);
    auto nl = trimmed.rfind('\n');
    return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

// Declaration order matters: the CA files are written into www and the server serves from it, so
// www must be constructed before both. Destruction runs in reverse, so the server goes before the
// folders.
class WindowsTools : public ::testing::Test {
protected:
    TempDir www;
    TempDir game;
    test::CaFiles ca = test::test_ca().write_to(www.path());
    test::HttpsServer server{test::serve_folder(www.path())};

    void SetUp() override {
        www.write("client/system/vexa.exe", "MZ game");
        www.write("client/system/data/a.dll", random_bytes(70'000, 1));
        www.write("client/data/world.pak", random_bytes(3 << 20, 2));
        www.write("client/readme.txt", "hello");
        publish();
    }

    // Must run again after any change under www/client that a test expects the patcher to see,
    // because the manifest carries the hashes. The old manifest is removed before the scan so that
    // the folder holds just the client's files. The tool prints the manifest on standard output,
    // which is then saved where the server finds it.
    void publish() {
        fs::remove(www / "client/manifest.json");
        auto manifest = run_process({KORVANE_MANIFEST_BIN, "--version", "1.2", (www / "client").string()});
        ASSERT_EQ(manifest.exit_code, 0) << manifest.err;
        www.write("client/manifest.json", manifest.out);
    }

    // Extra options go in before the game folder, which stays the last argument.
    std::vector<std::string> patch_argv(std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv{KORVANE_PATCH_BIN, "--manifest-url", server.url("/client/manifest.json"),
                                      "--ca-file", ca.ca.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(game.path().string());
        return argv;
    }

    // Runs the patcher to its end and collects its output. Tests match log lines as plain text,
    // hence NO_COLOR.
    ProcessResult patch(std::vector<std::string> extra = {}) {
        return run_process(patch_argv(std::move(extra)), {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}});
    }

    // Compares whole contents and does not stop the test, so a loop over several files reports
    // each one that differs.
    void expect_same(std::string_view rel) {
        EXPECT_EQ(test::read_file(game / rel), test::read_file(www / "client" / rel)) << rel;
    }
};

TEST_F(WindowsTools, ManifestListsEveryFileSorted) {
    // SetUp has already published a manifest here; it goes so that just the four client files are
    // left to list.
    fs::remove(www / "client/manifest.json");
    auto result = run_process({KORVANE_MANIFEST_BIN, (www / "client").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto manifest = parse_manifest(result.out);
    ASSERT_TRUE(manifest) << manifest.error().full();
    std::vector<std::string> paths;
    for (const auto& f : manifest->files)
        paths.push_back(f.path);
    // Paths are relative to the given folder and use forward slashes on Windows too.
    // "system/data/a.dll" precedes "system/vexa.exe" because 'd' sorts before 'v'.
    EXPECT_EQ(paths, (std::vector<std::string>{"data/world.pak", "readme.txt", "system/data/a.dll",
                                               "system/vexa.exe"}));
    EXPECT_EQ(manifest->files[0].sha256, *hash_file(www / "client/data/world.pak"));
    EXPECT_EQ(run_process({KORVANE_MANIFEST_BIN}).exit_code, 2);
}

TEST_F(WindowsTools, FullCheckInstallsThenCheckRepairsTheSystemFolder) {
    // The game folder starts empty, so all four files have to be downloaded.
    auto first = patch({"--full"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    for (auto rel : {"system/vexa.exe", "system/data/a.dll", "data/world.pak", "readme.txt"})
        expect_same(rel);
    EXPECT_FALSE(fs::exists(game / ".launcher-patch"));
    EXPECT_NE(first.out.find("launcher::patch: manifest " + server.url("/client/manifest.json") +
                             ": version Some(\"1.2\"), 4 files"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("patch complete: 4 files checked, 4 downloaded, "), std::string::npos) << first.out;
    EXPECT_EQ(first.err, "") << "no progress line when standard error is not a terminal";
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("user-agent"), "korvane-launcher/0.1.0");
        EXPECT_FALSE(request.header("accept-encoding"));
    }

    // The size stays at 70,000 bytes and only the content changes, so comparing sizes would not
    // reveal the damage.
    game.write("system/data/a.dll", random_bytes(70'000, 99));
    fs::remove(game / "readme.txt");
    // Without --full only the two files under system/ are checked: a.dll is fetched again,
    // vexa.exe is left alone and the missing readme.txt stays missing.
    auto check = patch();
    ASSERT_EQ(check.exit_code, 0) << check.err;
    expect_same("system/data/a.dll");
    EXPECT_FALSE(fs::exists(game / "readme.txt"));
    EXPECT_NE(check.out.find("patch complete: 2 files checked, 1 downloaded, 70000 bytes"), std::string::npos)
        << check.out;
}

// Ctrl-Break (what a parent can send a console program's process group;
// Ctrl-C takes the same path) cancels as SIGINT does on Linux.
TEST_F(WindowsTools, InterruptedDownloadResumesWithARangeRequest) {
    // Wine 8 does not pass the Ctrl-Break of GenerateConsoleCtrlEvent on to
    // a console program here, so the interruption cannot be shown under it.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "console control events do not reach the child under Wine";
    // 16 MiB replaces the 3 MiB file from SetUp, and publishing again brings the manifest's hash
    // in line with it.
    std::string big = random_bytes(16 << 20, 3);
    www.write("client/data/world.pak", big);
    publish();
    // Slow enough that the transfer still runs when it is interrupted.
    server.set_handler([folder = test::serve_folder(www.path())](const test::Request& request) {
        auto response = folder(request);
        // Only a request without a Range header is slowed, so the resumed download runs at full
        // speed. 16 MiB in pieces of 256 KiB makes 64 pieces, about 3.2 seconds at 50 ms apiece.
        if (request.target == "/client/data/world.pak" && !request.header("range")) {
            response.trickle_bytes = 256 << 10;
            response.trickle_delay = std::chrono::milliseconds(50);
        }
        return response;
    });
    // The partial file is named after the hash of the published content, so this must be computed
    // after the new world.pak is written.
    auto staging = game / ".launcher-patch" / (*hash_file(www / "client/data/world.pak") + ".part");

    test::ChildProcess run(patch_argv({"--full"}), {{"NO_COLOR", "1"}});
    // Until the patcher creates the partial file, file_size reports an error; that counts as 0 so
    // the polling goes on.
    auto received = [&] {
        std::error_code ec;
        auto size = fs::file_size(staging, ec);
        return ec ? 0 : size;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting for 1 MiB of the 16 ensures there is something to resume and plenty left to
    // interrupt. The deadline keeps a stalled patcher from hanging the test.
    while (received() < (1u << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run.signal(SIGINT);
    auto cut = run.wait(std::chrono::seconds(60));
    // 130 is the usual code for an interrupted program, 128 plus SIGINT's 2.
    ASSERT_EQ(cut.exit_code, 130) << cut.err;
    EXPECT_EQ(last_line(cut.err), "Cancelled");
    EXPECT_NE(cut.out.find("patch cancelled: "), std::string::npos) << cut.out;
    // Read after the process has ended, so the size is final and can be compared with the offset
    // the next run logs.
    auto kept = fs::file_size(staging);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, big.size()) << "the transfer finished before it could be interrupted";

    auto resumed = patch({"--full"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    // With 1,048,576 bytes kept, the line must read "resuming data/world.pak at 1048576 bytes".
    // The comparison after it shows that the kept and the new parts join correctly.
    EXPECT_NE(resumed.out.find(fmt::format("resuming data/world.pak at {} bytes", kept)), std::string::npos)
        << resumed.out;
    expect_same("data/world.pak");
}

TEST_F(WindowsTools, FailureIsTheLastLineOfStandardError) {
    auto missing = server.url("/client/nothing.json");
    auto result = run_process({KORVANE_PATCH_BIN, "--manifest-url", missing, "--ca-file", ca.ca.string(),
                               game.path().string()},
                              {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.exit_code, 1);
    // {0} puts the same URL in twice, once for the request and once for the status error.
    EXPECT_EQ(last_line(result.err), fmt::format("requesting {0}: bad status from {0}: HTTP status 404", missing));

    // Without --ca-file only the built-in public roots are trusted.
    auto url = server.url("/client/manifest.json");
    auto untrusted = run_process({KORVANE_PATCH_BIN, "--manifest-url", url, game.path().string()});
    EXPECT_EQ(untrusted.exit_code, 1);
    EXPECT_TRUE(last_line(untrusted.err).starts_with("requesting " + url + ": requesting ")) << untrusted.err;

    // No argument and two positional ones are both usage errors, told apart by exit code 2 from
    // the 1 of a failed run.
    for (auto argv : std::vector<std::vector<std::string>>{{KORVANE_PATCH_BIN}, {KORVANE_PATCH_BIN, "a", "b"}}) {
        auto bad = run_process(argv);
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_TRUE(bad.err.starts_with("usage: korvane-patch")) << bad.err;
    }
}

} // namespace
} // namespace launcher
