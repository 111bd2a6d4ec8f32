#include "app/relocate.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// A launcher that is running: the game stand-in, copied to `exe` and kept
// running until the test ends.
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& exe) : m_hold(exe.parent_path() / "hold") {
        fs::create_directories(exe.parent_path());
        fs::copy_file(GAME_PROBE_BIN, exe);
        test::write_file(m_hold, "");
        m_started = static_cast<bool>(platform::launch_detached(exe, {}, exe.parent_path()));
        auto record = exe.parent_path() / "record.txt";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_started && !fs::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_started = m_started && fs::exists(record);
    }
    ~RunningProgram() {
        std::error_code ec;
        fs::remove(m_hold, ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // lets it end before the folder goes
    }
    bool started() const { return m_started; }

private:
    fs::path m_hold;
    bool m_started = false;
};

// Windows refuses to delete a running program's file but lets it be
// renamed: within one volume the launcher moves itself while it runs.
TEST(WindowsRelocate, RunningLauncherMovesWithinOneVolume) {
    TempDir dir;
    fs::path exe = dir / "Downloads/korvane-launcher.exe";
    RunningProgram running(exe);
    ASSERT_TRUE(running.started());
    std::string bytes = read_file(exe);

    EXPECT_FALSE(platform::remove_file(exe)) << "Windows deletes a running program's file";

    auto moved = relocate_into(dir / "Game", Result<fs::path>(exe));
    ASSERT_TRUE(moved) << moved.error().full();
    auto* to = moved->get<RelocationOutcome::Moved>();
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->path, dir / "Game/korvane-launcher.exe");
    EXPECT_EQ(read_file(to->path), bytes);
    EXPECT_FALSE(fs::exists(exe));
}

// The copy step, as relocation across volumes takes it: the copy replaces
// an older launcher in the game folder, and the original, still running,
// stays where it is.
TEST(WindowsRelocate, CopyOverReplacesAnOlderLauncherAndRunningOriginalStays) {
    TempDir dir;
    fs::path exe = dir / "Downloads/korvane-launcher.exe";
    RunningProgram running(exe);
    ASSERT_TRUE(running.started());
    test::write_file(dir / "Game/korvane-launcher.exe", "older launcher");

    ASSERT_TRUE(platform::copy_file(exe, dir / "Game/.korvane-launcher.exe.relocating"));
    ASSERT_TRUE(platform::replace_file(dir / "Game/.korvane-launcher.exe.relocating", dir / "Game/korvane-launcher.exe"));
    EXPECT_EQ(read_file(dir / "Game/korvane-launcher.exe"), read_file(exe));
    auto removed = platform::remove_file(exe);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().os_code(), 5) << removed.error().full(); // ERROR_ACCESS_DENIED
    EXPECT_TRUE(fs::exists(exe));
}

} // namespace
} // namespace launcher
