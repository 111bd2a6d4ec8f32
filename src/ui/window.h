#pragma once

// The launcher's native window and its run loop: GLFW, OpenGL 3 and Dear
// ImGui.
//
// `run_window` opens the fixed, frameless, transparent 900 × 520 window,
// builds `LauncherApp` with its theme, fonts and textures, and runs the
// frames until the user closes the window. The loop sleeps until input
// arrives, the patch worker asks for a repaint (from its own thread; its
// requests are coalesced) or the drawing code has an animation running, and
// draws at most 60 frames a second whatever the cause. Everything is drawn
// with premultiplied alpha, and after the first frame only where a frame
// differs from the one before (ui/damage.h). It owns the GL context, the ImGui
// context and the textures for their whole life and runs on the main
// thread, which becomes the user-interface thread.

#include "app/app_state.h"
#include "base/error.h"
#include "ui/assets.h"

namespace launcher::ui {

inline constexpr const char* WINDOW_TITLE = "korvane Launcher";

// How frames reach the screen. `Automatic` picks the cheapest way the
// system offers; the others exist for tests and diagnosis.
enum class FramePresentation {
    Automatic,
    Canvas, // an off-screen copy repainted where frames change, swapped whole
    Whole,  // every frame drawn and swapped in full
};

// Runs the window with `icon` until it is closed; the application state is
// built from `services`, whose repaint and folder picker the window sets.
// An error when the window system, the window or its GL context cannot be
// set up.
Result<void> run_window(const Image& icon, AppServices services = {},
                        FramePresentation presentation = FramePresentation::Automatic);

} // namespace launcher::ui
