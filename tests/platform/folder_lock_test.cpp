/*
 * Tests FolderLock, which locks a folder without putting anything into it: one holder at a time,
 * transfer by move, and system errors for paths that are not folders. As with the file locks,
 * lock_into flattens the nested result of try_acquire and leaves a gained lock in the caller's
 * optional.
 */
#include "platform/folder_lock.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

enum class Got { Lock, Busy, Error };

// Locks on one folder conflict between separate opens even inside one
// process, so a single test process can play both holders.
Got lock_into(const fs::path& folder, std::optional<FolderLock>& out) {
    // Failure to open the folder is an error; a lock held elsewhere is a success with an empty
    // optional.
    auto lock = FolderLock::try_acquire(folder);
    if (!lock)
        return Got::Error;
    if (!*lock)
        return Got::Busy;
    out = std::move(**lock);
    return Got::Lock;
}

TEST(FolderLock, OneHolderAtATimeAndTheFolderIsNeverTouched) {
    TempDir dir;
    auto game = dir / "game";
    dir.write("game/system/vexa.exe", "x");
    std::optional<FolderLock> first, second;

    ASSERT_EQ(lock_into(game, first), Got::Lock);
    EXPECT_TRUE(first->held());
    EXPECT_EQ(lock_into(game, second), Got::Busy);

    // Moving hands the lock over; only releasing frees it.
    FolderLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_EQ(lock_into(game, second), Got::Busy);
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_EQ(lock_into(game, second), Got::Lock);
    second.reset();
    // Repeated after a reset, to show that destroying the lock frees it as well as release does.
    EXPECT_EQ(lock_into(game, second), Got::Lock);
    second.reset();

    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        left.push_back(entry.path());
    // Directory iteration has no fixed order, so the paths are sorted before they are compared.
    std::sort(left.begin(), left.end());
    // The listing starts above the game folder, so a lock file placed beside it would be found
    // too.
    EXPECT_EQ(left, (std::vector<fs::path>{game, game / "system", game / "system/vexa.exe"}));
}

TEST(FolderLock, OpenFailuresAreOsErrors) {
    TempDir dir;
    dir.write("file", "x");
    struct Row {
        const char* name;
        const char* path;
        const char* expected;
    };
    const Row rows[] = {
        {"missing folder", "missing", "No such file or directory (os error 2)"},
        {"a file", "file", "Not a directory (os error 20)"},
    };
    for (const auto& row : rows) {
        auto lock = FolderLock::try_acquire(dir / row.path);
        ASSERT_FALSE(lock) << row.name;
        EXPECT_EQ(fmt::format("{:#}", lock.error()), row.expected) << row.name;
    }
    // Unlike a file lock, which creates its file, a folder lock must not create the folder.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

} // namespace
} // namespace launcher::platform
