#pragma once

// Windowless ImGui frames for tests of the theme and the status panel.
//
// Builds a context with the launcher's fonts and theme (900 × 520 display,
// no renderer), runs frames with a scripted pointer and clock, and reads the
// colours and positions of the vertices the last frame produced. Line and
// fill anti-aliasing are off so that shapes have exact outlines: a fill's
// vertices span its rectangle, a stroke's vertices lie half its width either
// side of its centre line.

#include <algorithm>
#include <cfloat>
#include <optional>
#include <set>
#include <vector>

#include <imgui.h>

#include "ui/fonts.h"
#include "ui/repaint.h"
#include "ui/theme.h"

namespace launcher::ui::test {

inline const ImVec2 NO_POINTER{-FLT_MAX, -FLT_MAX};

// The bounding box of some vertices.
struct Extent {
    ImVec2 min{FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX};
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
};

class ImGuiHarness {
public:
    ImGuiHarness() : m_context(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(900, 520);
        load_fonts(io);
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        ImGuiStyle& style = ImGui::GetStyle();
        apply_theme(style);
        style.AntiAliasedLines = false;
        style.AntiAliasedFill = false;
        frame_requested(); // forget requests left by earlier tests
    }
    ~ImGuiHarness() { ImGui::DestroyContext(m_context); }
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    // One frame of `dt` seconds with the pointer at `pointer` and the left
    // button held when `down`. `draw` runs inside a window covering the
    // display (padding 8, no background), so items start at (8, 8).
    template <typename Draw>
    void frame(float dt, ImVec2 pointer, bool down, Draw&& draw) {
        top_level_frame(dt, pointer, down, [&] {
            const ImGuiIO& io = ImGui::GetIO();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(io.DisplaySize);
            ImGui::Begin("test", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                             ImGuiWindowFlags_NoSavedSettings);
            draw();
            ImGui::End();
        });
    }

    // The same frame with `draw` at the top level, for code that opens its
    // own windows (draw_window): they then get the pointer.
    template <typename Draw>
    void top_level_frame(float dt, ImVec2 pointer, bool down, Draw&& draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = dt;
        io.MousePos = pointer;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        draw();
        ImGui::Render();
        m_vertices.clear();
        m_lists = 0;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            const ImDrawList* list = data->CmdLists[i];
            m_vertices.insert(m_vertices.end(), list->VtxBuffer.begin(), list->VtxBuffer.end());
            ++m_lists;
        }
    }

    // Distinct vertex colours of the last frame.
    std::set<ImU32> colours() const {
        std::set<ImU32> out;
        for (const ImDrawVert& v : m_vertices)
            out.insert(v.col);
        return out;
    }

    // Where the vertices of colour `col` lie, of those within the box
    // [`min`, `max`] when one is given; none when there are none.
    std::optional<Extent> extent(ImU32 col, ImVec2 min = {-FLT_MAX, -FLT_MAX}, ImVec2 max = {FLT_MAX, FLT_MAX}) const {
        Extent e;
        bool any = false;
        for (const ImDrawVert& v : m_vertices) {
            if (v.col != col || v.pos.x < min.x || v.pos.y < min.y || v.pos.x > max.x || v.pos.y > max.y)
                continue;
            any = true;
            e.min = ImVec2(std::min(e.min.x, v.pos.x), std::min(e.min.y, v.pos.y));
            e.max = ImVec2(std::max(e.max.x, v.pos.x), std::max(e.max.y, v.pos.y));
        }
        return any ? std::optional<Extent>(e) : std::nullopt;
    }

    // Whether a vertex of the last frame has texture coordinates `uv` (a
    // glyph's corner in the font atlas).
    bool has_uv(ImVec2 uv) const {
        for (const ImDrawVert& v : m_vertices)
            if (v.uv.x == uv.x && v.uv.y == uv.y)
                return true;
        return false;
    }

    // Draw lists in the last frame (a tooltip adds one).
    int draw_lists() const { return m_lists; }

private:
    ImGuiContext* m_context;
    std::vector<ImDrawVert> m_vertices;
    int m_lists = 0;
};

inline ImU32 pm(Rgba straight) { return to_imgui(premultiply(straight)); }

} // namespace launcher::ui::test
