/*
 * Checks the theme's colours and fonts and the glass button that is built on them. The colour
 * tests cover the premultiplied form in which everything is handed to ImGui; the button tests then
 * run scripted frames and compare the exact set of vertex colours, so an extra shape fails as
 * surely as a wrong shade. Hover, press and click ring depend on elapsed time, which is why the
 * button tests first draw a frame without the pointer and then choose frame lengths that land on a
 * known point of the animation.
 */
#include "ui/theme.h"

#include <cmath>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "ui/fonts.h"
#include "ui/imgui_harness.h"
#include "ui/repaint.h"

namespace launcher::ui {
namespace {

using test::ImGuiHarness;
using test::NO_POINTER;
using test::pm;

constexpr float DT = 1.0f / 60;

// The button's rectangle when it is the first item of the harness window.
ImVec2 centre_of(ImVec2 size) { return ImVec2(8 + size.x / 2, 8 + size.y / 2); }

// Channels are rounded to the nearest value, not cut: 208 × 40 / 255 = 32.6 becomes 33. Alpha 0
// clears the colour entirely and alpha 255 leaves it as it was.
TEST(Theme, PremultiplyRoundsEachColourChannel) {
    struct Row {
        Rgba straight, expected;
    };
    const Row rows[] = {
        {{232, 208, 184, 40}, {36, 33, 29, 40}},
        {{245, 226, 204, 120}, {115, 106, 96, 120}},
        {{232, 208, 184, 20}, {18, 16, 14, 20}},
        {{241, 236, 230, 255}, {241, 236, 230, 255}},
        {{255, 255, 255, 0}, {0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        const Rgba got = premultiply(row.straight);
        EXPECT_EQ(got, row.expected) << int(got.r) << "," << int(got.g) << "," << int(got.b) << "," << int(got.a);
    }
    // Packing must not premultiply a second time, so even small channels come out unchanged.
    EXPECT_EQ(to_imgui({1, 2, 3, 4}), IM_COL32(1, 2, 3, 4));
}

TEST(Theme, StyleIsPremultipliedAndLabelsUseTheThemeTextAndSize) {
    ImGuiHarness ui;
    const ImGuiStyle& style = ImGui::GetStyle();
    // A premultiplied channel can never exceed its alpha, so this catches any style colour that
    // was left straight. The margin absorbs float rounding.
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
        const ImVec4 c = style.Colors[i];
        EXPECT_TRUE(c.x <= c.w + 1e-6f && c.y <= c.w + 1e-6f && c.z <= c.w + 1e-6f)
            << ImGui::GetStyleColorName(i) << " is not premultiplied";
    }
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBg]), pm({232, 208, 184, 18}));
    EXPECT_EQ(style.ItemSpacing.x, 10);
    EXPECT_EQ(style.FramePadding.y, 8);

    float font_size = 0;
    ui.frame(DT, NO_POINTER, false, [&] {
        ImGui::TextUnformatted("Plain label");
        font_size = ImGui::GetFontSize();
    });
    EXPECT_EQ(ui.colours(), std::set<ImU32>{IM_COL32(241, 236, 230, 255)});
    EXPECT_FLOAT_EQ(font_size, 14.95f);
}

// A strong font asked for at 18 comes back as the 19-point one, so callers cannot count on getting
// the exact size they name.
TEST(Theme, FontsCoverTheWindowsGlyphsAtItsSizes) {
    ImGuiHarness ui;
    ui.frame(DT, NO_POINTER, false, [] {});
    struct Row {
        float size;
        bool strong;
        float expected;
    };
    const Row rows[] = {{14.95f, false, 14.95f}, {12, false, 12}, {13, false, 13},
                        {15, false, 15},         {19, true, 19},  {18, true, 19}};
    for (const auto& row : rows) {
        ImFont* font = font_for(row.size, row.strong);
        ASSERT_NE(font, nullptr);
        EXPECT_FLOAT_EQ(font->FontSize, row.expected) << row.size;
        // The lookup without fallback returns null for a missing glyph, where the ordinary one
        // would hide the gap behind a substitute.
        for (ImWchar glyph : {ImWchar(u'A'), ImWchar(u'é'), ImWchar(u'×'), ImWchar(u'—'), ImWchar(u'…'), ImWchar(0xFFFD)})
            EXPECT_NE(font->FindGlyphNoFallback(glyph), nullptr) << row.size << " lacks U+" << std::hex << glyph;
    }
    EXPECT_EQ(ImGui::GetIO().FontDefault, font_for(14.95f));
}

// The colours a glass button paints after the pointer has rested for
// `hover` seconds (over it when `over`): fill, border and label, premultiplied,
// and nothing else (no ring).
TEST(GlassButton, PaintsPaletteColoursBlendedByHover) {
    // Hover blends linearly over 0.15 s, so 0.075 s is half-way: a border red of 48 and 115 gives
    // 81.5, hence 82. A disabled button ignores hover in its colours and has each channel at 45 %,
    // alpha 255 × 0.45 = 114.75 becoming 115, yet it still reports the pointer as hovering.
    struct Row {
        const char* name;
        ButtonPalette palette;
        bool enabled;
        bool over;
        float hover;
        ImU32 fill, stroke, label;
    };
    const ButtonPalette standard = ButtonPalette::standard(), primary = ButtonPalette::primary();
    const Row rows[] = {
        {"standard at rest", standard, true, false, 0.3f, IM_COL32(18, 16, 14, 20), IM_COL32(48, 44, 40, 50),
         IM_COL32(241, 236, 230, 255)},
        {"standard fully hovered", standard, true, true, 0.3f, IM_COL32(36, 33, 29, 40), IM_COL32(115, 106, 96, 120),
         IM_COL32(241, 236, 230, 255)},
        // 81.5 and 24.5, 21.5 round away from zero.
        {"standard half hovered", standard, true, true, 0.075f, IM_COL32(27, 25, 22, 30), IM_COL32(82, 75, 68, 85),
         IM_COL32(241, 236, 230, 255)},
        {"primary fully hovered", primary, true, true, 0.3f, IM_COL32(236, 176, 116, 255), IM_COL32(184, 115, 51, 255),
         IM_COL32(27, 27, 29, 255)},
        {"disabled primary, pointer on it", primary, false, true, 0.3f, IM_COL32(104, 72, 41, 115),
         IM_COL32(63, 26, 14, 115), IM_COL32(12, 12, 13, 115)},
    };
    const ImVec2 size(190, 46);
    for (const auto& row : rows) {
        ImGuiHarness ui;
        ButtonResult result;
        auto draw = [&] { result = glass_button("Start", size, row.palette, row.enabled, {19, true}); };
        // ImGui finds the window under the pointer among those of the frame before, so one frame
        // has to pass before hover can register. The second frame then carries the whole hover
        // time in its length.
        ui.frame(DT, NO_POINTER, false, draw);
        ui.frame(row.hover, row.over ? centre_of(size) : NO_POINTER, false, draw);
        EXPECT_EQ(result.hovered, row.over) << row.name;
        EXPECT_EQ(ui.colours(), (std::set<ImU32>{row.fill, row.stroke, row.label})) << row.name;
    }
}

TEST(GlassButton, DisabledButtonIgnoresClicks) {
    ImGuiHarness ui;
    const ImVec2 size(190, 46);
    ButtonResult result;
    auto draw = [&] { result = glass_button("Start", size, ButtonPalette::primary(), false, {19, true}); };
    ui.frame(DT, NO_POINTER, false, draw);
    // Two full clicks, press and release. The colours are checked in every frame, so neither a
    // press nor a ring may show.
    for (bool down : {true, false, true, false}) {
        ui.frame(DT, centre_of(size), down, draw);
        EXPECT_FALSE(result.clicked);
        EXPECT_EQ(ui.colours(),
                  (std::set<ImU32>{IM_COL32(104, 72, 41, 115), IM_COL32(63, 26, 14, 115), IM_COL32(12, 12, 13, 115)}));
    }
    // Requests add up until they are read, so this one check covers all the frames above.
    EXPECT_FALSE(frame_requested());
}

TEST(GlassButton, ClickRingGrowsAndFadesOverFourTenthsOfASecond) {
    ImGuiHarness ui;
    const ImVec2 size(140, 46);
    const ButtonPalette palette = ButtonPalette::standard();
    ButtonResult result;
    auto draw = [&] { result = glass_button("Check", size, palette, true); };
    const ImU32 fill = IM_COL32(36, 33, 29, 40), stroke = IM_COL32(115, 106, 96, 120),
                label = IM_COL32(241, 236, 230, 255);
    // The ring fades and its colour changes with time, so it is found as whatever is not fill,
    // border or label.
    auto ring = [&]() -> std::optional<test::Extent> {
        for (ImU32 c : ui.colours())
            if (c != fill && c != stroke && c != label)
                return ui.extent(c);
        return std::nullopt;
    };

    ui.frame(DT, NO_POINTER, false, draw);
    ui.frame(0.3f, centre_of(size), false, draw);
    // Pressing alone is no click and starts no ring; both come with the release, in the same
    // frame.
    ui.frame(0.3f, centre_of(size), true, draw);
    EXPECT_FALSE(result.clicked);
    EXPECT_FALSE(ring());
    // Released: the click, and at once the ring, the accent at 70 % whose
    // 2-point line starts 1 point outside the button (the press is over).
    ui.frame(0.3f, centre_of(size), false, draw);
    ASSERT_TRUE(result.clicked);
    EXPECT_TRUE(frame_requested());
    const auto body = ui.extent(fill);
    ASSERT_TRUE(body);
    EXPECT_FLOAT_EQ(body->width(), 140);
    // The accent times 0.7, alpha included: 232 × 0.7 = 162.4 gives 162 and 255 × 0.7 = 178.5
    // gives 179.
    const auto first = ui.extent(IM_COL32(162, 113, 63, 179));
    ASSERT_TRUE(first) << "no ring at 70 % of the accent";
    // The gap of 1 point plus the line's width of 2 puts the outer edge 3 points out.
    EXPECT_NEAR(first->min.x, body->min.x - 3, 0.01);
    EXPECT_NEAR(first->max.y, body->max.y + 3, 0.01);

    // Half-way (w = 0.5): 1 + 0.75 × 6 = 5.5 points out.
    ui.frame(0.2f, centre_of(size), false, draw);
    // The growth slows towards the end: 0.75 is 1 − 0.5². The outer edge adds the line's 2 points,
    // 7.5 in all.
    const auto half = ring();
    ASSERT_TRUE(half);
    EXPECT_NEAR(half->min.x, body->min.x - 5.5 - 2, 0.01);
    EXPECT_NEAR(half->max.x, body->max.x + 5.5 + 2, 0.01);

    // Gone after 0.4 s, and no more frames wanted.
    ui.frame(0.25f, centre_of(size), false, draw);
    EXPECT_EQ(ui.colours(), (std::set<ImU32>{fill, stroke, label}));
    // Drops what the frames so far have asked for, so that the last check sees the next frame
    // alone.
    frame_requested();
    ui.frame(DT, centre_of(size), false, draw);
    EXPECT_FALSE(frame_requested());
}

TEST(GlassButton, PressedButtonShrinksAboutItsCentreWithTheLabelUnchanged) {
    ImGuiHarness ui;
    const ImVec2 size(140, 46);
    auto draw = [&] { glass_button("Check", size, ButtonPalette::standard(), true); };
    const ImU32 fill = IM_COL32(36, 33, 29, 40), label = IM_COL32(241, 236, 230, 255);

    ui.frame(DT, NO_POINTER, false, draw);
    ui.frame(0.3f, centre_of(size), false, draw);
    const auto rest = ui.extent(fill), rest_label = ui.extent(label);
    ASSERT_TRUE(rest && rest_label);
    EXPECT_FLOAT_EQ(rest->width(), 140);

    ui.frame(0.1f, centre_of(size), true, draw); // held longer than the 0.08 s press
    const auto pressed = ui.extent(fill), pressed_label = ui.extent(label);
    ASSERT_TRUE(pressed && pressed_label);
    // Both sides shrink to 95.5 %, so 140 becomes 133.7 and 46 becomes 43.93. Equal sums of the
    // two edges, before and during the press, show that the centre has not moved.
    EXPECT_NEAR(pressed->width(), 140 * 0.955, 1e-3);
    EXPECT_NEAR(pressed->height(), 46 * 0.955, 1e-3);
    EXPECT_NEAR(pressed->min.x + pressed->max.x, rest->min.x + rest->max.x, 1e-3);
    EXPECT_NEAR(pressed->min.y + pressed->max.y, rest->min.y + rest->max.y, 1e-3);
    EXPECT_EQ(pressed_label->min.x, rest_label->min.x);
    EXPECT_EQ(pressed_label->max.y, rest_label->max.y);
}

TEST(GlassButton, WithoutSizeFitsTheLabelPlusPadding) {
    ImGuiHarness ui;
    ImVec2 item, text;
    ui.frame(DT, NO_POINTER, false, [&] {
        glass_button("Change…", std::nullopt, ButtonPalette::standard(), true);
        // The size must be read before another item is drawn; measuring text adds no item.
        item = ImGui::GetItemRectSize();
        text = ImGui::CalcTextSize("Change…");
    });
    EXPECT_GT(text.x, 20);
    // Without a given size the button adds 14 points on the left and right and 8 above and below
    // the label.
    EXPECT_FLOAT_EQ(item.x, text.x + 28);
    EXPECT_FLOAT_EQ(item.y, text.y + 16);
    EXPECT_FLOAT_EQ(text.y, 14.95f);
}

} // namespace
} // namespace launcher::ui
