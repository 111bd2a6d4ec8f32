#pragma once

// Showing part of a frame, where the window system can.
//
// A swap copies the whole back buffer to the window and leaves the back
// buffer's contents undefined, so every frame must be drawn in full; a
// software renderer spends most of an animation frame on that. Where the
// window system can copy a rectangle of the back buffer to the window
// without swapping (GLX_MESA_copy_sub_buffer, which Mesa's drivers have,
// software ones included), the back buffer keeps the last frame, a frame
// repaints only what changed and only that is copied.

#include "ui/damage.h"

struct GLFWwindow;

namespace launcher::ui {

// Whether `present_part` works for `window`. Needs its GL context current.
bool can_present_part(GLFWwindow* window);

// Copies `rect` (framebuffer pixels, origin top left) of the back buffer,
// which is `width` × `height`, to the window; the back buffer stays as it
// is. Only where can_present_part says so.
void present_part(GLFWwindow* window, PixelRect rect, int width, int height);

} // namespace launcher::ui
