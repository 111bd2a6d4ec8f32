#include "app/game_folder.h"

#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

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

} // namespace
} // namespace launcher
