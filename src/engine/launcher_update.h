#pragma once

// The launcher's own update, the engine's part: after a check that ended
// well, whether the manifest publishes a newer launcher for this one's
// platform, and if so, fetching it into the staging folder and verifying
// it like any file (resume, limits, retries, size and digest). Putting it
// in place of the running program is the application's part
// (app/launcher_swap.h), on the user-interface thread, once the launcher
// has moved into the game folder.
//
// Runs on the patch worker thread, inside the check's hold of the game
// folder's lock.

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/manifest/launcher_release.h"
#include "engine/patch_check.h"
#include "engine/line/patch_client.h"
#include "engine/progress/progress.h"

namespace launcher {

// The staging file name of a verified launcher release:
// "launcher-<sha256>-<file name>".
std::string staged_launcher_name(const LauncherRelease& release);

// Looks at the manifest's record for the job's own launcher:
//   - no record, or one whose version is not above this launcher's: nothing;
//   - a program that does not fetch, or a launcher without the publisher's
//     key (the job has no trust, so no signature was checked): nothing but
//     a log line that a newer launcher is published;
//   - the own file is that release already (the same digest): nothing;
//   - otherwise the release is fetched into the staging folder under
//     staged_launcher_name, unless a verified copy waits there already, and
//     returned.
// Errors are those of the download, inside "updating the launcher to {v}".
Result<std::optional<StagedLauncher>> stage_launcher_update(PatchClient& client, const PatchJob& job,
                                                            const Manifest& manifest, ProgressReporter& reporter);

} // namespace launcher
