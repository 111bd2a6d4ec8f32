#pragma once

// Which part of the window a frame changes, found by comparing its ImGui
// draw data with the frame before.
//
// The window keeps what it drew in an off-screen canvas and repaints only
// the changed rectangle of it: while the progress bar slides, that is the
// bar, not the 900 × 520 of artwork behind it. A software renderer (Mesa
// llvmpipe) spends nearly all of a frame shading pixels, so this is most of
// the cost of an animation. Nothing changed means nothing to draw.
//
// The comparison works triangle by triangle within each draw command:
// a triangle whose vertices (position, texture coordinate, colour) differ
// damages the boxes of both its old and new shape. Commands
// that do not line up (another texture, clip rectangle or length) damage
// the boxes of all their old and new vertices, and draw lists that do not
// line up damage the whole display. Texture contents are assumed to stay as
// they were; the caller forgets the frame (`reset`) when they do not.

#include <vector>

#include <imgui.h>

namespace launcher::ui {

// A rectangle in display coordinates, whole pixels; empty when max <= min.
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

class FrameDamage {
public:
    // Compares `frame` with the one given last time and keeps it for the
    // next call. The result covers every pixel whose colour may differ
    // (anti-aliasing fringes included), within the display; the whole
    // display for the first frame after construction or `reset`.
    PixelRect update(const ImDrawData& frame);

    // Forgets the last frame, so that the next one counts as new.
    void reset() { m_valid = false; }

private:
    struct Command {
        ImVec4 clip;
        ImTextureID texture;
        unsigned vtx_offset, idx_offset, elem_count;
        bool callback;
    };
    struct List {
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices;
        std::vector<Command> commands;
    };
    std::vector<List> m_lists;
    ImVec2 m_display_pos{}, m_display_size{};
    bool m_valid = false;
};

// Trims every draw command of `frame` to `rect`; commands left with nothing
// to draw are skipped by the renderer.
void clip_draw_data(ImDrawData& frame, PixelRect rect);

} // namespace launcher::ui
