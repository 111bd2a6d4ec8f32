/*
 * Runs one patch check on a background thread and reports how it ended. start_worker wires up the
 * channel and cancel flag and hands the sending side to run_worker, which turns the result of the
 * check into a log line and one closing event.
 */
#include "core/patch_worker.h"

#include <thread>

#include <fmt/format.h>

#include "core/log.h"

namespace launcher {

void run_worker(ProgressReporter reporter, PatchJob job, ClientSettings settings) {
    // A placeholder; both branches below overwrite it.
    Result<PatchSummary> outcome = Error::msg("");
    {
        // The client lives only in this block, so it is destroyed before the closing event goes
        // out.
        auto client = PatchClient::create(std::move(settings), job.cancel);
        if (client)
            outcome = sync_client(*client, job, reporter);
        else
            outcome = std::move(client).error();
    }
    // Success is tested before the flag, so a cancel that comes too late still ends in Ready.
    if (outcome) {
        log::patch().info("patch complete: {} files checked, {} downloaded, {} bytes", outcome->files_checked,
                          outcome->files_downloaded, outcome->bytes_downloaded);
        reporter.send(PatchEvent::Ready{});
    } else if (is_cancelled(job.cancel)) {
        log::patch().info("patch cancelled: {}", outcome.error());
        reporter.send(PatchEvent::Failed{"Cancelled"});
    } else {
        log::patch().error("patch failed: {:#}", outcome.error());
        reporter.send(PatchEvent::Failed{outcome.error().full()});
    }
}

StartedWorker start_worker(std::string manifest_url, std::filesystem::path game_folder, CheckKind kind,
                           std::function<void()> repaint, ClientSettings settings) {
    auto [sender, receiver] = make_channel<PatchEvent>();
    CancelFlag cancel = make_cancel_flag();
    PatchJob job{std::move(manifest_url), std::move(game_folder), cancel, kind};
    // std::thread keeps its own copies of the arguments, so the detached thread does not depend on
    // this call's locals.
    std::thread(run_worker, ProgressReporter(std::move(sender), std::move(repaint)), std::move(job),
                std::move(settings))
        .detach();
    return {std::move(receiver), std::move(cancel)};
}

} // namespace launcher
