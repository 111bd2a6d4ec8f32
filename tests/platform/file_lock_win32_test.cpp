/*
 * Tests FileLock on Windows for the same rules: one holder, transfer by move, system error codes,
 * and no lock left with a started program. lock_into turns the nested result of try_acquire into
 * one value, and the caller's optional owns any lock gained. The last test starts a real
 * executable, since what matters is which handles a new process inherits.
 */
#include "platform/file_lock.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

enum class Got { Lock, Busy, Error };

// LockFileEx locks conflict between separate handles even inside one
// process, so one test process can play both copies.
Got lock_into(const fs::path& path, std::optional<FileLock>& out) {
    // An error means that the file could not be opened; a successful result without a lock inside
    // means that someone else holds it.
    auto lock = FileLock::try_acquire(path);
    if (!lock)
        return Got::Error;
    if (!*lock)
        return Got::Busy;
    out = std::move(**lock);
    return Got::Lock;
}

TEST(WindowsFileLock, OneHolderAtATimeAndTheFileIsNeverTouched) {
    TempDir dir;
    auto path = dir / "launcher.lock";
    std::optional<FileLock> first, second;

    ASSERT_EQ(lock_into(path, first), Got::Lock);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(lock_into(path, second), Got::Busy);
    FileLock moved = std::move(*first);
    // The move must neither free the lock nor leave it with first.
    EXPECT_EQ(lock_into(path, second), Got::Busy);
    moved.release();
    EXPECT_EQ(lock_into(path, second), Got::Lock);
    second.reset();

    // Written while nobody holds the lock, because Windows enforces LockFileEx locks against
    // writes through other handles.
    test::write_file(path, "left by someone");
    ASSERT_EQ(lock_into(path, first), Got::Lock);
    first.reset();
    EXPECT_EQ(read_file(path), "left by someone");
}

TEST(WindowsFileLock, OpenFailuresAreOsErrors) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    struct Row {
        const char* name;
        const char* path;
        // Codes are compared instead of messages, whose wording depends on the system language.
        int code;
    };
    const Row rows[] = {
        {"missing folder", "missing/launcher.lock", ERROR_PATH_NOT_FOUND},
        {"lock path is a folder", "folder", ERROR_ACCESS_DENIED},
    };
    for (const auto& row : rows) {
        auto lock = FileLock::try_acquire(dir / row.path);
        ASSERT_FALSE(lock) << row.name;
        EXPECT_EQ(lock.error().os_code(), row.code) << row.name << ": " << fmt::format("{:#}", lock.error());
    }
}

// A game started while the lock is held must not keep it after we let go.
TEST(WindowsFileLock, StartedProgramsDoNotInheritTheLock) {
    TempDir dir;
    auto path = dir / "launcher.lock";
    fs::create_directories(dir / "game");
    fs::copy_file(GAME_PROBE_BIN, dir / "game/game.exe");
    // Put in place before the start and removed only after the lock has been tried again.
    dir.write("game/hold", "");

    std::optional<FileLock> held, again;
    // The handle must exist before the start, or there would be nothing to inherit.
    ASSERT_EQ(lock_into(path, held), Got::Lock);
    ASSERT_TRUE(launch_detached(dir / "game/game.exe", {}, dir / "game"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir / "game/record.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above also ends at its deadline, so this tells a game that has started from one
    // that never did.
    ASSERT_TRUE(fs::exists(dir / "game/record.txt"));
    held.reset();
    EXPECT_EQ(lock_into(path, again), Got::Lock) << "the running game still holds the lock";
    fs::remove(dir / "game/hold");
}

} // namespace
} // namespace launcher::platform
