/*
 * Tests FileLock on POSIX: one holder at a time, transfer by move, errors from opening the file,
 * and started programs that must not keep the lock. lock_into reduces the nested result of
 * try_acquire to one value and stores a lock it gets in the caller's optional, where it lives
 * until that is reset or the lock is moved out or released.
 */
#include "platform/file_lock.h"

#include <chrono>
#include <fstream>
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

// Locks on one file conflict between separate opens even inside one
// process, so a single test process can play both copies.
Got lock_into(const fs::path& path, std::optional<FileLock>& out) {
    // The outer result fails when the file could not be opened, while an empty inner optional
    // means that another holder has the lock. The caller's optional is changed only on success.
    auto lock = FileLock::try_acquire(path);
    if (!lock)
        return Got::Error;
    if (!*lock)
        return Got::Busy;
    out = std::move(**lock);
    return Got::Lock;
}

// Returns as soon as the file exists; the 20 seconds only limit how long a failing run takes.
bool wait_for(const fs::path& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(FileLock, OneHolderAtATimeAndTheFileIsNeverTouched) {
    TempDir dir;
    auto path = dir / "launcher.lock";
    std::optional<FileLock> first, second;

    ASSERT_EQ(lock_into(path, first), Got::Lock);
    EXPECT_TRUE(first->held());
    // Taking the lock creates the missing file and writes nothing into it.
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(lock_into(path, second), Got::Busy);

    // Moving hands the lock over; only releasing frees it.
    FileLock moved = std::move(*first);
    // The optional still has a value here, but the FileLock inside it no longer holds anything.
    EXPECT_FALSE(first->held());
    EXPECT_EQ(lock_into(path, second), Got::Busy);
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_EQ(lock_into(path, second), Got::Lock);
    // Destroying the lock frees it just as release does; the next lock on this path depends on
    // that.
    second.reset();

    // Content someone else put there survives any number of locks.
    std::ofstream(path) << "left by someone";
    ASSERT_EQ(lock_into(path, first), Got::Lock);
    first.reset();
    EXPECT_EQ(read_file(path), "left by someone");
}

TEST(FileLock, OpenFailuresAreOsErrors) {
    TempDir dir;
    dir.write("file", "x");
    fs::create_directories(dir / "folder");
    struct Row {
        const char* name;
        const char* path;
        const char* expected;
    };
    const Row rows[] = {
        {"missing folder", "missing/launcher.lock", "No such file or directory (os error 2)"},
        {"file in the folder chain", "file/launcher.lock", "Not a directory (os error 20)"},
        {"lock path is a folder", "folder", "Is a directory (os error 21)"},
    };
    for (const auto& row : rows) {
        // A failed open must come back as an error, not as the empty optional that stands for a
        // busy lock.
        auto lock = FileLock::try_acquire(dir / row.path);
        ASSERT_FALSE(lock) << row.name;
        EXPECT_EQ(fmt::format("{:#}", lock.error()), row.expected) << row.name;
    }
}

// A game started while the lock is held must not keep it after we let go.
TEST(FileLock, StartedProgramsDoNotInheritTheLock) {
    TempDir dir;
    auto path = dir / "launcher.lock";
    // The script uses relative names, so it must be started with the temporary folder as its
    // working directory. It runs until the file go appears.
    auto game = dir.write("game.sh", "#!/bin/sh\n"
                                     ": > started\n"
                                     "while [ ! -e go ]; do sleep 0.02; done\n"
                                     ": > done\n");
    fs::permissions(game, fs::perms::owner_all);

    std::optional<FileLock> held, again;
    // Taken before the start, so that the new process has an open lock file it could inherit.
    ASSERT_EQ(lock_into(path, held), Got::Lock);
    ASSERT_TRUE(launch_detached(game, {}, dir.path()));
    // Once this file exists, the script itself is running. Before that, the child might not have
    // reached the exec that closes descriptors marked for it.
    ASSERT_TRUE(wait_for(dir / "started"));
    held.reset();
    EXPECT_EQ(lock_into(path, again), Got::Lock) << "the running game still holds the lock";
    dir.write("go", "");
    // Lets the script make its last write before the temporary folder is removed.
    EXPECT_TRUE(wait_for(dir / "done"));
}

} // namespace
} // namespace launcher::platform
