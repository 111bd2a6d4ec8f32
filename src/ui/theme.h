#pragma once

// The window's look: ImGui style settings, the glass buttons and the
// progress bar.
//
// Colours are given as straight (unmultiplied) 8-bit RGBA and converted once
// to premultiplied form; the renderer blends premultiplied (GL_ONE,
// GL_ONE_MINUS_SRC_ALPHA), so every colour this module hands to ImGui, style
// colours and draw-list colours alike, is premultiplied, and fades multiply
// all four channels. Used on the user-interface thread only, inside an ImGui
// frame unless said otherwise.

#include <cstdint>
#include <optional>

#include <imgui.h>

namespace launcher::ui {

// An 8-bit colour with straight alpha (or, once converted, premultiplied).
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// c' = round(c × a ÷ 255) for r, g, b; alpha unchanged.
Rgba premultiply(Rgba straight);
// A premultiplied colour packed for ImGui draw lists.
ImU32 to_imgui(Rgba premultiplied);

// The colours of one glass button, straight alpha.
struct ButtonPalette {
    Rgba fill, fill_hover, stroke, stroke_hover, text, accent;
    std::uint8_t corner_radius = 8;

    static ButtonPalette standard(); // every action button but "Start"
    static ButtonPalette primary();  // "Start"
};

// Sets the theme's colours (dark base, text (241, 236, 230), transparent
// window and child backgrounds, translucent warm frames), spacing (items
// 10 × 10, frame padding 14 × 8) and widget looks (rounding 8, 1-point frame
// border) on `style`, and converts all its colours to premultiplied form.
// Calling it again starts again from ImGui's dark colours, so it is safe to
// repeat.
//
// Text sizes are not part of ImGuiStyle: the theme's 1.15 text scale is
// realised by load_fonts (fonts.h), which bakes the default font at
// 13 × 1.15 = 14.95 points.
//
// Notes for callers:
// - FrameBorderSize is 1 and ImGuiCol_Border is the resting widget outline;
//   ImGui has one border colour for all states, so hovered and pressed
//   widgets keep it (their fills do change). A frameless ImGui::Button (the
//   title-strip glyphs) needs FrameBorderSize 0 and transparent
//   ImGuiCol_Button* pushed around it.
// - Window and child borders are 0.
// - style.Alpha and BeginDisabled scale only the alpha channel, which is
//   wrong for premultiplied colours: leave Alpha at 1 and fade explicitly.
void apply_theme(ImGuiStyle& style);

// How a label is set: the theme's button text unless a size is given.
struct LabelFont {
    float size = 0;      // points; 0: the current font (the theme's button text, 14.95)
    bool strong = false; // bold
};

struct ButtonResult {
    bool clicked = false;
    bool hovered = false; // also reported for a disabled button
};

// A button painted in `palette` at the cursor, of `size` or fitted to the
// label plus twice the frame padding (28 × 16 with the theme); animated on
// hover (0.15 s) and press (0.08 s, shrinking by up to 4.5 %), with a ring
// that flashes around it for 0.4 s after a click. A disabled button is
// painted at 45 % and senses hovering only: it cannot be clicked or
// focused. The ImGui id comes from `label`; text after "##" is not shown.
// The animation state lives in the window's ImGui storage; while anything
// moves the button calls request_frame() (repaint.h).
ButtonResult glass_button(const char* label, std::optional<ImVec2> size, const ButtonPalette& palette, bool enabled,
                          LabelFont font = {});

// A 10-point bar over the available width: filled to `fraction` (clamped to
// 0..1), or with a segment sliding across it every 1.6 s when no fraction is
// given, in which case it requests frames (repaint.h) while drawn.
// How the filled part looks: the warm colour of a running check, or grey
// for one the player paused.
enum class BarLook { Running, Paused };
void progress_bar(std::optional<float> fraction, BarLook look = BarLook::Running);

} // namespace launcher::ui
