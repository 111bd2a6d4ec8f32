#include "platform/known_folders.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "app/config.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

// The shell's answer, which every Windows program shares; the environment
// variables of the same folders, which Windows sets at log-on, agree.
TEST(WindowsKnownFolders, AreTheShellsFolders) {
    struct Row {
        KnownFolder folder;
        const wchar_t* variable;
    };
    const Row rows[] = {
        {KnownFolder::RoamingAppData, L"APPDATA"},
        {KnownFolder::LocalAppData, L"LOCALAPPDATA"},
        {KnownFolder::Profile, L"USERPROFILE"},
    };
    for (const auto& row : rows) {
        auto path = known_folder(row.folder);
        ASSERT_TRUE(path) << fmt::format("{:#}", path.error());
        EXPECT_TRUE(path->is_absolute()) << path->string();
        wchar_t value[32768];
        DWORD n = ::GetEnvironmentVariableW(row.variable, value, 32768);
        // 0 means no value, and a result of the buffer's size or more means it did not fit.
        // Neither leaves text to compare.
        if (n == 0 || n >= 32768)
            continue;
        std::error_code ec;
        // Compares the folders themselves, so a different spelling of the same path passes. With
        // ec, a failed lookup gives false instead of throwing.
        EXPECT_TRUE(fs::equivalent(*path, fs::path(std::wstring(value, n)), ec)) << path->string();
    }
}

TEST(WindowsKnownFolders, SettingsLiveInRoamingAppData) {
    auto roaming = known_folder(KnownFolder::RoamingAppData);
    ASSERT_TRUE(roaming);
    EXPECT_EQ(settings_path(), *roaming / "korvane" / "config" / "launcher.json");
}

} // namespace
} // namespace launcher::platform
