#pragma once

// The download limit's control: a caption and a small button at the right
// end of the action row that name the player's limit, and the menu of
// limits the button opens above itself. A choice is saved at once
// (set_download_limit); a check takes the limit when it starts, and while
// one runs the menu says which limit it keeps.
//
// The choices and texts are plain functions that tests check; the drawing
// reads `LauncherApp` and applies a choice through app/app_state.h. The
// menu's keyboard highlight lives in the window's ImGui storage, whether it
// is open in ImGui's popup stack. User-interface thread, inside the main
// window (draw_window), which hands the menu the keys while it is open.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/app_state.h"
#include "ui/key_presses.h"

namespace launcher::ui {

// The limits the menu offers: none, then 1, 2, 5, 10, 20 and 50 MB/s
// (decimal, as the window writes sizes), with `current` among them in its
// place when it is another (a value from the settings file).
std::vector<std::optional<std::uint64_t>> limit_choices(std::optional<std::uint64_t> current);

// A limit as the button and the menu write it: "No limit", "20 MB/s", and
// for other values format_bytes a second: "1.5 MB/s", "300.0 KB/s".
std::string limit_text(std::optional<std::uint64_t> bytes_per_second);

// What the menu says under its choices while a check runs, none otherwise:
// "Applies from the next check.", or, once the chosen limit differs from
// the running check's, "This check keeps 20 MB/s; the next takes no limit."
std::optional<std::string> limit_note(const LauncherApp& app);

// The caption "SPEED LIMIT" (12 points, muted) over a small glass button
// naming the limit, the two right-aligned at `right` and centred in the
// row of `height` points from `top`. The button is the last item.
struct LimitButton {
    bool clicked = false;
    ImVec2 menu_anchor; // the caption's top right: where the menu's bottom right goes
};
LimitButton limit_button(const LauncherApp& app, float right, float top, float height);

// Opens the menu, its keyboard highlight on the current limit.
void open_limit_menu(const LauncherApp& app);
bool limit_menu_open();

// While the menu is open: draws it with its bottom right corner at
// `anchor` (above the button), follows the pointer and `keys` (Tab,
// Shift+Tab and the arrows move the highlight, Enter or Space chooses,
// Esc closes), applies a choice with set_download_limit and closes.
void draw_limit_menu(LauncherApp& app, const KeyPresses& keys, ImVec2 anchor);

} // namespace launcher::ui
