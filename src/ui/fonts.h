#pragma once

// The launcher's fonts, embedded in the program (Noto Sans Regular and
// Bold), loaded once into ImGui's atlas at the sizes the window uses.
//
// ImGui draws each font at the size it was baked at, so the theme's text
// scale lives here: the default font, used by plain labels, ImGui buttons
// and glass_button labels without a size of their own, is ImGui's 13 points
// times `text_scale` (14.95 with the theme's 1.15). The sizes the window sets
// explicitly (12, 13, 15; bold 19) are baked as they are, plus the scaled
// small (9) and heading (18) sizes. Glyphs: Latin-1 (which includes ×) plus
// — … and U+FFFD, which ImGui then uses for characters it lacks.
// User-interface thread, except for add_fonts.

#include <imgui.h>

namespace launcher::ui {

// Adds the fonts to `atlas`, the scaled body font first (the font ImGui
// uses when none is chosen). Any thread, while no ImGui context uses the
// atlas.
void add_fonts(ImFontAtlas& atlas, float text_scale = 1.15f);

// Adds the fonts to `io.Fonts` and makes the scaled body font the default.
// Call once, before the renderer builds its font texture.
void load_fonts(ImGuiIO& io, float text_scale = 1.15f);

// The font in the current context's atlas whose size is closest to `size`
// points, bold when `strong`; falls back to the other weight, then to the
// current font, when the atlas has none of the wanted weight. Draw it at
// `size` (ImDrawList::AddText, or PushFont for sizes that were loaded).
ImFont* font_for(float size, bool strong = false);

} // namespace launcher::ui
