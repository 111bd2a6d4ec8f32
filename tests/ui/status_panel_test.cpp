#include "ui/status_panel.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

TEST(FormatTimeLeft, SecondsThenMinutesThenHours) {
    const std::pair<double, const char*> rows[] = {
        {-3, "0 s left"},
        {0, "0 s left"},
        {8.07, "8 s left"},
        {8.5, "9 s left"},
        {59.4, "59 s left"},
        {59.6, "1 min 0 s left"},
        {200, "3 min 20 s left"},
        {599.4, "9 min 59 s left"},
        {600, "10 min left"},
        {1529, "25 min left"},
        {3569, "59 min left"},
        {3599, "1 h 0 min left"},
        {7500, "2 h 5 min left"},
        {1e300, "277777 h 47 min left"},
    };
    for (const auto& [seconds, text] : rows)
        EXPECT_EQ(format_time_left(seconds), text) << seconds;
}

TEST(StatusTexts, FollowTheNewestEvent) {
    struct Row {
        PatchEvent event;
        TransferRate::Estimate rate;
        StatusTexts expected;
    };
    constexpr std::uint64_t MB = 1024 * 1024;
    const auto ratio = [](double part, double whole) { return static_cast<float>(part / whole); };
    const std::uint64_t world_done = 16 * MB, world_total = 48 * MB + 3 * MB / 10;
    const Row rows[] = {
        {PatchEvent::Connecting{}, {}, {"Connecting", "", std::nullopt}},
        {PatchEvent::Checking{0, 0}, {}, {"Checking files", "0 / 0", std::nullopt}},
        {PatchEvent::Checking{12, 2048}, {}, {"Checking files", "12 / 2048", ratio(12, 2048)}},
        {PatchEvent::Checking{2048, 2048}, {}, {"Checking files", "2048 / 2048", 1.0f}},
        {PatchEvent::Updating{"system/vexa.exe", 0, 5000000}, {}, {"Updating system/vexa.exe", "0 B / 5.0 MB", 0.0f}},
        {PatchEvent::Updating{"data/a.pak", 1536, 1048575},
         {},
         {"Updating data/a.pak", "1.5 KB / 1.0 MB", ratio(1536, 1048575)}},
        {PatchEvent::Updating{"data/world.pak", world_done, world_total},
         {4.0 * MB, (world_total - world_done) / (4.0 * MB)},
         {"Updating data/world.pak", "16.8 MB / 50.6 MB \u00B7 4.2 MB/s \u00B7 8 s left",
          ratio(world_done, world_total)}},
        {PatchEvent::Updating{"data/world.pak", world_done, world_total},
         {0.0, std::nullopt},
         {"Updating data/world.pak", "16.8 MB / 50.6 MB \u00B7 0 B/s", ratio(world_done, world_total)}},
        // Several large files share the line: none is named.
        {PatchEvent::Updating{"data/world.pak", world_done, world_total, 3},
         {},
         {"Updating 3 files", "16.8 MB / 50.6 MB", ratio(world_done, world_total)}},
        // A delta update: what crosses the line, and what the old files gave.
        {PatchEvent::Updating{"data/world.pak", world_done, world_total, 1, 1900 * MB},
         {4.0 * MB, (world_total - world_done) / (4.0 * MB)},
         {"Updating data/world.pak", "16.8 MB / 50.6 MB \u00B7 2.0 GB reused \u00B7 4.2 MB/s \u00B7 8 s left",
          ratio(world_done, world_total)}},
        // A transfer waits for its next try: the detail says so, then the
        // bytes again.
        {PatchEvent::Updating{"data/world.pak", world_done, world_total, 1, 0, Retrying{4, "connection reset"}},
         {4.0 * MB, (world_total - world_done) / (4.0 * MB)},
         {"Updating data/world.pak", "Retrying in 4 s (connection reset)", ratio(world_done, world_total)}},
        {PatchEvent::Connecting{Retrying{2, "HTTP 503"}}, {}, {"Connecting", "Retrying in 2 s (HTTP 503)", std::nullopt}},
        {PatchEvent::Updating{"data/empty.txt", 0, 0}, {}, {"Updating data/empty.txt", "0 B / 0 B", std::nullopt}},
        {PatchEvent::Ready{}, {}, {"Ready to play", "", 1.0f}},
        {PatchEvent::Failed{"requesting x: timed out"}, {}, {"Failed", "", 0.0f}},
    };
    for (const auto& [event, rate, expected] : rows) {
        const StatusTexts got = status_texts(event, rate);
        StatusTexts want = expected; // paths as the system writes them
        want.title = native_separators(want.title);
        EXPECT_EQ(got, want) << describe(event) << " \u2192 " << got.title << " | " << got.detail;
    }
    // A path in the title is written as the system writes paths.
    EXPECT_EQ(status_texts(PatchEvent::Updating{"system/vexa.exe", 1, 2}).title,
#ifdef _WIN32
              "Updating system\\vexa.exe");
#else
              "Updating system/vexa.exe");
#endif
}

// A paused check shows where it stopped: the bar stays there.
TEST(StatusTexts, PausedKeepsTheBarWhereTheCheckStopped) {
    const std::pair<PausedCheck, StatusTexts> rows[] = {
        {{CheckKind::Full, PatchEvent::Updating{"data/world.pak", 167'500'000, 300'300'000}},
         {"Paused", "167.5 MB / 300.3 MB", static_cast<float>(167.5 / 300.3)}},
        {{CheckKind::System, PatchEvent::Checking{3, 12}}, {"Paused", "3 / 12 files checked", 0.25f}},
        {{CheckKind::System, std::nullopt}, {"Paused", "", 0.0f}},
    };
    for (const auto& [paused, expected] : rows)
        EXPECT_EQ(paused_texts(paused), expected) << expected.detail;
}

TEST(BarFill, EasesTowardsEachLargerValueAndNeverGoesBack) {
    BarFill fill;
    std::vector<float> shown;
    auto frames = [&](int kind, float target, int count) {
        for (int i = 0; i < count; ++i)
            shown.push_back(fill.follow(kind, target, DT));
    };
    frames(2, 0.5f, 1);
    EXPECT_GT(shown.back(), 0.0f);
    EXPECT_LT(shown.back(), 0.5f) << "eased, not jumped";
    frames(2, 0.5f, 14); // past 0.2 s
    EXPECT_EQ(shown.back(), 0.5f);
    EXPECT_FALSE(fill.moving());

    // Smaller values hold the fill where it is, also half-way through an ease.
    frames(2, 0.2f, 3);
    EXPECT_EQ(shown.back(), 0.5f);
    frames(2, 0.9f, 2);
    EXPECT_TRUE(fill.moving());
    frames(2, 0.6f, 20);
    EXPECT_FLOAT_EQ(shown.back(), 0.9f);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_GE(shown[i], shown[i - 1]) << "frame " << i;

    // The next phase starts from empty.
    EXPECT_LT(fill.follow(3, 0.4f, DT), 0.4f);
    EXPECT_LT(fill.follow(1, 0.1f, DT), 0.1f);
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

// The segment's right end in the section drawn for each event in turn, one
// frame apart.
TEST(StatusPanel, BarFillsByTheCountsEasingAndNeverGoingBack) {
    ImGuiHarness ui;
    LauncherApp app;
    const float w = RIGHT - LEFT;
    auto segment_end = [&](float dt) -> std::optional<float> {
        ui.frame(dt, NO_POINTER, false, [&] { draw_status_section(app); });
        const auto segment = ui.extent(SEGMENT);
        return segment ? std::optional<float>(segment->max.x) : std::nullopt;
    };

    app.progress = PatchEvent::Checking{5, 10};
    std::vector<float> ends;
    std::vector<bool> asked; // for another frame, after each
    for (int i = 0; i < 20; ++i) {
        auto end = segment_end(DT);
        ASSERT_TRUE(end) << "frame " << i;
        ends.push_back(*end);
        asked.push_back(frame_requested());
    }
    EXPECT_NEAR(ends.front(), LEFT + w * 0.5f * 0.23f, w * 0.05f) << "eased in, fast at first";
    EXPECT_NEAR(ends.back(), LEFT + w * 0.5f, 0.01);
    EXPECT_TRUE(asked.front()) << "frames are asked for while the fill eases";
    EXPECT_FALSE(asked.back()) << "a bar at rest asks for none";

    // The download starts the bar again from empty and fills by bytes; a
    // smaller count than one already shown moves nothing back.
    app.progress = PatchEvent::Updating{"data/a.pak", 3 * 1024 * 1024, 4 * 1024 * 1024};
    for (int i = 0; i < 20; ++i)
        ends.push_back(segment_end(DT).value_or(LEFT));
    EXPECT_NEAR(ends.back(), LEFT + w * 0.75f, 0.01);
    app.progress = PatchEvent::Updating{"data/a.pak", 1 * 1024 * 1024, 4 * 1024 * 1024};
    EXPECT_NEAR(segment_end(DT).value_or(0), LEFT + w * 0.75f, 0.01);
    app.progress = PatchEvent::Updating{"data/b.pak", 4 * 1024 * 1024, 4 * 1024 * 1024};
    std::vector<float> last;
    for (int i = 0; i < 20; ++i)
        last.push_back(segment_end(0.05f).value_or(0));
    for (std::size_t i = 1; i < last.size(); ++i)
        EXPECT_GE(last[i], last[i - 1]) << "frame " << i;
    EXPECT_NEAR(last.back(), RIGHT, 0.01);

    // The end of the check shows its fixed bar at once.
    app.progress = PatchEvent::Failed{"x"};
    EXPECT_EQ(segment_end(DT), std::nullopt);
    app.progress = PatchEvent::Ready{};
    EXPECT_EQ(segment_end(DT), RIGHT);
}

// The notice: one centred sentence, muted or red for a failure; under a
// failure its detail in up to two muted lines and the log folder's link.
TEST(StatusPanel, NoticeIsCentredColouredAndWrapped) {
    const ImU32 LINK = IM_COL32(232, 161, 90, 255);
    struct Row {
        const char* name;
        std::optional<std::string> notice;
        std::optional<std::string> detail;
        std::optional<PatchEvent> progress;
        std::set<ImU32> colours;
        int lines; // 0: nothing drawn
        bool cut;
        bool tooltip;
    };
    const std::string chain =
        "updating data/maps/northern-reaches/world.pak: requesting "
        "https://patch.korvane.net/client/data/maps/northern-reaches/world.pak: Failed to connect to "
        "patch.korvane.net port 443 after 2 ms: Couldn't connect to server";
    std::string too_long;
    for (int i = 0; i < 12; ++i)
        too_long += "requesting https://patch.korvane.net/client/manifest.json: ";
    too_long += "Couldn't connect to server";
    const std::string unreachable =
        "Can't reach the update server. Check your connection and try again; downloaded data is kept.";
    const Row rows[] = {
        {"no notice", std::nullopt, std::nullopt, std::nullopt, {}, 0, false, false},
        {"after a check", "System check complete.", std::nullopt, PatchEvent::Ready{}, {MUTED}, 1, false, false},
        {"launch error, idle", "Could not start the game.", std::nullopt, std::nullopt, {MUTED}, 1, false, false},
        {"line breaks are blanks", "one\ntwo", std::nullopt, std::nullopt, {MUTED}, 1, false, false},
        {"a long notice is cut", too_long, std::nullopt, std::nullopt, {MUTED}, 2, true, true},
        {"a failure", unreachable, chain, PatchEvent::Failed{"x"}, {RED, MUTED, LINK}, 1 + 2 + 1, false, true},
        {"a failure cut", "The check failed.", too_long, PatchEvent::Failed{"x"}, {RED, MUTED, LINK}, 1 + 2 + 1, true,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ImGuiHarness ui;
        LauncherApp app;
        app.config.game_exe = "system/vexa.exe"; // no hint for an empty folder
        app.notice = row.notice;
        app.notice_detail = row.detail;
        app.progress = row.progress;
        ImVec2 item;
        const ImFontGlyph* ellipsis = nullptr;
        auto draw = [&] {
            ellipsis = font_for(13)->FindGlyphNoFallback(0x2026);
            draw_notice_line(app);
            item = ImGui::GetItemRectSize();
        };
        ui.frame(DT, NO_POINTER, false, draw);
        // 20 high for one line, as before; 13 more for each further line.
        EXPECT_EQ(item.x, RIGHT - LEFT);
        EXPECT_EQ(item.y, 20 + 13 * std::max(row.lines - 1, 0));
        EXPECT_EQ(ui.colours(), row.colours);
        if (!row.notice)
            continue;
        const ImU32 sentence = row.colours.contains(RED) ? RED : MUTED;
        const auto text = ui.extent(sentence);
        ASSERT_TRUE(text);
        EXPECT_GE(text->min.x, LEFT);
        EXPECT_LE(text->max.x, RIGHT);
        EXPECT_NEAR(text->min.x + text->max.x, LEFT + RIGHT, 3) << "not centred";
        // Glyph quads span their line's height, less the blank above capitals.
        EXPECT_GE(text->min.y, 8 + 3.5f);
        ASSERT_NE(ellipsis, nullptr);
        EXPECT_EQ(ui.has_uv(ImVec2(ellipsis->U0, ellipsis->V0)), row.cut);

        // Hovering shows the whole chain, or a notice that was cut, in a
        // tooltip: a second draw list.
        EXPECT_EQ(ui.draw_lists(), 1);
        ui.frame(DT, ImVec2(450, 18), false, draw);
        ui.frame(DT, ImVec2(450, 18), false, draw);
        EXPECT_EQ(ui.draw_lists(), row.tooltip ? 2 : 1);
    }
}

// The link under a failure is pressed where it is drawn, and only there.
TEST(StatusPanel, TheLogFolderLinkUnderAFailureCanBeClicked) {
    const ImU32 LINK = IM_COL32(232, 161, 90, 255);
    ImGuiHarness ui;
    LauncherApp app;
    app.config.game_exe = "system/vexa.exe";
    app.notice = "The check failed.";
    app.notice_detail = "requesting https://h/m.json: Couldn't connect to server";
    app.progress = PatchEvent::Failed{"x"};
    int pressed = 0;
    auto draw = [&] { pressed += draw_notice_line(app) ? 1 : 0; };
    ui.frame(DT, NO_POINTER, false, draw);
    const auto link = ui.extent(LINK);
    ASSERT_TRUE(link);
    const ImVec2 on_link((link->min.x + link->max.x) / 2, (link->min.y + link->max.y) / 2);
    // A press and release over the sentence above does nothing; over the
    // link it opens the folder once.
    for (ImVec2 at : {ImVec2(450, 12), on_link}) {
        ui.frame(DT, at, false, draw);
        ui.frame(DT, at, true, draw);
        ui.frame(DT, at, false, draw);
    }
    EXPECT_EQ(pressed, 1);
}

// A folder without the game says what to do when there is no notice.
TEST(StatusPanel, AnEmptyFolderShowsHowToInstall) {
    ImGuiHarness ui;
    LauncherApp app;
    ui.frame(DT, NO_POINTER, false, [&] { draw_notice_line(app); });
    EXPECT_EQ(ui.colours(), std::set<ImU32>{MUTED});
}

} // namespace
} // namespace launcher::ui
