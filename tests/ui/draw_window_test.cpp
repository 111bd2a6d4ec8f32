/*
 * Pins down the window's decisions and small calculations: which actions are offered for a given
 * app state, where the button row sits, how title glyphs and hover fills look, and how paths
 * become display text. Most tests call a plain function with fixed inputs, in tables whose row
 * name labels a failure. The title strip test instead draws a whole frame through the ImGui
 * harness and measures the vertices it produced. The path tests are split by platform, because the
 * native path encoding decides which malformed names can occur.
 */
#include "ui/draw_window.h"

#include <optional>

#include <gtest/gtest.h>

#include "imgui_harness.h"
#include "support/temp_dir.h"

namespace launcher::ui {
namespace {

// Progress and phase are varied separately because they answer different questions. An unfinished
// event keeps the area on cancel even when the phase is already Idle, as after a cancel whose
// final event is pending. Start needs phase Ready: a Ready event with phase Idle does not enable
// it, while phase Ready with no event does.
TEST(ActionArea, FollowsProgressAndPhase) {
    launcher::test::TempDir dir;
    // A real file on disk, since the rows with a missing path or a folder expect start to stay
    // disabled.
    const auto exe = dir.write("system/vexa.exe", "game");
    struct Row {
        const char* name;
        std::optional<PatchEvent> progress;
        CheckPhase phase;
        std::optional<std::filesystem::path> game_exe;
        ActionArea expected;
    };
    const ActionArea idle_no_start{.cancel_only = false, .start_enabled = false, .change_enabled = true};
    const ActionArea idle_start{.cancel_only = false, .start_enabled = true, .change_enabled = true};
    const ActionArea busy{.cancel_only = true, .start_enabled = false, .change_enabled = false};
    const Row rows[] = {
        {"fresh start", std::nullopt, CheckPhase::Idle, exe, idle_no_start},
        {"connecting", PatchEvent::Connecting{}, CheckPhase::Checking, exe, busy},
        {"checking", PatchEvent::Checking{1, 2}, CheckPhase::Checking, exe, busy},
        {"updating", PatchEvent::Updating{"a", 1, 2}, CheckPhase::Checking, exe, busy},
        {"cancelled, final event pending", PatchEvent::Updating{"a", 1, 2}, CheckPhase::Idle, exe, busy},
        {"ready", PatchEvent::Ready{}, CheckPhase::Ready, exe, idle_start},
        {"ready, executable deleted", PatchEvent::Ready{}, CheckPhase::Ready, dir / "system/gone.exe", idle_no_start},
        {"ready, no executable known", PatchEvent::Ready{}, CheckPhase::Ready, std::nullopt, idle_no_start},
        {"ready, executable is a folder", PatchEvent::Ready{}, CheckPhase::Ready, dir / "system", idle_no_start},
        {"ready event after a cancel", PatchEvent::Ready{}, CheckPhase::Idle, exe, idle_no_start},
        {"failed", PatchEvent::Failed{"boom"}, CheckPhase::Failed, exe, idle_no_start},
        {"no progress but ready", std::nullopt, CheckPhase::Ready, exe, idle_start},
    };
    for (const auto& row : rows) {
        // A new app for each row, so no state carries over from the row before.
        LauncherApp app;
        app.progress = row.progress;
        app.phase = row.phase;
        app.config.game_exe = row.game_exe;
        EXPECT_EQ(action_area(app), row.expected) << row.name;
    }
}

// The close and minimise glyphs of the title strip are one size, whatever
// widths the font's "×" and "—" have.
TEST(TitleStrip, CloseAndMinimiseGlyphsAreOneSize) {
    test::ImGuiHarness ui;
    LauncherApp app;
    ImU32 text = 0;
    ui.frame(1.0f / 60, test::NO_POINTER, false, [&] {
        draw_window(app);
        text = ImGui::GetColorU32(ImGuiCol_Text);
    });
    // The strip's right end: minimise, then close, 26 points each, 10 apart.
    const auto minimise = ui.extent(text, ImVec2(826, 0), ImVec2(852, 38));
    // Minimise ends at 852, so close starts 10 further on at 862 and ends at 888.
    const auto close = ui.extent(text, ImVec2(862, 0), ImVec2(888, 38));
    ASSERT_TRUE(minimise && close);
    EXPECT_NEAR(minimise->width(), 11, 1.0);
    EXPECT_NEAR(close->width(), 11, 1.0);
    EXPECT_NEAR(close->height(), 11, 1.0);
    // Centres are compared, not heights: the dash is much flatter than the cross.
    EXPECT_NEAR((minimise->min.y + minimise->max.y) / 2, (close->min.y + close->max.y) / 2, 0.5) << "one line";
}

// The default row is 490 wide, so 800 leaves (800 - 490) / 2 = 155 on the left. For 490.1 the half
// is 0.05, or 1.6 steps of 1/32, which rounds to 2 steps = 0.0625. A window narrower than the row
// gives 0.
TEST(CentringSpace, CentresTheRowAndNeverGoesNegative) {
    EXPECT_EQ(centring_space(800), 155);
    EXPECT_EQ(centring_space(491), 0.5);
    EXPECT_EQ(centring_space(490.1f), 0.0625) << "rounded to 1/32 point";
    EXPECT_EQ(centring_space(490), 0);
    EXPECT_EQ(centring_space(300), 0);
    EXPECT_EQ(centring_space(800, 140), 330) << "Cancel alone";
}

// Full hover has alpha 56, and each channel is scaled by alpha / 255: 224 × 56 / 255 = 49.2,
// stored as 49. At half, alpha is 28 and the same channel gives 24.6, stored as 25.
TEST(TitleHoverFill, FadesThePremultipliedColour) {
    struct Row {
        const char* name;
        Rgba hover;
        float h;
        Rgba expected;
    };
    const Row rows[] = {
        {"close, full", {224, 108, 108, 255}, 1.0f, {49, 24, 24, 56}},
        {"close, half", {224, 108, 108, 255}, 0.5f, {25, 12, 12, 28}},
        {"minimise, full", {181, 172, 163, 255}, 1.0f, {40, 38, 36, 56}},
        {"off", {224, 108, 108, 255}, 0.0f, {0, 0, 0, 0}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(title_hover_fill(row.hover, row.h), row.expected) << row.name;
}

#ifdef _WIN32
// Windows names are UTF-16: no stray bytes, but there may be unpaired
// surrogates.
TEST(DisplayPath, ShowsUtf16NamesAsUtf8) {
    // The last character is a surrogate pair in UTF-16 and must come out as one four-byte
    // sequence, not two replacements.
    EXPECT_EQ(display_path(std::filesystem::path(L"C:\\Users\\\u00e9l\u00e8ve\\\U0001F600")),
              "C:\\Users\\\xC3\xA9l\xC3\xA8ve\\\xF0\x9F\x98\x80");
    // A high surrogate followed by a plain letter becomes U+FFFD (EF BF BD), and the letter
    // survives.
    EXPECT_EQ(display_path(std::filesystem::path(std::wstring(L"C:\\a") + wchar_t(0xD800) + L"x")),
              "C:\\a\xEF\xBF\xBDx");
    EXPECT_EQ(display_path(""), "");
}
#else
TEST(DisplayPath, ReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(display_path("/home/ana/Games/korvane"), "/home/ana/Games/korvane");
    EXPECT_EQ(display_path("/home/\xC3\xA9l\xC3\xA8ve"), "/home/\xC3\xA9l\xC3\xA8ve");
    // FF occurs nowhere in valid UTF-8, so that byte alone is replaced and the x after it is kept.
    EXPECT_EQ(display_path("/tmp/\xFF" "x"), "/tmp/\xEF\xBF\xBDx");
    // C3 announces a two-byte character, but the string ends there: one replacement stands for the
    // incomplete sequence.
    EXPECT_EQ(display_path("/tmp/\xC3"), "/tmp/\xEF\xBF\xBD") << "cut sequence at the end";
    EXPECT_EQ(display_path(""), "");
}
#endif

} // namespace
} // namespace launcher::ui
