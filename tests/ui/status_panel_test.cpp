#include "ui/status_panel.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ui/fonts.h"
#include "ui/imgui_harness.h"
#include "ui/repaint.h"
#include "ui/theme.h"

namespace launcher::ui {
namespace {

using test::ImGuiHarness;
using test::NO_POINTER;
using test::pm;

constexpr float DT = 1.0f / 60;
// The harness window's content: x 8 to 892.
constexpr float LEFT = 8, RIGHT = 892;

const ImU32 TRACK = pm({58, 61, 66, 140}), TRACK_OUTLINE = pm({245, 226, 204, 30}),
            SEGMENT = IM_COL32(232, 161, 90, 255), SHADE = IM_COL32(184, 115, 51, 255), CLEAR = IM_COL32(0, 0, 0, 0);
const ImU32 TEXT = IM_COL32(241, 236, 230, 255), MUTED = IM_COL32(181, 172, 163, 255),
            RED = IM_COL32(224, 108, 108, 255);

TEST(FormatBytes, PicksTheUnitBeforeRounding) {
    const std::pair<std::uint64_t, const char*> rows[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {5000000, "4.8 MB"},
        {3ull << 30, "3.0 GB"},
        {1ull << 50, "1024.0 TB"},
        {~0ull, "16777216.0 TB"},
    };
    for (const auto& [bytes, text] : rows)
        EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(StatusTexts, FollowTheNewestEvent) {
    const std::pair<PatchEvent, StatusTexts> rows[] = {
        {PatchEvent::Connecting{}, {"Connecting", "", std::nullopt}},
        {PatchEvent::Checking{0, 0}, {"Checking files", "0 / 0", std::nullopt}},
        {PatchEvent::Checking{12, 2048}, {"Checking files", "12 / 2048", std::nullopt}},
        {PatchEvent::Updating{"system/vexa.exe", 0, 5000000}, {"Updating system/vexa.exe", "0 B / 4.8 MB", std::nullopt}},
        {PatchEvent::Updating{"data/a.pak", 1536, 1048575}, {"Updating data/a.pak", "1.5 KB / 1024.0 KB", std::nullopt}},
        {PatchEvent::Ready{}, {"Ready to play", "", 1.0f}},
        {PatchEvent::Failed{"requesting x: timed out"}, {"Failed", "", 0.0f}},
    };
    for (const auto& [event, expected] : rows) {
        const StatusTexts got = status_texts(event);
        EXPECT_EQ(got, expected) << describe(event) << " → " << got.title << " | " << got.detail;
    }
}

TEST(ProgressBar, DrawsTrackSegmentAndShade) {
    struct Row {
        const char* name;
        std::optional<float> fraction;
        float time; // input clock when drawn
        std::optional<std::pair<float, float>> segment;
        bool shade;
    };
    // Sliding: w = 884, s = 194.48, x0 = 8 − s + (2s + w) × t.
    const Row rows[] = {
        {"ready", 1.0f, DT, {{LEFT, RIGHT}}, true},
        {"half", 0.5f, DT, {{LEFT, 450}}, true},
        {"failed", 0.0f, DT, std::nullopt, false},
        {"entering, cut at the left", std::nullopt, 0.16f, {{LEFT, 135.296f}}, true},
        {"entering, 5 points visible", std::nullopt, 0.0064f, {{LEFT, 13.092f}}, false},
        {"leaving, cut at the right", std::nullopt, 1.28f, {{831.888f, RIGHT}}, true},
        {"leaving, 7 points visible", std::nullopt, 1.3472f, {{885.35f, RIGHT}}, false},
        {"gone", std::nullopt, 1.5f, std::nullopt, false},
        {"next cycle", std::nullopt, 1.76f, {{LEFT, 135.296f}}, true},
    };
    for (const auto& row : rows) {
        ImGuiHarness ui;
        ui.frame(row.time, NO_POINTER, false, [&] { progress_bar(row.fraction); });
        EXPECT_EQ(frame_requested(), !row.fraction) << row.name;

        const auto track = ui.extent(TRACK);
        ASSERT_TRUE(track) << row.name;
        EXPECT_EQ(track->min.x, LEFT);
        EXPECT_EQ(track->max.x, RIGHT);
        EXPECT_EQ(track->height(), 10);

        const auto segment = ui.extent(SEGMENT);
        ASSERT_EQ(segment.has_value(), row.segment.has_value()) << row.name;
        if (!segment) {
            EXPECT_EQ(ui.colours(), (std::set<ImU32>{TRACK, TRACK_OUTLINE})) << row.name;
            continue;
        }
        EXPECT_NEAR(segment->min.x, row.segment->first, 0.01) << row.name;
        EXPECT_NEAR(segment->max.x, row.segment->second, 0.01) << row.name;
        EXPECT_EQ(segment->height(), 10) << row.name;

        // The shade: transparent at the trailing end, dark at the leading
        // one, 5 points in from each.
        const auto light = ui.extent(CLEAR), dark = ui.extent(SHADE);
        ASSERT_EQ(light.has_value(), row.shade) << row.name;
        ASSERT_EQ(dark.has_value(), row.shade) << row.name;
        if (row.shade) {
            EXPECT_NEAR(light->min.x, row.segment->first + 5, 0.01) << row.name;
            EXPECT_EQ(light->width(), 0) << row.name;
            EXPECT_NEAR(dark->min.x, row.segment->second - 5, 0.01) << row.name;
            EXPECT_EQ(dark->width(), 0) << row.name;
            EXPECT_EQ(dark->height(), 10) << row.name;
        }
    }
}

TEST(StatusPanel, SectionShowsTitleLeftDetailRightAndTheBarBelow) {
    struct Row {
        const char* name;
        std::string path;
    };
    const Row rows[] = {
        {"short path", "system/vexa.exe"},
        {"path longer than the row is cut", "data/" + std::string(300, 'x') + ".pak"},
    };
    for (const auto& row : rows) {
        ImGuiHarness ui;
        LauncherApp app;
        app.progress = PatchEvent::Updating{row.path, 0, 5000000};
        ui.frame(DT, NO_POINTER, false, [&] { draw_status_section(app); });

        const auto title = ui.extent(TEXT), detail = ui.extent(MUTED), track = ui.extent(TRACK);
        ASSERT_TRUE(title && detail && track) << row.name;
        EXPECT_GE(title->min.x, LEFT) << row.name;
        EXPECT_LT(title->min.x, LEFT + 2) << row.name;
        EXPECT_NEAR(detail->max.x, RIGHT, 2) << row.name << ": not right-aligned";
        EXPECT_LT(title->max.x, detail->min.x - 5) << row.name;
        EXPECT_LE(title->max.y, 8 + 13 + 1) << "13-point text";
        // Row 13, item spacing 10, 6 more, then the 10-point bar.
        EXPECT_EQ(track->min.y, 8 + 13 + 10 + 6) << row.name;
        EXPECT_EQ(track->height(), 10) << row.name;
    }

    ImGuiHarness ui;
    LauncherApp idle;
    float y_before = 0, y_after = 0;
    ui.frame(DT, NO_POINTER, false, [&] {
        y_before = ImGui::GetCursorPosY();
        draw_status_section(idle);
        y_after = ImGui::GetCursorPosY();
    });
    EXPECT_TRUE(ui.colours().empty());
    EXPECT_EQ(y_after, y_before);
}

TEST(StatusPanel, NoticeLineIsCentredColouredAndCutWithATooltip) {
    struct Row {
        const char* name;
        std::optional<std::string> notice;
        std::optional<PatchEvent> progress;
        ImU32 colour;
    };
    const std::string long_notice =
        "Check failed: updating system/data.pak: " + std::string(200, 'y') + ": No space left on device.";
    const Row rows[] = {
        {"no notice", std::nullopt, std::nullopt, 0},
        {"after a check", "System check complete.", PatchEvent::Ready{}, MUTED},
        {"after a failure", "Check failed: cancelled.", PatchEvent::Failed{"cancelled"}, RED},
        {"launch error, idle", "Could not start the game.", std::nullopt, MUTED},
        {"too long", long_notice, PatchEvent::Failed{"x"}, RED},
    };
    for (const auto& row : rows) {
        ImGuiHarness ui;
        LauncherApp app;
        app.notice = row.notice;
        app.progress = row.progress;
        ImVec2 item;
        auto draw = [&] {
            draw_notice_line(app);
            item = ImGui::GetItemRectSize();
        };
        ui.frame(DT, NO_POINTER, false, draw);
        EXPECT_EQ(item.x, RIGHT - LEFT) << row.name;
        EXPECT_EQ(item.y, 20) << row.name;
        if (!row.notice) {
            EXPECT_TRUE(ui.colours().empty());
            continue;
        }
        EXPECT_EQ(ui.colours(), std::set<ImU32>{row.colour}) << row.name;
        const auto text = ui.extent(row.colour);
        ASSERT_TRUE(text);
        EXPECT_GE(text->min.x, LEFT) << row.name;
        EXPECT_LE(text->max.x, RIGHT) << row.name;
        if (*row.notice != long_notice) {
            EXPECT_NEAR(text->min.x + text->max.x, LEFT + RIGHT, 3) << row.name << ": not centred";
        }
        EXPECT_GE(text->min.y, 8) << row.name;
        EXPECT_LE(text->max.y, 28) << row.name;

        // Hovering shows the whole notice in a tooltip, a second draw list.
        EXPECT_EQ(ui.draw_lists(), 1) << row.name;
        ui.frame(DT, ImVec2(450, 18), false, draw);
        ui.frame(DT, ImVec2(450, 18), false, draw);
        EXPECT_EQ(ui.draw_lists(), 2) << row.name;
    }

    // The cut line ends in "…" (found by the glyph's place in the atlas).
    ImGuiHarness ui;
    LauncherApp app;
    app.notice = long_notice;
    const ImFontGlyph* ellipsis = nullptr;
    ui.frame(DT, NO_POINTER, false, [&] {
        ellipsis = font_for(13)->FindGlyphNoFallback(0x2026);
        draw_notice_line(app);
    });
    ASSERT_NE(ellipsis, nullptr);
    EXPECT_TRUE(ui.has_uv(ImVec2(ellipsis->U0, ellipsis->V0)));
}

} // namespace
} // namespace launcher::ui
