#pragma once

// Key presses for the window's own keyboard use, kept until a frame takes
// them. The toolkit's input of this version sees only whether a key is down
// when a frame starts, so a press and its release that arrive between two
// frames (a quick tap, or a tap sent by a tool) would be lost; the window
// shell records each press here as it comes. User-interface thread.

namespace launcher::ui {

enum class KeyPress { Tab, ShiftTab, Activate, Escape, Up, Down };

// Records a press (from the window system's key callback).
void note_key_press(KeyPress key);

// The presses since the last call, in order; the list is emptied.
struct KeyPresses {
    int tab = 0, shift_tab = 0;
    int up = 0, down = 0; // the arrows, for a menu
    bool activate = false, escape = false;
};
KeyPresses take_key_presses();

} // namespace launcher::ui
