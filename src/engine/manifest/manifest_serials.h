#pragma once

// The highest manifest serial installed in each game folder and with each
// publisher's key.
//
// A signed manifest carries a serial that grows with every release. A
// launcher that carries the publisher's key remembers the highest serial it
// went on to install, per game folder and for the key, and refuses an older
// manifest: an old release keeps its valid signature for ever, so without
// this a server that was taken over could roll players back to a release
// with known flaws. The key's serial is what holds when the folder's path
// does not: a game folder moved or renamed, or a new one, is not a way back.
//
// The record is one small JSON file, which the launcher keeps beside its
// settings file (serials_path), mapping each game folder (its canonical
// path, UTF-8) to its serial, and each key ("ed25519:" and the 64 lowercase
// hex digits of its public key, which no canonical path reads as) to its
// serial. Every value is an unsigned integer, so launchers that know only
// folders read the file and keep the keys' entries when they write it. It
// does not live in the game folder, whose files the manifest owns. The file
// is replaced atomically, as the settings are. A run holds its game folder's
// lock while it reads and records that folder's serial; writers of different
// folders take turns through a lock file beside the record.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "engine/manifest/manifest_signature.h"

namespace launcher {

// How records kept beside the settings name `game_folder`: its canonical
// path in generic form, UTF-8, so that two spellings of one folder share
// their records; its absolute path when it cannot be resolved.
std::string game_folder_key(const std::filesystem::path& game_folder);

// The serial recorded for `game_folder` in the record `file`, 0 when there is
// none (no file, or no entry). Errors: "cannot read {file}" around the OS
// error, "{file} is malformed" around what is wrong.
Result<std::uint64_t> installed_serial(const std::filesystem::path& file, const std::filesystem::path& game_folder);

// The serials recorded for `game_folder` and for `key`, 0 where there is
// none, read at once. Errors: those of installed_serial.
struct InstalledSerials {
    std::uint64_t folder = 0;
    std::uint64_t key = 0;
    friend bool operator==(const InstalledSerials&, const InstalledSerials&) = default;
};
Result<InstalledSerials> installed_serials(const std::filesystem::path& file, const std::filesystem::path& game_folder,
                                           const ManifestKey& key);

// The record's name for `key`: "ed25519:" and the hex of its 32 bytes.
std::string serial_key_name(const ManifestKey& key);

// Records `serial` for `game_folder` unless the record already holds as high
// a one, creating the record and its folder when missing; other entries are
// kept. Errors: those of installed_serial, "cannot lock {file}.lock" (another
// writer held it for 10 s, or the OS error), "cannot create {folder}",
// "cannot write {file}" around the OS error.
Result<void> record_serial(const std::filesystem::path& file, const std::filesystem::path& game_folder,
                           std::uint64_t serial);

// Records `serial` for `game_folder` and for `key` in one write, each unless
// the record already holds as high a one. Errors: those above.
Result<void> record_serial(const std::filesystem::path& file, const std::filesystem::path& game_folder,
                           const ManifestKey& key, std::uint64_t serial);

} // namespace launcher
