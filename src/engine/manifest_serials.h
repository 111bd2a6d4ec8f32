#pragma once

// The highest manifest serial installed in each game folder.
//
// A signed manifest carries a serial that grows with every release. A
// launcher that carries the publisher's key remembers, per game folder, the
// highest serial it went on to install, and refuses an older manifest: an
// old release keeps its valid signature for ever, so without this a server
// that was taken over could roll players back to a release with known flaws.
//
// The record is one small JSON file, which the launcher keeps beside its
// settings file (serials_path), mapping each game folder (its canonical
// path, UTF-8) to its serial. It does not live in the game folder, whose
// files the manifest owns. The file is replaced
// atomically, as the settings are. A run holds its game folder's lock while
// it reads and records that folder's serial; writers of different folders
// take turns through a lock file beside the record.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace launcher {

// How records kept beside the settings name `game_folder`: its canonical
// path in generic form, UTF-8, so that two spellings of one folder share
// their records; its absolute path when it cannot be resolved.
std::string game_folder_key(const std::filesystem::path& game_folder);

// The serial recorded for `game_folder` in the record `file`, 0 when there is
// none (no file, or no entry). Errors: "cannot read {file}" around the OS
// error, "{file} is malformed" around what is wrong.
Result<std::uint64_t> installed_serial(const std::filesystem::path& file, const std::filesystem::path& game_folder);

// Records `serial` for `game_folder` unless the record already holds as high
// a one, creating the record and its folder when missing; other entries are
// kept. Errors: those of installed_serial, "cannot lock {file}.lock" (another
// writer held it for 10 s, or the OS error), "cannot create {folder}",
// "cannot write {file}" around the OS error.
Result<void> record_serial(const std::filesystem::path& file, const std::filesystem::path& game_folder,
                           std::uint64_t serial);

} // namespace launcher
