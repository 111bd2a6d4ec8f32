#pragma once

// The main window's content, rebuilt every frame from `LauncherApp`: the
// rounded backdrop, a home-made title strip (drag to move, minimise,
// close), the logo and the glass panel with the install folder, the status
// section, the action buttons and the speed limit (ui/limit_menu.h).
//
// Drawing reads the state and carries out what the user clicked through the
// state functions of app/app_state.h; what the window itself must do
// (close, minimise, follow a drag) comes back as `WindowCommands` for the
// shell. The decisions behind the controls are plain functions below, so
// tests check them without a window. User-interface thread only.

#include <filesystem>
#include <optional>
#include <string>

#include <imgui.h>

#include "app/app_state.h"
#include "ui/theme.h"

namespace launcher::ui {

// The window's size in points, which is the backdrop art's size.
inline constexpr int WINDOW_WIDTH = 900;
inline constexpr int WINDOW_HEIGHT = 520;

// What the user asked of the window this frame.
struct WindowCommands {
    bool close = false;
    bool minimise = false;
    // While the title strip is dragged: the point in window coordinates that
    // has to stay under the pointer.
    std::optional<ImVec2> drag_anchor;
};

// What the action area offers in a state.
struct ActionArea {
    bool cancel_only = false;   // a check runs: "Cancel" alone
    bool start_enabled = false; // "Start" (shown when not cancel_only)
    bool change_enabled = true; // "Change…"
    friend bool operator==(const ActionArea&, const ActionArea&) = default;
};
ActionArea action_area(const LauncherApp& app);

// The space before a row of `row_width` points that centres it in
// `available` points: never negative, rounded to 1/32 point.
float centring_space(float available, float row_width = 490.0f);

// The premultiplied fill of a title-strip button's hover highlight at
// animation value `h` (0 … 1): the hover colour at opacity 0.22 × h.
Rgba title_hover_fill(Rgba hover, float h);

// A path as UTF-8 for display: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Draws the whole window for this frame (between ImGui::NewFrame and
// ImGui::Render) and runs the actions the user clicked.
WindowCommands draw_window(LauncherApp& app);

} // namespace launcher::ui
