/*
 * Checks how the known folders are derived from the XDG variables, HOME and the user database. The
 * first test sets all three variables for a row and compares the path found. The second clears the
 * XDG variables and makes HOME unusable, so that the answer must come from the user database or be
 * an error; which of the two it expects depends on the machine it runs on.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace launcher::platform {
namespace {

using test::EnvGuard;
using Env = std::optional<std::string>;

// For the variables, nullopt means unset and "" means set but empty. The two are separate cases,
// although both must lead to the default below HOME.
struct Row {
    const char* name;
    KnownFolder folder;
    Env xdg_config_home;
    Env xdg_data_home;
    Env home;
    std::filesystem::path expected;
};

TEST(KnownFolder, FollowsXdgVariablesAndHome) {
    const Row rows[] = {
        {"config home set", KnownFolder::RoamingAppData, "/x/cfg", std::nullopt, "/home/u", "/x/cfg"},
        {"config home unset", KnownFolder::RoamingAppData, std::nullopt, "/x/data", "/home/u", "/home/u/.config"},
        {"config home empty", KnownFolder::RoamingAppData, "", std::nullopt, "/home/u", "/home/u/.config"},
        {"config home relative", KnownFolder::RoamingAppData, "cfg", std::nullopt, "/home/u", "/home/u/.config"},
        {"config home needs no HOME", KnownFolder::RoamingAppData, "/x/cfg", std::nullopt, std::nullopt, "/x/cfg"},
        {"data home set", KnownFolder::LocalAppData, "/x/cfg", "/x/data", "/home/u", "/x/data"},
        {"data home unset", KnownFolder::LocalAppData, "/x/cfg", std::nullopt, "/home/u", "/home/u/.local/share"},
        {"data home empty", KnownFolder::LocalAppData, std::nullopt, "", "/home/u", "/home/u/.local/share"},
        {"data home relative", KnownFolder::LocalAppData, std::nullopt, "./data", "/home/u", "/home/u/.local/share"},
        {"profile is HOME", KnownFolder::Profile, "/x/cfg", "/x/data", "/home/u", "/home/u"},
    };
    for (const auto& row : rows) {
        // All three variables are set for each row, so the tester's own environment cannot decide
        // the outcome. The guards are named locals because they must outlive the lookup.
        EnvGuard config("XDG_CONFIG_HOME", row.xdg_config_home);
        EnvGuard data("XDG_DATA_HOME", row.xdg_data_home);
        EnvGuard home("HOME", row.home);
        auto folder = known_folder(row.folder);
        ASSERT_TRUE(folder) << row.name << ": " << fmt::format("{:#}", folder.error());
        EXPECT_EQ(*folder, row.expected) << row.name;
    }
}

// Without a usable HOME the user database decides; where it has no entry
// for us either, the lookup fails rather than guessing.
TEST(KnownFolder, FallsBackToUserDatabaseWithoutHome) {
    // getpwuid gives null when there is no entry, and its result may be overwritten by a later
    // call. The folder is therefore copied into db_home before known_folder runs.
    const passwd* entry = ::getpwuid(::getuid());
    std::optional<std::filesystem::path> db_home;
    // An empty or relative folder in the entry counts as no entry, and the test then expects the
    // lookups to fail.
    if (entry && entry->pw_dir && *entry->pw_dir == '/')
        db_home = entry->pw_dir;

    struct HomeRow {
        const char* name;
        Env home;
    };
    const HomeRow home_rows[] = {{"HOME unset", std::nullopt}, {"HOME empty", ""}, {"HOME relative", "home/u"}};
    for (const auto& row : home_rows) {
        EnvGuard config("XDG_CONFIG_HOME", std::nullopt);
        EnvGuard data("XDG_DATA_HOME", std::nullopt);
        EnvGuard home("HOME", row.home);
        auto profile = known_folder(KnownFolder::Profile);
        auto roaming = known_folder(KnownFolder::RoamingAppData);
        auto local = known_folder(KnownFolder::LocalAppData);
        if (db_home) {
            ASSERT_TRUE(profile && roaming && local) << row.name;
            EXPECT_EQ(*profile, *db_home) << row.name;
            EXPECT_EQ(*roaming, *db_home / ".config") << row.name;
            EXPECT_EQ(*local, *db_home / ".local/share") << row.name;
        } else {
            // Pointers let one loop check the three results without copying them.
            for (auto* folder : {&profile, &roaming, &local}) {
                ASSERT_FALSE(*folder) << row.name;
                EXPECT_EQ(fmt::format("{:#}", folder->error()), "cannot determine the home folder") << row.name;
            }
        }
    }
}

} // namespace
} // namespace launcher::platform
