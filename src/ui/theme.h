#pragma once

// The window's look: ImGui style settings, the glass buttons and the
// progress bar.
//
// Colours are given as straight (unmultiplied) 8-bit RGBA and converted once
// to premultiplied form; the renderer blends premultiplied, so every colour
// handed to ImGui draw lists by this module is premultiplied. Used on the
// user-interface thread only.

#include <cstdint>
#include <optional>

#include <imgui.h>

namespace launcher::ui {

// An 8-bit colour with straight alpha.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// c' = round(c × a ÷ 255) for r, g, b; alpha unchanged.
Rgba premultiply(Rgba straight);
// A premultiplied colour packed for ImGui draw lists.
ImU32 to_imgui(Rgba premultiplied);

struct ButtonPalette {
    Rgba fill, fill_hover, stroke, stroke_hover, text, accent;
    std::uint8_t corner_radius = 8;

    static ButtonPalette standard();
    static ButtonPalette primary();
};

// Scales every text size by 1.15 and sets the theme's colours, spacing and
// widget looks on `style`. Each call scales again.
void apply_theme(ImGuiStyle& style);

// How a label is set: the theme's button text unless a size is given.
struct LabelFont {
    float size = 0;      // 0: the theme's button text size
    bool strong = false; // bold
};

struct ButtonResult {
    bool clicked = false;
    bool hovered = false;
};

// A button painted in `palette` at the cursor, of `size` or fitted to the
// label plus the button padding; animated on hover and press, with a ring
// that flashes after a click. A disabled button cannot be clicked.
ButtonResult glass_button(const char* label, std::optional<ImVec2> size, const ButtonPalette& palette, bool enabled,
                          LabelFont font = {});

// A 10-point bar over the available width: filled to `fraction`, or with a
// segment sliding across it when no fraction is given.
void progress_bar(std::optional<float> fraction);

} // namespace launcher::ui
