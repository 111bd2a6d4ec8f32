#pragma once

// Frame requests from the drawing code to the window loop.
//
// The loop sleeps until input arrives; code that animates (button fades, the
// click ring, the sliding progress bar) calls `request_frame` while it is
// still moving, and the loop asks `frame_requested` after each frame whether
// to draw another one at once. Requests from the patch worker go through the
// window shell's own thread-safe wake-up instead. User-interface thread.

namespace launcher::ui {

// Asks for another frame right after the current one.
void request_frame();

// True when a frame was requested since the previous call; the request is
// consumed, so ask once per frame, after drawing.
bool frame_requested();

} // namespace launcher::ui
