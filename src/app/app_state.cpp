// The launcher's actions on its state: checks, the game's start, the folder
// choice.

#include "app/app_state.h"

#include <system_error>

#include <fmt/format.h>

#include "app/game_folder.h"
#include "app/instance.h"
#include "app/log_file.h"
#include "app/player_notice.h"
#include "base/log.h"
#include "engine/manifest/launcher_release.h"
#include "engine/manifest/manifest_serials.h"
#include "platform/process.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Where the launcher's own file is now: where it started from, until a
// relocation moved it. (Windows goes on naming the file a program started
// from after it was renamed.)
Result<fs::path> own_program(const LauncherApp& app) {
    // Once a move is recorded it wins over both lookups. Failure to find the path is returned, and
    // the callers carry on without one.
    if (app.moved_to)
        return *app.moved_to;
    return app.services.current_exe ? app.services.current_exe() : platform::current_executable();
}

bool names_regular_file(const fs::path& path) {
    // With an error_code the test does not throw: a missing file or a failed lookup simply counts
    // as no.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A failed save is only logged. The settings in memory stay in force for this run.
void save_settings(const Config& config) {
    if (auto saved = save_config(config); !saved)
        log::app().warn("could not persist config: {:#}", saved.error());
}

// Ends the check with `message` shown in the status panel as a failure and
// `notice` under the buttons.
void end_check(LauncherApp& app, CheckPhase phase, std::string_view message, std::string_view notice) {
    // The old detail is dropped because it explained an earlier notice. The active check and the
    // event channel are left to the caller.
    app.phase = phase;
    app.progress = PatchEvent::Failed{std::string(message)};
    app.notice = std::string(notice);
    app.notice_detail.reset();
}

// Forgets what the last check left for the player to read.
void forget_outcome(LauncherApp& app) {
    app.notice.reset();
    app.notice_detail.reset();
    app.paused.reset();
    app.reached.reset();
}

// The player cancelled the check: it pauses, keeping what it fetched.
void pause_check(LauncherApp& app, const ActiveCheck& check) {
    // end_check goes first because it overwrites the notice, which is set to its real text further
    // down.
    end_check(app, CheckPhase::Idle, "Cancelled", "");
    // exchange empties app.reached, so the progress now belongs to the pause alone and cannot be
    // taken for a later check's.
    app.paused = PausedCheck{check.kind, std::exchange(app.reached, std::nullopt)};
    // Both stay 0 unless the last progress was an Updating event. Cancelled at 300 of 1000 bytes,
    // the notice gets 300 and 1000; cancelled while still checking, it gets 0 and 0.
    std::uint64_t kept = 0, total = 0;
    if (app.paused->reached)
        if (auto* updating = app.paused->reached->get<PatchEvent::Updating>())
            kept = updating->done_bytes, total = updating->total_bytes;
    app.notice = paused_notice(check.kind, kept, total);
    log::app().info("{} check paused by the player; {} of {} bytes kept",
                    check.kind == CheckKind::Full ? "full" : "system", kept, total);
}

// The new launcher could not take this one's place: the game is current
// all the same.
void launcher_not_updated(LauncherApp& app) {
    *app.notice += " The launcher could not update itself; the next check tries again.";
}

// Puts the staged launcher in place of the one at `program` and starts it.
void replace_own_launcher(LauncherApp& app, const StagedLauncher& staged, const fs::path& program,
                          const fs::path& game_folder) {
    // `swapped` records how to undo the exchange. It is used at once if the new program does not
    // start, and otherwise kept for poll_handover.
    auto swapped = swap_in_launcher(program, staged.file);
    if (!swapped) {
        log::app().error("could not update the launcher to {}: {:#}", staged.version, swapped.error());
        return launcher_not_updated(app);
    }
    // The same token goes into the successor's arguments and into app.handover, so poll_handover
    // asks about this very start.
    const Succession succession{make_handover_token(), staged.version, game_folder};
    std::vector<std::string> args = app.services.successor_args;
    for (std::string& arg : succession_args(succession))
        args.push_back(std::move(arg));
    const fs::path folder = program.parent_path();
    // This has to precede the launch, since the new process may begin running at once.
    prepare_handover(instance_lock_path());
    auto started = app.services.launch_successor ? app.services.launch_successor(program, args, folder)
                                                 : platform::launch_detached(program, args, folder);
    if (!started) {
        log::app().error("could not start launcher {} at {}: {:#}", staged.version, program.string(), started.error());
        // The old launcher is put back before anything else is tried. Only if that fails too does
        // the player get the stronger notice with the full error.
        if (auto restored = restore_launcher(*swapped); !restored) {
            log::app().error("{:#}", restored.error());
            app.notice = std::string(UPDATE_NOT_RESTORED_NOTICE);
            app.notice_detail = restored.error().full();
            return;
        }
        return launcher_not_updated(app);
    }
    log::app().info("launcher {} is in place at {} and started; waiting for it to take over", staged.version,
                    program.string());
    // From here this process only waits: poll_handover decides whether it closes or restores the
    // old file. The deadline counts from now, after the launch.
    app.handover = PendingHandover{staged.version, succession.token, std::move(*swapped),
                                   app.services.clock() + SUCCESSOR_WAIT};
    app.notice = fmt::format("Updating the launcher to {}\u2026", staged.version);
}

// `ready` lives in poll_worker's local event and not in app.progress, so end_check may overwrite
// the progress while it is in use.
void apply_ready(LauncherApp& app, const PatchEvent::Ready& ready) {
    app.events.reset();
    // Taken out at once, so that each return below leaves no active check behind.
    std::optional<ActiveCheck> check = std::exchange(app.active_check, std::nullopt);
    if (!check)
        return end_check(app, CheckPhase::Failed, "Unmatched check result", "Unmatched check result");
    // The result may have been queued before the player cancelled; the cancel wins.
    if (is_cancelled(app.cancel))
        return pause_check(app, *check);
    auto folder_changed = [&] { return !same_folder(game_folder_of(app.config), check->game_folder); };
    if (folder_changed())
        return end_check(app, CheckPhase::Idle, "Selected folder changed", "Selected folder changed; check it again.");
    // The check may just have installed the game.
    app.config.game_exe = resolve_game_exe(app.config.install_dir);
    // The test is repeated because game_folder_of works from the whole config, and game_exe in it
    // has just changed.
    if (folder_changed())
        return end_check(app, CheckPhase::Idle, "Selected folder changed", "Selected folder changed; check it again.");

    app.phase = CheckPhase::Ready;
    std::string done = check->kind == CheckKind::Full ? "Full check complete." : "System check complete.";
    auto exe = own_program(app);
    auto moved = relocate_into(check->game_folder, exe);
    // Where the launcher lives from now on: its own update goes there.
    std::optional<fs::path> program;
    // The path starts as the launcher's present file and is replaced by the new one after a move
    // or a copy. Only a move sets moved_to, because after a copy this process still runs from the
    // original.
    if (exe)
        program = *exe;
    if (moved) {
        if (auto* to = moved->get<RelocationOutcome::Moved>())
            program = app.moved_to = to->path;
        else if (auto* copy = moved->get<RelocationOutcome::Copied>())
            program = copy->path;
    }
    // A failed relocation does not undo the check: the phase stays Ready and the player can start
    // the game.
    if (!moved) {
        log::app().warn("could not move launcher into the game folder: {:#}", moved.error());
        app.notice = done;
    } else if (auto* to = moved->get<RelocationOutcome::Moved>()) {
        log::app().info("launcher moved to {}", to->path.string());
        app.notice = done + " Launcher moved to the game folder.";
    } else if (auto* copy = moved->get<RelocationOutcome::Copied>()) {
        log::app().info("launcher copied to {}, original left behind", copy->path.string());
        app.notice = done + " Launcher copied to the game folder \u2014 you can delete the one you downloaded.";
    } else {
        app.notice = done;
    }
    // Saved before a successor may be started below, as that process loads the settings for itself
    // in make_launcher_app.
    save_settings(app.config);

    // launcher_not_updated appends to app.notice without testing it, so each branch above must
    // have set it by now.
    if (ready.launcher_failure) {
        launcher_not_updated(app);
    } else if (ready.launcher) {
        if (program)
            replace_own_launcher(app, *ready.launcher, *program, check->game_folder);
        else
            launcher_not_updated(app);
    }
}

} // namespace

LauncherApp make_launcher_app(AppServices services) {
    LauncherApp app;
    app.services = std::move(services);
    app.config = load_config();

    // A launcher that runs from a game folder manages that game, whatever
    // the settings say; the stored executable is never trusted as such.
    auto exe = app.services.current_exe ? app.services.current_exe() : platform::current_executable();
    std::optional<fs::path> own_game;
    if (exe && exe->has_parent_path())
        own_game = resolve_game_exe(exe->parent_path());
    // The folder's own game replaces both settings in memory only; nothing is saved here.
    if (own_game) {
        app.config.install_dir = exe->parent_path();
        app.config.game_exe = own_game;
    } else {
        app.config.game_exe = resolve_game_exe(app.config.install_dir);
    }

    if (const auto& succession = app.services.succession) {
        const std::string& version = app.services.launcher_version;
        // A mismatch is only logged. The notice names the version that is really running.
        if (compare_versions(succession->version, version) != std::strong_ordering::equal)
            log::app().warn("this launcher was fetched as {} and is {}", succession->version, version);
        log::app().info("launcher updated to {}", version);
        app.notice = fmt::format("Launcher updated to {}.", version);
        // The predecessor's finished check is taken over only for the same folder and with the
        // executable still on disk. Otherwise the phase is left alone and the player has to check
        // before starting.
        if (same_folder(succession->ready_for, game_folder_of(app.config)) && app.config.game_exe &&
            names_regular_file(*app.config.game_exe)) {
            app.phase = CheckPhase::Ready;
            app.progress = PatchEvent::Ready{};
        }
    }
    return app;
}

// The first three alternatives of the event count as a running check, so the order in which
// PatchEvent declares them matters here.
bool is_busy(const LauncherApp& app) { return app.progress && app.progress->value.index() <= 2; }

bool can_start(const LauncherApp& app) {
    // The disk is asked on each call, so an executable deleted after the check stops the start.
    return app.phase == CheckPhase::Ready && app.config.game_exe && names_regular_file(*app.config.game_exe);
}

void start_check(LauncherApp& app, CheckKind kind) {
    app.phase = CheckPhase::Checking;
    fs::path game_folder = game_folder_of(app.config);
    // The folder and limit are kept as they were at the start: apply_ready compares the folder
    // with the one chosen by then, limit_applies_next the limit. The folder is copied here because
    // it is moved into the worker below.
    app.active_check = ActiveCheck{game_folder, kind, app.config.download_limit};
    app.progress = PatchEvent::Connecting{};
    forget_outcome(app);
    app.rate.reset();
    // Without a manifest key, no trust is passed on and the serials file is not named.
    std::optional<ManifestTrust> trust;
    if (app.services.manifest_key)
        trust = ManifestTrust{*app.services.manifest_key, serials_path()};
    ClientSettings settings = app.services.client_settings;
    settings.download_limit = app.config.download_limit;
    // If the launcher's own path cannot be found, the check still runs, just without it.
    std::optional<OwnLauncher> own;
    if (auto exe = own_program(app))
        own = OwnLauncher{*exe, app.services.launcher_version};
    auto started = app.worker.start(app.services.manifest_url, std::move(game_folder), kind, app.services.repaint,
                                    std::move(settings), std::move(trust), std::move(own), installed_files_dir());
    // The new channel and cancel flag replace those of an earlier run together, so later polls and
    // cancels concern only this one.
    app.events = std::move(started.events);
    app.cancel = std::move(started.cancel);
}

void cancel_check(LauncherApp& app) {
    // Needs an earlier start_check, which sets the flag. Relaxed order is enough because the flag
    // carries no other data. The pause itself is made later, when poll_worker receives the
    // worker's last event.
    app.cancel->store(true, std::memory_order_relaxed);
    app.phase = CheckPhase::Idle;
}

void change_install_folder(LauncherApp& app) {
    auto chosen = app.services.pick_folder(app.config.install_dir);
    if (!chosen)
        return;
    app.config.install_dir = *chosen;
    app.config.game_exe = resolve_game_exe(*chosen);
    app.phase = CheckPhase::Idle;
    app.progress.reset();
    forget_outcome(app);
    // If a Ready from the old folder's check still arrives, it finds no active check and
    // apply_ready ends it as unmatched instead of marking the new folder ready.
    app.active_check.reset();
    save_settings(app.config);
}

void set_download_limit(LauncherApp& app, std::optional<std::uint64_t> bytes_per_second) {
    // Zero means no limit and is turned into "none" before the comparison, so choosing 0 when
    // there is no limit changes nothing and writes nothing.
    if (bytes_per_second == 0u)
        bytes_per_second.reset();
    if (app.config.download_limit == bytes_per_second)
        return;
    app.config.download_limit = bytes_per_second;
    // limit_applies_next must be asked after the new limit is stored, since it compares the
    // running check's limit with the config's.
    log::app().info("download limit set to {}{}",
                    bytes_per_second ? fmt::format("{} bytes a second", *bytes_per_second) : "none",
                    limit_applies_next(app) ? "; the running check keeps its own" : "");
    save_settings(app.config);
}

bool limit_applies_next(const LauncherApp& app) {
    // Started at 1000000 and then set to none, this is true; set back to 1000000 during the same
    // check, it is false again.
    return is_busy(app) && app.active_check && app.active_check->download_limit != app.config.download_limit;
}

void launch_game(LauncherApp& app) {
    if (!app.config.game_exe) {
        // Only this case drops the phase to Idle. A file that has vanished leaves the phase alone,
        // as can_start tests the disk itself.
        app.phase = CheckPhase::Idle;
        app.notice = "Game executable not found \u2014 run Check or Full Check.";
        return;
    }
    fs::path exe = *app.config.game_exe;
    if (!names_regular_file(exe)) {
        app.notice = fmt::format("game executable not found at {}", exe.string());
        return;
    }
    if (!exe.has_parent_path()) {
        app.notice = "game executable has no parent directory";
        return;
    }
    auto started =
        platform::launch_detached(exe, {fmt::format("IP={}", app.services.game_server_address)}, exe.parent_path());
    if (!started) {
        app.notice = std::move(started).error().context(fmt::format("failed to start {}", exe.string())).full();
        return;
    }
    // Clears the "Starting the game" notice that request_start put up.
    app.notice.reset();
}

void request_start(LauncherApp& app) {
    // The start takes three steps: asked here, marked as shown once the notice is drawn, and
    // launched by run_pending_start. The notice is thus on screen before the launch begins.
    app.start_pending = LauncherApp::PendingStart::Asked;
    app.notice = "Starting the game\u2026";
    app.notice_detail.reset();
}

void start_notice_drawn(LauncherApp& app) {
    if (app.start_pending == LauncherApp::PendingStart::Asked)
        app.start_pending = LauncherApp::PendingStart::Shown;
}

void run_pending_start(LauncherApp& app) {
    if (app.start_pending != LauncherApp::PendingStart::Shown)
        return;
    // Cleared before the launch, so one request starts the game once, whether or not it succeeds.
    app.start_pending = LauncherApp::PendingStart::None;
    launch_game(app);
}

bool folder_needs_install(const LauncherApp& app) { return !app.config.game_exe; }

std::optional<std::string> shown_notice(const LauncherApp& app) {
    // A notice from an action comes before the standing hint, and the hint is held back while a
    // check runs.
    if (app.notice)
        return app.notice;
    if (folder_needs_install(app) && !is_busy(app))
        return "The game is not installed here yet. Press Full Check to install it.";
    return std::nullopt;
}

void open_log_folder(LauncherApp& app) {
    const fs::path folder = log_dir();
    auto opened = app.services.open_folder ? app.services.open_folder(folder) : platform::open_folder(folder);
    if (!opened)
        log::app().warn("could not open the log folder: {:#}", opened.error());
}

void poll_handover(LauncherApp& app) {
    if (!app.handover)
        return;
    PendingHandover& handover = *app.handover;
    const fs::path lock = instance_lock_path();
    const SuccessorState state = look_at_successor(lock, handover.token);
    auto close = [&] {
        // Logged before the reset, which destroys the object `handover` refers to.
        log::app().info("launcher {} takes over; closing", handover.version);
        app.handover.reset();
        app.close_requested = true;
    };
    if (state == SuccessorState::Drawn)
        return close();
    // at_gate makes this happen once per handover. Reaching the gate hides this window but does
    // not extend the deadline.
    if (state == SuccessorState::AtGate && !handover.at_gate) {
        log::app().info("launcher {} came to the gate; waiting for its window", handover.version);
        handover.at_gate = app.window_hidden = true;
    }
    std::string failure;
    if (state == SuccessorState::Gone)
        failure = fmt::format("launcher {} ended before its window drew a frame", handover.version);
    else if (app.services.clock() >= handover.deadline)
        failure = fmt::format("launcher {} did not {} within {} s", handover.version,
                              handover.at_gate ? "draw its window" : "take over", SUCCESSOR_WAIT.count());
    else
        return;
    // It may have drawn just now: then it goes on all the same.
    if (!withdraw_handover(lock, handover.token))
        return close();
    log::app().error("{}; putting the old launcher back", failure);
    // The swap record lies inside app.handover, so the restore has to run before the reset.
    auto restored = restore_launcher(handover.swap);
    app.handover.reset();
    app.window_hidden = false;
    if (!restored) {
        log::app().error("{:#}", restored.error());
        app.notice = std::string(UPDATE_NOT_RESTORED_NOTICE);
        app.notice_detail = fmt::format("{}; {:#}", failure, restored.error());
        return;
    }
    app.notice = std::string(UPDATE_RESTORED_NOTICE);
    app.notice_detail = failure;
}

void first_frame_drawn(LauncherApp& app) {
    // A callback that returns false asks this launcher to close; with no callback set, nothing
    // happens.
    if (app.services.first_frame_drawn && !app.services.first_frame_drawn())
        app.close_requested = true;
}

void poll_worker(LauncherApp& app) {
    if (!app.events)
        return;
    std::optional<PatchEvent> newest;
    PatchEvent event;
    while (app.events->try_recv(event) == RecvStatus::Value) {
        // Kept apart from `newest` because a final event would hide it. If Updating at 300,
        // Updating at 500 and Failed arrive in one poll, progress shows the failure while
        // app.reached holds 500 for a pause. The copy must be made before the move below.
        if (event.is<PatchEvent::Checking>() || event.is<PatchEvent::Updating>())
            app.reached = event;
        newest = std::move(event);
    }
    if (!newest)
        return;

    app.progress = *newest;
    // Only the newest event of a poll reaches the rate, stamped with the time of the poll and not
    // of sending.
    if (auto* updating = newest->get<PatchEvent::Updating>())
        app.rate.add(app.services.clock(), updating->done_bytes, updating->total_bytes);
    if (auto* failed = newest->get<PatchEvent::Failed>()) {
        app.events.reset();
        std::optional<ActiveCheck> check = std::exchange(app.active_check, std::nullopt);
        // A cancelled worker may end with a failure, which is then shown as a pause and not as an
        // error.
        if (check && is_cancelled(app.cancel))
            return pause_check(app, *check);
        app.phase = CheckPhase::Failed;
        app.notice = failure_sentence(failed->kind, failed->kind_value);
        // With no chain of causes, the plain message serves as the detail.
        app.notice_detail = failed->chain.empty() ? failed->message : failure_detail(failed->chain);
    } else if (newest->is<PatchEvent::Ready>()) {
        apply_ready(app, *newest->get<PatchEvent::Ready>());
    }
}

} // namespace launcher
