#pragma once

// Removing the files a new release no longer lists, after a run that ended
// well, and keeping the record of installed files
// (engine/install/installed_files.h) up to date.
//
// Only files the launcher installed are removed: paths of its record that
// the new manifest does not list at all, whatever the kind of check, so a
// System check removes a dropped file under data/ as well. A file of the
// player's own is never in the record, and a folder goes only when removing
// the launcher's files left it empty. Runs on the patch worker thread while
// the run holds the game folder's lock, once the release's files are
// durably in place.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/manifest/manifest.h"

namespace launcher {

// What remove_dropped_files did.
struct DroppedFiles {
    std::uint64_t removed = 0;
    // Paths that stay in the record: files that could not be removed (the
    // next check tries again), and names that reach a file the manifest
    // lists (another spelling of it where names ignore case).
    std::vector<std::string> kept{};
};

// Removes the file at each of `dropped` (installed_path form) under
// `game_folder`, then each folder above one, up to but not including the
// game folder, that is left empty, deepest first, and flushes the folders
// that lost an entry. Each removal is logged; a path that reaches a file
// `manifest` lists is kept as it is. A path that is not a file, or that
// lies behind a link (a symbolic link, a junction) in the game folder, is
// not the launcher's: it is left and forgotten, with a warning. A file that
// cannot be removed (in use, read-only) is named in a warning and kept.
DroppedFiles remove_dropped_files(const std::filesystem::path& game_folder, const std::vector<std::string>& dropped,
                                  const Manifest& manifest);

// After a run that ended well: reads the record of `game_folder` in
// `records`, removes what it holds and `manifest` does not list
// (remove_dropped_files), then records the paths of `in_place` (entries of
// `manifest` whose files the run found or made current), the recorded paths
// the manifest still lists, and those remove_dropped_files kept. The old record
// stays until the removal is done, so a run cut short in between leaves the
// next one all it needs. Without a record nothing is removed. Gives how
// many files were removed. Errors: those of load_installed_files and
// save_installed_files.
Result<std::uint64_t> settle_installed_files(const std::filesystem::path& records,
                                             const std::filesystem::path& game_folder, const Manifest& manifest,
                                             const std::vector<const ManifestFile*>& in_place);

} // namespace launcher
