// The worker thread's body and its owner.

#include "engine/patch_worker.h"

#include <exception>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/progress/transfer_rate.h"

namespace launcher {

namespace {

// The check itself; the client is gone when it returns, before the final
// event is sent.
Result<PatchSummary> run_check(ProgressReporter& reporter, const PatchJob& job, ClientSettings settings) {
    auto client = PatchClient::create(std::move(settings), job.cancel);
    if (!client)
        return std::move(client).error();
    return sync_client(*client, job, reporter);
}

// The exception being handled, as an error value.
Error current_exception_error() {
    try {
        throw;
    } catch (const std::exception& e) {
        return Error::msg(e.what()).context("unexpected exception");
    } catch (...) {
        return Error::msg("unexpected exception");
    }
}

} // namespace

void run_worker(ProgressReporter reporter, PatchJob job, ClientSettings settings) {
    // Nothing may escape a thread's function: an exception would end the
    // process. One thrown by the check ends the run as a failure; one thrown
    // while reporting the end (the repaint callable again, or memory) leaves
    // the window without a final event, which is all that can be done then.
    try {
        Result<PatchSummary> outcome = Error::msg("");
        bool threw = false;
        try {
            outcome = run_check(reporter, job, std::move(settings));
        } catch (...) {
            outcome = current_exception_error();
            threw = true;
        }
        if (outcome) {
            const std::string removed =
                outcome->files_removed ? fmt::format(", {} removed", outcome->files_removed) : std::string();
            if (outcome->used_chunks)
                log::patch().info("patch complete: {} files checked, {} updated, {} downloaded, {} reused{}",
                                  outcome->files_checked, outcome->files_downloaded,
                                  format_bytes(outcome->bytes_downloaded), format_bytes(outcome->bytes_reused),
                                  removed);
            else
                log::patch().info("patch complete: {} files checked, {} downloaded, {} bytes{}",
                                  outcome->files_checked, outcome->files_downloaded, outcome->bytes_downloaded,
                                  removed);
            reporter.send(PatchEvent::Ready{outcome->launcher, outcome->launcher_failure});
        } else if (!threw && is_cancelled(job.cancel)) {
            log::patch().info("patch cancelled: {}", outcome.error());
            reporter.send(PatchEvent::Failed{"Cancelled"});
        } else {
            log::patch().error("patch failed: {:#}", outcome.error());
            const Error& error = outcome.error();
            reporter.send(PatchEvent::Failed{error.full(), error.chain(), error.kind(), error.kind_value()});
        }
    } catch (...) {
        log::patch().error("patch worker could not report its end: {:#}", current_exception_error());
    }
}

PatchWorker& PatchWorker::operator=(PatchWorker&& other) noexcept {
    if (this != &other) {
        stop();
        m_cancel = std::move(other.m_cancel);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

StartedWorker PatchWorker::start(std::string manifest_url, std::filesystem::path game_folder, CheckKind kind,
                                 std::function<void()> repaint, ClientSettings settings,
                                 std::optional<ManifestTrust> trust, std::optional<OwnLauncher> own_launcher,
                                 std::optional<std::filesystem::path> installed_files) {
    stop();
    auto [sender, receiver] = make_channel<PatchEvent>();
    m_cancel = make_cancel_flag();
    PatchJob job{std::move(manifest_url), std::move(game_folder), m_cancel, kind, std::move(trust)};
    job.own_launcher = std::move(own_launcher);
    job.installed_files = std::move(installed_files);
    m_thread = std::thread(run_worker, ProgressReporter(std::move(sender), std::move(repaint)), std::move(job),
                           std::move(settings));
    return {std::move(receiver), m_cancel};
}

void PatchWorker::stop() noexcept {
    if (!m_thread.joinable())
        return;
    m_cancel->store(true, std::memory_order_relaxed);
    m_thread.join();
}

} // namespace launcher
