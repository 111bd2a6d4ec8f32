#include "app/game_folder.h"

#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Windows file names ignore case, so the exact name is found whatever its
// spelling on disk; what the search walks is the folder and one level below.
TEST(WindowsGameFolder, ExecutableInTheFolderOrOneLevelBelowInAnyCase) {
    struct Row {
        const char* name;
        std::initializer_list<std::string_view> files;
        const char* expected; // generic form, relative to the folder, or "(none)"
    };
    const Row rows[] = {
        {"in the folder", {"system/vexa.exe"}, "system/vexa.exe"},
        {"capital letters", {"SYSTEM/VEXA.EXE"}, "system/vexa.exe"},
        {"in a subfolder", {"Client/system/vexa.exe", "readme.txt"}, "Client/system/vexa.exe"},
        {"folder itself wins", {"system/vexa.exe", "Client/system/vexa.exe"}, "system/vexa.exe"},
        {"non-ASCII subfolder", {"Jeux \u00e9t\u00e9/system/vexa.exe"}, "Jeux \u00e9t\u00e9/system/vexa.exe"},
        {"two levels down", {"Games/Client/system/vexa.exe"}, "(none)"},
        {"executable beside system", {"vexa.exe"}, "(none)"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        for (std::string_view file : row.files) {
            auto path = dir.path() / fs::path(std::u8string(file.begin(), file.end()));
            fs::create_directories(path.parent_path());
            std::ofstream(path).put('x');
        }
        auto exe = resolve_game_exe(dir.path());
        std::string found = "(none)";
        if (exe) {
            auto rel = exe->lexically_relative(dir.path()).generic_u8string();
            found.assign(rel.begin(), rel.end());
        }
        EXPECT_EQ(found, row.expected) << row.name;
    }
}

// A folder picked beyond MAX_PATH: the subfolder holding the game is found
// in that folder, not in the working folder that the C runtime's listing
// gives for such a path.
TEST(WindowsGameFolder, GameOneLevelBelowAFolderBeyondMaxPath) {
    TempDir dir;
    fs::path folder = dir.path();
    for (int i = 0; folder.native().size() < 300; ++i)
        folder /= "folder-with-a-fairly-long-name-" + std::to_string(i);
    const fs::path exe = folder / "Korvane" / "system" / "vexa.exe";
    ASSERT_TRUE(platform::create_folders(exe.parent_path()));
    ASSERT_TRUE(platform::write_file_atomic(exe, "x"));

    EXPECT_EQ(resolve_game_exe(folder), exe);
    EXPECT_EQ(resolve_game_exe(folder / "Korvane"), exe);
}

} // namespace
} // namespace launcher
