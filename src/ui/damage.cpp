// What a frame changed, from its ImGui draw data.

#include "ui/damage.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace launcher::ui {
namespace {

// A bounding box in float display coordinates.
struct Box {
    // The box starts inside out, so the first point added sets all four edges. Adding a box that
    // is still empty changes nothing, and x1 < x0 tells that nothing was ever added.
    float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;

    void add(ImVec2 p) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    void add(const Box& b) {
        x0 = std::min(x0, b.x0);
        y0 = std::min(y0, b.y0);
        x1 = std::max(x1, b.x1);
        y1 = std::max(y1, b.y1);
    }
};

bool same_vertex(const ImDrawVert& a, const ImDrawVert& b) {
    // Floats are compared exactly, so even the smallest movement counts as a change.
    return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y && a.col == b.col;
}

// Whether two commands draw the same number of triangles the same way. Where
// their triangles lie in the buffers does not matter: an earlier command
// that grew shifts every later one.
bool same_command(const ImDrawCmd& now, const auto& before) {
    // Equal element counts also matter to the caller, which then walks both index ranges with the
    // same k.
    return now.ClipRect.x == before.clip.x && now.ClipRect.y == before.clip.y && now.ClipRect.z == before.clip.z &&
           now.ClipRect.w == before.clip.w && now.TextureId == before.texture && now.ElemCount == before.elem_count &&
           (now.UserCallback != nullptr) == before.callback;
}

// The box of the vertices one command draws.
Box command_box(const ImDrawVert* vertices, const ImDrawIdx* indices, unsigned vtx_offset, unsigned idx_offset,
                unsigned count) {
    // Clip rectangles are not applied, so the box may be larger than what shows, never smaller. A
    // count of 0 leaves it empty.
    Box box;
    for (unsigned k = 0; k < count; ++k)
        box.add(vertices[vtx_offset + indices[idx_offset + k]].pos);
    return box;
}

} // namespace

// Runs in three steps: decide whether the frames can be compared at all, gather the boxes of what
// differs, then store this frame. The results are returned only after storing, so the next call
// has the right frame to compare with whichever way this one ends.
PixelRect FrameDamage::update(const ImDrawData& frame) {
    // Rounded outwards, so a fractional display size still has its last pixel covered: a width of
    // 900.5 from 0 ends at 901.
    const PixelRect display{static_cast<int>(std::floor(frame.DisplayPos.x)),
                            static_cast<int>(std::floor(frame.DisplayPos.y)),
                            static_cast<int>(std::ceil(frame.DisplayPos.x + frame.DisplaySize.x)),
                            static_cast<int>(std::ceil(frame.DisplayPos.y + frame.DisplaySize.y))};
    // Equal list counts are also what keeps m_lists[l] in range in the loop below.
    bool whole = !m_valid || frame.CmdListsCount != static_cast<int>(m_lists.size()) ||
                 frame.DisplayPos.x != m_display_pos.x || frame.DisplayPos.y != m_display_pos.y ||
                 frame.DisplaySize.x != m_display_size.x || frame.DisplaySize.y != m_display_size.y;
    Box damage;

    for (int l = 0; l < frame.CmdListsCount && !whole; ++l) {
        const ImDrawList& now = *frame.CmdLists[l];
        const List& before = m_lists[l];
        if (static_cast<std::size_t>(now.CmdBuffer.Size) != before.commands.size()) {
            whole = true;
            break;
        }
        for (int c = 0; c < now.CmdBuffer.Size; ++c) {
            const ImDrawCmd& cmd = now.CmdBuffer[c];
            const Command& old = before.commands[c];
            // Two callbacks have no triangles to compare, so the pair counts as unchanged
            // whichever functions they name.
            if (cmd.UserCallback != nullptr && old.callback)
                continue;
            // Pairs of callbacks have already been passed over, so at most one side is a callback
            // here, and only the other side has shapes to add.
            if (!same_command(cmd, old) || cmd.UserCallback != nullptr || old.callback) {
                // Draws something else: both the old and the new shapes change.
                if (!cmd.UserCallback)
                    damage.add(command_box(now.VtxBuffer.Data, now.IdxBuffer.Data, cmd.VtxOffset, cmd.IdxOffset,
                                           cmd.ElemCount));
                if (!old.callback)
                    damage.add(command_box(before.vertices.data(), before.indices.data(), old.vtx_offset,
                                           old.idx_offset, old.elem_count));
                continue;
            }
            // Triangle by triangle, by what is drawn: indices differ when
            // vertices before them were added or removed.
            for (unsigned k = 0; k + 3 <= cmd.ElemCount; k += 3) {
                bool same = true;
                Box tri_now, tri_before;
                for (unsigned j = 0; j < 3; ++j) {
                    // The index is relative to the command's vertex offset. If four vertices were
                    // inserted ahead, the old index may be 5 and the new one 9, yet both lead to
                    // equal vertices and the triangle counts as unchanged.
                    const unsigned at_now = cmd.VtxOffset + now.IdxBuffer[static_cast<int>(cmd.IdxOffset + k + j)];
                    const unsigned at_before = old.vtx_offset + before.indices[old.idx_offset + k + j];
                    const ImDrawVert& a = now.VtxBuffer[static_cast<int>(at_now)];
                    const ImDrawVert& b = before.vertices[at_before];
                    // The loop does not stop at the first difference, because both boxes need all
                    // three corners.
                    same = same && same_vertex(a, b);
                    tri_now.add(a.pos);
                    tri_before.add(b.pos);
                }
                // The old shape's area needs repainting to uncover what lay behind it, the new
                // one's to show it.
                if (!same) {
                    damage.add(tri_now);
                    damage.add(tri_before);
                }
            }
        }
    }

    // Keep this frame for the next comparison.
    m_lists.resize(static_cast<std::size_t>(frame.CmdListsCount));
    for (int l = 0; l < frame.CmdListsCount; ++l) {
        const ImDrawList& now = *frame.CmdLists[l];
        List& keep = m_lists[l];
        // The contents are copied because ImGui reuses its draw buffers for the next frame; assign
        // also lets the kept vectors reuse their memory.
        keep.vertices.assign(now.VtxBuffer.begin(), now.VtxBuffer.end());
        keep.indices.assign(now.IdxBuffer.begin(), now.IdxBuffer.end());
        keep.commands.clear();
        for (const ImDrawCmd& cmd : now.CmdBuffer)
            keep.commands.push_back({cmd.ClipRect, cmd.TextureId, cmd.VtxOffset, cmd.IdxOffset, cmd.ElemCount,
                                     cmd.UserCallback != nullptr});
    }
    m_display_pos = frame.DisplayPos;
    m_display_size = frame.DisplaySize;
    m_valid = true;

    if (whole)
        return display;
    // No box was added, so nothing changed and the result is an empty rectangle.
    if (damage.x1 < damage.x0)
        return {};
    // Whole pixels, one more on every side for anything a rasteriser rounds
    // outwards, and no more than the display.
    PixelRect rect{static_cast<int>(std::floor(damage.x0)) - 1, static_cast<int>(std::floor(damage.y0)) - 1,
                   static_cast<int>(std::ceil(damage.x1)) + 1, static_cast<int>(std::ceil(damage.y1)) + 1};
    // Damage from 10.2 to 20.5 has become 9 to 22 by now; damage starting at 0.4 has become -1 and
    // is brought back to the display's edge at 0.
    rect.x0 = std::max(rect.x0, display.x0);
    rect.y0 = std::max(rect.y0, display.y0);
    rect.x1 = std::min(rect.x1, display.x1);
    rect.y1 = std::min(rect.y1, display.y1);
    // Damage wholly outside the display leaves the edges crossed; returning PixelRect{} gives
    // every empty result the same value.
    return rect.empty() ? PixelRect{} : rect;
}

// Changes the commands in place, so it belongs after FrameDamage::update on the same frame. Run
// earlier, the trimmed clip rectangles would be stored and compared, and would differ whenever the
// damage moved.
void clip_draw_data(ImDrawData& frame, PixelRect rect) {
    for (int l = 0; l < frame.CmdListsCount; ++l)
        for (ImDrawCmd& cmd : frame.CmdLists[l]->CmdBuffer) {
            // ClipRect holds the minimum corner in x and y and the maximum in z and w, so this
            // intersects the two: a clip from 0 to 900 with a rect from 300 to 420 becomes 300 to
            // 420.
            cmd.ClipRect.x = std::max(cmd.ClipRect.x, static_cast<float>(rect.x0));
            cmd.ClipRect.y = std::max(cmd.ClipRect.y, static_cast<float>(rect.y0));
            cmd.ClipRect.z = std::min(cmd.ClipRect.z, static_cast<float>(rect.x1));
            cmd.ClipRect.w = std::min(cmd.ClipRect.w, static_cast<float>(rect.y1));
        }
}

} // namespace launcher::ui
