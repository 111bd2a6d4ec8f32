#pragma once

// The launcher's process entry, apart from main() itself: logging, the
// single-instance guard, the window icon, the window and its loop, and the
// lock released once the window has closed.

#include <string>
#include <vector>

#include "app/app_state.h"
#include "ui/window.h"

namespace launcher::ui {

// Runs the launcher with `services` (the built-in address, game server and
// roots unless a caller replaces them) and returns the exit status: 0, or 1
// with "Error: …" on standard error when the window cannot be opened.
//
// `args` are the program's arguments (without its name). A launcher started
// by the one it replaced finds its succession there (app/launcher_swap.h):
// it comes to the single-instance gate, opens its window as
// app/app_state.h says, reports its first frame and then takes the guard
// over from that one (app/instance.h). Once its window has drawn a frame,
// any launcher removes the old one's set-aside file beside its own, trying
// again in the background while that cannot go. A window that cannot be
// opened is logged, to the log file too.
int run_launcher(AppServices services = {}, FramePresentation presentation = FramePresentation::Automatic,
                 const std::vector<std::string>& args = {});

} // namespace launcher::ui
