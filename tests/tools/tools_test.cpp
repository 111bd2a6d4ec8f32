// The command-line tools end to end: a client published with
// korvane-manifest, served by nginx over HTTPS/2, patched with korvane-patch.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/manifest/build_config.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/manifest_serials.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/manifest/sha256.h"
#include "platform/folder_lock.h"
#include "platform/os_error.h"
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

// A text of nothing but line feeds, or an empty one, makes find_last_not_of return npos, and npos
// + 1 wraps to 0, so the result is empty. For "a\nb\n" the trim leaves "a\nb", the last line feed
// is at 1, and "b" is returned. A carriage return is not trimmed.
std::string last_line(const std::string& text) {
    auto trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    auto nl = trimmed.rfind('\n');
    return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

// --help is an answer, so the usage goes to standard output and the tool
// succeeds; after a wrong argument the same usage goes to standard error.
TEST(ToolUsage, HelpOnStandardOutputAndWrongArgumentsOnStandardError) {
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        int exit_code; // 0: the usage on standard output, 2: on standard error
    };
    // Each row runs the real program. The folders and key files named here need not exist, because
    // the arguments are expected to be settled before any of them is opened. "--helpful" checks
    // that an option which merely starts like --help is not taken for it.
    const Row rows[] = {
        {"patch --help", {KORVANE_PATCH_BIN, "--help"}, 0},
        {"patch -h after other arguments", {KORVANE_PATCH_BIN, "--full", "dir", "-h"}, 0},
        {"patch without a folder", {KORVANE_PATCH_BIN}, 2},
        {"patch with an unknown option", {KORVANE_PATCH_BIN, "--helpful", "dir"}, 2},
        {"manifest --help", {KORVANE_MANIFEST_BIN, "--help"}, 0},
        {"manifest keygen --help", {KORVANE_MANIFEST_BIN, "keygen", "--help"}, 0},
        {"manifest without a folder", {KORVANE_MANIFEST_BIN}, 2},
        {"manifest with an unknown option", {KORVANE_MANIFEST_BIN, "--bogus", "dir"}, 2},
        {"manifest publish --help", {KORVANE_MANIFEST_BIN, "publish", "--help"}, 0},
        {"manifest publish without a site", {KORVANE_MANIFEST_BIN, "publish", "client"}, 2},
        {"manifest publish with --signature-out",
         {KORVANE_MANIFEST_BIN, "publish", "--sign", "k.pem", "--signature-out", "s", "client", "site"}, 2},
        {"manifest publish with limits out of order",
         {KORVANE_MANIFEST_BIN, "publish", "--chunk-limits", "1024/512/4096", "client", "site"}, 2},
        {"manifest publish with limits not a power of two",
         {KORVANE_MANIFEST_BIN, "publish", "--chunk-limits", "256/1000/4096", "client", "site"}, 2},
        {"manifest publish with two limits", {KORVANE_MANIFEST_BIN, "publish", "--chunk-limits", "256/1024", "c", "s"}, 2},
        {"manifest with publish's limits", {KORVANE_MANIFEST_BIN, "--chunk-limits", "256/1024/4096", "client"}, 2},
        {"manifest with a launcher but no platform", {KORVANE_MANIFEST_BIN, "--launcher", "launcher.exe", "client"}, 2},
        {"manifest with a launcher but no file", {KORVANE_MANIFEST_BIN, "--launcher", "linux-x86_64=", "client"}, 2},
        {"manifest with a launcher version but no platform",
         {KORVANE_MANIFEST_BIN, "publish", "--launcher-version", "=1.4", "client", "site"}, 2},
        {"manifest keygen with a launcher", {KORVANE_MANIFEST_BIN, "keygen", "--launcher", "linux-x86_64=l", "k"}, 2},
        {"manifest --version with a label but no folder", {KORVANE_MANIFEST_BIN, "--version", "1.2"}, 2},
        {"manifest expiring in 0 days", {KORVANE_MANIFEST_BIN, "--expires", "0", "client"}, 2},
        {"manifest expiring past 36500 days", {KORVANE_MANIFEST_BIN, "--expires", "36501", "client"}, 2},
        {"manifest expiring in a week", {KORVANE_MANIFEST_BIN, "--expires", "1w", "client"}, 2},
        {"manifest publish expiring in -1 days", {KORVANE_MANIFEST_BIN, "publish", "--expires=-1", "c", "s"}, 2},
        {"manifest keygen with an expiry", {KORVANE_MANIFEST_BIN, "keygen", "--expires", "30", "k"}, 2},
    };
    // Line ends as written on Linux: a Windows program's standard streams
    // end its lines with "\r\n".
    auto lines = [](std::string text) {
        // This drops every carriage return, not just those before a line feed, which is enough
        // here because the expected texts hold none.
        std::erase(text, '\r');
        return text;
    };
    // Each tool's usage, as it prints it for a wrong argument.
    auto usage = [&](const std::string& tool) { return lines(run_process({tool, "--no-such-option"}).err); };
    // The expected text comes from the programs themselves, so a reworded option needs no change
    // in the rows. The assertions that follow pin its beginning and some of its lines; without
    // them an empty usage would match an empty output in every row.
    const std::string patch_usage = usage(KORVANE_PATCH_BIN);
    const std::string manifest_usage = usage(KORVANE_MANIFEST_BIN);
    ASSERT_TRUE(patch_usage.starts_with("usage: korvane-patch [--full]")) << patch_usage;
    ASSERT_TRUE(manifest_usage.starts_with("usage: korvane-manifest [--base-url URL]")) << manifest_usage;
    ASSERT_NE(manifest_usage.find("korvane-manifest keygen DIR\n"), std::string::npos) << manifest_usage;
    ASSERT_NE(manifest_usage.find("korvane-manifest publish [--base-url URL]"), std::string::npos) << manifest_usage;

    for (const auto& row : rows) {
        auto result = run_process(row.argv);
        // The program in argv[0] decides which usage applies, so keygen and publish rows expect
        // the same full text as the plain korvane-manifest ones.
        const std::string& expected = row.argv[0] == KORVANE_PATCH_BIN ? patch_usage : manifest_usage;
        EXPECT_EQ(result.exit_code, row.exit_code) << row.name;
        // The stream that should stay silent is compared with the empty string, so a usage printed
        // on both streams fails as well.
        EXPECT_EQ(lines(result.out), row.exit_code == 0 ? expected : "") << row.name;
        EXPECT_EQ(lines(result.err), row.exit_code == 0 ? "" : expected) << row.name;
    }

    // A rate that curl's --limit-rate would not take is named above the usage.
    ASSERT_NE(patch_usage.find("  --limit-rate RATE  at most RATE bytes a second"), std::string::npos) << patch_usage;
    // The first case gives the rate as a separate argument and the second after an equals sign, so
    // both spellings must reach the same parser. The two problems differ too: a number with a
    // fraction and an unknown unit reading, and a word that is no number.
    for (const auto& [argv, problem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{KORVANE_PATCH_BIN, "--limit-rate", "1.5M", "dir"}, "invalid rate \"1.5M\": the unit is one of K, M, G or B"},
             {{KORVANE_PATCH_BIN, "--limit-rate=fast", "dir"}, "invalid rate \"fast\": not a number of bytes a second"}}) {
        auto result = run_process(argv);
        EXPECT_EQ(result.exit_code, 2) << problem;
        // The comparison covers the whole of standard error: one line with the program's name and
        // the problem, then the usage with nothing between or after.
        EXPECT_EQ(lines(result.err), "korvane-patch: " + problem + "\n" + patch_usage);
    }
}

// --version alone is an answer too: the program's name and version, the one
// the build carries everywhere.
TEST(ToolUsage, VersionOnStandardOutput) {
    for (const char* tool : {KORVANE_PATCH_BIN, KORVANE_MANIFEST_BIN}) {
        auto result = run_process({tool, "--version"});
        std::erase(result.out, '\r');
        // stem() drops the folder and the last extension, so "bin/korvane-patch.exe" gives
        // "korvane-patch", the name the program is expected to print on each platform.
        const std::string name = fs::path(tool).stem().string();
        EXPECT_EQ(result.exit_code, 0) << tool;
        EXPECT_EQ(result.out, fmt::format("{} {}\n", name, LAUNCHER_VERSION)) << tool;
        EXPECT_EQ(result.err, "") << tool;
    }
    // --version also wins when it stands between other arguments, with a folder that does not
    // exist. Just the beginning is compared, so a "\r\n" line end does not matter here.
    auto after_others = run_process({KORVANE_PATCH_BIN, "--full", "--version", "dir"});
    EXPECT_EQ(after_others.exit_code, 0);
    EXPECT_TRUE(after_others.out.starts_with("korvane-patch ")) << after_others.out;
}

// A published client in `www/client`, with its manifest beside the files.
class PublishedClient : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // three folders and may change the client or the game without affecting the next.
    TempDir www;
    TempDir game;
    TempDir user_home; // the settings, and the records kept beside them

    // GTEST_SKIP returns from SetUp and keeps the test body from running, so tests that need no
    // server are skipped as well when nginx is missing.
    void SetUp() override {
        if (!test::NginxServer::available())
            GTEST_SKIP() << "nginx is not installed";
        // Later tests count on these four files and their sizes: two files under system/, 70,000
        // bytes in a.dll and 5 bytes in readme.txt. The figures expected in the "patch complete"
        // lines must change along with them.
        www.write("client/system/vexa.exe", "#!/bin/sh\necho game\n");
        www.write("client/system/data/a.dll", random_bytes(70'000, 1));
        www.write("client/data/world.pak", random_bytes(3 << 20, 2));
        www.write("client/readme.txt", "hello");
        publish();
    }

    // The manifest lists the client's files, not itself.
    void publish() {
        // A test that changes the client calls this again, so that the manifest's sizes and hashes
        // match the files being served. The tool prints the manifest on standard output, and the
        // fixture writes it into the folder only after the tool has finished.
        fs::remove(www / "client/manifest.json");
        auto manifest = run_process({KORVANE_MANIFEST_BIN, "--version", "1.2", (www / "client").string()});
        // A failed ASSERT leaves just this helper, not the test that called it. The caller then
        // goes on with no manifest in the folder, and its own checks fail after this one.
        ASSERT_EQ(manifest.exit_code, 0) << manifest.err;
        www.write("client/manifest.json", manifest.out);
    }

    // Runs korvane-patch on the game folder and waits for it to end. Extra options go before the
    // folder, which stays the last argument. The home and XDG folders point into user_home, so
    // that settings and records of the person running the tests neither affect a run nor get
    // changed by it.
    ProcessResult patch(const test::NginxServer& nginx, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{KORVANE_PATCH_BIN, "--manifest-url", nginx.manifest_url(), "--ca-file",
                                      nginx.ca_file().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(game.path().string());
        return run_process(argv, {{"NO_COLOR", "1"},
                                  {"SPDLOG_LEVEL", std::nullopt},
                                  {"HOME", user_home.path().string()},
                                  {"XDG_CONFIG_HOME", (user_home / "cfg").string()},
                                  {"XDG_DATA_HOME", (user_home / "data").string()}});
    }

    // Compares the installed file with the published one byte by byte. It uses EXPECT, so a loop
    // over several files reports each one that differs.
    void expect_same(std::string_view rel) {
        EXPECT_EQ(test::read_file(game / rel), test::read_file(www / "client" / rel)) << rel;
    }
};

// Reads the tool's output back with the launcher's own parser and rules instead of comparing JSON
// text, so the layout of the output may change freely.
TEST_F(PublishedClient, ManifestListsEveryFileSortedAndPassesTheLaunchersRules) {
    // The manifest written by SetUp would otherwise lie in the folder as one more file while the
    // list is being made.
    fs::remove(www / "client/manifest.json");
    // This file must be missing from the list checked below: the staging folder is the launcher's
    // working space, not part of a client.
    www.write("client/.launcher-patch/abc.part", "left by a launcher");
    auto result = run_process({KORVANE_MANIFEST_BIN, "--base-url", "https://cdn/c/", (www / "client").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto manifest = parse_manifest(result.out);
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_TRUE(validate_manifest(*manifest));
    EXPECT_EQ(manifest->baseUrl, "https://cdn/c/");
    // No --version was given in this run, so the manifest must leave the version out rather than
    // hold an empty one.
    EXPECT_FALSE(manifest->version);
    std::vector<std::string> paths;
    for (const auto& f : manifest->files)
        paths.push_back(f.path);
    // The order is by the whole path, so "system/data/a.dll" comes before "system/vexa.exe". The
    // checks after this rely on it: files[0] is data/world.pak, the file of 3 MiB.
    EXPECT_EQ(paths, (std::vector<std::string>{"data/world.pak", "readme.txt",
                                               "system/data/a.dll", "system/vexa.exe"}));
    EXPECT_EQ(manifest->files[0].size, 3u << 20);
    EXPECT_EQ(manifest->files[0].sha256, *hash_file(www / "client/data/world.pak"));

    // Exit code 2 stands for wrong arguments and 1 for a folder that was read and refused, as the
    // clash below shows.
    EXPECT_EQ(run_process({KORVANE_MANIFEST_BIN}).exit_code, 2);
    EXPECT_EQ(run_process({KORVANE_MANIFEST_BIN, "--bogus", "x"}).exit_code, 2);
    // The path differs from system/vexa.exe in letter case alone, so both would be installed to
    // the same place on a file system that ignores case.
    www.write("client/System/VEXA.EXE", "a second spelling");
    auto clash = run_process({KORVANE_MANIFEST_BIN, (www / "client").string()});
    EXPECT_EQ(clash.exit_code, 1);
    EXPECT_NE(clash.err.find("duplicates a client destination"), std::string::npos) << clash.err;
}

// What the publisher writes always passes the launcher's rules: a folder the
// launcher could not install is refused, with the rule it breaks.
TEST_F(PublishedClient, FolderTheLauncherCannotInstallIsRefused) {
    struct Row {
        const char* name;
        const char* rel; // a file added to the client
        const char* error;
    };
    const Row rows[] = {
        {"line feed in a name", "client/data/a\nb.txt", "holds a control character"},
        {"escape in a name", "client/data/\x1b[31m.txt", "holds a control character"},
        {"staging folder in another case", "client/.Launcher-Patch/x.part", "lies in the staging folder .launcher-patch"},
        {"device name", "client/data/aux.txt", R"("aux" is a reserved device name)"},
        {"colon in a name", "client/data/a:b", "cannot be created on Windows: a name holds ':'"},
        {"percent sign in a name", "client/data/50%.txt",
         R"(.path "data/50%.txt" cannot be fetched by its address: a name holds '%')"},
        {"hash sign in a name", "client/data/note#1.txt",
         R"(.path "data/note#1.txt" cannot be fetched by its address: a name holds '#')"},
    };
    // The loop puts one bad file at a time into an otherwise good client, so each error can come
    // from that row's file alone.
    fs::remove(www / "client/manifest.json");
    for (const auto& row : rows) {
        auto added = www.write(row.rel, "x");
        auto result = run_process({KORVANE_MANIFEST_BIN, (www / "client").string()});
        EXPECT_EQ(result.exit_code, 1) << row.name;
        // A refused folder must leave standard output empty, since a publisher who redirects it to
        // a file would otherwise hold part of a manifest.
        EXPECT_TRUE(result.out.empty()) << row.name;
        EXPECT_NE(result.err.find(row.error), std::string::npos) << row.name << ": " << result.err;
        // The bad file must go before the next row, or its error could be reported again. A file
        // in client/data is removed alone, because world.pak lies beside it; for
        // client/.Launcher-Patch/x.part the folder made for it goes too.
        fs::remove_all(added.parent_path() == www / "client/data" ? added : added.parent_path());
    }

    // Two names Windows takes for one, beyond ASCII: data/Ä.bin and data/ä.bin.
    www.write("client/data/\xC3\x84.bin", "A");
    // The names are given as UTF-8 bytes. Sorted by byte, 'w' (0x77) comes before 0xC3, so
    // files[0] is data/world.pak, files[1] the capital letter and files[2] the small one, which
    // are the indexes in the expected message.
    www.write("client/data/\xC3\xA4.bin", "a");
    auto one_on_windows = run_process({KORVANE_MANIFEST_BIN, (www / "client").string()});
    EXPECT_EQ(one_on_windows.exit_code, 1);
    EXPECT_EQ(one_on_windows.err,
              "korvane-manifest: the client folder cannot be published: files[2].path \"data/\xC3\xA4.bin\" cannot be "
              "created on Windows: it names the file of files[1].path \"data/\xC3\x84.bin\" in another letter case\n");
    // Both names have to go before the next case, or the folder could be refused for them instead
    // of for the lacking executable.
    fs::remove(www / "client/data/\xC3\x84.bin");
    fs::remove(www / "client/data/\xC3\xA4.bin");

    // Every launcher refuses a manifest without the game executable; a name
    // that only starts like it does not count.
    fs::rename(www / "client/system/vexa.exe", www / "client/system/vexa.exe.old");
    auto no_game = run_process({KORVANE_MANIFEST_BIN, (www / "client").string()});
    EXPECT_EQ(no_game.exit_code, 1);
    EXPECT_TRUE(no_game.out.empty());
    EXPECT_EQ(no_game.err, "korvane-manifest: the client folder cannot be published: there is no system/vexa.exe, "
                           "and the launcher refuses a manifest without it\n");
}

// Follows one game folder through three runs: a full install into an empty folder, a plain check
// after damage, and a full check that mends the rest. Each run starts from what the one before
// left, so their order matters.
TEST_F(PublishedClient, FullCheckInstallsThenCheckRepairsTheSystemFolder) {
    test::NginxServer nginx(www / "client");

    auto first = patch(nginx, {"--full"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    for (auto rel : {"system/vexa.exe", "system/data/a.dll", "data/world.pak", "readme.txt"})
        expect_same(rel);
    // The staging folder exists during a run only; after a run that succeeds it must be gone.
    EXPECT_FALSE(fs::exists(game / ".launcher-patch"));
    // The published file is written without regard to its mode, so the execute permission has to
    // come from the patcher and not from the server.
    EXPECT_TRUE((fs::status(game / "system/vexa.exe").permissions() & fs::perms::owner_exec) != fs::perms::none);
    // The test for a line feed guards the substr after it: with no line feed at all, find gives
    // npos and the whole output would be taken as the first line.
    EXPECT_TRUE(first.out.find('\n') != std::string::npos &&
                first.out.substr(0, first.out.find('\n')).ends_with(
                    fmt::format("launcher::patch: korvane-patch {} starting", LAUNCHER_VERSION)))
        << "the log's first line names the program\n"
        << first.out;
    EXPECT_NE(first.out.find("launcher::patch: manifest " + nginx.manifest_url() +
                             ": version Some(\"1.2\"), 4 files\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("patch complete: 4 files checked, 4 downloaded, "), std::string::npos);
    EXPECT_EQ(first.err, "") << "no progress line when standard error is not a terminal";

    // The checks hold for every request of the run, the manifest's as well as the files'. An empty
    // accept_encoding means that no compressed answer was asked for.
    for (const auto& entry : nginx.access_log()) {
        EXPECT_EQ(entry.user_agent, "korvane-launcher/0.1.0");
        EXPECT_EQ(entry.accept_encoding, "");
        EXPECT_EQ(entry.protocol, "HTTP/2.0");
    }

    // Corrupt a system file and remove a data file: "Check" repairs only the
    // system folder.
    game.write("system/data/a.dll", random_bytes(70'000, 99));
    fs::remove(game / "readme.txt");
    // Without --full the run looks at the system folder alone. The damaged a.dll has the same
    // 70,000 bytes in length as the published one, so comparing sizes would not find it; the
    // contents have to be hashed.
    auto check = patch(nginx);
    ASSERT_EQ(check.exit_code, 0) << check.err;
    expect_same("system/data/a.dll");
    EXPECT_FALSE(fs::exists(game / "readme.txt"));
    // The two files checked are system/vexa.exe and system/data/a.dll, and the one downloaded is
    // a.dll. The missing readme.txt is not counted.
    EXPECT_NE(check.out.find("patch complete: 2 files checked, 1 downloaded, 70000 bytes"), std::string::npos)
        << check.out;

    // The full check now finds one thing left to mend: readme.txt, whose text "hello" is the 5
    // bytes downloaded.
    auto again = patch(nginx, {"--full"});
    ASSERT_EQ(again.exit_code, 0);
    EXPECT_NE(again.out.find("patch complete: 4 files checked, 1 downloaded, 5 bytes"), std::string::npos);
}

// A release that drops a file: the next check removes it and says so, and
// leaves the player's own file beside it.
TEST_F(PublishedClient, ACheckRemovesWhatTheNewReleaseDrops) {
    test::NginxServer nginx(www / "client");
    // The first install has to come before the release changes, since a file can be dropped only
    // from a client that had it.
    ASSERT_EQ(patch(nginx, {"--full"}).exit_code, 0);
    // No manifest has ever listed this file, which is what tells it from a.dll in the same folder.
    game.write("system/data/my-settings.ini", "the player's");
    fs::remove(www / "client/system/data/a.dll");
    publish();

    // A plain check is enough, because the dropped file lies in the system folder. With a.dll
    // gone, system/vexa.exe is the one file left there, hence "1 files checked" below.
    auto check = patch(nginx);
    ASSERT_EQ(check.exit_code, 0) << check.err;
    EXPECT_FALSE(fs::exists(game / "system/data/a.dll"));
    EXPECT_EQ(test::read_file(game / "system/data/my-settings.ini"), "the player's");
    // The 1.2 is the label publish() gives each time, so both releases carry the same version here
    // and the removal must rest on the list of files, not on a newer version.
    EXPECT_NE(check.out.find("launcher::patch: removed system/data/a.dll: release 1.2 no longer lists it\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("patch complete: 1 files checked, 0 downloaded, 0 bytes, 1 removed\n"), std::string::npos)
        << check.out;
}

// --limit-rate holds the whole run to the rate, read as curl reads it: the
// 3.1 MiB client at 2 MiB a second takes no less than the limit allows
// (its budget holds 50 ms of the rate, and a piece of 16 KiB may take it
// below zero), with every file whole.
TEST_F(PublishedClient, LimitRateHoldsTheWholeRun) {
    test::NginxServer nginx(www / "client");
    // A steady clock is used because a change of the system time during the run would spoil the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    auto run = patch(nginx, {"--full", "--limit-rate", "2M"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (auto rel : {"system/vexa.exe", "system/data/a.dll", "data/world.pak", "readme.txt"})
        expect_same(rel);
    // The rate is 2,097,152 bytes a second and the two large files hold 3,215,728 bytes. Taking
    // off 104,857.6 for the budget and 16,384 for one piece leaves 3,094,486.4 bytes, or about
    // 1.48 s. The two small files are left out, which only lowers the bound. There is no upper
    // bound, so a slow machine cannot fail the test.
    const double rate = 2 << 20, bytes = (3 << 20) + 70'000;
    EXPECT_GE(took, (bytes - rate / 20 - 16 * 1024) / rate);
}

// Cuts a download with SIGINT, then runs the tool again on the same folder and proves from the
// tool's log and the server's that it went on from the bytes kept.
TEST_F(PublishedClient, InterruptedDownloadResumesWithARangeRequest) {
    // Large enough that the transfer is still running when it is interrupted.
    www.write("client/data/world.pak", random_bytes(128 << 20, 3));
    // The manifest from SetUp still describes the 3 MiB file, so it has to be made again before
    // the server is used.
    publish();
    test::NginxServer nginx(www / "client");
    // The partial file is named by the SHA-256 of the finished content, so the bytes kept can be
    // matched to the same release of the file on the next run.
    auto staging = game / ".launcher-patch" / (*hash_file(www / "client/data/world.pak") + ".part");

    // run_process would return only after the tool had ended; a ChildProcess lets the test watch
    // the partial file and send the signal in between.
    test::ChildProcess run({KORVANE_PATCH_BIN, "--full", "--manifest-url", nginx.manifest_url(), "--ca-file",
                            nginx.ca_file().string(), game.path().string()},
                           {{"NO_COLOR", "1"}});
    // The partial file does not exist until the download begins. The error_code overload turns
    // that into 0 instead of an exception.
    auto received = [&] {
        std::error_code ec;
        auto size = fs::file_size(staging, ec);
        return ec ? 0 : size;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for 8 of the 128 MiB, so there is something worth keeping and 120 MiB still to come.
    // Reaching the deadline does not fail the test here; the exit code and the size kept are
    // checked after the signal.
    while (received() < (8u << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.signal(SIGINT);
    auto cut = run.wait();
    // 130 is 128 plus 2, the number of SIGINT, as a shell reports a program ended by that signal.
    // Here the tool exits by itself, having had time to write its last lines.
    ASSERT_EQ(cut.exit_code, 130) << cut.err;
    EXPECT_EQ(last_line(cut.err), "Cancelled");
    EXPECT_NE(cut.out.find("patch cancelled: "), std::string::npos) << cut.out;
    // This overload throws if the partial file is gone, so a cancelled run that deleted its
    // staging file fails at this line. The size is read after the process has ended, so it can no
    // longer grow.
    auto kept = fs::file_size(staging);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 128u << 20) << "the transfer finished before it could be interrupted";

    auto resumed = patch(nginx, {"--full"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_NE(resumed.out.find(fmt::format("resuming data/world.pak at {} bytes", kept)), std::string::npos)
        << resumed.out;
    // The server's log shows what was really sent: with 9,000,000 bytes kept the request must
    // carry "bytes=9000000-", and status 206 means that the server sent just the rest, not the
    // whole file with 200.
    auto log = nginx.access_log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& e) {
        return e.uri == "/client/data/world.pak" && e.range == fmt::format("bytes={}-", kept) && e.status == 206;
    }));
    // The whole file is compared, so a gap or an overlap where the two parts meet would show.
    expect_same("data/world.pak");
    EXPECT_FALSE(fs::exists(game / ".launcher-patch"));
}

// The lock belongs to the game folder, not to one process: a run of the tool
// on a folder that another program is checking stops before it compares a
// file, and says so on its last line.
TEST_F(PublishedClient, CheckOfAFolderAnotherProcessIsCheckingFailsAtOnce) {
    test::NginxServer nginx(www / "client");
    auto held = platform::FolderLock::try_acquire(game.path());
    // Two things are checked: that the attempt raised no error, and that it got the lock. Without
    // the lock held by this process the run below would prove nothing.
    ASSERT_TRUE(held && *held);

    auto busy = patch(nginx, {"--full"});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(last_line(busy.err), fmt::format("another check of {} is running", game.path().string()));
    // The refused run must leave the folder untouched, with no staging folder and no file of its
    // own in it.
    EXPECT_TRUE(fs::is_empty(game.path()));

    // Releases the lock while the test process lives on, so the next run shows that the refusal
    // came from the lock and not from a mark left in the folder.
    held->reset();
    auto free = patch(nginx, {"--full"});
    ASSERT_EQ(free.exit_code, 0) << free.err;
    expect_same("data/world.pak");
}

// The publisher's side of signing: a key pair made once, the manifest's exact
// bytes signed, the private key never shown.
TEST_F(PublishedClient, KeygenMakesAPairAndSignSignsTheBytesWritten) {
    TempDir keys;
    // The folder "publisher" does not exist yet, so keygen has to make it.
    auto made = run_process({KORVANE_MANIFEST_BIN, "keygen", (keys / "publisher").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path private_file = keys / "publisher/manifest-key.pem";
    const fs::path public_file = keys / "publisher/manifest-key.pub.pem";
    // An exact comparison: the owner may read and write, and any further permission for the group
    // or others fails the test.
    EXPECT_EQ(fs::status(private_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    auto public_key = parse_manifest_key(test::read_file(public_file));
    ASSERT_TRUE(public_key) << public_key.error().full();
    // The build option that keygen prints must hold the key as read back from the public file, so
    // the line can be copied into a build as it stands.
    EXPECT_NE(made.out.find("-DLAUNCHER_MANIFEST_PUBLIC_KEY=" + manifest_key_base64(*public_key) + "\n"),
              std::string::npos)
        << made.out;
    const std::string secret = test::read_file(private_file);
    // The first line of a PEM file is a fixed label, so the search uses the 40 characters after
    // it, which belong to the key itself. They are looked for in every output from here on that
    // could leak them.
    const std::string secret_line = secret.substr(secret.find('\n') + 1, 40);
    EXPECT_EQ(made.out.find(secret_line), std::string::npos);
    EXPECT_EQ(made.err.find(secret_line), std::string::npos);

    auto again = run_process({KORVANE_MANIFEST_BIN, "keygen", (keys / "publisher").string()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, fmt::format("korvane-manifest: {} exists; a key pair is never replaced\n",
                                     private_file.string()));
    // The second keygen must not have touched the file, as a lost private key could not be made
    // again for launchers that hold its public half.
    EXPECT_EQ(test::read_file(private_file), secret);

    fs::remove(www / "client/manifest.json");
    const fs::path sig_file = keys / "manifest.json.sig";
    auto signed_run = run_process({KORVANE_MANIFEST_BIN, "--serial", "42", "--sign", private_file.string(),
                                   "--signature-out", sig_file.string(), (www / "client").string()});
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
    // The serial is read only on request, so SerialField::Read is needed for the comparison with
    // 42.
    auto manifest = parse_manifest(signed_run.out, SerialField::Read);
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(manifest->serial, 42u);
    const std::string sig_text = test::read_file(sig_file);
    EXPECT_EQ(std::count(sig_text.begin(), sig_text.end(), '\n'), 1) << "one line";
    auto signature = parse_signature(sig_text);
    ASSERT_TRUE(signature) << signature.error().full();
    // The signature is checked against the bytes from standard output, before any parsing. A
    // manifest written out again with other spacing would not pass.
    EXPECT_TRUE(verify_signature(*public_key, signed_run.out, *signature));
    EXPECT_EQ(signed_run.out.find(secret_line), std::string::npos);

    struct Row {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        // Empty for rows with exit code 2, where the usage is expected instead and the loop checks
        // its beginning.
        std::string err;
    };
    const std::string dir = (www / "client").string();
    const Row rows[] = {
        {"--sign alone", {"--sign", private_file.string(), dir}, 2, ""},
        {"--signature-out alone", {"--signature-out", sig_file.string(), dir}, 2, ""},
        {"a serial that is not a number", {"--serial", "-1", dir}, 2, ""},
        {"the public key to sign with",
         {"--sign", public_file.string(), "--signature-out", sig_file.string(), dir},
         1,
         fmt::format("korvane-manifest: cannot sign with {}: no PRIVATE KEY block\n", public_file.string())},
        {"no key file",
         {"--sign", (keys / "none.pem").string(), "--signature-out", sig_file.string(), dir},
         1,
         fmt::format("korvane-manifest: cannot read the key {}: {:#}\n", (keys / "none.pem").string(),
                     platform::os_error(ENOENT))},
    };
    // No row may print a manifest, since an unsigned one on standard output could be published by
    // mistake.
    for (const auto& row : rows) {
        std::vector<std::string> argv{KORVANE_MANIFEST_BIN};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        auto result = run_process(argv);
        EXPECT_EQ(result.exit_code, row.exit_code) << row.name;
        EXPECT_TRUE(result.out.empty()) << row.name;
        if (row.exit_code == 2)
            EXPECT_TRUE(result.err.starts_with("usage: korvane-manifest")) << row.name << ": " << result.err;
        else
            EXPECT_EQ(result.err, row.err) << row.name;
    }
    // Several rows name this file as their output. A run that fails must not empty or replace a
    // signature that is already there.
    EXPECT_EQ(test::read_file(sig_file), sig_text) << "left as it was";
}

// korvane-patch with the publisher's key: a signed client installs, a
// changed manifest and an older release are refused, and the serial record
// lies beside the settings file.
TEST_F(PublishedClient, PatchWithAPublicKeyTakesOnlySignedManifests) {
    TempDir keys, home;
    ASSERT_EQ(run_process({KORVANE_MANIFEST_BIN, "keygen", keys.path().string()}).exit_code, 0);
    const std::string private_file = (keys / "manifest-key.pem").string();
    const std::string public_file = (keys / "manifest-key.pub.pem").string();
    // Makes a signed release with the given serial. The signature goes beside the manifest under
    // the same name with ".sig" added, which is where korvane-patch looks for it. A failed ASSERT
    // leaves just this lambda.
    auto publish_signed = [&](int serial) {
        fs::remove(www / "client/manifest.json");
        auto result = run_process({KORVANE_MANIFEST_BIN, "--serial", std::to_string(serial), "--sign", private_file,
                                   "--signature-out", (www / "client/manifest.json.sig").string(),
                                   (www / "client").string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        www.write("client/manifest.json", result.out);
    };
    test::NginxServer nginx(www / "client");
    // Each call uses the same home folder, so the serial recorded by one run is there for the
    // next. That is what lets the older release be recognised below.
    auto patch_signed = [&] {
        return run_process({KORVANE_PATCH_BIN, "--full", "--manifest-url", nginx.manifest_url(), "--ca-file",
                            nginx.ca_file().string(), "--public-key", public_file, game.path().string()},
                           {{"NO_COLOR", "1"},
                            {"HOME", home.path().string()},
                            {"XDG_CONFIG_HOME", (home / "cfg").string()},
                            {"XDG_DATA_HOME", (home / "data").string()}});
    };

    publish_signed(7);
    auto first = patch_signed();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    expect_same("data/world.pak");
    EXPECT_NE(first.out.find("is signed with the launcher's key, serial 7"), std::string::npos) << first.out;
    // XDG_CONFIG_HOME is set to home/cfg for these runs, so the record must appear under it and
    // not under the home folder's default.
    const fs::path record = home / "cfg/korvane/config/manifest-serials.json";
    // The folder's serial and the key's, named by its public bytes.
    auto key = parse_manifest_key(test::read_file(public_file));
    ASSERT_TRUE(key) << key.error().full();
    // The doubled braces are fmt's way to write a single one. The folder is recorded by its
    // canonical path, so reaching it through a symbolic link does not give it a second record.
    EXPECT_EQ(test::read_file(record), fmt::format("{{\n  \"{}\": 7,\n  \"{}\": 7\n}}\n",
                                                   fs::canonical(game.path()).generic_string(), serial_key_name(*key)));

    // One space at the end leaves the JSON's meaning as it was but changes its bytes, so the
    // signature no longer matches.
    www.write("client/manifest.json", test::read_file(www / "client/manifest.json") + " ");
    auto changed = patch_signed();
    EXPECT_EQ(changed.exit_code, 1);
    EXPECT_EQ(last_line(changed.err),
              fmt::format("{} is not signed with the launcher's key: the signature at {}.sig does not match",
                          nginx.manifest_url(), nginx.manifest_url()));

    www.write("client/readme.txt", "an old release");
    // This release is signed correctly with the same key, and the fresh manifest and signature
    // also replace the changed pair from the step before. The serial is then the sole reason to
    // refuse it: 6 is below the 7 on record.
    publish_signed(6);
    auto older = patch_signed();
    EXPECT_EQ(older.exit_code, 1);
    EXPECT_EQ(last_line(older.err), fmt::format("{} is older than the client installed in {}: serial 6, installed 7",
                                                nginx.manifest_url(), game.path().string()));
    // The new text of readme.txt must not have arrived: the release is refused before any file is
    // installed.
    EXPECT_EQ(test::read_file(game / "readme.txt"), "hello");

    // The private key is passed where the public one belongs. The expected text is the whole of
    // standard error, with no mention of a manifest, so the key is read before anything is
    // requested.
    auto bad_key = run_process({KORVANE_PATCH_BIN, "--public-key", private_file, game.path().string()});
    EXPECT_EQ(bad_key.exit_code, 1);
    EXPECT_EQ(bad_key.err, fmt::format("cannot read the key {}: no PUBLIC KEY block\n", private_file));
}

// A caller that shows the user one line takes the last of standard error, so each kind of failure
// must end with its reason.
TEST_F(PublishedClient, FailureIsTheLastLineOfStandardError) {
    test::NginxServer nginx(www / "client");
    auto missing = nginx.url("/client/nothing.json");
    auto result = run_process({KORVANE_PATCH_BIN, "--manifest-url", missing, "--ca-file", nginx.ca_file().string(),
                               game.path().string()},
                              {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.exit_code, 1);
    // {0} puts the same address in twice: the outer step names what it was requesting, and the
    // inner error names the address that answered.
    EXPECT_EQ(last_line(result.err),
              fmt::format("requesting {0}: bad status from {0}: HTTP status 404", missing));
    // The same reason goes to the log on standard output, so a saved log explains the failure
    // without standard error.
    EXPECT_NE(result.out.find(" ERROR launcher::patch: patch failed: requesting " + missing), std::string::npos);

    // Without --ca-file only the built-in public roots are trusted.
    auto untrusted = run_process({KORVANE_PATCH_BIN, "--manifest-url", nginx.manifest_url(), game.path().string()});
    // Just the beginning of the message is compared, since the text after it describes the failed
    // certificate check in the words of the network library.
    EXPECT_EQ(untrusted.exit_code, 1);
    EXPECT_TRUE(last_line(untrusted.err).starts_with("requesting " + nginx.manifest_url() + ": requesting "))
        << untrusted.err;

    // In turn: no folder, an unknown option, two folders, and an option without its value.
    for (auto argv : std::vector<std::vector<std::string>>{{KORVANE_PATCH_BIN},
                                                           {KORVANE_PATCH_BIN, "--frobnicate", "dir"},
                                                           {KORVANE_PATCH_BIN, "a", "b"},
                                                           {KORVANE_PATCH_BIN, "--manifest-url"}}) {
        auto bad = run_process(argv);
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_TRUE(bad.err.starts_with("usage: korvane-patch")) << bad.err;
    }
}

#ifndef _WIN32
// A file-size limit (ulimit -f) below the largest file fails the run with
// the system's reason, as a full disk does, instead of a signal ending the
// program before it can say why; the next run without the limit installs.
TEST_F(PublishedClient, AFileSizeLimitFailsTheRunWithItsReason) {
    test::NginxServer nginx(www / "client");
    // The shell sets the limit and then becomes the tool through exec, so the limit applies to the
    // tool and its exit code comes back directly. After the script, sh takes the next argument as
    // $0, here the program, and the others as "$@". POSIX counts the limit in blocks of 512 bytes,
    // so 2048 is 1 MiB: a.dll fits, and world.pak with 3 MiB does not.
    auto limited = run_process({"/bin/sh", "-c", "ulimit -f 2048 && exec \"$0\" \"$@\"", KORVANE_PATCH_BIN,
                                "--full", "--manifest-url", nginx.manifest_url(), "--ca-file",
                                nginx.ca_file().string(), game.path().string()},
                               {{"NO_COLOR", "1"}});
    EXPECT_EQ(limited.exit_code, 1) << limited.err;
    // Writing past the limit raises SIGXFSZ, which ends a program by default. With the signal
    // ignored or handled, the write fails with EFBIG, number 27 on Linux, and that is the reason
    // expected here.
    EXPECT_EQ(last_line(limited.err), "updating data/world.pak: File too large (os error 27)") << limited.err;

    auto again = patch(nginx, {"--full"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    expect_same("data/world.pak");
}
#endif

// korvane-patch never replaces itself: a newer launcher in the manifest is
// only logged, and nothing of it is fetched.
TEST_F(PublishedClient, PatchToolOnlyLogsANewerLauncher) {
    std::string manifest = test::read_file(www / "client/manifest.json");
    // Position 1 is just after the opening brace, so the new member becomes the first of the
    // manifest's object and the comma at its end joins it to the rest. The edit is possible
    // because patch() passes no public key, so no signature has to match.
    manifest.insert(1, fmt::format(R"("launcher": {{"{}": {{"version": "65535.1", "size": 20000, "sha256": "{}"}}}}, )",
                                   LAUNCHER_PLATFORM, std::string(64, 'a')));
    www.write("client/manifest.json", manifest);
    test::NginxServer nginx(www / "client");

    auto run = patch(nginx, {"--full"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(fmt::format("launcher::patch: launcher 65535.1 is published, this one is {}\n",
                                       LAUNCHER_VERSION)),
              std::string::npos)
        << run.out;
    // The launcher entry's hash is made up and no such file is served, so a download would fail
    // anyway; the server's log shows that it was not even tried.
    for (const auto& entry : nginx.access_log())
        EXPECT_EQ(entry.uri.find("launcher/"), std::string::npos) << entry.uri;
    EXPECT_FALSE(fs::exists(game / ".launcher-patch"));
}

} // namespace
} // namespace launcher
