#pragma once

// The patch worker: one background thread per check.
//
// `start_worker` is the worker's half of starting a check: it makes a new
// channel and cancel flag, starts a detached thread running `run_worker`
// and gives the caller the receiving end and the flag. The thread owns its
// reporter, job and client; it is never joined and ends after sending
// exactly one final event (Ready or Failed), or with the process.

#include <functional>

#include "core/channel.h"
#include "core/patch_check.h"
#include "core/patch_client.h"
#include "core/progress.h"

namespace launcher {

// The body of the worker thread: builds the client, runs the check, logs the
// outcome and sends Ready, or Failed with the whole error chain ("Cancelled"
// when the cancel flag is set).
void run_worker(ProgressReporter reporter, PatchJob job, ClientSettings settings = {});

struct StartedWorker {
    Receiver<PatchEvent> events;
    CancelFlag cancel;
};

// Starts a detached worker for a check of `game_folder`. `repaint` is called
// on the worker thread after every event it sends.
StartedWorker start_worker(std::string manifest_url, std::filesystem::path game_folder, CheckKind kind,
                           std::function<void()> repaint, ClientSettings settings = {});

} // namespace launcher
