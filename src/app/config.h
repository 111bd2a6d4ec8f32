#pragma once

// The launcher's settings: the install folder the user chose, the game
// executable last located in it and the player's download limit, kept in
// `launcher.json` in a per-user settings folder.
//
// The record is plain data owned by the user-interface thread; only that
// thread loads or saves it. Locating the game is left to game_folder.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {

struct Config {
    // The folder the user chose for the game client.
    std::filesystem::path install_dir;
    // The game executable located for `install_dir`; written for reference
    // only and never trusted on reading.
    std::optional<std::filesystem::path> game_exe;
    // Most bytes a second a check downloads, over all its transfers
    // together; none: no limit.
    std::optional<std::uint64_t> download_limit{};
};

// The profile folder joined with "korvane" (or "./korvane" when the profile
// folder cannot be determined), with no executable.
Config default_config();

// The folder korvane/config under the roaming application-data folder, or
// "." when the per-user folders cannot be determined. The lock file lives
// here too.
std::filesystem::path settings_dir();

// settings_dir() joined with "launcher.json".
std::filesystem::path settings_path();

// settings_dir() joined with "manifest-serials.json": the highest manifest
// serial installed in each game folder and with the publisher's key
// (engine/manifest/manifest_serials.h).
std::filesystem::path serials_path();

// settings_dir() joined with "installed-files": the record of the files the
// launcher installed in each game folder (engine/install/installed_files.h).
std::filesystem::path installed_files_dir();

// Reads the settings file. Never fails: a missing or unreadable file gives
// default_config() silently; a malformed one logs a warning and gives
// default_config(); a download_limit parse_config ignored logs a warning
// and reads as no limit.
Config load_config();

// The settings text read as a record: an object with "install_dir" (a
// string), "game_exe" (a string or null) and "download_limit" (a whole
// number of bytes a second from 1 up, or null), or the array form
// [install_dir, game_exe]; missing members take their defaults, other
// members are ignored. Errors are the JSON reader's, with line and column.
// A download_limit of any other value (a launcher of a later day may write
// one, a player may edit one in) leaves the rest of the file good: it
// reads as no limit, and `ignored`, when given, is set to what was wrong,
// e.g. "download_limit is string \"20M\", not a whole number of bytes a
// second".
Result<Config> parse_config(std::string_view text, std::string* ignored = nullptr);

// The written form: a two-space indented object with install_dir and
// game_exe in order, game_exe null when absent, then download_limit only
// when there is one, so that a launcher without the setting reads the file
// it always wrote; UTF-8 unescaped, no final line break. Fails when a path
// is not valid Unicode.
Result<std::string> format_config(const Config& config);

// Writes the record to settings_path(), creating missing folders. The file
// ends up with either its old content or the whole new content.
Result<void> save_config(const Config& config);

} // namespace launcher
