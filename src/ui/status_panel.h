#pragma once

// The status display of the main window: the status section inside the
// glass panel (a row with title and detail, then the progress bar), which
// shows the newest worker event, and the one-line notice under the action
// buttons.
//
// The texts come from plain functions that tests check; the drawing only
// reads `LauncherApp` and changes nothing. The window (draw_window) decides
// where both go. User-interface thread.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/progress.h"

namespace launcher::ui {

// A byte count for people: "1023 B", "1.0 KB", "1024.0 KB" (the unit is
// chosen before rounding), "4.8 MB", up to "TB" which larger counts keep.
std::string format_bytes(std::uint64_t bytes);

// What the status section shows for one event.
struct StatusTexts {
    std::string title;          // left of the row
    std::string detail;         // right-aligned; may be empty
    std::optional<float> bar;   // the bar's fraction; none: the sliding segment
    friend bool operator==(const StatusTexts&, const StatusTexts&) = default;
};

StatusTexts status_texts(const PatchEvent& event);

// The status row (title at 13 points in the text colour, detail right-aligned
// at 13 points in (181, 172, 163), the title cut with "…" when the two would
// meet), 6 points, then the bar. Draws nothing when there is no progress:
// the window leaves its own space then.
void draw_status_section(const LauncherApp& app);

// A line over the available width, 20 high, always allocated so the layout
// stays put: the notice centred at 13 points, red when the check failed,
// muted otherwise, cut with "…" when too long; hovering shows it whole.
void draw_notice_line(const LauncherApp& app);

} // namespace launcher::ui
