#pragma once

// The launcher's process entry, apart from main() itself: logging, the
// single-instance guard, the window icon, the window and its loop, and the
// lock released once the window has closed.

#include "app/app_state.h"
#include "ui/window.h"

namespace launcher::ui {

// Runs the launcher with `services` (the built-in address, game server and
// roots unless a caller replaces them) and returns the exit status: 0, or 1
// with "Error: …" on standard error when the window cannot be opened.
int run_launcher(AppServices services = {}, FramePresentation presentation = FramePresentation::Automatic);

} // namespace launcher::ui
