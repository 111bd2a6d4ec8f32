// Loading the embedded fonts into ImGui.

#include "ui/fonts.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace launcher::embedded {
extern const unsigned char noto_sans_regular[];
extern const std::size_t noto_sans_regular_size;
extern const unsigned char noto_sans_bold[];
extern const std::size_t noto_sans_bold_size;
} // namespace launcher::embedded

namespace launcher::ui {
namespace {

// Latin-1 (U+00D7 × among it), em dash, ellipsis, replacement character.
// ImGui's own Latin range stops at U+00FF.
const ImWchar GLYPH_RANGES[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x2026, 0x2026, 0xFFFD, 0xFFFD, 0};

// The weight is told by the name the atlas keeps for each font.
constexpr const char* REGULAR_NAME = "Noto Sans Regular";
constexpr const char* BOLD_NAME = "Noto Sans Bold";

bool is_bold(const ImFont* font) {
    return font->ConfigData != nullptr && std::strncmp(font->ConfigData->Name, BOLD_NAME, std::strlen(BOLD_NAME)) == 0;
}

ImFont* add_font(ImFontAtlas& atlas, bool bold, float size) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false; // the bytes live in the program image
    config.OversampleH = 3;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    std::snprintf(config.Name, sizeof config.Name, "%s, %.2f pt", bold ? BOLD_NAME : REGULAR_NAME, size);
    const unsigned char* data = bold ? embedded::noto_sans_bold : embedded::noto_sans_regular;
    const std::size_t data_size = bold ? embedded::noto_sans_bold_size : embedded::noto_sans_regular_size;
    // ImGui takes a mutable pointer but only reads the data when it does not
    // own it.
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(data_size), size, &config,
                                      GLYPH_RANGES);
}

ImFont* closest(float size, bool bold) {
    ImFont* best = nullptr;
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        if (is_bold(font) != bold)
            continue;
        if (best == nullptr || std::fabs(font->FontSize - size) < std::fabs(best->FontSize - size))
            best = font;
    }
    return best;
}

} // namespace

void add_fonts(ImFontAtlas& atlas, float text_scale) {
    // ImGui's style sizes: 13 for body, button and monospace text, 9 small,
    // 18 heading.
    const float body = 13.0f * text_scale;
    add_font(atlas, false, body);
    for (float size : {9.0f * text_scale, 18.0f * text_scale, 12.0f, 13.0f, 15.0f})
        add_font(atlas, false, size);
    add_font(atlas, true, body);
    add_font(atlas, true, 19.0f);
}

void load_fonts(ImGuiIO& io, float text_scale) {
    add_fonts(*io.Fonts, text_scale);
    io.FontDefault = io.Fonts->Fonts[0];
}

ImFont* font_for(float size, bool strong) {
    if (ImFont* font = closest(size, strong))
        return font;
    if (ImFont* font = closest(size, !strong))
        return font;
    return ImGui::GetFont();
}

} // namespace launcher::ui
