#pragma once

// Downloads into the staging folder, resume, verification and installation.
//
// Each file of a download plan is fetched into
// `<game folder>/.launcher-patch/<sha256>.part`, resumed there with a Range
// request by a later run when a transfer breaks, hashed as its bytes arrive,
// verified by size and SHA-256, flushed to disk and only then renamed onto
// its destination. A destination is therefore either left as it was or
// replaced by a verified copy. Many transfers run at once (see IN_FLIGHT in
// download_phase.h); entries with one digest are fetched once and installed
// to each of their destinations. A transfer that fails for a passing
// reason is tried again (engine/line/retry.h), resuming from what it staged,
// from the next of its bases (the manifest's mirrors) or after a wait,
// while the others go on; any other failure, or the last try's, ends the
// run: the other transfers stop at once and keep what they received, files
// already verified are installed, and the next run goes on from what the
// staging folder holds. The staging files have one writer:
// sync_client holds the game folder's lock for the whole run. A staging file
// only ever holds a prefix of its body: every write goes to its own offset,
// and after a failed write or flush the file is cut back to the bytes it
// surely holds. Each name a run creates or removes is flushed before the
// run reports the file installed.
//
// Runs on the patch worker thread, which receives every body; what it
// staged before is hashed first on a pool of threads, and the bodies of
// large files are written and hashed on threads of their own.
//
// This file runs one download from end to end (download_plan): it reads
// what the staging folder holds, makes the plan (download_plan.h, plain data
// made before any request), checks the space and hands the plan to the
// driver (download_driver.h), which carries it out on the client's batch.
// Their parts: download_request.h, a request's record and the tries of
// every request; download_phase.h, the shared state of a run and the
// figures that tune it; staged_transfer.h, fetching a file into the staging
// folder; body_writer.h, writing and hashing bodies; durable_install.h,
// installing verified files; download_space.h, the free-space check before
// the first byte.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/install/download_item.h"
#include "engine/install/download_space.h"
#include "engine/install/durable_install.h"
#include "engine/delta/local_chunks.h"
#include "engine/manifest/manifest.h"
#include "engine/patch_check.h"
#include "engine/line/patch_client.h"
#include "engine/progress/progress.h"

namespace launcher {

// True when the file at `path` is a regular file of the entry's size whose
// SHA-256 is the entry's. A file that cannot be hashed is logged and is not
// current. Hashing stops once `cancel` is set; the file then counts as not
// current, without a log line.
bool is_current(const std::filesystem::path& path, const ManifestFile& entry, const CancelFlag& cancel = {});

// The two halves of is_current, for callers that hash many files at once:
// whether the file at `path` is a regular file of the entry's size, and
// whether `digest`, the result of hashing it, is the entry's (logging a
// file that could not be hashed, unless `cancel` is set).
bool has_entry_size(const std::filesystem::path& path, const ManifestFile& entry);
bool matches_entry_digest(const std::filesystem::path& path, const ManifestFile& entry,
                          const Result<std::string>& digest, const CancelFlag& cancel);

// Fetches, verifies and installs every item in order. With `delta` Use and
// a manifest whose chunks this launcher knows, each item whose entry lists
// chunks is put together from the chunks `local` (what the check found on
// disk) and the staging folder hold and those it fetches
// (chunk_assembly.h); every other item is fetched whole. Before anything is
// written the free space of each file system the plan writes to is checked
// (check_space, check_space_elsewhere); a file system that cannot say how
// much it has left is not in the way. A staging folder that is a link to
// elsewhere is refused. A destination on another file system than the
// staging folder is staged on its own file system beside it, verified,
// flushed and renamed into place. Errors of an item come
// inside "updating {path}"; a missing download base and an uncreatable
// staging folder end the run without it. What the staging folder holds
// afterwards is the caller's to tidy (staging_cleanup.h).
Result<DownloadTotals> download_plan(PatchClient& client, const std::filesystem::path& game_folder,
                                     const CancelFlag& cancel, const Manifest& manifest,
                                     std::string_view manifest_url, const std::vector<DownloadItem>& plan,
                                     ProgressReporter& reporter, DeltaUpdates delta = DeltaUpdates::Use,
                                     const LocalChunks& local = LocalChunks{});

} // namespace launcher
