#pragma once

// The launcher's application state and everything the window does with it
// apart from drawing.
//
// `LauncherApp` is the one record the window reads and changes: settings,
// the check cycle, the notice line, the patch worker and the link to it. It
// belongs to the user-interface thread; the worker thread sees only its
// channel's sending end and the cancel flag. The record owns that thread:
// destroying it cancels a running check and waits for the thread to end, so
// the window drops it before it closes the window system. The functions
// here never touch the GUI, so tests drive them without a window: drawing
// (ui/) reads the record and calls them when the user clicks.
//
// Textures are opaque handles the window fills in; this module only keeps
// them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/launcher_swap.h"
#include "app/relocate.h"
#include "base/channel.h"
#include "engine/manifest/build_config.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/patch_check.h"
#include "engine/line/patch_client.h"
#include "engine/patch_worker.h"
#include "engine/progress/progress.h"
#include "engine/progress/transfer_rate.h"

namespace launcher {

enum class CheckPhase : std::uint8_t {
    Idle = 0,     // nothing running, no completed check for this folder
    Checking = 1, // a patch worker runs
    Ready = 2,    // the last check succeeded for the current folder: "Start" may run
    Failed = 3,   // the last check failed
};

struct ActiveCheck {
    std::filesystem::path game_folder;
    CheckKind kind = CheckKind::System;
    // The download limit it runs with, fixed when it started.
    std::optional<std::uint64_t> download_limit{};
};

// A check the player cancelled: what it had done when it stopped, for the
// paused display. Its bytes stay staged, and the next check goes on from them.
struct PausedCheck {
    CheckKind kind = CheckKind::System;
    std::optional<PatchEvent> reached; // the last Checking or Updating event, if any
};

// A texture owned by the window's renderer; 0 is none.
using TextureHandle = std::uintptr_t;

// What the state logic needs from the world around it. The defaults are the
// real thing; tests replace what they must.
struct AppServices {
    std::string manifest_url{MANIFEST_URL};
    std::string game_server_address{GAME_SERVER_ADDRESS};
    ClientSettings client_settings{};
    // The publisher's key manifests must be signed with; none: unsigned
    // manifests are accepted. The serials it needs are kept beside the
    // settings (engine/manifest/manifest_serials.h).
    std::optional<ManifestKey> manifest_key = builtin_manifest_key();
    // Asks the window for a frame; called from the worker thread, never
    // after the `LauncherApp` holding these services is gone.
    std::function<void()> repaint = [] {};
    // The folder picker: the chosen folder, or nothing when dismissed.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& start)> pick_folder =
        [](const std::filesystem::path&) { return std::optional<std::filesystem::path>(); };
    // The path of the launcher's own file.
    std::function<Result<std::filesystem::path>()> current_exe;
    // Shows a folder in the system's file manager ("Open log folder").
    std::function<Result<void>(const std::filesystem::path&)> open_folder;
    // When an event arrives, for the download's speed; and when the new
    // launcher is due at the single-instance gate.
    std::function<TransferRate::Clock::time_point()> clock = [] { return TransferRate::Clock::now(); };

    // This launcher's version, as its own update compares it with the
    // manifest's (engine/launcher_update.h).
    std::string launcher_version{LAUNCHER_VERSION};
    // Starts the new launcher after an update: program, arguments, working
    // folder (platform::launch_detached when empty).
    std::function<Result<void>(const std::filesystem::path&, const std::vector<std::string>&,
                               const std::filesystem::path&)>
        launch_successor;
    // Arguments the new launcher gets before the succession's: those this
    // one was started with, apart from its own succession.
    std::vector<std::string> successor_args{};
    // Set for a launcher that the one it replaced started.
    std::optional<Succession> succession{};
    // Called once the window has drawn its first frame: false when this
    // launcher is to close instead (the one before it put itself back). A
    // launcher that takes over reports its frame here (Successor).
    std::function<bool()> first_frame_drawn;
};

// How long an old launcher waits for the new one it started to draw its
// window's first frame before it puts itself back.
inline constexpr std::chrono::seconds SUCCESSOR_WAIT{30};

// What the old launcher says when it put itself back after the new one
// it started failed to open its window.
inline constexpr std::string_view UPDATE_RESTORED_NOTICE =
    "The launcher update could not start; the previous version was restored.";

// What it says when putting itself back failed too: the new launcher may
// still stand at its place, so the player is told to reinstall.
inline constexpr std::string_view UPDATE_NOT_RESTORED_NOTICE =
    "The launcher update could not start, and the previous version could not be put back. Reinstall the launcher.";

// A new launcher in place and started, which the old one waits for.
struct PendingHandover {
    std::string version;
    std::string token;
    SwappedLauncher swap;
    TransferRate::Clock::time_point deadline;
    // It came to the gate: this launcher's window is hidden meanwhile.
    bool at_gate = false;
};

struct LauncherApp {
    TextureHandle logo = 0;
    TextureHandle backdrop = 0;
    TextureHandle glass = 0;

    std::optional<Receiver<PatchEvent>> events;
    Config config;
    std::optional<ActiveCheck> active_check;
    std::optional<std::string> notice;
    // The technical chain behind a failure's notice: shown under it and,
    // whole, on hover.
    std::optional<std::string> notice_detail;
    std::optional<PatchEvent> progress;
    // Set when the running check was cancelled, until the next check or
    // folder change; `progress` then holds the final Failed("Cancelled").
    std::optional<PausedCheck> paused;
    // The last Checking or Updating event of the running check.
    std::optional<PatchEvent> reached;
    // "Start" was pressed: the game starts once the window has shown
    // "Starting the game…" (Asked, then Shown after that frame).
    enum class PendingStart : std::uint8_t { None, Asked, Shown } start_pending = PendingStart::None;
    CancelFlag cancel = make_cancel_flag();
    CheckPhase phase = CheckPhase::Idle;
    // Speed and time left of the running check's download, from the
    // Updating events applied so far.
    TransferRate rate;

    // Where a relocation moved the launcher's file in this run; later
    // checks relocate and update the file from there.
    std::optional<std::filesystem::path> moved_to;
    // The new launcher this one started after updating itself, until it
    // takes over or the wait ends.
    std::optional<PendingHandover> handover;
    // The new launcher took over: the window closes.
    bool close_requested = false;
    // The window is hidden while the new launcher opens its own.
    bool window_hidden = false;

    AppServices services;

    // Last, so it is destroyed first: the running check is cancelled and its
    // thread joined while everything it may still reach is alive.
    PatchWorker worker;
};

// Builds the state at start-up: loads the settings and locates the game,
// preferring the folder the launcher runs from. Writes nothing to disk. A
// launcher that the one it replaced started says "Launcher updated to
// {version}." and is ready to play the folder that one had just checked,
// when that is still the game folder and holds the game.
LauncherApp make_launcher_app(AppServices services = {});

// A worker is running as far as the window is concerned: the newest event
// is Connecting, Checking or Updating.
bool is_busy(const LauncherApp& app);

// "Start" may run: the last check succeeded for this folder and the game
// executable exists as a regular file.
bool can_start(const LauncherApp& app);

// "Check" / "Full Check": starts a worker for the current game folder. The
// previous worker, which has sent its final event when the window offers
// these buttons, is joined first.
void start_check(LauncherApp& app, CheckKind kind);

// "Cancel": asks the running worker to stop; its final event still comes.
void cancel_check(LauncherApp& app);

// "Change…": lets the user pick the install folder and, when one was
// chosen, switches to it and saves the settings.
void change_install_folder(LauncherApp& app);

// The download limit the player chose (none: no limit): kept in the
// settings and saved at once; a check takes it when it starts, so one that
// runs keeps the limit it started with.
void set_download_limit(LauncherApp& app, std::optional<std::uint64_t> bytes_per_second);

// A check runs with another limit than the one chosen, which applies from
// the next check.
bool limit_applies_next(const LauncherApp& app);

// "Start": runs the game with the server address; the outcome goes to the
// notice line.
void launch_game(LauncherApp& app);

// "Start" as the window presses it: shows "Starting the game…" and leaves
// the start to `run_pending_start`, so that the notice is on screen while
// the game's process is made. The window calls `start_notice_drawn` after
// a frame that showed the notice and `run_pending_start` before each frame.
void request_start(LauncherApp& app);
void start_notice_drawn(LauncherApp& app);
void run_pending_start(LauncherApp& app);

// "Open log folder": shows the folder of the log files; a failure to do so
// goes to the log.
void open_log_folder(LauncherApp& app);

// The install folder holds no game yet: nothing to start, and a Full Check
// would install it.
bool folder_needs_install(const LauncherApp& app);

// The notice the window shows: the notice, or, when there is none and no
// check runs in a folder without the game, what to do there: "The game is
// not installed here yet. Press Full Check to install it."
std::optional<std::string> shown_notice(const LauncherApp& app);

// Once per frame: applies the newest worker event (and feeds an Updating
// event's counts to `rate`).
//
// A Ready event that brings a newer launcher, verified in the staging
// folder, puts it in place of this launcher's file, where the relocation
// left it, and starts it with the succession's arguments; `handover` then
// waits for it. A failure to do either puts the old launcher back, says so
// in the notice, and leaves the window ready to play: the next check tries
// again.
void poll_worker(LauncherApp& app);

// Once per frame while `handover` is set. When the new launcher comes to
// the gate, hides the window; when it has drawn its first frame, sets
// `close_requested` (the guard passes to it as this process ends). When it
// ends before that, or has not drawn by the deadline, claims the handover
// back, puts the old launcher back, shows the window again and says so
// (UPDATE_RESTORED_NOTICE). Only then does the set-aside file go, by
// restoring it or, after the new one's first frame, by the new one.
void poll_handover(LauncherApp& app);

// Once, after the window's first frame: asks `first_frame_drawn`, and
// closes the window when this launcher is not to go on.
void first_frame_drawn(LauncherApp& app);

} // namespace launcher
