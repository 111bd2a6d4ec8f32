#pragma once

// The status display of the main window: the status section inside the
// glass panel (a row with title and detail, then the progress bar), which
// shows the newest worker event, and the notice under the action buttons.
//
// The texts come from plain functions that tests check; the drawing only
// reads `LauncherApp` and changes nothing of it (the bar keeps how far it
// has filled in ImGui's per-window storage). The window (draw_window)
// decides where both go. User-interface thread.

#include <optional>
#include <string>

#include "app/app_state.h"
#include "engine/progress/progress.h"
#include "engine/progress/transfer_rate.h"

namespace launcher::ui {

// Time left for people, to the nearest second under ten minutes and to the
// nearest minute above: "8 s left", "3 min 20 s left", "25 min left",
// "2 h 5 min left".
std::string format_time_left(double seconds);

// A manifest path ('/' between names) as this system writes paths: with
// '\' on Windows.
std::string native_separators(std::string path);

// What the status section shows for one event.
struct StatusTexts {
    std::string title;          // left of the row
    std::string detail;         // right-aligned; may be empty
    std::optional<float> bar;   // the bar's fraction; none: the sliding segment
    friend bool operator==(const StatusTexts&, const StatusTexts&) = default;
};

// "Retrying in 4 s (connection reset)": a request waits for its next try.
std::string retrying_text(const Retrying& retrying);

// The texts for `event`. A download's detail adds the speed and the time
// left of `rate` after the byte counts, when there are such figures:
// "16.0 MB / 48.3 MB · 4.0 MB/s · 8 s left". The bar fills by the bytes of
// a download and by the files of a check; it slides while the server is
// contacted and whenever the total is 0.
StatusTexts status_texts(const PatchEvent& event, const TransferRate::Estimate& rate = {});

// What it shows for a check the player cancelled: "Paused", how far it had
// come, and the bar where it stopped (drawn greyed).
StatusTexts paused_texts(const PausedCheck& paused);

// How full the bar is drawn while its fraction grows with the events: a
// new, larger value is eased to over EASE_SECONDS, fast at first, and the
// fill never goes back. Another kind of event (the next phase of a check,
// or a new check) starts again from empty.
struct BarFill {
    static constexpr float EASE_SECONDS = 0.2f;

    int kind = -1; // the PatchEvent variant the fill belongs to
    float from = 0, to = 0;
    float elapsed = EASE_SECONDS;

    // Takes in this frame's `target` for an event of `kind`, `dt` seconds
    // after the last frame, and returns the fill to draw.
    float follow(int kind, float target, float dt);
    float shown() const;
    bool moving() const { return elapsed < EASE_SECONDS; }
};

// The status row (title at 13 points in the text colour, detail right-aligned
// at 13 points in (181, 172, 163), the title cut with "…" when the two would
// meet), 6 points, then the bar, which asks for frames while it eases or
// slides. Draws nothing when there is no progress: the window leaves its own
// space then.
void draw_status_section(const LauncherApp& app);

// The notice over the available width at 13 points, red when the check
// failed and muted otherwise, each line centred: the sentence in up to
// NOTICE_LINES lines, then a failure's detail in up to DETAIL_LINES muted
// lines (wrap_text's rules: never inside a word, a path's middle cut first)
// and an "Open log folder" link. Hovering shows the detail whole. Always
// allocated, at least 20 high, so the layout stays put while there is no
// notice or a short one. Returns true when the link was clicked.
inline constexpr int NOTICE_LINES = 2;
inline constexpr int DETAIL_LINES = 2;
bool draw_notice_line(const LauncherApp& app);

} // namespace launcher::ui
