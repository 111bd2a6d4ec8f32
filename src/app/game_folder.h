#pragma once

// Locating the game client inside the folder the user chose.
//
// The client is the executable system/vexa.exe below the game folder; the
// user may pick the game folder itself or the folder one level above it.
// Names match ASCII case-insensitively, so a client unpacked as
// SYSTEM/VEXA.EXE is found on case-sensitive file systems too. Nothing is
// cached and nothing fails loudly: an unreadable or missing folder simply
// gives no result. Called from the user-interface thread, but safe anywhere.

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/config.h"

namespace launcher {

constexpr std::string_view SYSTEM_FOLDER = "system";
constexpr std::string_view GAME_EXE_NAME = "vexa.exe";

// The entry of `folder` called `name` (UTF-8), or nothing. When something
// exists under exactly that name the result is `folder / name` as passed;
// otherwise the first entry, in the system's listing order, whose name
// equals `name` ignoring the case of ASCII letters, spelled as on disk.
// Entries whose names are not valid UTF-8 never match.
std::optional<std::filesystem::path> find_child(const std::filesystem::path& folder, std::string_view name);

// The executable system/vexa.exe inside `folder`, or nothing when it is
// missing or is not a regular file.
std::optional<std::filesystem::path> find_game_exe_in(const std::filesystem::path& folder);

// The executable in `folder` itself, else in the first of its immediate
// subfolders, in listing order, that holds one. Searches no deeper.
std::optional<std::filesystem::path> resolve_game_exe(const std::filesystem::path& folder);

// The folder that holds `system`: the grandparent of the located executable,
// or the install folder when none is located (a first full check then
// installs the client straight into it).
std::filesystem::path game_folder_of(const Config& config);

} // namespace launcher
