#pragma once

// The patch worker: the background thread that runs one check at a time.
//
// `PatchWorker` owns that thread. `start` makes a new channel and cancel
// flag, starts a thread running `run_worker` and gives the caller the
// receiving end and the flag. The thread owns its reporter, job and client
// and ends after sending exactly one final event (Ready or Failed).
//
// The owner ends the thread: the next `start` joins the previous one first,
// and `stop` (the destructor too) sets its cancel flag and joins it. So
// nothing of a run, neither its repaint calls nor its log lines, outlives
// the owner. A join after a cancel waits until the run next looks at the
// flag. The owner belongs to one thread: in the launcher the user-interface
// thread, which holds it in `LauncherApp`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "engine/patch_check.h"
#include "engine/line/patch_client.h"
#include "engine/progress/progress.h"

namespace launcher {

// The body of the worker thread: builds the client, runs the check, logs the
// outcome and sends Ready, or Failed with the whole error chain ("Cancelled"
// when the cancel flag is set). An exception thrown on the way (by a bug, or
// by the repaint callable) ends the run as an error does, without the cancel
// rule: "unexpected exception: {what}".
void run_worker(ProgressReporter reporter, PatchJob job, ClientSettings settings = {});

struct StartedWorker {
    Receiver<PatchEvent> events;
    CancelFlag cancel;
};

class PatchWorker {
public:
    PatchWorker() = default;
    PatchWorker(PatchWorker&&) noexcept = default;
    // Stops this worker's thread, then takes over the other one's.
    PatchWorker& operator=(PatchWorker&& other) noexcept;
    ~PatchWorker() { stop(); }

    // Starts a check of `game_folder` on a new thread, after stopping the
    // previous one (a join at once when that one has sent its final event).
    // `repaint` is called on the worker thread after every event it sends.
    // `trust`, `own_launcher` and `installed_files` are the job's
    // (patch_check.h): none for unsigned manifests, for a run that never
    // looks for a newer launcher, and for one that keeps no record of the
    // files it installed.
    StartedWorker start(std::string manifest_url, std::filesystem::path game_folder, CheckKind kind,
                        std::function<void()> repaint, ClientSettings settings = {},
                        std::optional<ManifestTrust> trust = std::nullopt,
                        std::optional<OwnLauncher> own_launcher = std::nullopt,
                        std::optional<std::filesystem::path> installed_files = std::nullopt);

    // Sets the running check's cancel flag and waits for its thread to end;
    // nothing when no thread was started.
    void stop() noexcept;

private:
    CancelFlag m_cancel;
    std::thread m_thread;
};

} // namespace launcher
