#pragma once

// The launcher's own update, the application's part (the engine fetches
// and verifies the new launcher: engine/launcher_update.h): putting the
// verified file in place of the running launcher's, starting it, and how
// the new launcher knows that it takes over from an old one.
//
// The running program's file is set aside within its folder under
// set_aside_path ("korvane-launcher.old.exe" beside "korvane-launcher.exe"),
// the verified file is renamed into its place, and the old one's name is
// flushed. On Windows the running file can only be renamed (never deleted
// or overwritten), so it moves aside; on POSIX the new file is renamed
// over it, after the old content got a second name to restore from (a hard
// link, or a copy on a file system without them: FAT and exFAT game
// folders, many network shares), so there is never a moment without a
// launcher at its place. The set-aside file stays until the new launcher's
// window has drawn a frame, for the old one to put back (restore_launcher);
// then the new one removes it (remove_set_aside). Nothing ever runs it.
//
// Runs on the user-interface thread, with blocking file operations.
//
// Log target: launcher::app.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

inline constexpr std::string_view TAKE_OVER_OPTION = "--take-over";
inline constexpr std::string_view UPDATED_TO_OPTION = "--updated-to";
inline constexpr std::string_view READY_FOR_OPTION = "--ready-for";

// What a launcher started by the one it replaced is told.
struct Succession {
    // The token it passes the single-instance guard with
    // (app/instance.h, Successor).
    std::string token;
    // The version it was fetched as.
    std::string version;
    // The game folder the old launcher had just checked: the window opens
    // ready to play it.
    std::filesystem::path ready_for;
    friend bool operator==(const Succession&, const Succession&) = default;
};

// "--take-over TOKEN --updated-to VERSION --ready-for FOLDER".
std::vector<std::string> succession_args(const Succession& succession);

// The succession among a program's arguments (without the program's own
// name), when all three options are there, each once, with a token of 32
// hexadecimal digits, a version and a folder written in UTF-8; nothing
// otherwise. Other arguments are left alone.
std::optional<Succession> find_succession(const std::vector<std::string>& args);

// A fresh token of 32 hexadecimal digits, from the system's random source.
std::string make_handover_token();

// Where the running launcher at `program` is set aside: its name with
// ".old" before the extension ("korvane-launcher.old.exe",
// "korvane-launcher.old").
std::filesystem::path set_aside_path(const std::filesystem::path& program);

struct SwappedLauncher {
    std::filesystem::path program; // holds the new launcher now
    std::filesystem::path aside;   // the old one, set aside
    std::filesystem::path staged;  // where the new one came from
};

// Puts the verified launcher `staged` (on the volume of `program`) in
// place of the launcher at `program`, with the program's permission bits.
// A set-aside file left from before is removed first; the staging folder
// of `staged` is removed (durably) when that leaves it empty. Errors: "cannot
// remove {aside}", "cannot set {program} aside", "cannot put the new
// launcher at {program}" around the system's error; each leaves the old
// launcher at `program` and the new one staged.
Result<SwappedLauncher> swap_in_launcher(const std::filesystem::path& program, const std::filesystem::path& staged);

// Undoes swap_in_launcher: the new launcher back to its staging place (its
// folder made again) and the old one back at its own. Error: "cannot put the old launcher back at
// {program}" around the system's error.
Result<void> restore_launcher(const SwappedLauncher& swap);

// Removes the set-aside file beside `program`: true when none is left. A
// file that cannot go yet (on Windows while the old launcher still runs)
// stays, and a later call tries again.
bool remove_set_aside(const std::filesystem::path& program);

} // namespace launcher
