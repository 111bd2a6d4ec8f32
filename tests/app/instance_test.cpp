#include "app/instance.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "platform/os_error.h"
#include "support/os_errors.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempDir;

const std::string NOTICE = "korvane Launcher: The launcher is already running \u2014 check your taskbar.\n";

std::string warning(const fs::path& lock, std::string_view error) {
    return fmt::format(" WARN launcher::instance: could not use single-instance lock at {}: {}; continuing unguarded\n",
                       lock.string(), error);
}

// Within one process: the notice is a recording callable, the log is
// captured. Two opens of one file conflict like two processes do.
class InstanceInProcess : public ::testing::Test {
protected:
    TempDir dir;
    std::ostringstream log_lines;
    std::vector<std::pair<std::string, std::string>> shown;
    ShowMessage record = [this](std::string_view caption, std::string_view text) {
        shown.emplace_back(caption, text);
    };

    void SetUp() override {
        log::init_logging(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines), log::Filter::default_filter());
    }
    void TearDown() override {
        log::init_logging(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines), *log::Filter::parse("off"));
    }
};

TEST_F(InstanceInProcess, SecondAcquireIsToldOnceUntilTheFirstReleases) {
    auto path = dir / "cfg/korvane/config/launcher.lock";
    auto first = acquire_instance_lock(path, record);
    ASSERT_EQ(first.state(), InstanceState::Held);
    EXPECT_TRUE(shown.empty());

    auto second = acquire_instance_lock(path, record);
    EXPECT_EQ(second.state(), InstanceState::AlreadyRunning);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "korvane Launcher");
    EXPECT_EQ(shown[0].second, "The launcher is already running \xe2\x80\x94 check your taskbar.");

    first.release();
    EXPECT_EQ(first.state(), InstanceState::Unguarded);
    EXPECT_EQ(acquire_instance_lock(path, record).state(), InstanceState::Held);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(log_lines.str(), "");
}

TEST_F(InstanceInProcess, UnusableLockWarnsAndRunsUnguarded) {
    struct Row {
        const char* name;
        const char* lock; // relative to the temp folder
        int os_code;
    };
    const Row rows[] = {
        {"folder chain blocked by a file", "cfg/korvane/config/launcher.lock",
         test::os_code(ENOTDIR, test::win::DIRECTORY)},
        {"lock path is a folder", "folder/launcher.lock", test::os_code(EISDIR, test::win::ACCESS_DENIED)},
    };
    dir.write("cfg/korvane", "a file where the folder should be");
    fs::create_directories(dir / "folder/launcher.lock");
    for (const auto& row : rows) {
        log_lines.str("");
        auto lock = acquire_instance_lock(dir / row.lock, record);
        EXPECT_EQ(lock.state(), InstanceState::Unguarded) << row.name;
        auto line = log_lines.str();
        auto error = fmt::format("{}", platform::os_error(row.os_code));
        EXPECT_TRUE(line.ends_with(warning(dir / row.lock, error))) << row.name << ": " << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << row.name;
    }
    EXPECT_TRUE(shown.empty());
}

// The two sides of a handover as the old launcher sees them, and the end of
// it: whichever side claims it first, the other cannot. A successor that
// ends at the gate lets the gate go.
TEST_F(InstanceInProcess, OnlyOneSideOfAHandoverCanEndIt) {
    const fs::path lock = dir / "cfg/launcher.lock";
    const std::string token(32, 'c');
    for (const bool drawn_first : {true, false}) {
        SCOPED_TRACE(drawn_first ? "the new one draws first" : "the old one withdraws first");
        // An earlier handover's claim does not count.
        const fs::path earlier = test::write_file(
            lock.parent_path() / fmt::format("{}-{}", INSTANCE_SUCCESSION_FILE, std::string(32, 'e')), "e drawn\n");
        prepare_handover(lock);
        EXPECT_FALSE(fs::exists(earlier));
        EXPECT_EQ(look_at_successor(lock, token), SuccessorState::Starting);
        auto guard = acquire_instance_lock(lock, record);
        ASSERT_EQ(guard.state(), InstanceState::Held);
        std::optional<Successor> successor(Successor::arrive(lock, token));
        EXPECT_EQ(look_at_successor(lock, std::string(32, 'd')), SuccessorState::Starting) << "another token";
        EXPECT_EQ(look_at_successor(lock, token), SuccessorState::AtGate);
        if (drawn_first) {
            EXPECT_TRUE(successor->report_first_frame());
            EXPECT_EQ(look_at_successor(lock, token), SuccessorState::Drawn);
            EXPECT_FALSE(withdraw_handover(lock, token));
            EXPECT_FALSE(successor->try_take_guard()) << "while the old one holds it";
            guard.release();
            auto taken = successor->try_take_guard();
            ASSERT_TRUE(taken);
            EXPECT_EQ(taken->state(), InstanceState::Held);
            EXPECT_EQ(acquire_instance_lock(lock, record).state(), InstanceState::AlreadyRunning)
                << "a third finds the guard taken";
        } else {
            EXPECT_TRUE(withdraw_handover(lock, token));
            EXPECT_FALSE(successor->report_first_frame());
            successor.reset();
            EXPECT_EQ(look_at_successor(lock, token), SuccessorState::Gone);
        }
    }
    EXPECT_EQ(shown.size(), 1u);
}

// Real launcher copies: separate processes running the probe, with the
// settings folder in a temporary home and no display.
class InstanceProcesses : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        // The lock lives in the shell's AppData folder, which no variable
        // moves; WindowsFileLock runs holders in separate processes there.
        GTEST_SKIP() << "the lock folder cannot be moved to a temporary home on Windows";
#endif
    }

    TempDir home;
    fs::path lock_file = home / "cfg/korvane/config/launcher.lock";

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home / "cfg").string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"SPDLOG_LEVEL", std::nullopt},
                {"NO_COLOR", "1"}};
    }

    // A probe that keeps its lock until `release` appears.
    std::unique_ptr<ChildProcess> start_holder(const fs::path& release) const {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{INSTANCE_PROBE_BIN, "--hold-until", release.string()}, env());
    }

    test::ProcessResult run_probe() const { return test::run_process({INSTANCE_PROBE_BIN}, env()); }
};

// The probe's outcome: its last complete line of output.
std::string outcome(std::string out) {
    if (!out.ends_with('\n'))
        return "";
    out.pop_back();
    auto start = out.rfind('\n');
    return start == std::string::npos ? out : out.substr(start + 1);
}

// Waits until the probe has printed its outcome.
std::string wait_for_outcome(const ChildProcess& child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto last = outcome(child.out_so_far());
        if (last == "Held" || last == "Unguarded" || last == "AlreadyRunning")
            return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "(no outcome)";
}

TEST_F(InstanceProcesses, SecondCopyIsStoppedWithExactlyOneNotice) {
    auto first = start_holder(home / "release");
    ASSERT_EQ(wait_for_outcome(*first), "Held");

    auto second = run_probe();
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "AlreadyRunning\n") << "no warning, nothing else";
    EXPECT_EQ(second.err, NOTICE);

    home.write("release", "");
    auto ended = first->wait(std::chrono::seconds(20));
    EXPECT_EQ(ended.out, "Held\n");
    EXPECT_EQ(ended.err, "");

    auto third = run_probe();
    EXPECT_EQ(third.out, "Held\n");
    EXPECT_EQ(third.err, "");
    EXPECT_EQ(fs::file_size(lock_file), 0u);
}

// A launcher that replaced itself hands the guard to the one it started:
// the new one holds it only once the old one has ended, and a third started
// in between waits at the gate and then finds the guard taken.
TEST_F(InstanceProcesses, AHandOverLeavesNoMomentOfTwoAndNoneForAThird) {
    auto old = std::make_unique<ChildProcess>(std::vector<std::string>{INSTANCE_PROBE_BIN, "--hand-over", "t-42"},
                                              env());
    ASSERT_EQ(wait_for_outcome(*old), "Held");
    auto successor = std::make_unique<ChildProcess>(
        std::vector<std::string>{INSTANCE_PROBE_BIN, "--take-over", "t-42", "--hold-until", (home / "release").string()},
        env());
    // The old one sees its successor at the gate and ends 300 ms later;
    // a third start comes in between.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (old->out_so_far().find("handing over") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(old->out_so_far().find("handing over"), std::string::npos);
    // Third starts, one every 20 ms, across the old one's end and the
    // successor's taking over: none may get the guard.
    std::vector<std::unique_ptr<ChildProcess>> thirds;
    for (int i = 0; i < 25; ++i) {
        thirds.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{INSTANCE_PROBE_BIN}, env()));
        if (i == 0) {
            EXPECT_EQ(successor->out_so_far().find("Held"), std::string::npos)
                << "no guard for the successor while the old one runs";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto ended = old->wait(std::chrono::seconds(20));
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(wait_for_outcome(*successor), "Held");
    for (auto& third : thirds) {
        auto refused = third->wait(std::chrono::seconds(30));
        EXPECT_EQ(outcome(refused.out), "AlreadyRunning");
        EXPECT_EQ(refused.err, NOTICE);
    }

    home.write("release", "");
    const auto successor_out = successor->wait(std::chrono::seconds(20)).out;
    EXPECT_NE(successor_out.find("taking over from the launcher that replaced itself\n"), std::string::npos)
        << successor_out;
    EXPECT_TRUE(successor_out.ends_with("the window is up; the launcher before this one closes\nHeld\n"))
        << successor_out;
    for (const auto& entry : fs::directory_iterator(lock_file.parent_path()))
        EXPECT_TRUE(entry.path().filename() == "launcher.lock" || entry.path().filename() == "launcher.gate")
            << entry.path() << " is left of the handover";
}

TEST_F(InstanceProcesses, LockFileLeftByACrashedCopyDoesNotBlock) {
    auto crashed = start_holder(home / "never");
    ASSERT_EQ(wait_for_outcome(*crashed), "Held");
    crashed->signal(SIGKILL);
    crashed->wait();
    ASSERT_TRUE(fs::exists(lock_file));

    auto next = run_probe();
    EXPECT_EQ(next.out, "Held\n");
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(fs::file_size(lock_file), 0u);
}

TEST_F(InstanceProcesses, UnusableLockLetsEveryCopyRun) {
    home.write("cfg/korvane", "a file where the settings folder should be");
    auto first = start_holder(home / "release");
    ASSERT_EQ(wait_for_outcome(*first), "Unguarded");

    auto second = run_probe();
    EXPECT_EQ(outcome(second.out), "Unguarded");
    EXPECT_EQ(second.err, "") << "no notice";
    EXPECT_NE(second.out.find(warning(lock_file, "Not a directory (os error 20)")), std::string::npos) << second.out;

    home.write("release", "");
    auto ended = first->wait(std::chrono::seconds(20));
    EXPECT_NE(ended.out.find(warning(lock_file, "Not a directory (os error 20)")), std::string::npos) << ended.out;
}

} // namespace
} // namespace launcher
