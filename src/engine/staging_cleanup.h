#pragma once

// What the staging folder keeps between runs. A run that has compared the
// files, and again a run that ended well, removes the staging files that no
// entry still out of date can use: the partial file of a release the player
// never finished, the chunks a run kept and could not remove before it was
// stopped, a verified launcher that is no longer published. Each removal
// is flushed, so that a power cut does not bring the files back; the
// folders left empty go too.
//
// Only names the launcher gives are touched ("<sha256>.part",
// "<sha256>.<n>.copy", "launcher-<sha256>-<name>", "chunks/<sha256>.zst"
// and its ".tmp"); anything else in the folder (Windows' lock file of the
// running check) stays.
//
// Runs on the patch worker thread, inside the check's hold of the game
// folder's lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "engine/manifest/manifest.h"

namespace launcher {

// The contents a later run could still take from the staging folder.
struct StagingUse {
    // SHA-256 of whole files: staging files and verified launchers.
    std::unordered_set<std::string> files;
    // SHA-256 of kept chunks.
    std::unordered_set<std::string> chunks;
};

// What the entries `pending` (those not known to be current) and the
// manifest's launcher releases could use: their digests and, for entries
// with chunks, their chunks' digests.
StagingUse staging_use(const Manifest& manifest, const std::vector<const ManifestFile*>& pending);

// What clean_staging removed.
struct StagingCleaned {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Removes from `staging` every staging file `use` does not name, then its
// chunk folder and `staging` itself when they are left empty, flushing the
// folder that held each name removed (the removal of a folder's contents
// becomes durable with the removal of the folder). A file that cannot be
// removed (in use) is logged and stays for the next run. A missing
// `staging` is nothing to do. Error: a failed flush, "cannot flush {folder}".
Result<StagingCleaned> clean_staging(const std::filesystem::path& staging, const StagingUse& use);

} // namespace launcher
