// Drawing the main window's content from LauncherApp.

#define IMGUI_DEFINE_MATH_OPERATORS
#include "ui/draw_window.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <vector>

#include <imgui_internal.h>

#include "base/utf8.h"
#include "ui/fonts.h"
#include "ui/key_presses.h"
#include "ui/limit_menu.h"
#include "ui/repaint.h"
#include "ui/status_panel.h"

namespace launcher::ui {
namespace {

// Layout, in points.
constexpr float BACKDROP_RADIUS = 16;
constexpr float TITLE_STRIP_HEIGHT = 38;
constexpr float TITLE_INSET_X = 12, TITLE_INSET_Y = 6;
constexpr float TITLE_BUTTON_MIN = 26;
constexpr float TITLE_GLYPH_HALF = 5.5f; // both glyphs 11 points wide
constexpr float TITLE_GLYPH_STROKE = 1.4f;
constexpr float TITLE_HOVER_RADIUS = 6;
constexpr float TITLE_HOVER_SECONDS = 0.12f;
constexpr float PAGE_LEFT = 34, PAGE_RIGHT = 34, PAGE_TOP = 8;
const ImVec2 LOGO_SIZE{560, 160.16f};
constexpr float LOGO_TO_PANEL = 6;
constexpr float PANEL_PAD_X = 16, PANEL_PAD_Y = 14;
constexpr float PANEL_RADIUS = 14;
constexpr float PANEL_MIN_CONTENT_HEIGHT = 234;
constexpr float CAPTION_SIZE = 12;
constexpr float PATH_SIZE = 13;
constexpr float SPACE_AFTER_ROW = 2, SPACE_AFTER_PATH = 12;
constexpr float SPACE_FOR_STATUS = 34;
constexpr float SPACE_BEFORE_ACTIONS = 14;
const ImVec2 STANDARD_BUTTON{140, 46};
const ImVec2 START_BUTTON{190, 46};
constexpr float START_TEXT_SIZE = 19;
constexpr float SPACE_BEFORE_NOTICE = 6;

constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba MUTED{181, 172, 163, 255};
constexpr Rgba PANEL_OUTLINE{245, 226, 204, 46};
constexpr Rgba CLOSE_HOVER{224, 108, 108, 255};
constexpr Rgba MINIMISE_HOVER{181, 172, 163, 255};

ImU32 col(Rgba straight) { return to_imgui(premultiply(straight)); }

// Narrows ImGui's idea of the available width to [left, right] and starts
// new lines at `left`, for the page and the panel; restores on exit.
class ScopedColumn {
public:
    ScopedColumn(float left, float right) : m_window(ImGui::GetCurrentWindow()) {
        m_indent = left - m_window->Pos.x - m_window->DC.Indent.x;
        ImGui::Indent(m_indent);
        m_content_right = std::exchange(m_window->ContentRegionRect.Max.x, right);
        m_work_right = std::exchange(m_window->WorkRect.Max.x, right);
    }
    ~ScopedColumn() {
        m_window->ContentRegionRect.Max.x = m_content_right;
        m_window->WorkRect.Max.x = m_work_right;
        ImGui::Unindent(m_indent);
    }
    ScopedColumn(const ScopedColumn&) = delete;
    ScopedColumn& operator=(const ScopedColumn&) = delete;

private:
    ImGuiWindow* m_window;
    float m_indent = 0, m_content_right = 0, m_work_right = 0;
};

// The size ImGui gives a button with `label` in the current font: the
// label plus the frame padding.
ImVec2 button_size_for(const char* label) {
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    return ImVec2(text.x + padding.x * 2, text.y + padding.y * 2);
}

// The 1-point outline inside the edge of `r`.
void outline_inside(ImDrawList* dl, ImVec2 min, ImVec2 max, ImU32 colour, float radius) {
    dl->AddRect(min + ImVec2(0.5f, 0.5f), max - ImVec2(0.5f, 0.5f), colour, std::max(radius - 0.5f, 0.0f), 0, 1.0f);
}

// One window button of the title strip: its glyph, drawn as strokes so that
// both glyphs are one size whatever the font has (the font's "×" is half
// the width of its "—"), with a hover highlight that fades in and out.
enum class TitleGlyph { Close, Minimise };

bool title_button(TitleGlyph glyph, Rgba hover, ImVec2 pos) {
    ImGui::PushID(glyph == TitleGlyph::Close ? "close" : "minimise");
    ImGui::SetCursorScreenPos(pos);
    const ImVec2 size(TITLE_BUTTON_MIN, TITLE_BUTTON_MIN);
    bool clicked = ImGui::InvisibleButton("##button", size);
    bool hovered = ImGui::IsItemHovered();
    {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 c = ImFloor(ImGui::GetItemRectMin() + size * 0.5f) + ImVec2(0.5f, 0.5f);
        const float h = TITLE_GLYPH_HALF;
        const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
        if (glyph == TitleGlyph::Close) {
            dl->AddLine(c - ImVec2(h, h), c + ImVec2(h, h), colour, TITLE_GLYPH_STROKE);
            dl->AddLine(c + ImVec2(-h, h), c + ImVec2(h, -h), colour, TITLE_GLYPH_STROKE);
        } else {
            dl->AddLine(c - ImVec2(h, 0), c + ImVec2(h, 0), colour, TITLE_GLYPH_STROKE);
        }
    }

    ImGuiStorage* storage = ImGui::GetStateStorage();
    float* h = storage->GetFloatRef(ImGui::GetID("hover"), 0.0f);
    const float target = hovered ? 1.0f : 0.0f;
    const float step = ImGui::GetIO().DeltaTime / TITLE_HOVER_SECONDS;
    *h = *h < target ? std::min(*h + step, target) : std::max(*h - step, target);
    if (*h != target)
        request_frame();
    if (*h > 0)
        ImGui::GetWindowDrawList()->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                                  to_imgui(title_hover_fill(hover, *h)), TITLE_HOVER_RADIUS);
    ImGui::PopID();
    return clicked;
}

// The path on one line at 13 points, cut with "…" when too long; hovering
// the cut text shows it whole.
void path_line(const std::string& text, float width) {
    ImFont* font = font_for(PATH_SIZE);
    ImGui::PushFont(font);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 text_size = ImGui::CalcTextSize(text.c_str());
    const ImVec2 max(pos.x + width, pos.y + ImGui::GetFontSize());
    ImGui::Dummy(ImVec2(width, ImGui::GetFontSize()));
    const bool cut = text_size.x > width;
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), pos, max, max.x, max.x, text.c_str(), nullptr, &text_size);
    ImGui::PopFont();
    if (cut && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", text.c_str());
}

// The controls the keyboard reaches, in Tab order.
enum class Control : int { Change, Check, FullCheck, Start, Cancel, Limit };

constexpr Rgba FOCUS_RING{232, 161, 90, 255};
constexpr float FOCUS_RING_GAP = 3, FOCUS_RING_RADIUS = 10;
constexpr float HINT_DELAY_SECONDS = 0.45f;

// The keyboard on the window's controls: Tab and Shift+Tab move a focus
// ring between those that can be pressed now, Enter and Space press the
// one with the ring, Esc cancels a running check. Nothing has the ring
// until Tab is first pressed. The focus lives in the window's storage
// between frames. (While the limit's menu is open, the keys are the
// menu's.)
class KeyboardFocus {
public:
    static KeyboardFocus load(const ActionArea& actions, const KeyPresses& presses) {
        KeyboardFocus keys;
        if (actions.cancel_only) {
            keys.m_order = {Control::Cancel};
        } else {
            if (actions.change_enabled)
                keys.m_order.push_back(Control::Change);
            keys.m_order.insert(keys.m_order.end(), {Control::Check, Control::FullCheck});
            if (actions.start_enabled)
                keys.m_order.push_back(Control::Start);
        }
        keys.m_order.push_back(Control::Limit);
        const int stored = ImGui::GetStateStorage()->GetInt(ImGui::GetID("##keyboard-focus"), -1);
        auto at = std::find(keys.m_order.begin(), keys.m_order.end(), static_cast<Control>(stored));
        if (stored >= 0 && at == keys.m_order.end()) // its control went: the row's first takes the ring
            at = std::find_if(keys.m_order.begin(), keys.m_order.end(),
                              [](Control c) { return c != Control::Change; });
        keys.m_index = stored >= 0 && at != keys.m_order.end() ? static_cast<int>(at - keys.m_order.begin()) : -1;

        const int n = static_cast<int>(keys.m_order.size());
        for (int i = 0; i < presses.tab; ++i)
            keys.m_index = keys.m_index < 0 ? 0 : (keys.m_index + 1) % n;
        for (int i = 0; i < presses.shift_tab; ++i)
            keys.m_index = keys.m_index < 0 ? n - 1 : (keys.m_index + n - 1) % n;
        keys.m_activate = keys.m_index >= 0 && presses.activate;
        keys.m_escape = presses.escape;
        return keys;
    }

    // The control just drawn as the last item was `clicked`, or pressed from
    // the keyboard; draws the ring around it when it has the focus.
    bool pressed(Control control, bool clicked) {
        if (m_index < 0 || m_order[static_cast<std::size_t>(m_index)] != control)
            return clicked;
        const ImVec2 gap(FOCUS_RING_GAP, FOCUS_RING_GAP);
        ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin() - gap, ImGui::GetItemRectMax() + gap,
                                            to_imgui(premultiply(FOCUS_RING)), FOCUS_RING_RADIUS, 0, 2.0f);
        return clicked || m_activate;
    }

    bool escape() const { return m_escape; }

    void store() const {
        const int focus = m_index < 0 ? -1 : static_cast<int>(m_order[static_cast<std::size_t>(m_index)]);
        ImGui::GetStateStorage()->SetInt(ImGui::GetID("##keyboard-focus"), focus);
    }

private:
    std::vector<Control> m_order;
    int m_index = -1;
    bool m_activate = false;
    bool m_escape = false;
};

// A short text shown while the pointer rests on the last item.
void hover_hint(const char* text) {
    if (!ImGui::IsItemHovered())
        return;
    if (GImGui->HoveredIdTimer < HINT_DELAY_SECONDS) {
        request_frame();
        return;
    }
    ImGui::SetTooltip("%s", text);
}

} // namespace

ActionArea action_area(const LauncherApp& app) {
    if (is_busy(app))
        return {.cancel_only = true, .start_enabled = false, .change_enabled = false};
    return {.cancel_only = false, .start_enabled = can_start(app), .change_enabled = true};
}

float centring_space(float available, float row_width) {
    return std::round(std::max((available - row_width) * 0.5f, 0.0f) * 32.0f) / 32.0f;
}

Rgba title_hover_fill(Rgba hover, float h) {
    const float k = 0.22f * std::clamp(h, 0.0f, 1.0f);
    auto scale = [k](std::uint8_t c) {
        return static_cast<std::uint8_t>(std::clamp(std::round(static_cast<float>(c) * k), 0.0f, 255.0f));
    };
    // Premultiplied at full opacity first, then faded as a whole.
    const Rgba p = premultiply(hover);
    return {scale(p.r), scale(p.g), scale(p.b), scale(p.a)};
}

namespace {

// The bytes of a path's name: POSIX names are bytes already; Windows names
// are UTF-16, turned into UTF-8 here, an unpaired surrogate becoming U+FFFD.
// (A template, so that only the branch of this system is compiled.)
template <typename Path>
std::string name_bytes(const Path& path) {
    if constexpr (std::is_same_v<typename Path::value_type, char>) {
        return path.native();
    } else {
        const auto& units = path.native();
        std::string out;
        out.reserve(units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            char32_t c = static_cast<char32_t>(units[i]);
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(units[++i]) - 0xDC00);
            else if (c >= 0xD800 && c <= 0xDFFF)
                c = 0xFFFD;
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (c >> 18));
                out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
}

} // namespace

std::string display_path(const std::filesystem::path& path) {
    const std::string raw = name_bytes(path);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto lead = static_cast<unsigned char>(raw[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (len != 0 && i + len <= raw.size() && is_valid_utf8(std::string_view(raw).substr(i, len))) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

WindowCommands draw_window(LauncherApp& app) {
    WindowCommands commands;
    // A start asked for in an earlier frame, whose notice is on screen now.
    run_pending_start(app);
    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("launcher", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar(2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 r_min = ImGui::GetWindowPos();
    const ImVec2 r_max = r_min + ImGui::GetWindowSize();

    // Backdrop; outside its rounded corners the clear colour leaves the
    // desktop visible.
    dl->AddImageRounded(reinterpret_cast<ImTextureID>(app.backdrop), r_min, r_max, ImVec2(0, 0), ImVec2(1, 1),
                        col(WHITE), BACKDROP_RADIUS);

    // Window buttons, right to left, vertically centred in the strip less
    // its insets. They come before the strip's drag area so that they, not
    // the strip, own the pointer over them.
    {
        const float area_top = r_min.y + TITLE_INSET_Y;
        const float area_height = TITLE_STRIP_HEIGHT - 2 * TITLE_INSET_Y;
        float right = r_max.x - TITLE_INSET_X;
        const ImVec2 close_size(TITLE_BUTTON_MIN, TITLE_BUTTON_MIN), minimise_size = close_size;
        ImVec2 close_pos(right - close_size.x, area_top + (area_height - close_size.y) * 0.5f);
        right = close_pos.x - style.ItemSpacing.x;
        ImVec2 minimise_pos(right - minimise_size.x, area_top + (area_height - minimise_size.y) * 0.5f);
        ImGui::PushID("title");
        commands.close = title_button(TitleGlyph::Close, CLOSE_HOVER, close_pos);
        commands.minimise = title_button(TitleGlyph::Minimise, MINIMISE_HOVER, minimise_pos);
        ImGui::PopID();
    }

    // Title strip: a drag that starts here moves the window; a plain click
    // does nothing. The drag lasts until the button is released, even when
    // the window catches up with the pointer.
    ImGui::SetCursorScreenPos(r_min);
    ImGui::InvisibleButton("title_strip", ImVec2(r_max.x - r_min.x, TITLE_STRIP_HEIGHT));
    {
        bool* dragging = ImGui::GetStateStorage()->GetBoolRef(ImGui::GetID("title_strip_drag"), false);
        if (!ImGui::IsItemActive())
            *dragging = false;
        else if (ImGui::IsMouseDragging(ImGuiMouseButton_Left))
            *dragging = true;
        if (*dragging)
            commands.drag_anchor = io.MouseClickedPos[ImGuiMouseButton_Left] - r_min;
    }

    // The page. The strip takes no room: the logo lies under it and lets
    // drags through.
    const float page_left = r_min.x + PAGE_LEFT, page_right = r_max.x - PAGE_RIGHT;
    const float page_width = page_right - page_left;
    ImGui::SetCursorScreenPos(ImVec2(page_left + (page_width - LOGO_SIZE.x) * 0.5f, r_min.y + PAGE_TOP));
    ImGui::Image(reinterpret_cast<ImTextureID>(app.logo), LOGO_SIZE);

    // The glass panel: its content goes into the upper channel while it is
    // measured, the glass and outline into the lower one afterwards.
    const float panel_top = ImGui::GetCursorScreenPos().y + LOGO_TO_PANEL;
    const float left = page_left + PANEL_PAD_X, right = page_right - PANEL_PAD_X;
    const float width = right - left;
    const float content_top = panel_top + PANEL_PAD_Y;
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    float content_bottom = content_top;
    {
        ScopedColumn column(left, right);
        const ActionArea actions = action_area(app);

        // Folder row: caption left, "Change…" right, centred on one line.
        const char* change_label = "Change\u2026";
        const ImVec2 change_size = button_size_for(change_label);
        const float row_height = std::max(change_size.y, CAPTION_SIZE);
        ImGui::PushFont(font_for(CAPTION_SIZE));
        ImGui::SetCursorScreenPos(ImVec2(left, content_top + (row_height - ImGui::GetFontSize()) * 0.5f));
        ImGui::PushStyleColor(ImGuiCol_Text, col(MUTED));
        ImGui::TextUnformatted("INSTALL FOLDER");
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::SetCursorScreenPos(ImVec2(right - change_size.x, content_top + (row_height - change_size.y) * 0.5f));
        const KeyPresses presses = take_key_presses();
        const bool menu_was_open = limit_menu_open();
        KeyboardFocus keys = KeyboardFocus::load(actions, menu_was_open ? KeyPresses{} : presses);
        const bool change_clicked =
            keys.pressed(Control::Change,
                         glass_button(change_label, std::nullopt, ButtonPalette::standard(), actions.change_enabled)
                             .clicked);
        float y = content_top + row_height + style.ItemSpacing.y;

        y += SPACE_AFTER_ROW;
        ImGui::SetCursorScreenPos(ImVec2(left, y));
        path_line(display_path(app.config.install_dir), width);
        y = ImGui::GetItemRectMax().y + style.ItemSpacing.y + SPACE_AFTER_PATH;

        if (!app.progress) {
            y += SPACE_FOR_STATUS;
        } else {
            ImGui::SetCursorScreenPos(ImVec2(left, y));
            draw_status_section(app);
            y = ImGui::GetItemRectMax().y + style.ItemSpacing.y;
        }
        y += SPACE_BEFORE_ACTIONS;

        // Action area. Clicks are collected first and at most one action
        // runs, after the whole row is drawn.
        bool cancel = false, check = false, full_check = false, start = false;
        if (actions.cancel_only) {
            ImGui::SetCursorScreenPos(ImVec2(left + centring_space(width, STANDARD_BUTTON.x), y));
            cancel = keys.pressed(Control::Cancel,
                                  glass_button("Cancel", STANDARD_BUTTON, ButtonPalette::standard(), true).clicked);
            cancel = cancel || keys.escape();
        } else {
            ImGui::SetCursorScreenPos(ImVec2(left + centring_space(width), y));
            check = keys.pressed(Control::Check,
                                 glass_button("Check", STANDARD_BUTTON, ButtonPalette::standard(), true).clicked);
            hover_hint("Checks the game's program files: fast");
            ImGui::SameLine();
            full_check = keys.pressed(
                Control::FullCheck, glass_button("Full Check", STANDARD_BUTTON, ButtonPalette::standard(), true).clicked);
            hover_hint("Checks every file of the game");
            ImGui::SameLine();
            start = keys.pressed(Control::Start,
                                 glass_button("Start", START_BUTTON, ButtonPalette::primary(), actions.start_enabled,
                                              LabelFont{.size = START_TEXT_SIZE, .strong = true})
                                     .clicked);
        }
        // The download limit, at the row's right end whatever the row holds.
        const LimitButton limit = limit_button(app, right, y, STANDARD_BUTTON.y);
        const bool limit_clicked = keys.pressed(Control::Limit, limit.clicked);
        if (const auto note = limit_note(app); note && !menu_was_open)
            hover_hint(note->c_str());
        keys.store();
        y += STANDARD_BUTTON.y + style.ItemSpacing.y + SPACE_BEFORE_NOTICE;
        ImGui::SetCursorScreenPos(ImVec2(left, y));
        const bool open_log = draw_notice_line(app);
        content_bottom = std::max(ImGui::GetItemRectMax().y, content_top + PANEL_MIN_CONTENT_HEIGHT);

        if (app.start_pending == LauncherApp::PendingStart::Asked) {
            start_notice_drawn(app);
            request_frame(); // the next one starts the game
        }
        // A click on the button while its menu is open has closed the menu.
        if (limit_clicked && !menu_was_open)
            open_limit_menu(app);
        draw_limit_menu(app, menu_was_open ? presses : KeyPresses{}, limit.menu_anchor);
        if (open_log)
            open_log_folder(app);
        if (cancel)
            cancel_check(app);
        else if (check)
            start_check(app, CheckKind::System);
        else if (full_check)
            start_check(app, CheckKind::Full);
        else if (start) {
            request_start(app);
            request_frame();
        }
        if (change_clicked)
            change_install_folder(app);
    }
    const ImVec2 p_min(page_left, panel_top), p_max(page_right, content_bottom + PANEL_PAD_Y);
    dl->ChannelsSetCurrent(0);
    dl->AddImageRounded(reinterpret_cast<ImTextureID>(app.glass), p_min, p_max, ImVec2(0, 0), ImVec2(1, 1), col(WHITE),
                        PANEL_RADIUS);
    outline_inside(dl, p_min, p_max, col(PANEL_OUTLINE), PANEL_RADIUS);
    dl->ChannelsMerge();

    ImGui::End();
    return commands;
}

} // namespace launcher::ui
