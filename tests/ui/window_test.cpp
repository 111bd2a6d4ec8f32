// The launcher's real window under Xvfb (llvmpipe): the program is started,
// driven with xdotool (drag, close, minimise under a window manager, the
// folder picker, hovering) and the screen is captured to check pixels
// against the blending the window promises. Skipped where Xvfb, xdotool or
// imagemagick are missing.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "ui/assets.h"
#include "ui/window_harness.h"

namespace launcher::ui {
namespace {

using namespace test_window;

TEST(Window, DrawsBackdropGlassAndButtonsPremultiplied) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    RunningLauncher launcher;
    const std::string failure = launcher.start();
    ASSERT_EQ(failure, "");
    launcher.pointer_away();

    const auto geometry = launcher.geometry();
    EXPECT_EQ(geometry.width, 900);
    EXPECT_EQ(geometry.height, 520);

    const Image backdrop = embedded_backdrop();
    auto art = [&](int x, int y) { return art_pixel(backdrop, x, y); };
    // Below its first 46 rows the glass is (0, 0, 0, 16): the backdrop
    // darkened by 16/255.
    auto glass = [&](int x, int y) { return over({0, 0, 0, 16}, art(x, y)); };

    // Points in window coordinates, away from text and edges; the button
    // row lies 324 … 370 with "Check" at x 205 and "Start" at x 505.
    struct Point {
        const char* name;
        int x, y;
        Rgb expected;
    };
    const Point points[] = {
        {"backdrop beside the panel", 12, 300, art(12, 300)},
        {"backdrop under the logo's clear part", 100, 60, art(100, 60)},
        {"glass, left padding", 40, 300, glass(40, 300)},
        {"glass, empty middle", 450, 295, glass(450, 295)},
        {"glass, right padding", 858, 420, glass(858, 420)},
        {"Check at rest", 213, 347, over({18, 16, 14, 20}, glass(213, 347))},
        {"Start disabled", 514, 347, over({104, 72, 41, 115}, glass(514, 347))},
        // Without a compositor transparent pixels show black.
        {"outside the rounded corner", 0, 0, Rgb{0, 0, 0}},
        {"outside the rounded corner, bottom right", 899, 519, Rgb{0, 0, 0}},
    };

    std::string failures;
    // The first frame can take a moment after the window maps.
    launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
        failures.clear();
        for (const auto& point : points) {
            const Rgb seen = screen.window_pixel(point.x, point.y);
            if (!near(seen, point.expected)) {
                std::ostringstream line;
                line << point.name << " at (" << point.x << ", " << point.y << "): saw " << seen << ", expected "
                     << point.expected << "\n";
                failures += line.str();
            }
        }
        return failures.empty();
    });
    EXPECT_EQ(failures, "");
}

TEST(Window, TitleStripDragMovesTheWindowAndCloseEndsTheProgram) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    RunningLauncher launcher;
    const std::string failure = launcher.start();
    ASSERT_EQ(failure, "");
    auto before = launcher.geometry();
    const int x0 = before.x, y0 = before.y;
    // Pointer events reach ImGui only once frames run: wait for the first
    // one, seen as the backdrop on the screen.
    const Image backdrop = embedded_backdrop();
    const bool drawn = launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
        return near(screen.window_pixel(12, 300), art_pixel(backdrop, 12, 300));
    });
    ASSERT_TRUE(drawn) << "no frame drawn within 10 s";

    // A plain click on the strip does nothing.
    launcher.xdotool({"mousemove", std::to_string(x0 + 300), std::to_string(y0 + 20), "click", "1"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(launcher.geometry().x, x0);

    // A drag moves the window by the pointer's way.
    launcher.xdotool({"mousemove", std::to_string(x0 + 300), std::to_string(y0 + 20), "mousedown", "1", "sleep",
                      "0.4", "mousemove", std::to_string(x0 + 330), std::to_string(y0 + 40), "sleep", "0.4",
                      "mousemove", std::to_string(x0 + 420), std::to_string(y0 + 90), "sleep", "0.4", "mouseup",
                      "1"});
    std::this_thread::sleep_for(600ms);
    auto after = launcher.geometry();
    EXPECT_EQ(after.x, x0 + 120);
    EXPECT_EQ(after.y, y0 + 70);

    // "×" sits at the strip's right end.
    launcher.xdotool({"mousemove", std::to_string(after.x + 870), std::to_string(after.y + 19), "sleep", "0.3",
                      "click", "1"});
    auto ended = launcher.process->wait(10s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST(Window, WithoutADisplayReportsTheErrorAndExits1) {
    if (!fs::exists(launcher_binary()))
        GTEST_SKIP() << "korvane-launcher is not built";
    test::TempDir home;
    auto result = test::run_process({launcher_binary().string()}, {
                                                                      {"DISPLAY", std::nullopt},
                                                                      {"WAYLAND_DISPLAY", std::nullopt},
                                                                      {"ASAN_OPTIONS", "detect_leaks=0"},
                                                                      {"HOME", home.path().string()},
                                                                      {"XDG_CONFIG_HOME", (home / "config").string()},
                                                                  });
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("Error: cannot start the window system: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
}

// With a compositor the window's unpainted corners let the desktop through;
// everything painted stays as it is.
TEST(Window, CornersOutsideTheBackdropAreTransparentUnderACompositor) {
    if (window_tools_missing() || !on_path("xcompmgr"))
        GTEST_SKIP() << MISSING_TOOLS << ", and xcompmgr";
    RunningLauncher launcher;
    ASSERT_TRUE(launcher.screen.ok());
    // GLFW picks a visual with alpha only while a compositor runs.
    test::ChildProcess compositor({"xcompmgr"}, {{"DISPLAY", launcher.screen.display()}});
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(launcher.start({launcher_binary().string()}, {{"SPDLOG_LEVEL", "launcher=debug"}}), "");
    ASSERT_TRUE(launcher.wait_for_log("first frame drawn")) << launcher.process->out_so_far();
    launcher.pointer_away();

    const Image backdrop = embedded_backdrop();
    // The backdrop's corners are rounded with a radius of 16: a 4 × 4 block
    // in each corner lies outside it.
    struct Corner {
        int x, y, dx, dy;
    };
    const Corner corners[] = {{0, 0, 1, 1}, {899, 0, -1, 1}, {0, 519, 1, -1}, {899, 519, -1, -1}};
    std::string failures;
    const bool settled = launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
        failures.clear();
        // The desktop as the compositor paints it, beside the window.
        const Rgb desktop = screen.window_pixel(1000, 600);
        if (desktop == Rgb{0, 0, 0})
            failures += "the desktop is black, so transparency cannot be told from black\n";
        for (const auto& c : corners)
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    const int x = c.x + i * c.dx, y = c.y + j * c.dy;
                    if (const Rgb seen = screen.window_pixel(x, y); seen != desktop) {
                        std::ostringstream line;
                        line << "corner pixel (" << x << ", " << y << ") is " << seen << ", the desktop " << desktop
                             << "\n";
                        failures += line.str();
                    }
                }
        for (auto [x, y] : {std::pair{12, 300}, {450, 8}, {20, 20}})
            if (!near(screen.window_pixel(x, y), art_pixel(backdrop, x, y)))
                failures += "backdrop changed at (" + std::to_string(x) + ", " + std::to_string(y) + ")\n";
        return failures.empty();
    });
    EXPECT_TRUE(settled) << failures;
}

// The X window state a window manager keeps: "Normal" or "Iconic".
std::string wm_state(const RunningLauncher& launcher) {
    const std::string out = test::run_process({"xprop", "-id", launcher.id, "WM_STATE"}, launcher.env).out;
    for (const char* state : {"Normal", "Iconic"})
        if (out.find(std::string("window state: ") + state) != std::string::npos)
            return state;
    return out;
}

// "—" asks the window manager to iconify the window; brought back, the
// window draws itself again.
TEST(Window, MinimiseIconifiesAndTheRestoredWindowIsRedrawn) {
    if (window_tools_missing() || !on_path("twm") || !on_path("xprop"))
        GTEST_SKIP() << MISSING_TOOLS << ", twm and xprop";
    RunningLauncher launcher;
    ASSERT_TRUE(launcher.screen.ok());
    // A plain window manager that places windows without asking and adds
    // no title bar.
    const fs::path rc = test::write_file(launcher.home / "twmrc", "RandomPlacement\nNoTitle\nUsePPosition \"on\"\n");
    test::ChildProcess manager({"twm", "-f", rc.string()}, {{"DISPLAY", launcher.screen.display()}});
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(launcher.start({launcher_binary().string()}, {{"SPDLOG_LEVEL", "launcher=debug"}}), "");
    ASSERT_TRUE(launcher.wait_for_log("first frame drawn")) << launcher.process->out_so_far();
    // The manager sets the state once it has taken the window in, which on
    // a loaded machine may come after the first frame.
    for (int i = 0; i < 50 && wm_state(launcher) != "Normal"; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(wm_state(launcher), "Normal");

    // On a loaded machine (the sanitizer build beside other work) a click
    // can land before the window takes input; once iconified, the window
    // gets no more clicks, so clicking again is harmless.
    for (int attempt = 0; attempt < 3 && wm_state(launcher) != "Iconic"; ++attempt) {
        launcher.click(835, 19);
        for (int i = 0; i < 50 && wm_state(launcher) != "Iconic"; ++i)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(wm_state(launcher), "Iconic");

    launcher.xdotool({"windowmap", launcher.id});
    launcher.pointer_away();
    const Image backdrop = embedded_backdrop();
    EXPECT_TRUE(launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
        return near(screen.window_pixel(12, 300), art_pixel(backdrop, 12, 300)) &&
               near(screen.window_pixel(100, 60), art_pixel(backdrop, 100, 60));
    })) << "the restored window was not drawn again";
    EXPECT_EQ(wm_state(launcher), "Normal");
}

// "Change…" opens the folder picker (yad's GTK file chooser here); the
// folder chosen there becomes the install folder and is saved.
TEST(Window, ChangeTakesTheFolderChosenInThePickerAndSavesIt) {
    if (window_tools_missing() || !on_path("yad") || on_path("zenity"))
        GTEST_SKIP() << MISSING_TOOLS << ", and yad as the folder picker";
    RunningLauncher launcher;
    // The picker opens in the current install folder, whose one subfolder
    // is the player's choice.
    const fs::path games = launcher.home / "Games", chosen = games / "korvane";
    fs::create_directories(chosen);
    test::write_file(launcher.config_dir() / "launcher.json", "{\"install_dir\": \"" + games.string() + "\"}\n");
    ASSERT_EQ(launcher.start({launcher_binary().string()}, {{"SPDLOG_LEVEL", "launcher=debug"}}), "");
    ASSERT_TRUE(launcher.wait_for_log("first frame drawn")) << launcher.process->out_so_far();

    launcher.click(811, 213);
    test::ChildProcess find({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Choose install folder"},
                            launcher.env);
    auto found = find.wait(20s);
    ASSERT_EQ(found.exit_code, 0) << "no folder picker appeared";
    const RunningLauncher::Geometry picker = launcher.geometry(found.out.substr(0, found.out.find('\n')));
    // The chooser's file list starts with the one subfolder; "OK" sits in
    // the bottom right corner.
    launcher.xdotool({"mousemove", std::to_string(picker.x + 216), std::to_string(picker.y + 111), "sleep", "0.3",
                      "click", "1", "sleep", "0.5", "mousemove", std::to_string(picker.x + picker.width - 46),
                      std::to_string(picker.y + picker.height - 21), "sleep", "0.3", "click", "1"});

    const fs::path settings = launcher.config_dir() / "launcher.json";
    std::string saved;
    for (int i = 0; i < 100 && saved.find(chosen.string()) == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        saved = fs::exists(settings) ? test::read_file(settings) : "";
    }
    EXPECT_NE(saved.find("\"install_dir\": \"" + chosen.string() + "\""), std::string::npos) << saved;
}

// Frames repaint only what changed: after the pointer has passed over every
// button and left, and their hover fades have run out, the window is what it
// was at the start. For each way frames reach the screen; the first frame
// is drawn whole in all of them. Drawing into the canvas may round an edge
// pixel's blend one step differently from drawing into the window, so a
// colour value counts as changed when it differs by more than 1.
class HoverTraces : public ::testing::TestWithParam<const char*> {};

TEST_P(HoverTraces, HoverAnimationsLeaveNoTraces) {
    if (window_tools_missing())
        GTEST_SKIP() << MISSING_TOOLS;
    RunningLauncher launcher;
    ASSERT_EQ(launcher.start({LAUNCHER_PROBE_BIN, "--frames", GetParam()}, {{"SPDLOG_LEVEL", "launcher=debug"}}), "");
    ASSERT_TRUE(launcher.wait_for_log("first frame drawn")) << launcher.process->out_so_far();
    launcher.pointer_away();
    std::this_thread::sleep_for(500ms);
    auto window_pixels = [](const RunningLauncher::Screen& screen) {
        std::vector<std::uint8_t> rgb;
        for (int y = 0; y < 520; ++y)
            for (int x = 0; x < 900; ++x) {
                const Rgb p = screen.window_pixel(x, y);
                rgb.insert(rgb.end(), {std::uint8_t(p.r), std::uint8_t(p.g), std::uint8_t(p.b)});
            }
        return rgb;
    };
    auto before = launcher.screenshot();
    ASSERT_TRUE(before);
    const auto at_start = window_pixels(*before);

    // Check, Full Check, Start, Change…, "—" and "×", slowly enough for
    // each hover to show.
    const auto g = launcher.geometry();
    std::vector<std::string> path;
    for (auto [x, y] : {std::pair{275, 347}, {425, 347}, {600, 347}, {811, 213}, {835, 19}, {870, 19}, {600, 250}})
        path.insert(path.end(), {"mousemove", std::to_string(g.x + x), std::to_string(g.y + y), "sleep", "0.3"});
    launcher.xdotool(path);
    launcher.pointer_away();

    std::size_t differing = 0;
    std::string where;
    EXPECT_TRUE(launcher.wait_for_screen([&](const RunningLauncher::Screen& screen) {
        const auto now = window_pixels(screen);
        differing = 0;
        where.clear();
        for (std::size_t i = 0; i < now.size(); ++i)
            if (std::abs(now[i] - at_start[i]) > 1) {
                ++differing;
                if (where.size() < 300)
                    where += fmt::format(" ({}, {}) {} → {}", i / 3 % 900, i / 3 / 900, at_start[i], now[i]);
            }
        return differing == 0;
    })) << differing << " colour values differ from the first frame:" << where;
}

INSTANTIATE_TEST_SUITE_P(Window, HoverTraces, ::testing::Values("automatic", "canvas", "whole"));

} // namespace
} // namespace launcher::ui
