#include "ui/damage.h"

#include <gtest/gtest.h>

#include "ui/imgui_harness.h"

namespace launcher::ui {

std::ostream& operator<<(std::ostream& out, const PixelRect& r) {
    return out << "{" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << "}";
}

namespace {

using test::ImGuiHarness;
using test::NO_POINTER;

constexpr float DT = 1.0f / 60;
const PixelRect WHOLE{0, 0, 900, 520};
// A texture of its own, so the image below is a draw command apart from
// the text and shapes (which share the font atlas).
const ImTextureID ARTWORK = reinterpret_cast<ImTextureID>(42);

// Artwork over the lower part of the display, a line of text and a bar.
struct Scene {
    const char* text = "9 / 10";
    float bar_x = 100;
    ImU32 bar_colour = IM_COL32(232, 161, 90, 255);
    bool overlay = false;

    void draw() const {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ImGui::TextUnformatted(text);
        dl->AddImage(ARTWORK, ImVec2(0, 300), ImVec2(900, 520));
        dl->AddRectFilled(ImVec2(bar_x, 100), ImVec2(bar_x + 50, 120), bar_colour);
        if (overlay) // drawn over every window, from a draw list of its own
            ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32_WHITE);
    }
};

PixelRect damage_of(ImGuiHarness& imgui, FrameDamage& damage, const Scene& scene) {
    imgui.frame(DT, NO_POINTER, false, [&] { scene.draw(); });
    return damage.update(*ImGui::GetDrawData());
}

TEST(FrameDamage, FirstFrameIsWholeThenOnlyChangesCount) {
    ImGuiHarness imgui;
    FrameDamage damage;
    Scene scene;
    EXPECT_EQ(damage_of(imgui, damage, scene), WHOLE);
    EXPECT_TRUE(damage_of(imgui, damage, scene).empty());

    // Another draw list does not line up with the frame before.
    scene.overlay = true;
    EXPECT_EQ(damage_of(imgui, damage, scene), WHOLE);
    EXPECT_TRUE(damage_of(imgui, damage, scene).empty());

    damage.reset();
    EXPECT_EQ(damage_of(imgui, damage, scene), WHOLE);
}

TEST(FrameDamage, AMovedOrRecolouredShapeDamagesItsOldAndNewPlaceOnly) {
    ImGuiHarness imgui;
    FrameDamage damage;
    Scene scene;
    damage_of(imgui, damage, scene);

    // The bar moves right by 30: its old and new boxes, one pixel wider on
    // every side.
    scene.bar_x = 130;
    const PixelRect moved = damage_of(imgui, damage, scene);
    EXPECT_EQ(moved, (PixelRect{99, 99, 181, 121}));

    // Drawing it is then confined to that rectangle.
    ImDrawData& frame = *ImGui::GetDrawData();
    clip_draw_data(frame, moved);
    for (int l = 0; l < frame.CmdListsCount; ++l)
        for (const ImDrawCmd& cmd : frame.CmdLists[l]->CmdBuffer) {
            EXPECT_GE(cmd.ClipRect.x, 99);
            EXPECT_GE(cmd.ClipRect.y, 99);
            EXPECT_LE(cmd.ClipRect.z, 181);
            EXPECT_LE(cmd.ClipRect.w, 121);
        }

    scene.bar_colour = IM_COL32(236, 176, 116, 255);
    EXPECT_EQ(damage_of(imgui, damage, scene), (PixelRect{129, 99, 181, 121}));
}

TEST(FrameDamage, LongerTextDamagesOnlyItsOwnCommand) {
    ImGuiHarness imgui;
    FrameDamage damage;
    Scene scene;
    damage_of(imgui, damage, scene);

    // One more glyph: the text's command no longer lines up, so all it
    // draws counts; the artwork and the bar, drawn by later commands that
    // now sit elsewhere in the buffers, do not.
    scene.text = "10 / 10";
    const PixelRect grown = damage_of(imgui, damage, scene);
    const ImVec2 text = ImGui::CalcTextSize(scene.text);
    EXPECT_LE(grown.x0, 8);
    EXPECT_GE(grown.x1, 8 + text.x);
    EXPECT_LE(grown.y0, 8 + text.y / 2);
    EXPECT_LT(grown.x1, 100);
    EXPECT_LT(grown.y1, 100);
    EXPECT_TRUE(damage_of(imgui, damage, scene).empty());
}

} // namespace
} // namespace launcher::ui
