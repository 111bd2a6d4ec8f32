/*
 * Runs the launcher's application state without a window and checks what the player would see and
 * what lands on disk. Tests build a `LauncherApp` from an `AppServices` whose functions they
 * replace, then call the same kind of steps a frame would: start or fake a check, let
 * `poll_worker` take in the worker's events, and read phase, progress, notice and configuration.
 * Most of the worker's part is played by sending events into a channel; three tests download from
 * a local HTTPS server instead. The temporary home and the captured `log_lines` are shared within
 * a test, so loops over table rows reset the files or log text they depend on. A folder or
 * executable has to be set in `app.config` before a check begins, because the check records the
 * folder it began with.
 */
#include "app/app_state.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/game_folder.h"
#include "app/instance.h"
#include "base/log.h"
#include "engine/manifest/sha256.h"
#include "support/env_guard.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/user_folders.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A user with a home in a temporary folder, a downloaded launcher file in
// "downloads", and a game installed (or not) in "games/korvane".
class App : public test::UserFolders {
protected:
    // Written when the fixture is built, after the base class has made `home`, so a test starts
    // with a fresh launcher file. It is not const: a check that succeeds moves the file away, and
    // table tests write it again for the next row.
    fs::path launcher_file = home.write("downloads/korvane-launcher", "launcher program");

    fs::path game() const { return home / "games/korvane"; }
    // Takes the folder so that a test can put the game beside the launcher or one level down in
    // "Client". The file gets no execute permission, which is enough for being found but not for
    // being started.
    void install_game(const fs::path& folder) const { test::write_file(folder / "system/vexa.exe", "game"); }
    // Tests use its absence as proof that nothing was saved, and its parent as the expected log
    // folder.
    fs::path settings_file() const { return home / "cfg/korvane/config/launcher.json"; }

    // Sets just the launcher's own path; a test adds the services it needs to the returned copy.
    // The lambda reads `launcher_file` when it is called, not when it is made, so the fixture must
    // outlive the app.
    AppServices services() {
        AppServices s;
        s.current_exe = [this] { return Result<fs::path>(launcher_file); };
        return s;
    }
};

TEST_F(App, StartsWithTheGameBesideTheLauncherOverTheSettings) {
    install_game(game());
    ASSERT_TRUE(save_config({game(), std::nullopt}));
    // The launcher file lies in "downloads", so this puts a second game right beside it. The saved
    // settings name a folder with a game too, which makes the result show which of the two wins.
    install_game(home / "downloads");

    LauncherApp app = make_launcher_app(services());
    EXPECT_EQ(app.config.install_dir, home / "downloads");
    EXPECT_EQ(app.config.game_exe, home / "downloads/system/vexa.exe");
    EXPECT_EQ(app.phase, CheckPhase::Idle);
    EXPECT_FALSE(app.notice);
    EXPECT_FALSE(app.progress);
    EXPECT_FALSE(app.events);
    EXPECT_FALSE(can_start(app)) << "Start needs a completed check";
    EXPECT_EQ(test::read_file(settings_file()).find("downloads"), std::string::npos) << "start-up writes nothing";
}

// The executable is worked out from the install folder at start-up, whatever path the settings
// carry. The three steps are a folder without the game, the game one level down, and no settings
// at all.
TEST_F(App, StartsFromTheSettingsAndNeverTrustsTheStoredExecutable) {
    ASSERT_TRUE(save_config({game(), home / "elsewhere/system/vexa.exe"}));
    LauncherApp app = make_launcher_app(services());
    EXPECT_EQ(app.config.install_dir, game());
    // Neither place holds a file yet, so a path here could only be the stored one taken over
    // unchecked.
    EXPECT_FALSE(app.config.game_exe);

    install_game(game() / "Client");
    EXPECT_EQ(make_launcher_app(services()).config.game_exe, game() / "Client/system/vexa.exe");

    // With no settings and no game beside the launcher, the install folder falls back to "korvane"
    // in the home folder.
    fs::remove(settings_file());
    EXPECT_EQ(make_launcher_app(services()).config.install_dir, home / "korvane");
}

// Sets up a check in progress without a worker, so the test sends the
// worker's events itself.
struct FakeCheck {
    // The sending end a worker would hold. Keep it while the check should look alive; destroying
    // it is how a test plays a worker that vanished.
    Sender<PatchEvent> sender;
};

// Fills in the fields that the tests expect of a check just begun: channel, active check, cancel
// flag, phase and progress. The folder is taken from `app.config` now, so set the configuration
// first. Assigning `app.events` destroys the receiver of an earlier check, which closes that
// channel.
FakeCheck fake_check(LauncherApp& app, CheckKind kind) {
    auto [tx, rx] = make_channel<PatchEvent>();
    app.events = std::move(rx);
    app.active_check = ActiveCheck{game_folder_of(app.config), kind};
    app.cancel = make_cancel_flag();
    app.phase = CheckPhase::Checking;
    app.progress = PatchEvent::Connecting{};
    return {std::move(tx)};
}

TEST_F(App, PollWorkerAppliesOnlyTheNewestEventOfAFrame) {
    LauncherApp app = make_launcher_app(services());
    poll_worker(app); // no channel: nothing happens
    auto check = fake_check(app, CheckKind::Full);
    app.notice = "kept";

    poll_worker(app);
    EXPECT_EQ(app.progress, PatchEvent(PatchEvent::Connecting{})) << "no events: no change";
    EXPECT_EQ(app.notice, "kept");

    // Three events wait in the channel before a single poll, so the progress must go straight to 3
    // of 3 and the first two are never seen by the window.
    for (std::uint64_t i = 1; i <= 3; ++i)
        check.sender.send(PatchEvent::Updating{"data/a.pak", i, 3});
    poll_worker(app);
    EXPECT_EQ(app.progress, PatchEvent(PatchEvent::Updating{"data/a.pak", 3, 3}));
    EXPECT_TRUE(app.events);
    EXPECT_EQ(app.phase, CheckPhase::Checking);

    { auto gone = std::move(check.sender); }
    poll_worker(app);
    EXPECT_TRUE(app.events) << "a vanished sender changes nothing by itself";
    EXPECT_TRUE(is_busy(app));
}

TEST_F(App, PollWorkerTimesTheDownloadWhenItsEventsArrive) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    // Time is set by hand: the clock service reads this variable by reference, so the measured
    // rate does not depend on how fast the test runs.
    TransferRate::Clock::time_point now{std::chrono::hours(1)};
    AppServices with_clock = services();
    with_clock.clock = [&now] { return now; };
    LauncherApp app = make_launcher_app(std::move(with_clock));
    auto check = fake_check(app, CheckKind::System);

    // The estimate is asked for before each new sample. On the third pass the samples on hand are
    // those at 0 and 500 ms, half a second of data, which is still too little for a rate.
    for (const auto& [ms, done] : {std::pair{0, 0 * MiB}, {500, 1 * MiB}, {1000, 2 * MiB}}) {
        EXPECT_FALSE(app.rate.estimate().bytes_per_second) << "before a second of data";
        now = TransferRate::Clock::time_point{std::chrono::hours(1) + std::chrono::milliseconds(ms)};
        check.sender.send(PatchEvent::Updating{"data/a.pak", done, 8 * MiB});
        poll_worker(app);
    }
    const auto rate = app.rate.estimate();
    // 2 MiB arrived between 0 and 1000 ms, which is 2 MiB a second. Of 8 MiB, 6 are left, so 6 / 2
    // gives 3 seconds.
    EXPECT_EQ(rate.bytes_per_second, 2.0 * MiB);
    EXPECT_EQ(rate.seconds_left, 3.0);
}

// One table covers the ways a run can end. The event the worker sends and the progress the window
// keeps are separate columns because they can differ: a `Ready` that comes after Cancel is kept as
// `Failed{"Cancelled"}`, and so is not taken for a completed check.
TEST_F(App, FinalEventsSetPhaseNoticeAndProgress) {
    install_game(game());
    enum class Setup { Normal, Cancelled, NoCheckOnRecord, FolderChanged };
    struct Row {
        const char* name;
        Setup setup;
        CheckKind kind;
        PatchEvent final_event;
        CheckPhase phase;
        PatchEvent progress;
        const char* notice;
        // Stands for two effects that go together in these rows: the settings file is written and
        // the launcher is moved into the game folder.
        bool saved;
    };
    const Row rows[] = {
        {"failure says what happened in a sentence", Setup::Normal, CheckKind::System,
         PatchEvent::Failed{"requesting x: boom"}, CheckPhase::Failed, PatchEvent::Failed{"requesting x: boom"},
         "The check failed.", false},
        {"cancelled run pauses", Setup::Cancelled, CheckKind::System, PatchEvent::Failed{"Cancelled"},
         CheckPhase::Idle, PatchEvent::Failed{"Cancelled"}, "Paused \u2014 1 B of 2 B kept. Press Check to continue.",
         false},
        {"ready after cancel pauses too", Setup::Cancelled, CheckKind::Full, PatchEvent::Ready{}, CheckPhase::Idle,
         PatchEvent::Failed{"Cancelled"}, "Paused \u2014 1 B of 2 B kept. Press Full Check to continue.", false},
        {"ready without a check on record", Setup::NoCheckOnRecord, CheckKind::Full, PatchEvent::Ready{},
         CheckPhase::Failed, PatchEvent::Failed{"Unmatched check result"}, "Unmatched check result", false},
        {"ready for a folder no longer chosen", Setup::FolderChanged, CheckKind::Full, PatchEvent::Ready{},
         CheckPhase::Idle, PatchEvent::Failed{"Selected folder changed"}, "Selected folder changed; check it again.",
         false},
        {"system check moves the launcher", Setup::Normal, CheckKind::System, PatchEvent::Ready{}, CheckPhase::Ready,
         PatchEvent::Ready{}, "System check complete. Launcher moved to the game folder.", true},
        {"full check moves the launcher", Setup::Normal, CheckKind::Full, PatchEvent::Ready{}, CheckPhase::Ready,
         PatchEvent::Ready{}, "Full check complete. Launcher moved to the game folder.", true},
    };
    for (const auto& row : rows) {
        // A row that succeeds writes the settings and moves the launcher out of "downloads". Both
        // are undone here, together with the copy in the game folder, or the next row's checks for
        // `saved` would see what the row before left.
        fs::remove(settings_file());
        launcher_file = home.write("downloads/korvane-launcher", "launcher program");
        fs::remove(game() / "korvane-launcher");
        LauncherApp app = make_launcher_app(services());
        // Set before `fake_check`, which records this folder. The executable is left empty so that
        // the rows ending in success show that it was looked up on `Ready`.
        app.config = {game(), std::nullopt};
        auto check = fake_check(app, row.kind);
        if (row.setup == Setup::Cancelled)
            cancel_check(app);
        if (row.setup == Setup::NoCheckOnRecord)
            app.active_check.reset();
        // The check already holds `game()` as its folder, so changing the configuration now makes
        // the two disagree when `Ready` arrives.
        if (row.setup == Setup::FolderChanged)
            app.config.install_dir = home / "other";
        // Both events are taken by the one poll below. The progress event must still count
        // although the final one follows at once: the paused rows get their "1 B of 2 B" from it.
        check.sender.send(PatchEvent::Updating{"x", 1, 2});
        check.sender.send(row.final_event);

        poll_worker(app);
        EXPECT_EQ(app.phase, row.phase) << row.name;
        EXPECT_EQ(app.progress, row.progress) << row.name << ": " << describe(*app.progress);
        EXPECT_EQ(app.notice, row.notice) << row.name;
        EXPECT_FALSE(app.events) << row.name;
        EXPECT_FALSE(app.active_check) << row.name;
        EXPECT_EQ(fs::exists(settings_file()), row.saved) << row.name;
        EXPECT_EQ(fs::exists(game() / "korvane-launcher"), row.saved) << row.name << ": relocated only on success";
        if (row.saved) {
            EXPECT_EQ(app.config.game_exe, game() / "system/vexa.exe") << row.name;
            EXPECT_EQ(load_config().game_exe, game() / "system/vexa.exe") << row.name;
            EXPECT_TRUE(can_start(app)) << row.name;
        }
    }
    EXPECT_NE(log_lines.str().find(" INFO launcher::app: launcher moved to " + (game() / "korvane-launcher").string()),
              std::string::npos)
        << log_lines.str();
}

// A check stays successful whatever becomes of moving the launcher. When there is nothing to move,
// or the launcher's own path is unknown, the notice just leaves out the sentence about the move,
// and the second case is logged as a warning.
TEST_F(App, ReadyNoticeFollowsTheRelocationOutcome) {
    install_game(game());
    struct Row {
        const char* name;
        std::function<Result<fs::path>()> exe;
        const char* notice;
        // Null means that the row does not look at the log, not that the log must be empty.
        const char* log;
    };
    const Row rows[] = {
        {"already in the game folder", [this] { return Result<fs::path>(game() / "korvane-launcher"); },
         "Full check complete.", nullptr},
        {"own path unknown", [] { return Result<fs::path>(Error::msg("no /proc")); }, "Full check complete.",
         " WARN launcher::app: could not move launcher into the game folder: cannot determine current executable: "
         "no /proc"},
    };
    for (const auto& row : rows) {
        // Cleared so that a row's expected line can come from that row alone.
        log_lines.str("");
        AppServices s = services();
        s.current_exe = row.exe;
        LauncherApp app = make_launcher_app(s);
        app.config = {game(), std::nullopt};
        auto check = fake_check(app, CheckKind::Full);
        check.sender.send(PatchEvent::Ready{});
        poll_worker(app);
        EXPECT_EQ(app.phase, CheckPhase::Ready) << row.name;
        EXPECT_EQ(app.notice, row.notice) << row.name;
        if (row.log) {
            EXPECT_NE(log_lines.str().find(row.log), std::string::npos) << row.name << ": " << log_lines.str();
        }
    }
}

// No game is installed here, so the lookup on `Ready` finds no executable. The phase alone
// therefore does not allow a start; `can_start` needs the executable as well.
TEST_F(App, ReadyWithTheGameMissingAfterwardsStillEndsReadyButCannotStart) {
    LauncherApp app = make_launcher_app(services());
    app.config = {game(), std::nullopt};
    auto check = fake_check(app, CheckKind::System);
    check.sender.send(PatchEvent::Ready{});
    poll_worker(app);
    EXPECT_EQ(app.phase, CheckPhase::Ready);
    EXPECT_FALSE(app.config.game_exe);
    EXPECT_FALSE(can_start(app));
}

TEST_F(App, ChangingTheFolderResetsTheCycleAndSaves) {
    install_game(home / "picked/Client");
    std::vector<fs::path> offered;
    AppServices s = services();
    std::optional<fs::path> answer;
    // Captures by reference, so the test changes the player's reply by assigning `answer` between
    // calls. An empty reply is a dismissed dialog.
    s.pick_folder = [&](const fs::path& start) {
        offered.push_back(start);
        return answer;
    };
    LauncherApp app = make_launcher_app(s);
    // The app is given the look of a completed check, so that the dismissed dialog can be seen to
    // leave it alone and the real change to clear it.
    app.config = {game(), std::nullopt};
    app.phase = CheckPhase::Ready;
    app.notice = "System check complete.";
    app.progress = PatchEvent::Ready{};

    change_install_folder(app); // dismissed
    EXPECT_EQ(app.phase, CheckPhase::Ready);
    EXPECT_FALSE(fs::exists(settings_file()));

    answer = home / "picked";
    change_install_folder(app);
    // The dialog opens at the current install folder. It is `game()` both times because the
    // dismissed first call changed nothing.
    EXPECT_EQ(offered, (std::vector<fs::path>{game(), game()}));
    EXPECT_EQ(app.config.install_dir, home / "picked");
    EXPECT_EQ(app.config.game_exe, home / "picked/Client/system/vexa.exe");
    EXPECT_EQ(app.phase, CheckPhase::Idle);
    EXPECT_FALSE(app.progress);
    EXPECT_FALSE(app.notice);
    EXPECT_FALSE(app.active_check);
    EXPECT_EQ(load_config().game_exe, home / "picked/Client/system/vexa.exe");

    // A settings folder that cannot be made: the change holds, the log says why.
    fs::remove_all(home / "cfg/korvane");
    // A plain file now has the name of the settings folder, so creating that folder must fail.
    test::write_file(home / "cfg/korvane", "in the way");
    answer = home / "third";
    change_install_folder(app);
    EXPECT_EQ(app.config.install_dir, home / "third");
    EXPECT_NE(log_lines.str().find(" WARN launcher::app: could not persist config: cannot create "),
              std::string::npos);
}

TEST_F(App, CancelStopsTheRunButKeepsItsStatusUntilTheFinalEvent) {
    LauncherApp app = make_launcher_app(services());
    auto check = fake_check(app, CheckKind::Full);
    // A copy of the flag, as a worker would hold one. It shows that `cancel_check` sets the shared
    // flag rather than putting a new one in its place, which a worker would never notice.
    CancelFlag worker_flag = app.cancel;
    // A checking event, not a download: it carries no bytes, which is why the notice further down
    // names no amount kept.
    check.sender.send(PatchEvent::Checking{3, 10});
    poll_worker(app);
    cancel_check(app);
    EXPECT_TRUE(worker_flag->load());
    EXPECT_EQ(app.phase, CheckPhase::Idle);
    // The phase is already `Idle` while the run still counts as busy. Code that wants to know
    // whether a worker is active has to ask `is_busy`, not look at the phase.
    EXPECT_TRUE(is_busy(app)) << "Cancel stays until the worker ends";
    EXPECT_TRUE(app.events);
    check.sender.send(PatchEvent::Failed{"Cancelled"});
    poll_worker(app);
    EXPECT_FALSE(is_busy(app));
    EXPECT_EQ(app.phase, CheckPhase::Idle);
    EXPECT_EQ(app.notice, "Paused. Press Full Check to continue.") << "nothing downloaded yet";
    ASSERT_TRUE(app.paused);
    // The pause remembers the last progress before the final event, not the `Failed` that ended
    // the run.
    EXPECT_EQ(app.paused->reached, PatchEvent(PatchEvent::Checking{3, 10}));
    EXPECT_FALSE(app.notice_detail);
}

// A cancelled download keeps its bytes: the window says so, and what goes
// on. The next check or a folder change ends the pause.
TEST_F(App, ACancelledDownloadPausesWithWhatItKept) {
    install_game(game());
    LauncherApp app = make_launcher_app(services());
    app.config = {game(), std::nullopt};
    auto check = fake_check(app, CheckKind::Full);
    // Sizes are shown in decimal units with one digit: 167'500'000 bytes read as 167.5 MB, with 1
    // MB being 1,000,000 bytes.
    check.sender.send(PatchEvent::Updating{"data/world.pak", 167'500'000, 300'300'000});
    poll_worker(app);
    cancel_check(app);
    check.sender.send(PatchEvent::Failed{"Cancelled"});
    poll_worker(app);
    EXPECT_EQ(app.notice, "Paused \u2014 167.5 MB of 300.3 MB kept. Press Full Check to continue.");
    ASSERT_TRUE(app.paused);
    EXPECT_EQ(app.paused->kind, CheckKind::Full);
    EXPECT_FALSE(can_start(app));

    // Replaced in the app itself, since the app was built from its own `AppServices` before this
    // test needed a dialog.
    app.services.pick_folder = [&](const fs::path&) { return std::optional<fs::path>(home / "other"); };
    change_install_folder(app);
    EXPECT_FALSE(app.paused);
}

// A failure reads as one sentence chosen by its kind; the chain, without
// the message it repeats, is the detail.
TEST_F(App, AFailureNoticeIsTheSentenceOfItsKind) {
    struct Row {
        ErrorKind kind;
        // What it means depends on the kind: the HTTP status for `ServerStatus`, the bytes to free
        // for `NoSpace`. The other rows leave it at 0. For `NoSpace`, 0 means that the amount is
        // not known, and the sentence then names no figure.
        std::uint64_t value;
        const char* notice;
    };
    const Row rows[] = {
        {ErrorKind::Unreachable, 0,
         "Can't reach the update server. Check your connection and try again; downloaded data is kept."},
        {ErrorKind::ServerStatus, 404, "The update server could not provide a file (HTTP 404). Try again later."},
        {ErrorKind::NoSpace, 62'200'000, "Not enough disk space: free 62.2 MB on this drive and try again."},
        {ErrorKind::NoSpace, 0, "Not enough disk space: free some space on this drive and try again."},
        {ErrorKind::Unverified, 0, "This update could not be verified and was not installed."},
        {ErrorKind::FileInUse, 0, "A game file could not be replaced: close the game and try again."},
        {ErrorKind::Expired, 0, "This update has expired and was not installed. Try again later."},
        {ErrorKind::Other, 0, "The check failed."},
    };
    for (const Row& row : rows) {
        LauncherApp app = make_launcher_app(services());
        auto check = fake_check(app, CheckKind::Full);
        // The first two entries are the same on purpose. The detail joins the entries with ": "
        // and drops the repeat, so three entries become two parts.
        const std::vector<std::string> chain = {"requesting https://h/m.json", "requesting https://h/m.json",
                                                "Couldn't connect to server"};
        // The text "whole chain" must turn up in neither the notice nor the detail: the sentence
        // comes from the kind and the detail from the chain.
        check.sender.send(PatchEvent::Failed{"whole chain", chain, row.kind, row.value});
        poll_worker(app);
        EXPECT_EQ(app.phase, CheckPhase::Failed);
        EXPECT_EQ(app.notice, row.notice);
        EXPECT_EQ(app.notice_detail, "requesting https://h/m.json: Couldn't connect to server");
        EXPECT_FALSE(app.paused);
    }
}

TEST_F(App, AFolderWithoutTheGameSaysHowToInstallIt) {
    LauncherApp app = make_launcher_app(services());
    app.config = {game(), std::nullopt};
    // `app.notice` was not set by the test; the hint follows from the missing executable and gives
    // way as soon as a check is active.
    EXPECT_EQ(shown_notice(app), "The game is not installed here yet. Press Full Check to install it.");
    auto check = fake_check(app, CheckKind::Full);
    EXPECT_FALSE(shown_notice(app)) << "not while a check runs";
    install_game(game());
    // Building the app anew drops the faked check, so that the last expectation rests on the
    // installed game alone and not on a check being active.
    app = make_launcher_app(services());
    // Assigning the configuration does not look for the game, so the executable is resolved here
    // by hand.
    app.config = {game(), resolve_game_exe(game())};
    EXPECT_FALSE(shown_notice(app));
}

// "Open log folder" shows the folder the log file is written to: the
// settings folder.
TEST_F(App, OpenLogFolderShowsTheFolderOfTheSettings) {
    std::vector<fs::path> opened;
    AppServices with_opener = services();
    // Records the folder instead of opening it, so the test needs no file manager.
    with_opener.open_folder = [&](const fs::path& folder) -> Result<void> {
        opened.push_back(folder);
        return {};
    };
    LauncherApp app = make_launcher_app(std::move(with_opener));
    open_log_folder(app);
    EXPECT_EQ(opened, std::vector<fs::path>{settings_file().parent_path()});
}

// Three failures in rising order: no executable known, a known path with no file, and a file that
// may not be run. The first sends the phase back to `Idle`, as a new check is needed; the second
// leaves it at `Ready`.
TEST_F(App, LaunchNoticesForEveryOutcome) {
    LauncherApp app = make_launcher_app(services());
    app.phase = CheckPhase::Ready;
    launch_game(app);
    EXPECT_EQ(app.notice, "Game executable not found \u2014 run Check or Full Check.");
    EXPECT_EQ(app.phase, CheckPhase::Idle);

    app.phase = CheckPhase::Ready;
    app.config.game_exe = game() / "system/vexa.exe";
    launch_game(app);
    EXPECT_EQ(app.notice, "game executable not found at " + (game() / "system/vexa.exe").string());
    EXPECT_EQ(app.phase, CheckPhase::Ready);

    install_game(game()); // a file without execute permission
    launch_game(app);
    EXPECT_EQ(app.notice, "failed to start " + (game() / "system/vexa.exe").string() +
                              ": Permission denied (os error 13)");
}

TEST_F(App, StartRunsTheGameWithTheServerAddressInItsFolder) {
    // The script writes the number of its arguments, the first argument and its working folder
    // into a file next to itself, so the test can read back how it was started.
    auto exe = test::write_file(game() / "system/vexa.exe",
                                         "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$(pwd)\" > \"$0.ran\"\n");
    // Without this permission the start fails with "Permission denied", as in the test before.
    fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);
    AppServices s = services();
    s.game_server_address = "203.0.113.7:7000";
    LauncherApp app = make_launcher_app(s);
    app.config = {game(), exe};
    app.phase = CheckPhase::Ready;
    app.notice = "System check complete.";
    ASSERT_TRUE(can_start(app));
    // The window shows "Starting the game…" for a frame before the start.
    request_start(app);
    EXPECT_EQ(app.notice, "Starting the game\u2026");
    run_pending_start(app);
    EXPECT_EQ(app.notice, "Starting the game\u2026") << "not before the notice was drawn";
    start_notice_drawn(app);
    run_pending_start(app);
    EXPECT_FALSE(app.notice);
    EXPECT_EQ(app.start_pending, LauncherApp::PendingStart::None);
    auto ran = home / "games/korvane/system/vexa.exe.ran";
    // The game runs as a process of its own, so its file turns up some time later; the wait is at
    // most 500 × 10 ms, or 5 seconds. It waits for content and not for the file, because the shell
    // creates the file before `printf` fills it.
    for (int i = 0; i < 500 && test::read_file(ran).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One argument, which is the address with "IP=" before it, and the folder of the executable as
    // working folder rather than the install folder.
    EXPECT_EQ(test::read_file(ran), "1\nIP=203.0.113.7:7000\n" + (game() / "system").string() + "\n");
    EXPECT_TRUE(can_start(app)) << "the launcher stays ready for another start";
}

// The game and one pack of `pak_size` bytes, with their manifest, served
// over HTTPS from a folder of their own.
struct ServedClient {
    // The two files have to be written before the manifest, because `entry` reads their real sizes
    // and hashes from disk.
    explicit ServedClient(std::size_t pak_size) {
        client.write("client/system/vexa.exe", "#!/bin/sh\n");
        client.write("client/data/a.pak", std::string(pak_size, 'a'));
        // Doubled braces are literal ones for `fmt`, so the result is one JSON object. Its path is
        // relative to the folder that holds the manifest.
        auto entry = [&](const char* path) {
            auto file = client / "client" / path;
            return fmt::format(R"({{"path": "{}", "size": {}, "sha256": "{}"}})", path, fs::file_size(file),
                               *hash_file(file));
        };
        client.write("client/manifest.json",
                     fmt::format(R"({{"files": [{}, {}]}})", entry("system/vexa.exe"), entry("data/a.pak")));
    }
    std::string manifest_url() const { return server.url("/client/manifest.json"); }

    // Declared before `server`, which is built from its path. Members are destroyed in reverse
    // order, so the folder also outlives the server that reads from it.
    TempDir client;
    test::HttpsServer server{test::serve_folder(client.path())};
};

TEST_F(App, FullCheckAgainstARealServerEndsReadyAndRelocates) {
    ServedClient served(300'000);

    // Atomic because the worker asks for repaints from its own thread. It is declared before the
    // app, so it still exists while the app is being destroyed.
    std::atomic<int> repaints{0};
    AppServices s = services();
    s.manifest_url = served.manifest_url();
    // The local server's certificate comes from the test authority, so the client has to be told
    // to accept that one.
    s.client_settings.ca_pem = test::test_ca().ca_pem;
    s.repaint = [&] { ++repaints; };
    LauncherApp app = make_launcher_app(s);
    app.config = {game(), std::nullopt};

    start_check(app, CheckKind::Full);
    EXPECT_EQ(app.phase, CheckPhase::Checking);
    EXPECT_EQ(app.progress, PatchEvent(PatchEvent::Connecting{}));
    ASSERT_TRUE(app.active_check);
    EXPECT_EQ(app.active_check->game_folder, game());
    EXPECT_TRUE(is_busy(app));
    // Polls as the frames of the window would, for at most 1000 × 10 ms, or about 10 seconds. A
    // check that hangs thus ends in a failed expectation instead of a test that never returns.
    for (int i = 0; i < 1000 && is_busy(app); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        poll_worker(app);
    }
    EXPECT_EQ(app.phase, CheckPhase::Ready) << (app.notice ? *app.notice : "");
    EXPECT_EQ(app.notice, "Full check complete. Launcher moved to the game folder.");
    EXPECT_EQ(app.config.game_exe, game() / "system/vexa.exe");
    EXPECT_TRUE(fs::exists(game() / "korvane-launcher"));
    // Moved, not copied: the file in "downloads" is gone.
    EXPECT_FALSE(fs::exists(launcher_file));
    EXPECT_GE(repaints.load(), 5) << "Connecting, three Checking, Updating…, Ready";
    EXPECT_EQ(load_config().install_dir, game());
    EXPECT_TRUE(can_start(app));
}

// The limit the player picks is saved at once; a running check keeps the
// one it started with, and the next check takes the new one.
TEST_F(App, TheDownloadLimitIsSavedAtOnceAndAppliesFromTheNextCheck) {
    // Equal to the size of the pack, so that the download takes about one second at this limit.
    constexpr std::uint64_t RATE = 128 * 1024;
    ServedClient served(128 * 1024);
    AppServices s = services();
    s.manifest_url = served.manifest_url();
    s.client_settings.ca_pem = test::test_ca().ca_pem;
    LauncherApp app = make_launcher_app(s);
    app.config = {game(), std::nullopt};

    // An empty limit is what the app already has, so this call must leave the disk untouched.
    set_download_limit(app, std::nullopt);
    EXPECT_FALSE(fs::exists(settings_file())) << "no change, nothing saved";
    set_download_limit(app, RATE);
    EXPECT_EQ(load_config().download_limit, RATE);
    EXPECT_FALSE(limit_applies_next(app)) << "no check runs";

    const auto started = std::chrono::steady_clock::now();
    start_check(app, CheckKind::Full);
    ASSERT_TRUE(app.active_check);
    // The running check holds its own copy of the limit. `limit_applies_next` tells the player
    // when that copy and the configuration differ.
    EXPECT_EQ(app.active_check->download_limit, RATE);
    // Zero is turned into an empty value, so the configuration has one way to say "no limit".
    set_download_limit(app, 0); // no limit
    EXPECT_FALSE(app.config.download_limit);
    EXPECT_FALSE(load_config().download_limit);
    EXPECT_TRUE(limit_applies_next(app));
    EXPECT_NE(log_lines.str().find(" INFO launcher::app: download limit set to none; the running check keeps its own\n"),
              std::string::npos)
        << log_lines.str();
    for (int i = 0; i < 1000 && is_busy(app); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        poll_worker(app);
    }
    EXPECT_EQ(app.phase, CheckPhase::Ready) << (app.notice ? *app.notice : "");
    EXPECT_FALSE(limit_applies_next(app));
    // The whole of a.pak and the manifest, at the limit the check began with.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The pack alone takes 1 s at the limit. Taken off are a twentieth of a second's data (0.05 s)
    // and 16 KiB (0.125 s), which leaves at least 0.825 s. There is no upper bound, since a busy
    // machine can only make the run longer.
    EXPECT_GE(took, (128.0 * 1024 - RATE / 20.0 - 16 * 1024) / RATE);

    // Gives the second check something to fetch again. The expectations below read what
    // `start_check` recorded at once, before any poll.
    fs::remove(game() / "data/a.pak");
    start_check(app, CheckKind::Full);
    EXPECT_EQ(app.active_check->download_limit, std::nullopt);
    EXPECT_FALSE(limit_applies_next(app));
}

// A launcher that carries the publisher's key shows a manifest without its
// signature as any failed check: the status panel's Failed and the notice.
TEST_F(App, UnsignedManifestFailsTheCheckWithItsMessage) {
    TempDir client;
    client.write("client/system/vexa.exe", "#!/bin/sh\n");
    client.write("client/manifest.json",
                 fmt::format(R"({{"files": [{{"path": "system/vexa.exe", "size": 10, "sha256": "{}"}}]}})",
                             *hash_file(client / "client/system/vexa.exe")));
    test::HttpsServer server(test::serve_folder(client.path()));
    auto key = SigningKey::generate();
    ASSERT_TRUE(key);

    AppServices s = services();
    s.manifest_url = server.url("/client/manifest.json");
    s.client_settings.ca_pem = test::test_ca().ca_pem;
    // Having a key makes the check ask for a signature at the manifest's address with ".sig"
    // added. The folder holds no such file, so the server answers 404.
    s.manifest_key = key->public_key();
    LauncherApp app = make_launcher_app(s);
    app.config = {game(), std::nullopt};
    start_check(app, CheckKind::Full);
    for (int i = 0; i < 1000 && is_busy(app); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        poll_worker(app);
    }
    const std::string sig = s.manifest_url + ".sig";
    const std::string message = fmt::format("requesting {0}: bad status from {0}: HTTP status 404", sig);
    EXPECT_EQ(app.phase, CheckPhase::Failed);
    // The kind and the status travel with the event as values, so the notice can name HTTP 404
    // without reading it out of the message.
    EXPECT_EQ(app.progress, PatchEvent(PatchEvent::Failed{message, {}, ErrorKind::ServerStatus, 404}));
    EXPECT_EQ(app.notice, "The update server could not provide a file (HTTP 404). Try again later.");
    EXPECT_EQ(app.notice_detail, fmt::format("requesting {0}: bad status from {0}: HTTP status 404", sig));
    EXPECT_FALSE(can_start(app));
    EXPECT_FALSE(fs::exists(game())) << "nothing installed";
}

// A signed manifest past its expiry reads as an expired update, with the
// date in the detail; nothing is installed.
TEST_F(App, ExpiredSignedManifestSaysTheUpdateHasExpired) {
    auto key = SigningKey::generate();
    ASSERT_TRUE(key);
    TempDir client;
    client.write("client/system/vexa.exe", "#!/bin/sh\n");
    // The size of 10 is the length of the script above, newline included. Apart from the expiry
    // the manifest describes the served file correctly.
    const std::string manifest = fmt::format(
        R"({{"serial": 1, "expires": "2000-01-01T00:00:00Z", "files": [{{"path": "system/vexa.exe", "size": 10, "sha256": "{}"}}]}})",
        *hash_file(client / "client/system/vexa.exe"));
    client.write("client/manifest.json", manifest);
    // Signed over exactly the text that is served, so the signature holds and the expiry date is
    // what the check stumbles on. Changing the manifest after signing would make this a test of a
    // bad signature.
    client.write("client/manifest.json.sig", key->sign(manifest));
    test::HttpsServer server(test::serve_folder(client.path()));

    AppServices s = services();
    s.manifest_url = server.url("/client/manifest.json");
    s.client_settings.ca_pem = test::test_ca().ca_pem;
    s.manifest_key = key->public_key();
    LauncherApp app = make_launcher_app(s);
    app.config = {game(), std::nullopt};
    start_check(app, CheckKind::Full);
    for (int i = 0; i < 1000 && is_busy(app); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        poll_worker(app);
    }
    EXPECT_EQ(app.phase, CheckPhase::Failed);
    EXPECT_EQ(app.notice, "This update has expired and was not installed. Try again later.");
    EXPECT_EQ(app.notice_detail,
              fmt::format("{} is refused: manifest expired on 2000-01-01T00:00:00Z", s.manifest_url));
    EXPECT_FALSE(can_start(app));
    EXPECT_FALSE(fs::exists(game() / "system/vexa.exe")) << "nothing installed";
}

TEST_F(App, SecondCheckIsNotDisturbedByTheFirstOnesLateEvents) {
    LauncherApp app = make_launcher_app(services());
    auto first = fake_check(app, CheckKind::Full);
    // Replaces the receiver of the first check, so the first sender has nowhere to deliver: its
    // `send` returns false, and its late failure cannot end the second check.
    auto second = fake_check(app, CheckKind::System);
    EXPECT_FALSE(first.sender.send(PatchEvent::Failed{"late"})) << "the old channel is closed";
    second.sender.send(PatchEvent::Checking{1, 4});
    poll_worker(app);
    EXPECT_EQ(app.progress, PatchEvent(PatchEvent::Checking{1, 4}));
    EXPECT_EQ(app.phase, CheckPhase::Checking);
}

// A check that brought a newer launcher: the launcher moves into the game
// folder, the new one takes its place there and is started with the
// succession's arguments; the window hides while the new one comes to the
// gate and closes once that one has drawn its first frame. The new one is
// played by a real Successor on the same files. Every failure before its
// first frame puts the old launcher back, shows the window again and
// leaves it ready.
TEST_F(App, ANewerLauncherTakesItsPlaceInTheGameFolderAndHandsOver) {
    install_game(game());
    // The values name how the new launcher behaves; the steps below branch on them.
    // `EndsAtTheGate`, `NeverDraws`, `CannotGoBack` and `TakesOver` get as far as a real
    // `Successor`, the other three do not.
    enum class Outcome { TakesOver, DoesNotStart, NeverComes, EndsAtTheGate, NeverDraws, NotFetched, CannotGoBack };
    struct Row {
        const char* name;
        Outcome outcome;
        std::string notice; // once it is settled
        // Empty means that no detail may be shown.
        std::string detail = {};
    };
    const std::string moved = "Full check complete. Launcher moved to the game folder.";
    const std::string not_updated = " The launcher could not update itself; the next check tries again.";
    const std::string restored(UPDATE_RESTORED_NOTICE);
    const std::string ended = "launcher 0.2 ended before its window drew a frame";
    const Row rows[] = {
        {"takes over", Outcome::TakesOver, "Updating the launcher to 0.2\u2026"},
        {"does not start", Outcome::DoesNotStart, moved + not_updated},
        {"never comes to the gate", Outcome::NeverComes, restored, "launcher 0.2 did not take over within 30 s"},
        {"ends at the gate", Outcome::EndsAtTheGate, restored, ended},
        {"does not draw in time", Outcome::NeverDraws, restored, "launcher 0.2 did not draw its window within 30 s"},
        {"could not be fetched", Outcome::NotFetched, moved + not_updated},
        // Something removed the set-aside file: the player is not told it
        // was put back.
        {"cannot be put back", Outcome::CannotGoBack, std::string(UPDATE_NOT_RESTORED_NOTICE),
         fmt::format("{}; cannot put the old launcher back at {}: No such file or directory (os error 2)", ended,
                     (home.path() / "games/korvane/korvane-launcher").string())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row before leaves either launcher at this path, and possibly a set-aside one, so
        // both are cleared before the launcher is put back into "downloads".
        fs::remove_all(game() / "korvane-launcher");
        fs::remove_all(game() / "korvane-launcher.old");
        launcher_file = home.write("downloads/korvane-launcher", "launcher program");
        const fs::path staged = home.write("games/korvane/.launcher-patch/launcher-x", "new launcher");
        // What an earlier handover left.
        test::write_file(instance_lock_path().parent_path() / fmt::format("{}-{}", INSTANCE_SUCCESSION_FILE, "e"),
                         "e drawn\n");

        // Stays empty when `launch_successor` was not called, which is how the row that fetched
        // nothing shows that no start was tried.
        std::optional<std::vector<std::string>> launched;
        // Read by reference through the clock service and moved by hand, so the 30-second waits
        // take no real time.
        auto now = TransferRate::Clock::now();
        AppServices s = services();
        s.successor_args = {"--manifest-url", "https://127.0.0.1/m.json"};
        // The expectations in here run at the moment of the start. They show that the new file
        // already has the launcher's name by then, which could not be told from the outcome
        // afterwards.
        s.launch_successor = [&](const fs::path& program, const std::vector<std::string>& args, const fs::path& dir) {
            EXPECT_EQ(program, game() / "korvane-launcher");
            EXPECT_EQ(dir, game());
            EXPECT_EQ(test::read_file(program), "new launcher") << "in place before it starts";
            launched = args;
            return row.outcome == Outcome::DoesNotStart ? Result<void>(Error::msg("Exec format error (os error 8)"))
                                                        : Result<void>();
        };
        s.clock = [&] { return now; };
        LauncherApp app = make_launcher_app(std::move(s));
        app.config = {game(), std::nullopt};
        auto check = fake_check(app, CheckKind::Full);
        // The game check itself succeeded in both cases. A launcher that could not be fetched
        // comes as text beside an empty staged launcher, and so does not turn the check into a
        // failure.
        check.sender.send(row.outcome == Outcome::NotFetched
                              ? PatchEvent::Ready{std::nullopt, "updating the launcher to 0.2: sha256 mismatch"}
                              : PatchEvent::Ready{StagedLauncher{"0.2", staged}});
        poll_worker(app);
        poll_handover(app);
        EXPECT_EQ(app.phase, CheckPhase::Ready);
        EXPECT_TRUE(can_start(app));
        // The window stays visible until the new launcher is at the gate, so a start that fails or
        // never gets there does not take the window from the player.
        EXPECT_FALSE(app.window_hidden);

        std::optional<Successor> successor;
        if (row.outcome == Outcome::NotFetched) {
            EXPECT_FALSE(launched);
        } else {
            ASSERT_TRUE(launched);
            // Two are the launcher's own options from `successor_args`; the other six carry the
            // succession, from which `find_succession` reads back the version, the folder and the
            // token.
            ASSERT_EQ(launched->size(), 8u);
            EXPECT_EQ((*launched)[1], "https://127.0.0.1/m.json") << "its own options first";
            auto succession = find_succession(*launched);
            ASSERT_TRUE(succession);
            EXPECT_EQ(succession->version, "0.2");
            EXPECT_EQ(succession->ready_for, game());
            if (row.outcome != Outcome::DoesNotStart && row.outcome != Outcome::NeverComes) {
                // Arriving with the token that was handed over is what the old launcher waits for.
                // The next `poll_handover` sees it and hides the window.
                successor.emplace(Successor::arrive(instance_lock_path(), succession->token));
                poll_handover(app);
                ASSERT_TRUE(app.handover);
                EXPECT_TRUE(app.window_hidden) << "while the new one opens its window";
                EXPECT_FALSE(app.close_requested);
            }
        }
        if (row.outcome == Outcome::EndsAtTheGate || row.outcome == Outcome::CannotGoBack)
            successor.reset(); // its gate goes with it
        if (row.outcome == Outcome::CannotGoBack)
            fs::remove(game() / "korvane-launcher.old");
        if (row.outcome == Outcome::NeverComes || row.outcome == Outcome::NeverDraws) {
            ASSERT_TRUE(app.handover);
            // One second short of the limit the handover must still be open; the second added
            // below reaches the limit exactly, and the next poll gives up.
            now += SUCCESSOR_WAIT - std::chrono::seconds(1);
            poll_handover(app);
            EXPECT_TRUE(app.handover) << "still waiting";
            now += std::chrono::seconds(1);
        }
        if (row.outcome == Outcome::TakesOver) {
            EXPECT_EQ(test::read_file(game() / "korvane-launcher.old"), "launcher program");
            // The order counts: the old launcher asks to be closed after the first frame was
            // reported, not when the new one arrives, so the player is not left without a working
            // window.
            ASSERT_TRUE(successor->report_first_frame());
            poll_handover(app);
            EXPECT_TRUE(app.close_requested);
            EXPECT_FALSE(app.handover);
            EXPECT_EQ(test::read_file(game() / "korvane-launcher"), "new launcher");
            EXPECT_EQ(test::read_file(game() / "korvane-launcher.old"), "launcher program")
                << "the new launcher removes it, once the old one has ended";
        } else {
            poll_handover(app);
            EXPECT_FALSE(app.handover);
            EXPECT_FALSE(app.close_requested);
            EXPECT_FALSE(app.window_hidden) << "shown again";
            // In the row left out, the test itself removed the set-aside file, so there is no old
            // launcher to find in its place.
            if (row.outcome != Outcome::CannotGoBack) {
                EXPECT_EQ(test::read_file(game() / "korvane-launcher"), "launcher program") << "the old launcher stays";
                EXPECT_FALSE(fs::exists(game() / "korvane-launcher.old"));
                EXPECT_EQ(test::read_file(staged), "new launcher") << "staged for the next check";
            }
            // Of the rows that get here, just `NeverDraws` still has its successor. Its report
            // must be refused, or the new launcher would go on beside the old one that was just
            // put back.
            if (successor) {
                EXPECT_FALSE(successor->report_first_frame()) << "a frame drawn too late closes the new one";
            }
        }
        EXPECT_EQ(app.notice, row.notice);
        EXPECT_EQ(app.notice_detail.value_or(""), row.detail);
        if (!row.detail.empty()) {
            // The log line is written with the first failure, before putting the old launcher back
            // is tried. The detail of `CannotGoBack` has the second failure added, so the shorter
            // text is searched for.
            const std::string failure = row.outcome == Outcome::CannotGoBack ? ended : row.detail;
            EXPECT_NE(log_lines.str().find(failure + "; putting the old launcher back"), std::string::npos);
        }
    }
}

// The launcher's file moved on the first check; Windows goes on naming the
// file it started from, so the next check must know where it went: it
// neither tries to move it again nor looks for it where it was.
TEST_F(App, ALaterCheckFindsTheLauncherWhereTheFirstMovedIt) {
    install_game(game());
    std::optional<fs::path> launched;
    // `current_exe` goes on returning the path in "downloads" after the move, which is the
    // behaviour this test needs from the system.
    AppServices s = services();
    s.launch_successor = [&](const fs::path& program, const std::vector<std::string>&, const fs::path&) {
        launched = program;
        return Result<void>();
    };
    LauncherApp app = make_launcher_app(std::move(s));
    app.config = {game(), std::nullopt};
    auto first = fake_check(app, CheckKind::Full);
    first.sender.send(PatchEvent::Ready{});
    poll_worker(app);
    ASSERT_EQ(app.notice, "Full check complete. Launcher moved to the game folder.");
    ASSERT_FALSE(fs::exists(launcher_file));

    const fs::path staged = home.write("games/korvane/.launcher-patch/launcher-x", "new launcher");
    auto second = fake_check(app, CheckKind::System);
    second.sender.send(PatchEvent::Ready{StagedLauncher{"0.2", staged}});
    poll_worker(app);
    // No word about a move this time, since the launcher is already in the game folder.
    EXPECT_EQ(app.notice, "Updating the launcher to 0.2\u2026");
    EXPECT_EQ(launched, game() / "korvane-launcher");
    EXPECT_EQ(test::read_file(game() / "korvane-launcher"), "new launcher");
    // A second attempt to move the file from its old place would have left this warning.
    EXPECT_EQ(log_lines.str().find("could not move launcher"), std::string::npos) << log_lines.str();
}

// The new launcher opens where the old one was: ready to play the folder it
// had just checked, saying so; a folder that is no longer the game's is
// checked again first.
TEST_F(App, ALauncherThatTookOverOpensReadyToPlay) {
    install_game(game());
    ASSERT_TRUE(save_config({game(), std::nullopt}));
    // The first folder matches the saved install folder, the second does not. Both runs say that
    // the launcher was updated, but just the match carries the finished check over.
    for (const fs::path& ready_for : {game(), home / "elsewhere"}) {
        AppServices s = services();
        s.launcher_version = "0.2";
        s.succession = Succession{std::string(32, 'a'), "0.2", ready_for};
        LauncherApp app = make_launcher_app(std::move(s));
        EXPECT_EQ(app.notice, "Launcher updated to 0.2.");
        EXPECT_EQ(app.phase, ready_for == game() ? CheckPhase::Ready : CheckPhase::Idle) << ready_for;
        // No check ran in this app, so permission to start comes from the succession alone and
        // must not be given for another folder.
        EXPECT_EQ(can_start(app), ready_for == game());
        EXPECT_EQ(app.progress.has_value(), ready_for == game()) << "\"Ready to play\", as after the check";
    }
    EXPECT_NE(log_lines.str().find(" INFO launcher::app: launcher updated to 0.2\n"), std::string::npos);
}

} // namespace
} // namespace launcher
