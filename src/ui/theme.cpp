// The window's style, glass buttons and colours.

#define IMGUI_DEFINE_MATH_OPERATORS
#include "ui/theme.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include <imgui_internal.h>

#include "ui/fonts.h"
#include "ui/repaint.h"

namespace launcher::ui {
namespace {

constexpr Rgba TEXT{241, 236, 230, 255};
constexpr Rgba CLEAR{0, 0, 0, 0};
constexpr Rgba ACCENT{232, 161, 90, 255};

constexpr double DISABLED_FACTOR = 0.45;
constexpr float HOVER_SECONDS = 0.15f;
constexpr float PRESS_SECONDS = 0.08f;
constexpr double RING_SECONDS = 0.4;
constexpr float PRESS_SHRINK = 0.045f;

constexpr Rgba BAR_TRACK{58, 61, 66, 140};
constexpr Rgba BAR_TRACK_OUTLINE{245, 226, 204, 30};
constexpr Rgba BAR_SEGMENT{232, 161, 90, 255};
constexpr Rgba BAR_SHADE{184, 115, 51, 255};
constexpr Rgba BAR_PAUSED_SEGMENT{150, 146, 140, 255};
constexpr Rgba BAR_PAUSED_SHADE{112, 109, 105, 255};
constexpr float BAR_HEIGHT = 10.0f;
constexpr float BAR_RADIUS = 5.0f;
constexpr float BAR_SHADE_INSET = 5.0f;
constexpr float BAR_CYCLE_SECONDS = 1.6f;
constexpr float BAR_SLIDER_SHARE = 0.22f;

std::uint8_t clamp_channel(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Fades a premultiplied colour: every channel, alpha included, times k,
// rounded half up. Double precision keeps exact halves exact (90 × 0.45 =
// 40.5 → 41).
Rgba fade(Rgba c, double k) {
    auto f = [k](std::uint8_t v) { return clamp_channel(std::floor(v * k + 0.5)); };
    return {f(c.r), f(c.g), f(c.b), f(c.a)};
}

// a + (b − a) × t per channel, rounded half away from zero.
Rgba mix(Rgba a, Rgba b, float t) {
    auto f = [t](std::uint8_t x, std::uint8_t y) { return clamp_channel(std::round(x + (double(y) - x) * t)); };
    return {f(a.r, b.r), f(a.g, b.g), f(a.b, b.b), f(a.a, b.a)};
}

ImVec4 to_vec4(Rgba premultiplied) {
    return {premultiplied.r / 255.0f, premultiplied.g / 255.0f, premultiplied.b / 255.0f, premultiplied.a / 255.0f};
}

enum class StrokeSide { Inside, Outside };

// Strokes the outline of `r` with a line `width` wide lying wholly inside or
// wholly outside its edge. (ImDrawList::AddRect centres its line half a
// point inside the edge, which is "inside" only for width 1.)
void stroke_rect(ImDrawList* dl, const ImRect& r, ImU32 col, float rounding, float width, StrokeSide side) {
    if ((col & IM_COL32_A_MASK) == 0)
        return;
    const float d = side == StrokeSide::Inside ? width * 0.5f : -width * 0.5f;
    dl->PathRect(r.Min + ImVec2(d, d), r.Max - ImVec2(d, d), std::max(0.0f, rounding - d));
    dl->PathStroke(col, ImDrawFlags_Closed, width);
}

// Moves the stored value under `key` linearly towards 1 or 0 over `seconds`
// and returns it; asks for another frame while it has not arrived.
float animate(ImGuiStorage& storage, ImGuiID key, bool on, float seconds, float dt) {
    float v = storage.GetFloat(key, 0.0f);
    const float target = on ? 1.0f : 0.0f;
    if (v != target) {
        const float step = seconds > 0 ? dt / seconds : 1.0f;
        v = on ? std::min(1.0f, v + step) : std::max(0.0f, v - step);
        storage.SetFloat(key, v);
        if (v != target)
            request_frame();
    }
    return v;
}

// The last click time, kept bit for bit as two ints (ImGuiStorage has no
// double). Input time is never negative, so a high word with the sign bit
// set (the default -1) means "none".
struct ClickKeys {
    ImGuiID high, low;
};

std::optional<double> load_click(ImGuiStorage& storage, ClickKeys keys) {
    const int high = storage.GetInt(keys.high, -1);
    if (high < 0)
        return std::nullopt;
    const auto bits = (std::uint64_t(std::uint32_t(high)) << 32) | std::uint32_t(storage.GetInt(keys.low, 0));
    return std::bit_cast<double>(bits);
}

void store_click(ImGuiStorage& storage, ClickKeys keys, double time) {
    const auto bits = std::bit_cast<std::uint64_t>(time);
    storage.SetInt(keys.high, int(std::uint32_t(bits >> 32)));
    storage.SetInt(keys.low, int(std::uint32_t(bits)));
}

void forget_click(ImGuiStorage& storage, ClickKeys keys) { storage.SetInt(keys.high, -1); }

} // namespace

Rgba premultiply(Rgba c) {
    auto f = [a = c.a](std::uint8_t v) { return std::uint8_t((v * a + 127) / 255); };
    return {f(c.r), f(c.g), f(c.b), c.a};
}

ImU32 to_imgui(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

ButtonPalette ButtonPalette::standard() {
    return {
        .fill = {232, 208, 184, 20},
        .fill_hover = {232, 208, 184, 40},
        .stroke = {245, 226, 204, 50},
        .stroke_hover = {245, 226, 204, 120},
        .text = TEXT,
        .accent = ACCENT,
        .corner_radius = 8,
    };
}

ButtonPalette ButtonPalette::primary() {
    return {
        .fill = {232, 161, 90, 255},
        .fill_hover = {236, 176, 116, 255},
        .stroke = {139, 58, 30, 255},
        .stroke_hover = {184, 115, 51, 255},
        .text = {27, 27, 29, 255},
        .accent = ACCENT,
        .corner_radius = 10,
    };
}

void apply_theme(ImGuiStyle& style) {
    ImGui::StyleColorsDark(&style);
    // Everything the theme leaves at ImGui's values still has to reach the
    // renderer premultiplied.
    for (ImVec4& c : style.Colors) {
        c.x *= c.w;
        c.y *= c.w;
        c.z *= c.w;
    }
    auto set = [&style](ImGuiCol idx, Rgba straight) { style.Colors[idx] = to_vec4(premultiply(straight)); };

    set(ImGuiCol_Text, TEXT);
    set(ImGuiCol_WindowBg, CLEAR);
    set(ImGuiCol_ChildBg, CLEAR);
    // The accent at 35 %, already premultiplied.
    style.Colors[ImGuiCol_TextSelectedBg] = to_vec4({81, 56, 32, 89});

    // Resting, hovered and pressed widgets: the warm light at rising opacity.
    const Rgba inactive{232, 208, 184, 18}, hovered{232, 208, 184, 34}, active{232, 208, 184, 46};
    set(ImGuiCol_FrameBg, inactive);
    set(ImGuiCol_FrameBgHovered, hovered);
    set(ImGuiCol_FrameBgActive, active);
    set(ImGuiCol_Button, inactive);
    set(ImGuiCol_ButtonHovered, hovered);
    set(ImGuiCol_ButtonActive, active);
    set(ImGuiCol_Border, {245, 226, 204, 40});
    set(ImGuiCol_BorderShadow, CLEAR);

    style.ItemSpacing = {10, 10};
    style.FramePadding = {14, 8};
    style.FrameRounding = 8;
    style.FrameBorderSize = 1;
    style.WindowBorderSize = 0;
    style.ChildBorderSize = 0;
}

ButtonResult glass_button(const char* label, std::optional<ImVec2> size, const ButtonPalette& palette, bool enabled,
                          LabelFont font) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems)
        return {};
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiID id = window->GetID(label);
    const char* label_end = ImGui::FindRenderedTextEnd(label);

    // 1–2. Label and size.
    const float font_size = font.size > 0 ? font.size : ImGui::GetFontSize();
    ImFont* label_font = font.size > 0 || font.strong ? font_for(font_size, font.strong) : ImGui::GetFont();
    ImVec2 label_size = label_font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, label, label_end);
    label_size.x = IM_FLOOR(label_size.x + 0.95f); // as ImGui::CalcTextSize
    const ImVec2 button_size = size ? *size : label_size + style.FramePadding * 2.0f;

    // 3. Allocation and interaction. A disabled button is no keyboard
    // navigation target. A clipped button is not interactive in ImGui, so it
    // stops here (and leaves its animations where they were).
    const ImRect r(window->DC.CursorPos, window->DC.CursorPos + button_size);
    ImGui::ItemSize(button_size, style.FramePadding.y);
    if (!ImGui::ItemAdd(r, id, nullptr, enabled ? ImGuiItemFlags_None : ImGuiItemFlags_NoNav))
        return {};
    ButtonResult result;
    bool held = false;
    if (enabled)
        result.clicked = ImGui::ButtonBehavior(r, id, &result.hovered, &held);
    else
        result.hovered = ImGui::ItemHoverable(r, id);

    // 4–5. Animations and the click time, in the window's storage under keys
    // derived from the button's id.
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const float dt = ImGui::GetIO().DeltaTime;
    const float h = animate(storage, ImHashStr("hover", 0, id), enabled && result.hovered, HOVER_SECONDS, dt);
    const float p = animate(storage, ImHashStr("press", 0, id), enabled && held, PRESS_SECONDS, dt);
    const ClickKeys click_keys{ImHashStr("click-hi", 0, id), ImHashStr("click-lo", 0, id)};
    const double now = ImGui::GetTime();
    if (result.clicked)
        store_click(storage, click_keys, now);

    // 7. The pressed button shrinks about its centre.
    const ImVec2 centre = r.GetCenter();
    const ImVec2 half = r.GetSize() * (0.5f * (1.0f - PRESS_SHRINK * p));
    const ImRect v(centre - half, centre + half);

    // 8. Colours, blended and faded in premultiplied form.
    Rgba fill = mix(premultiply(palette.fill), premultiply(palette.fill_hover), h);
    Rgba stroke = mix(premultiply(palette.stroke), premultiply(palette.stroke_hover), h);
    Rgba text = premultiply(palette.text);
    if (!enabled) {
        fill = fade(fill, DISABLED_FACTOR);
        stroke = fade(stroke, DISABLED_FACTOR);
        text = fade(text, DISABLED_FACTOR);
    }

    // 9–10. Body and border.
    ImDrawList* dl = window->DrawList;
    const float radius = palette.corner_radius;
    dl->AddRectFilled(v.Min, v.Max, to_imgui(fill), radius);
    stroke_rect(dl, v, to_imgui(stroke), radius, 1.0f, StrokeSide::Inside);

    // 11. The click ring: starts 1 point outside at 70 % and grows to 7
    // points while it fades, over 0.4 s.
    if (const auto clicked_at = load_click(storage, click_keys)) {
        const double t = (now - *clicked_at) / RING_SECONDS;
        if (t >= 0 && t < 1) {
            const double w = 1 - t;
            const float e = float((1 - w * w) * 6 + 1);
            const ImRect ring(v.Min - ImVec2(e, e), v.Max + ImVec2(e, e));
            const Rgba col = fade(premultiply(palette.accent), 0.7 * w);
            stroke_rect(dl, ring, to_imgui(col), std::min(radius + 3.0f, 255.0f), 2.0f, StrokeSide::Outside);
            request_frame();
        } else {
            forget_click(storage, click_keys);
        }
    }

    // 12. The label, centred in the (possibly shrunk) button.
    dl->AddText(label_font, font_size, centre - label_size * 0.5f, to_imgui(text), label, label_end);
    return result;
}

void progress_bar(std::optional<float> fraction, BarLook look) {
    const bool paused = look == BarLook::Paused;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems)
        return;
    const ImVec2 size(ImGui::GetContentRegionAvail().x, BAR_HEIGHT);
    const ImRect b(window->DC.CursorPos, window->DC.CursorPos + size);
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(b, 0))
        return;
    const float w = b.GetWidth();

    ImDrawList* dl = window->DrawList;
    dl->AddRectFilled(b.Min, b.Max, to_imgui(premultiply(BAR_TRACK)), BAR_RADIUS);
    stroke_rect(dl, b, to_imgui(premultiply(BAR_TRACK_OUTLINE)), BAR_RADIUS, 1.0f, StrokeSide::Inside);

    float left = b.Min.x, right = b.Min.x;
    if (fraction) {
        if (*fraction <= FLT_EPSILON)
            return;
        right = b.Min.x + w * std::min(*fraction, 1.0f);
    } else {
        // Enters at the left edge, crosses, leaves at the right, every 1.6 s.
        const float t = std::fmod(float(ImGui::GetTime()), BAR_CYCLE_SECONDS) / BAR_CYCLE_SECONDS;
        const float s = BAR_SLIDER_SHARE * w;
        const float x0 = b.Min.x - s + (2 * s + w) * t;
        left = std::max(x0, b.Min.x);
        right = std::min(x0 + s, b.Max.x);
        request_frame();
    }
    if (right - left <= 0)
        return;
    dl->AddRectFilled({left, b.Min.y}, {right, b.Max.y}, to_imgui(premultiply(paused ? BAR_PAUSED_SEGMENT : BAR_SEGMENT)), BAR_RADIUS);

    // A shade that darkens the segment towards its leading end.
    if (right - left > 2 * BAR_SHADE_INSET) {
        const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
        const ImU32 clear = to_imgui(CLEAR), dark = to_imgui(premultiply(paused ? BAR_PAUSED_SHADE : BAR_SHADE));
        const float l = left + BAR_SHADE_INSET, rr = right - BAR_SHADE_INSET;
        const auto base = ImDrawIdx(dl->_VtxCurrentIdx);
        dl->PrimReserve(6, 4);
        for (int i : {0, 1, 2, 0, 2, 3})
            dl->PrimWriteIdx(ImDrawIdx(base + i));
        dl->PrimWriteVtx({l, b.Min.y}, uv, clear);
        dl->PrimWriteVtx({rr, b.Min.y}, uv, dark);
        dl->PrimWriteVtx({rr, b.Max.y}, uv, dark);
        dl->PrimWriteVtx({l, b.Max.y}, uv, clear);
    }
}

} // namespace launcher::ui
