#pragma once

// The record of the files the launcher installed in each game folder.
//
// A release may drop a file an earlier one installed (an old plug-in the game
// would still load). To remove it, and never a file of the player's own, the
// launcher remembers which paths it installed: after a run that ended well,
// every path of the manifest whose file is in place
// (engine/install/dropped_files.h decides what goes in and removes what a new
// release dropped).
//
// One small JSON file per game folder, {"folder": key, "paths": [...]}, in a
// records folder the launcher keeps beside its settings, as the serials
// (engine/manifest/manifest_serials.h), named after a digest of the folder's
// key. It is replaced atomically (a temporary file, flushed, then renamed). A
// run holds its game folder's lock while it reads and writes that folder's
// record, so the record needs no lock of its own.
//
// The record is read as untrusted input: anyone who can write the settings
// folder can write it. Only paths a manifest could hold are read back, so no
// path from it names a place outside its game folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

// The form in which the record keeps the manifest path `rel`: its safe_join
// components joined by '/', case kept ("./Data//a.bin" gives "Data/a.bin").
// Nothing for a path a valid manifest cannot hold: one safe_join refuses,
// one with a control character, one in the staging folder, or one Windows
// cannot create.
std::optional<std::string> installed_path(std::string_view rel);

// The record file of `game_folder` in the folder `records`.
std::filesystem::path installed_files_file(const std::filesystem::path& records,
                                           const std::filesystem::path& game_folder);

// The paths recorded for `game_folder`, in installed_path form, sorted and
// without repeats; nothing when it has no record (no file, or a file that
// names another folder). A path installed_path refuses is left out with a
// warning. Errors: "cannot read {file}" around the OS error, "{file} is
// malformed" around what is wrong.
Result<std::optional<std::vector<std::string>>> load_installed_files(const std::filesystem::path& records,
                                                                     const std::filesystem::path& game_folder);

// Replaces the record of `game_folder` with `paths` (installed_path form),
// creating the records folder when missing. Errors: "cannot create
// {folder}", "cannot write {file}" around the OS error.
Result<void> save_installed_files(const std::filesystem::path& records, const std::filesystem::path& game_folder,
                                  const std::vector<std::string>& paths);

} // namespace launcher
