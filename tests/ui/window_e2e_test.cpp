// A player's session, end to end: the launcher's window on Xvfb against
// Debian's nginx serving a published client over HTTPS on 127.0.0.1. The
// test clicks "Full Check" with xdotool, waits for the check to complete
// and "Start" to light up, clicks "Start" and checks that the game ran
// with the server address. And a player who closes the window while a
// check waits on a server that stopped sending. Skipped where the window
// tools or nginx are missing.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/manifest/build_config.h"
#include "support/https_server.h"
#include "support/nginx_server.h"
#include "support/patch_bench.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "ui/window_harness.h"

namespace launcher::ui {
namespace {

using namespace test_window;

// Window coordinates of the action row when nothing is running.
constexpr int ROW_Y = 347;
constexpr int CHECK_X = 275, FULL_CHECK_X = 425, START_X = 600;
// A point of "Start" away from its label; its fill at rest, lit and dimmed.
constexpr int START_FILL_X = 514;
constexpr Rgb START_LIT{232, 161, 90};

constexpr const char* SERVER_ADDRESS = "203.0.113.7:7101";

std::string pseudo_random(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<char>(seed >> 23);
    }
    return bytes;
}

TEST(WindowEndToEnd, FullCheckInstallsTheClientThenStartRunsTheGame) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";

    // The client: a game that writes down how it was started, and data.
    test::TempDir www, work;
    const fs::path ran = work / "game-ran";
    www.write("client/system/vexa.exe", "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } >'" + ran.string() +
                                            ".part' && mv '" + ran.string() + ".part' '" + ran.string() + "'\n");
    www.write("client/system/data/a.dll", pseudo_random(300'000, 1));
    www.write("client/data/world.pak", pseudo_random(6 << 20, 2));
    auto manifest = test::run_process({KORVANE_MANIFEST_BIN, "--version", "7", (www / "client").string()});
    ASSERT_EQ(manifest.exit_code, 0) << manifest.err;
    www.write("client/manifest.json", manifest.out);
    test::NginxServer nginx(www / "client");

    // The player downloaded the launcher into a folder of their own and
    // chose an empty install folder. After a good check the launcher moves
    // itself into the game folder, so this runs a copy.
    RunningLauncher launcher;
    const fs::path downloaded = launcher.home / "Downloads/korvane-launcher";
    const fs::path game = launcher.home / "Games/korvane";
    fs::create_directories(downloaded.parent_path());
    fs::create_directories(game);
    fs::copy_file(LAUNCHER_PROBE_BIN, downloaded);
    test::write_file(launcher.config_dir() / "launcher.json", "{\"install_dir\": \"" + game.string() + "\"}\n");

    const std::string failure =
        launcher.start({downloaded.string(), "--manifest-url", nginx.manifest_url(), "--ca-file",
                        nginx.ca_file().string(), "--game-server-address", SERVER_ADDRESS},
                       {{"SPDLOG_LEVEL", "launcher=debug"}});
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(launcher.wait_for_log("first frame drawn")) << launcher.process->out_so_far();
    auto start_fill = [](const RunningLauncher::Screen& screen) { return screen.window_pixel(START_FILL_X, ROW_Y); };
    launcher.pointer_away();
    {
        auto screen = launcher.screenshot();
        ASSERT_TRUE(screen);
        EXPECT_FALSE(near(start_fill(*screen), START_LIT)) << "Start is offered before any check";
    }

    launcher.click(FULL_CHECK_X, ROW_Y);
    launcher.pointer_away();
    ASSERT_TRUE(launcher.wait_for_log("patch complete", 60s)) << launcher.process->out_so_far();
    // "Ready to play": the check is over and "Start" is lit.
    EXPECT_TRUE(launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) { return near(start_fill(screen), START_LIT); }))
        << launcher.process->out_so_far();

    for (const char* rel : {"system/vexa.exe", "system/data/a.dll", "data/world.pak"})
        EXPECT_EQ(test::read_file(game / rel), test::read_file(www / "client" / rel)) << rel;
    const std::string log = launcher.process->out_so_far();
    EXPECT_NE(log.find("launcher moved to " + (game / "korvane-launcher").string()), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(game / "korvane-launcher"));
    // Both logs start with the launcher that wrote them.
    const std::string first_line = fmt::format("launcher::app: korvane Launcher {} starting\n", LAUNCHER_VERSION);
    for (const std::string& text : {log, test::read_file(launcher.config_dir() / "launcher.log")}) {
        const auto end = text.find('\n');
        EXPECT_TRUE(end != std::string::npos && text.substr(0, end + 1).ends_with(first_line)) << text;
    }
    EXPECT_FALSE(fs::exists(downloaded));
    EXPECT_NE(test::read_file(launcher.config_dir() / "launcher.json").find(game.string()), std::string::npos);

    launcher.click(START_X, ROW_Y);
    std::string started;
    for (int i = 0; i < 100 && !fs::exists(ran); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(ran)) << "the game did not run\n" << launcher.process->out_so_far();
    EXPECT_EQ(test::read_file(ran), (game / "system").string() + "\nIP=" + SERVER_ADDRESS + "\n");

    // "×" closes the window and ends the program.
    launcher.click(870, 19);
    auto ended = launcher.process->wait(10s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// "×" during a check: the check is cancelled, its thread ends before the
// window system and the logger go, and the program exits 0. The server
// stops sending in the middle of a file; the patch client would wait for
// it up to the read time-out, which is shortened so that a launcher that
// cannot interrupt the read still ends within the bound.
TEST(WindowEndToEnd, ClosingDuringAStalledCheckCancelsItAndExits) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    constexpr std::size_t MiB = 1 << 20;
    const std::string exe = "#!/bin/sh\n", big = pseudo_random(2 * MiB, 3);
    const std::string manifest =
        test::manifest_json({{"system/vexa.exe", exe}, {"system/big.pak", big}}, std::string("7"));
    test::HttpsServer server([&](const test::Request& request) -> test::Response {
        if (request.target == "/client/manifest.json")
            return {.body = manifest};
        if (request.target == "/client/system/vexa.exe")
            return {.body = exe};
        if (request.target == "/client/system/big.pak")
            return {.body = big, .stall_after = MiB};
        return {.status = 404};
    });
    test::TempDir work;
    const fs::path ca = test::write_file(work / "ca.pem", test::test_ca().ca_pem);

    RunningLauncher launcher;
    const fs::path game = launcher.home / "Games/korvane";
    fs::create_directories(game);
    test::write_file(launcher.config_dir() / "launcher.json", "{\"install_dir\": \"" + game.string() + "\"}\n");
    const std::string failure =
        launcher.start({LAUNCHER_PROBE_BIN, "--manifest-url", server.url("/client/manifest.json"), "--ca-file",
                        ca.string(), "--read-timeout", "8"},
                       {{"SPDLOG_LEVEL", "launcher=debug"}});
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(launcher.wait_for_log("first frame drawn")) << launcher.process->out_so_far();

    launcher.click(CHECK_X, ROW_Y);
    launcher.pointer_away();
    ASSERT_TRUE(launcher.wait_for_log("downloading system/big.pak")) << launcher.process->out_so_far();
    const auto requested = [&] {
        for (const auto& request : server.requests())
            if (request.target == "/client/system/big.pak")
                return true;
        return false;
    };
    for (int i = 0; i < 100 && !requested(); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(requested());

    launcher.click(870, 19);
    auto ended = launcher.process->wait(20s);
    EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("INFO launcher::patch: patch cancelled: "), std::string::npos)
        << "the check ended, and said so, before the program did\n"
        << ended.out;
    EXPECT_EQ(ended.out.find("patch failed"), std::string::npos) << ended.out;
    for (const char* report : {"AddressSanitizer", "runtime error", "terminate called"})
        EXPECT_EQ(ended.err.find(report), std::string::npos) << ended.err;
}

// A player's launcher: a copy of the probe in their Downloads folder (after
// a good check it moves into the game folder, Games/korvane, chosen in the
// settings), started against `manifest_url` with `options` and the debug
// log. "" once its first frame is drawn, or what went wrong.
std::string start_downloaded(RunningLauncher& launcher, const std::string& manifest_url, const fs::path& ca,
                             const std::vector<std::string>& options) {
    const fs::path downloaded = launcher.home / "Downloads/korvane-launcher";
    const fs::path game = launcher.home / "Games/korvane";
    fs::create_directories(downloaded.parent_path());
    fs::create_directories(game);
    fs::copy_file(LAUNCHER_PROBE_BIN, downloaded);
    test::write_file(launcher.config_dir() / "launcher.json", "{\"install_dir\": \"" + game.string() + "\"}\n");
    std::vector<std::string> argv{downloaded.string(), "--manifest-url", manifest_url, "--ca-file", ca.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (std::string failure = launcher.start(argv, {{"SPDLOG_LEVEL", "launcher=debug"}}); !failure.empty())
        return failure;
    if (!launcher.wait_for_log("first frame drawn"))
        return "no first frame:\n" + launcher.process->out_so_far();
    return "";
}

// Starts `launcher` on an empty game folder against the test server,
// trusting its CA, with the debug log; "" once its first frame is drawn, or
// what went wrong.
std::string start_against(RunningLauncher& launcher, const test::HttpsServer& server,
                          std::vector<std::string> options = {}) {
    const fs::path ca = test::write_file(launcher.home / "ca.pem", test::test_ca().ca_pem);
    return start_downloaded(launcher, server.url("/client/manifest.json"), ca, options);
}

// The keyboard alone: Tab to "Check", Enter starts it, Esc pauses it.
TEST(WindowEndToEnd, TheKeyboardStartsAndCancelsACheck) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    // A server that accepts the request and never answers: the check waits.
    test::HttpsServer server([](const test::Request&) { return test::Response{.no_head = true}; });
    RunningLauncher launcher;
    ASSERT_EQ(start_against(launcher, server), "");
    // The keyboard goes where the pointer is, on a bare part of the window.
    const auto g = launcher.geometry();
    launcher.xdotool({"mousemove", std::to_string(g.x + 450), std::to_string(g.y + 500)});
    // "Change…" first, then "Check".
    launcher.xdotool({"key", "Tab", "sleep", "0.2", "key", "Tab", "sleep", "0.2", "key", "Return"});
    ASSERT_TRUE(server.wait_for_requests(1)) << launcher.process->out_so_far();
    launcher.xdotool({"key", "Escape"});
    EXPECT_TRUE(launcher.wait_for_log("system check paused by the player")) << launcher.process->out_so_far();

    launcher.click(870, 19);
    EXPECT_EQ(launcher.process->wait(10s).exit_code, 0);
}

// A check that gets half of its bytes and then waits on a server that went
// quiet: the bar stands filled to the half (read from the screen), and
// when the wait times out the failure, longer than the panel is wide, is
// shown whole over two lines under the buttons.
TEST(WindowEndToEnd, BarFillsByTheBytesAndAFailureSaysWhatToDoUnderTheButtons) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    constexpr std::size_t MiB = 1 << 20;
    const std::string exe = "#!/bin/sh\n", first = pseudo_random(3 * MiB, 4), second = pseudo_random(3 * MiB, 5);
    // A path long enough that the failure naming it takes two lines.
    std::string quiet = "system";
    for (int i = 0; i < 4; ++i)
        quiet += "/a-folder-with-a-rather-long-name-" + std::to_string(i);
    quiet += "/second.pak";
    const std::string manifest = test::manifest_json(
        {{"system/vexa.exe", exe}, {"system/first.pak", first}, {quiet, second}}, std::string("7"));
    // The second file never sends a byte, so once the others are in, the
    // bytes on disk are exactly the game's and the first file's.
    test::HttpsServer server([&](const test::Request& request) -> test::Response {
        if (request.target == "/client/manifest.json")
            return {.body = manifest};
        if (request.target == "/client/system/vexa.exe")
            return {.body = exe};
        if (request.target == "/client/system/first.pak")
            return {.body = first};
        if (request.target == "/client/" + quiet)
            return {.body = second, .stall_after = 0};
        return {.status = 404};
    });
    const double fraction = double(exe.size() + first.size()) / double(exe.size() + first.size() + second.size());
    RunningLauncher launcher;
    // One try: the stalled file fails at its first time-out.
    ASSERT_EQ(start_against(launcher, server, {"--read-timeout", "5", "--tries", "1"}), "");
    launcher.click(CHECK_X, ROW_Y);
    launcher.pointer_away();

    // The bar spans x 50 to 850 of the window. Its filled part is the
    // accent, shaded towards its end; the empty track is dark grey.
    constexpr int BAR_LEFT = 50, BAR_WIDTH = 800;
    auto lit = [](Rgb c) { return c.r > 150 && c.r > c.b + 60; };
    int bar_y = -1, bar_end = -1;
    const bool filled = launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
        bar_y = -1;
        for (int y = 280; y < 340 && bar_y < 0; ++y)
            if (lit(screen.window_pixel(BAR_LEFT + 8, y)))
                bar_y = y + 4; // about the middle of its 10 points
        if (bar_y < 0)
            return false;
        // Filled from its left end without a gap (a sliding segment is
        // never that long), up to the fraction.
        bar_end = BAR_LEFT + 6;
        while (bar_end < BAR_LEFT + BAR_WIDTH && lit(screen.window_pixel(bar_end, bar_y)))
            ++bar_end;
        for (int x = bar_end; x < BAR_LEFT + BAR_WIDTH; ++x)
            if (lit(screen.window_pixel(x, bar_y)))
                return false;
        return std::abs(bar_end - (BAR_LEFT + BAR_WIDTH * fraction)) <= 2;
    });
    EXPECT_TRUE(filled) << "bar row " << bar_y << " filled to x " << bar_end << ", not "
                        << BAR_LEFT + BAR_WIDTH * fraction << "\n"
                        << launcher.process->out_so_far();

    ASSERT_TRUE(launcher.wait_for_log("patch failed", 30s)) << launcher.process->out_so_far();
    const std::string failure = "updating " + quiet +
                                ": connection dropped: operation timed out: no data received for 5000 ms";
    EXPECT_NE(launcher.process->out_so_far().find("patch failed: " + failure), std::string::npos)
        << launcher.process->out_so_far();

    // The notice's red sentence, found row by row between the buttons
    // (which end at y 386 once a status is shown) and the foot of the
    // window; the link under it is orange, not red.
    auto red = [](Rgb c) { return c.r > 110 && c.r > c.g + 80 && c.r > c.b + 80; };
    int top = -1, bottom = -1, left = 900, right = 0;
    const bool shown = launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
        top = bottom = -1;
        left = 900, right = 0;
        for (int y = 390; y < 510; ++y)
            for (int x = 60; x < 840; ++x)
                if (red(screen.window_pixel(x, y))) {
                    top = top < 0 ? y : top;
                    bottom = y;
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return top >= 0;
    });
    ASSERT_TRUE(shown) << launcher.process->out_so_far();
    // The line dropped: one sentence of 13-point text that says what to do,
    // centred in the window; the chain with the long path goes under it.
    EXPECT_LT(bottom - top, 16) << "rows " << top << " to " << bottom;
    EXPECT_NEAR(left + right, 900, 24) << "columns " << left << " to " << right;

    launcher.click(870, 19);
    EXPECT_EQ(launcher.process->wait(10s).exit_code, 0);
}

// The launcher's own update. A release of the client and of the launcher
// one version up (launcher_probe_next), as `korvane-manifest publish`
// writes it, signed with a fresh key unless `sign` is false.
struct LauncherSite {
    test::TempDir work;
    fs::path site = work / "site";
    fs::path public_key = work / "keys/manifest-key.pub.pem";
    std::string next = test::read_file(LAUNCHER_PROBE_NEXT_BIN);

    explicit LauncherSite(bool sign = true, std::string version = LAUNCHER_PROBE_NEXT_VERSION) {
        work.write("client/system/vexa.exe", "#!/bin/sh\n");
        work.write("client/data/world.pak", pseudo_random(300'000, 4));
        const fs::path program = work.write("release/korvane-launcher", next);
        auto keys = test::run_process({KORVANE_MANIFEST_BIN, "keygen", (work / "keys").string()});
        EXPECT_EQ(keys.exit_code, 0) << keys.err;
        std::vector<std::string> argv{KORVANE_MANIFEST_BIN, "publish", "--version", "7", "--launcher",
                                      std::string(LAUNCHER_PLATFORM) + "=" + program.string(), "--launcher-version",
                                      std::string(LAUNCHER_PLATFORM) + "=" + version};
        if (sign)
            argv.insert(argv.end(), {"--sign", (work / "keys/manifest-key.pem").string()});
        argv.insert(argv.end(), {(work / "client").string(), site.string()});
        auto published = test::run_process(argv);
        EXPECT_EQ(published.exit_code, 0) << published.err;
    }

    // The launcher's address path under the site, from the manifest's record.
    std::string launcher_target() const {
        for (const auto& entry : fs::recursive_directory_iterator(site / "launcher"))
            if (entry.is_regular_file())
                return "/client/" + fs::relative(entry.path(), site).generic_string();
        return "";
    }
};

// The launcher files in a game folder: the launcher, and anything set aside.
std::vector<std::string> launchers_in(const fs::path& game) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(game))
        if (entry.path().filename().string().starts_with("korvane-launcher"))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Launcher N (built with the key) against a site that publishes N+1: after
// Full Check the window comes back as N+1, in the game folder, ready to
// play; the game folder holds one launcher; a second check does nothing.
TEST(WindowEndToEnd, FullCheckUpdatesTheLauncherAndTheNewOneOpensReadyToPlay) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    LauncherSite release;
    test::NginxServer nginx(release.site);

    RunningLauncher launcher;
    const fs::path downloaded = launcher.home / "Downloads/korvane-launcher";
    const fs::path game = launcher.home / "Games/korvane";
    ASSERT_EQ(start_downloaded(launcher, nginx.manifest_url(), nginx.ca_file(),
                               {"--public-key", release.public_key.string()}),
              "");
    launcher.click(FULL_CHECK_X, ROW_Y);
    launcher.pointer_away();

    // The old launcher ends once the new one waits for the guard.
    auto old = launcher.process->wait(60s);
    EXPECT_EQ(old.exit_code, 0) << old.out << old.err;
    const std::string next = LAUNCHER_PROBE_NEXT_VERSION;
    EXPECT_NE(old.out.find("launcher " + next + " verified at "), std::string::npos) << old.out;
    EXPECT_NE(old.out.find("INFO launcher::app: launcher " + next + " takes over; closing"), std::string::npos)
        << old.out;

    // The new one: its own log, its file in the game folder, and nothing
    // else of the old one there once it has ended.
    const fs::path log_file = launcher.config_dir() / "launcher.log";
    auto logged = [&](const std::string& text) { return test::read_file(log_file).find(text) != std::string::npos; };
    // The old file goes before the line that says so is written.
    for (int i = 0; i < 200 && !(logged("launcher updated to " + next) && launchers_in(game).size() == 1 &&
                                 logged("removed the old launcher"));
         ++i)
        std::this_thread::sleep_for(100ms);
    // Its part of the log file, after the old one's, begins with its version.
    const std::string whole_log = test::read_file(log_file);
    const auto own_part = whole_log.find("INFO launcher::app: korvane Launcher " + next + " starting\n");
    ASSERT_NE(own_part, std::string::npos) << whole_log;
    const std::string log = whole_log.substr(whole_log.rfind('\n', own_part) + 1);
    EXPECT_NE(launcher.process->out_so_far().find("taking over from the launcher that replaced itself"),
              std::string::npos)
        << launcher.process->out_so_far();
    EXPECT_EQ(launchers_in(game), std::vector<std::string>{"korvane-launcher"}) << log;
    EXPECT_EQ(test::read_file(game / "korvane-launcher"), release.next);
    EXPECT_FALSE(fs::exists(downloaded));
    // The old launcher closes, and its file goes, only after the new
    // window's first frame.
    const auto drawn = whole_log.find("first frame drawn", own_part);
    ASSERT_NE(drawn, std::string::npos) << whole_log;
    EXPECT_GT(whole_log.find("launcher " + next + " takes over; closing"), drawn) << whole_log;
    EXPECT_GT(whole_log.find("removed the old launcher"), drawn) << whole_log;
    EXPECT_NE(whole_log.find("removed the old launcher"), std::string::npos) << whole_log;

    // Its window is ready to play, and says what happened.
    auto found = launcher.xdotool({"search", "--sync", "--onlyvisible", "--name", "korvane Launcher"});
    ASSERT_EQ(found.exit_code, 0) << log;
    launcher.id = found.out.substr(0, found.out.find('\n'));
    EXPECT_TRUE(launcher.wait_for_screen(
        [&](const RunningLauncher::Screen& screen) { return near(screen.window_pixel(START_FILL_X, ROW_Y), START_LIT); }))
        << log;

    // A second check finds everything current, the launcher too.
    launcher.click(FULL_CHECK_X, ROW_Y);
    launcher.pointer_away();
    for (int i = 0; i < 200 && !logged("client matches the manifest"); ++i)
        std::this_thread::sleep_for(100ms);
    const std::string second = test::read_file(log_file).substr(own_part);
    EXPECT_NE(second.find("client matches the manifest; 0 downloads"), std::string::npos) << second;
    EXPECT_EQ(second.find("is published"), std::string::npos) << second;
    EXPECT_EQ(launchers_in(game), std::vector<std::string>{"korvane-launcher"});

    launcher.click(870, 19);
    for (int i = 0; i < 100 && launcher.xdotool({"search", "--onlyvisible", "--name", "korvane Launcher"}).exit_code == 0; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(launcher.xdotool({"search", "--onlyvisible", "--name", "korvane Launcher"}).exit_code, 0)
        << "the new launcher closes as any does";
}

// A new launcher whose window cannot open on this PC: it is started with
// the old one's X authority file, which no longer holds the screen's
// cookie (the old one had connected before it changed), so the window
// system refuses it. The old launcher sees it end at the gate, puts its own
// file back and shows its window again, saying so; the log file says why;
// and a launcher started afterwards from the game folder is the old one.
TEST(WindowEndToEnd, AnUpdateWhoseWindowCannotOpenPutsTheOldLauncherBack) {
    if (window_tools_missing() || !on_path("xauth"))
        GTEST_SKIP() << MISSING_TOOLS << ", and xauth";
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    LauncherSite release;
    test::NginxServer nginx(release.site);

    RunningLauncher launcher(XCookie{std::string(32, 'a')});
    const fs::path authority = launcher.home / "launcher.Xauthority";
    ASSERT_TRUE(launcher.screen.ok());
    ASSERT_TRUE(write_xauthority(authority, launcher.screen.display(), XCookie{std::string(32, 'a')}));
    launcher.own_env = {{"XAUTHORITY", authority.string()}};
    const fs::path game = launcher.home / "Games/korvane";
    ASSERT_EQ(start_downloaded(launcher, nginx.manifest_url(), nginx.ca_file(),
                               {"--public-key", release.public_key.string()}),
              "");
    ASSERT_TRUE(write_xauthority(authority, launcher.screen.display(), XCookie{std::string(32, 'b')}));
    launcher.click(FULL_CHECK_X, ROW_Y);
    launcher.pointer_away();

    const std::string next = LAUNCHER_PROBE_NEXT_VERSION;
    ASSERT_TRUE(launcher.wait_for_log("putting the old launcher back", 60s)) << launcher.process->out_so_far();
    const std::string old_log = launcher.process->out_so_far();
    EXPECT_NE(old_log.find("ERROR launcher::app: launcher " + next +
                           " ended before its window drew a frame; putting the old launcher back"),
              std::string::npos)
        << old_log;
    EXPECT_EQ(old_log.find("takes over"), std::string::npos) << old_log;
    // The line is written as the file goes back.
    for (int i = 0; i < 50 && launchers_in(game).size() != 1; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(launchers_in(game), std::vector<std::string>{"korvane-launcher"});
    EXPECT_EQ(test::read_file(game / "korvane-launcher"), test::read_file(LAUNCHER_PROBE_BIN));
    // The new one said why, in the log file a player can send.
    const std::string log_file = test::read_file(launcher.config_dir() / "launcher.log");
    const auto own_part = log_file.find("korvane Launcher " + next + " starting");
    ASSERT_NE(own_part, std::string::npos) << log_file;
    EXPECT_NE(log_file.find("ERROR launcher::app: cannot start the window system", own_part), std::string::npos)
        << log_file;

    // The old window is back, ready to play, with the notice.
    EXPECT_EQ(launcher.xdotool({"search", "--onlyvisible", "--name", "korvane Launcher"}).out,
              launcher.id + "\n");
    EXPECT_TRUE(launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
        return near(screen.window_pixel(START_FILL_X, ROW_Y), START_LIT);
    })) << old_log;
    launcher.click(870, 19);
    EXPECT_EQ(launcher.process->wait(10s).exit_code, 0);

    // Started again from the game folder, it is the old launcher.
    launcher.own_env.clear();
    ASSERT_EQ(launcher.start({(game / "korvane-launcher").string()}, {{"SPDLOG_LEVEL", "launcher=debug"}}), "");
    ASSERT_TRUE(launcher.wait_for_log("first frame drawn")) << launcher.process->out_so_far();
    EXPECT_NE(launcher.process->out_so_far().find(fmt::format("korvane Launcher {} starting", LAUNCHER_VERSION)),
              std::string::npos)
        << launcher.process->out_so_far();
    launcher.click(870, 19);
    EXPECT_EQ(launcher.process->wait(10s).exit_code, 0);
}

// Whatever keeps the new launcher from being installed, the old one stays in
// the game folder, ready to play, and the next check tries again.
TEST(WindowEndToEnd, TheOldLauncherStaysWhenTheNewOneCannotBeInstalled) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    enum class Fault { None, WrongDigest, CutMidFile };
    struct Row {
        const char* name;
        bool sign;
        const char* version;
        Fault fault;
        const char* log; // a line the old launcher logs
    };
    const Row rows[] = {
        {"unsigned manifest, launcher without the key", false, LAUNCHER_PROBE_NEXT_VERSION, Fault::None,
         "a launcher replaces itself only when it carries the publisher's key"},
        {"lower version", true, "0.0.1", Fault::None, "launcher moved to "},
        {"wrong digest", true, LAUNCHER_PROBE_NEXT_VERSION, Fault::WrongDigest, "sha256 mismatch"},
        {"server drops the connection mid-file", true, LAUNCHER_PROBE_NEXT_VERSION, Fault::CutMidFile,
         "the launcher was not updated: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LauncherSite release(row.sign, row.version);
        const std::string target = release.launcher_target();
        test::HttpsServer server([&](const test::Request& request) -> test::Response {
            const std::string path = request.target.substr(0, request.target.find('?'));
            if (!path.starts_with("/client/"))
                return {.status = 404};
            const fs::path file = release.site / path.substr(8);
            if (!fs::is_regular_file(file))
                return {.status = 404};
            std::string body = test::read_file(file);
            if (path == target && row.fault == Fault::WrongDigest)
                body[body.size() / 2] ^= 1;
            if (path == target && row.fault == Fault::CutMidFile)
                return {.body = body, .close_after = body.size() / 2};
            return {.body = body};
        });
        RunningLauncher launcher;
        const fs::path game = launcher.home / "Games/korvane";
        std::vector<std::string> options{"--tries", "1"};
        if (row.sign)
            options.insert(options.end(), {"--public-key", release.public_key.string()});
        ASSERT_EQ(start_against(launcher, server, options), "");
        launcher.click(FULL_CHECK_X, ROW_Y);
        launcher.pointer_away();
        ASSERT_TRUE(launcher.wait_for_log("patch complete", 60s)) << launcher.process->out_so_far();
        EXPECT_TRUE(launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
            return near(screen.window_pixel(START_FILL_X, ROW_Y), START_LIT);
        })) << launcher.process->out_so_far();
        const std::string log = launcher.process->out_so_far();
        EXPECT_NE(log.find(row.log), std::string::npos) << log;
        EXPECT_EQ(log.find("takes over"), std::string::npos) << log;
        EXPECT_EQ(launchers_in(game), std::vector<std::string>{"korvane-launcher"});
        EXPECT_EQ(test::read_file(game / "korvane-launcher"), test::read_file(LAUNCHER_PROBE_BIN))
            << "the old launcher, moved into the game folder";

        launcher.click(870, 19);
        EXPECT_EQ(launcher.process->wait(10s).exit_code, 0) << "the old launcher works and closes";
    }
}

} // namespace
} // namespace launcher::ui
