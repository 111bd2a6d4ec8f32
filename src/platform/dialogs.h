#pragma once

// The system's small modal dialogs: a message box and a folder picker.
//
// Both block the calling thread until the user is done, and neither has an
// owner window. On Windows they are the native dialogs. Elsewhere they are
// separate dialog programs (zenity, yad or kdialog, the first found on the
// PATH), run without a shell; without a display or a dialog program the
// message goes to standard error instead and the picker picks nothing.
// Call them from the user-interface thread (or before it exists).

#include <filesystem>
#include <optional>
#include <string_view>

namespace launcher::platform {

// An information box with `text`, titled `caption`, with a single OK
// button. Returns once it is dismissed. Never fails: when no box can be
// shown, "caption: text" is written as a line to standard error.
void show_message_box(std::string_view caption, std::string_view text);

// Lets the user choose a folder, starting in `start`. The chosen folder, or
// nothing when the user dismisses the picker or none can be shown.
std::optional<std::filesystem::path> pick_folder(std::string_view title, const std::filesystem::path& start);

} // namespace launcher::platform
