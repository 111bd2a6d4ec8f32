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
// it takes the single-instance guard over from that one, and opens as
// app/app_state.h says. Any launcher removes the old one's set-aside file
// beside its own, trying again in the background while that cannot go.
int run_launcher(AppServices services = {}, FramePresentation presentation = FramePresentation::Automatic,
                 const std::vector<std::string>& args = {});

} // namespace launcher::ui
