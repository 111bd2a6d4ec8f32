// A game file the running game holds, on Windows: the check that has to
// replace it fails as a file in use, names the game and keeps the verified
// file, which the next check installs once the game has ended.

#include <windows.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file_users.h"
#include "platform/os_error.h"
#include "support/os_errors.h"
#include "support/patch_bench.h"
#include "support/subprocess.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::pattern;
using test::Published;
using test::read_file;

using WindowsFileInUse = test::PatchBench;

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The game stand-in, running as `exe` and holding `held` (relative to its
// folder) open without sharing until the test lets it end.
class RunningGame {
public:
    RunningGame(const fs::path& exe, std::string_view held)
        : m_hold(exe.parent_path() / "hold"), m_record(exe.parent_path() / "record.txt") {
        test::write_file(m_hold, held);
        m_process.emplace(std::vector<std::string>{exe.string()});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(m_record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~RunningGame() { end(); }
    RunningGame(const RunningGame&) = delete;
    RunningGame& operator=(const RunningGame&) = delete;

    // Whether it runs and holds the file (it writes its record after that).
    bool holding() const { return fs::exists(m_record); }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_process->pid()); }
    // Lets it close the file and end, and waits for that.
    int end() {
        if (!m_process)
            return -1;
        std::error_code ignored;
        fs::remove(m_hold, ignored);
        int code = m_process->wait(std::chrono::seconds(20)).exit_code;
        m_process.reset();
        return code;
    }

private:
    fs::path m_hold, m_record;
    std::optional<test::ChildProcess> m_process;
};

TEST_F(WindowsFileInUse, TheGameHoldingAFileIsNamedAndTheFileInstalledOnceItEnds) {
    const Published exe{"system/vexa.exe", read_file(GAME_PROBE_BIN)};
    const Published pak{"data/world.pak", pattern(64 * 1024, 3)};
    publish({exe, pak});
    place(exe);
    const fs::path dest = place(pak.path, "an older world").make_preferred();
    RunningGame running(game / exe.path, "..\\data\\world.pak");
    ASSERT_TRUE(running.holding());

    auto run = check();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind(), ErrorKind::FileInUse) << run.error();
    if (under_wine()) {
        // Wine's Restart Manager is a stub that lists no program for any
        // file, so the message names nobody; Wine refuses the rename with
        // ERROR_ACCESS_DENIED.
        auto users = platform::file_users(dest);
        ASSERT_TRUE(users) << users.error().full();
        EXPECT_TRUE(users->empty());
        EXPECT_EQ(run.error(), fmt::format("updating data/world.pak: cannot replace {}: {:#}", dest.string(),
                                           platform::os_error(test::win::ACCESS_DENIED)));
    } else {
        EXPECT_EQ(run.error(),
                  fmt::format("data/world.pak is in use by vexa.exe (pid {}): close it and check again: "
                              "cannot replace {}: {:#}",
                              running.pid(), dest.string(), platform::os_error(run.result.error().os_code())));
    }
    EXPECT_TRUE(read_file(part(pak.content)) == pak.content);

    EXPECT_EQ(running.end(), 0);
    EXPECT_EQ(read_file(dest), "an older world"); // unreadable while the game held it
    auto next = check();
    ASSERT_TRUE(next.result) << next.error();
    EXPECT_EQ(file_requests().size(), 1u); // only the first check's
    EXPECT_TRUE(read_file(dest) == pak.content);
    EXPECT_FALSE(fs::exists(staging()));
}

} // namespace
} // namespace launcher
