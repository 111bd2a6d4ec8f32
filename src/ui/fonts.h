#pragma once

// The launcher's fonts, embedded in the program (Noto Sans), loaded once
// into ImGui's atlas at the sizes the window uses.

#include <imgui.h>

namespace launcher::ui {

// Loads the fonts into the current ImGui context's atlas; the first one
// becomes the default. Call before the renderer builds its font texture.
void load_fonts(ImGuiIO& io, float text_scale = 1.15f);

// The loaded font closest to `size` points, regular or bold.
ImFont* font_for(float size, bool strong = false);

} // namespace launcher::ui
