// The key presses waiting for the next frame.

#include "ui/key_presses.h"

namespace launcher::ui {
namespace {

// Presses add up here between frames: note_key_press counts or flags each one, and
// take_key_presses hands over the sum and clears it, so no press reaches two frames.
KeyPresses g_pending;

} // namespace

void note_key_press(KeyPress key) {
    switch (key) {
    case KeyPress::Tab:
        ++g_pending.tab;
        break;
    case KeyPress::ShiftTab:
        ++g_pending.shift_tab;
        break;
    // A flag, not a count: two activations before a frame act as one.
    case KeyPress::Activate:
        g_pending.activate = true;
        break;
    case KeyPress::Escape:
        g_pending.escape = true;
        break;
    case KeyPress::Up:
        ++g_pending.up;
        break;
    case KeyPress::Down:
        ++g_pending.down;
        break;
    }
}

KeyPresses take_key_presses() {
    KeyPresses taken = g_pending;
    g_pending = {};
    return taken;
}

} // namespace launcher::ui
