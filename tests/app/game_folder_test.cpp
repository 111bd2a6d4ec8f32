/*
 * Checks the search for the game executable against small folder trees built on disk for each
 * case. make_tree turns short text entries into folders, files and links inside a fresh TempDir,
 * the function under test searches there, and relative() cuts the answer back to a string the
 * tables can compare. Some trees hold names that differ only in case, so they need a
 * case-sensitive file system. The last table, for game_folder_of, uses made-up paths and builds no
 * tree.
 */
#include "app/game_folder.h"

#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds a tree below `root` from short descriptions: "a/b/" is a folder,
// "a/b" a file, "a/b -> c" a symbolic link to c.
void make_tree(const fs::path& root, std::initializer_list<std::string_view> entries) {
    for (std::string_view entry : entries) {
        // Tested before the trailing slash, so an entry with an arrow is a link whatever its
        // target looks like.
        if (auto arrow = entry.find(" -> "); arrow != std::string_view::npos) {
            auto link = root / entry.substr(0, arrow);
            fs::create_directories(link.parent_path());
            // The arrow text is four characters long: in "system -> nowhere" it starts at 6 and
            // the target at 10. The target is not joined to root, so it resolves from the link's
            // own folder, and it need not exist, which is how dangling links are made.
            fs::create_symlink(entry.substr(arrow + 4), link);
        } else if (entry.ends_with('/')) {
            fs::create_directories(root / entry);
        } else {
            auto file = root / entry;
            fs::create_directories(file.parent_path());
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before the next entry is handled.
            std::ofstream(file).put('x');
        }
    }
}

// The path relative to `root`, or "(none)", for readable failure messages.
std::string relative(const std::optional<fs::path>& path, const fs::path& root) {
    // Works on the text of the paths alone, so links are not followed and the spelling that was
    // returned stays visible.
    return path ? path->lexically_relative(root).string() : "(none)";
}

TEST(FindChild, ExactNameFirstThenCaseInsensitiveListing) {
    struct Row {
        const char* name;
        // An initializer_list does not own its strings. Here the backing arrays live as long as
        // `rows`, because Row is an aggregate initialized with braces; giving Row a constructor
        // would leave the lists dangling.
        std::initializer_list<std::string_view> tree;
        std::string_view child;
        const char* expected; // relative to the folder, or "(none)"
    };
    const Row rows[] = {
        {"exact folder", {"system/"}, "system", "system"},
        {"exact file", {"system"}, "system", "system"},
        {"exact dangling link", {"SYSTEM/", "System/", "system -> nowhere"}, "system", "system"},
        {"on-disk spelling", {"SYSTEM/"}, "system", "SYSTEM"},
        {"asked in capitals", {"system/"}, "SYSTEM", "system"},
        {"mixed case", {"SyStEm/"}, "sYsTeM", "SyStEm"},
        {"exact name wins over other spellings", {"SYSTEM/", "System/", "system/"}, "system", "system"},
        {"prefix is no match", {"systems/", "syste/"}, "system", "(none)"},
        {"non-ASCII letters must be identical", {"CAF\u00c9/"}, "caf\u00e9", "(none)"},
        {"non-ASCII letters identical", {"CAF\u00e9/"}, "caf\u00e9", "CAF\u00e9"},
        {"name not valid UTF-8 is skipped", {"CAF\xff/"}, "caf\xff", "(none)"},
        {"empty folder", {}, "system", "(none)"},
    };
    for (const auto& row : rows) {
        // A new folder for each row, so entries from an earlier tree cannot satisfy a later
        // search.
        TempDir dir;
        make_tree(dir.path(), row.tree);
        EXPECT_EQ(relative(find_child(dir.path(), row.child), dir.path()), row.expected) << row.name;
    }
}

TEST(FindChild, UnlistableFolderGivesNothing) {
    TempDir dir;
    make_tree(dir.path(), {"file"});
    // Two ways a listing can fail, a path that does not exist and one that is a plain file. Both
    // must give an empty result, not an exception.
    EXPECT_EQ(find_child(dir / "missing", "system"), std::nullopt);
    EXPECT_EQ(find_child(dir / "file", "system"), std::nullopt);
}

TEST(ResolveGameExe, FolderItselfOrOneLevelBelow) {
    struct Row {
        const char* name;
        std::initializer_list<std::string_view> tree;
        const char* expected; // relative to the install folder, or "(none)"
    };
    // The match must end in a file. A link to one counts and is returned under the link's name,
    // while a dangling link does not, unlike in find_child. In the row where vexa.exe is a folder,
    // the inner system/vexa.exe lies two levels below the install folder, too deep to be found.
    const Row rows[] = {
        {"in the folder", {"system/vexa.exe"}, "system/vexa.exe"},
        // Found by listing on a case-sensitive file system, so the result
        // keeps the spelling on disk.
        {"capital letters", {"SYSTEM/VEXA.EXE"}, "SYSTEM/VEXA.EXE"},
        {"capital executable only", {"system/Vexa.Exe"}, "system/Vexa.Exe"},
        {"executable through a link", {"system/real.exe", "system/vexa.exe -> real.exe"}, "system/vexa.exe"},
        {"in a subfolder", {"Client/system/vexa.exe", "readme.txt"}, "Client/system/vexa.exe"},
        {"folder itself wins over a subfolder", {"system/vexa.exe", "Client/system/vexa.exe"}, "system/vexa.exe"},
        // The exactly named system folder is taken even when a differently
        // spelled one holds the executable.
        {"exact system folder without executable", {"system/", "SYSTEM/vexa.exe"}, "(none)"},
        {"executable name is a folder", {"system/vexa.exe/vexa.exe", "system/vexa.exe/system/vexa.exe"}, "(none)"},
        {"dangling executable link", {"system/vexa.exe -> missing.exe"}, "(none)"},
        {"system is a file", {"system"}, "(none)"},
        {"executable beside system", {"system/", "vexa.exe"}, "(none)"},
        {"two levels down", {"Games/Client/system/vexa.exe"}, "(none)"},
        {"empty folder", {}, "(none)"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        make_tree(dir.path(), row.tree);
        auto exe = resolve_game_exe(dir.path());
        EXPECT_EQ(relative(exe, dir.path()), row.expected) << row.name;
        if (exe) {
            // relative() would hide a change in the leading part, so the full path is compared as
            // well: the result must begin with the folder exactly as it was passed in.
            EXPECT_EQ(*exe, dir / row.expected) << row.name << ": spelled below the folder as passed";
        }
    }
}

TEST(ResolveGameExe, FirstListedSubfolderWins) {
    TempDir dir;
    // Enough candidates that the listing order is unlikely to match any
    // sorted order by chance.
    for (auto name : {"delta", "Alpha", "charlie", "Bravo", "echo", "foxtrot", "golf", "Hotel"})
        make_tree(dir.path(), {std::string(name) + "/system/vexa.exe"});
    // A subfolder without the game, which the search must pass over if it is listed first.
    make_tree(dir.path(), {"aaa-empty/"});
    std::optional<std::string> first_game;
    // Directory order is unspecified, so the expected name is taken from a listing of the same
    // folder. This relies on two listings of an unchanged folder giving the same order.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename() != "aaa-empty") {
            first_game = entry.path().filename().string();
            break;
        }
    ASSERT_TRUE(first_game);
    EXPECT_EQ(relative(resolve_game_exe(dir.path()), dir.path()), *first_game + "/system/vexa.exe");
}

TEST(ResolveGameExe, MissingFolderGivesNothing) {
    TempDir dir;
    EXPECT_EQ(resolve_game_exe(dir / "missing"), std::nullopt);
}

TEST(ResolveGameExe, GameFolderOfSubfolderInstall) {
    TempDir dir;
    make_tree(dir.path(), {"Client/system/vexa.exe"});
    // Feeds the search result straight into the config: with the game one level down, the game
    // folder is Client and not the install folder.
    Config config{dir.path(), resolve_game_exe(dir.path())};
    EXPECT_EQ(game_folder_of(config), dir / "Client");
}

TEST(GameFolderOf, GrandparentOfExecutableElseInstallFolder) {
    struct Row {
        const char* name;
        std::optional<fs::path> game_exe;
        fs::path expected;
    };
    const fs::path install = "/games/korvane";
    // The expected folder is parent_path taken twice: /system/vexa.exe gives /system, then /. For
    // system/vexa.exe the second step is empty, and /vexa.exe has only the root above it, so both
    // fall back to the install folder.
    const Row rows[] = {
        {"no executable", std::nullopt, install},
        {"in the install folder", "/games/korvane/system/vexa.exe", "/games/korvane"},
        {"in a subfolder", "/games/korvane/Client/SYSTEM/VEXA.EXE", "/games/korvane/Client"},
        {"elsewhere", "/mnt/other/system/vexa.exe", "/mnt/other"},
        {"system at the root", "/system/vexa.exe", "/"},
        {"executable at the root", "/vexa.exe", install},
        {"relative, no grandparent", "system/vexa.exe", install},
        {"bare name", "vexa.exe", install},
    };
    for (const auto& row : rows)
        EXPECT_EQ(game_folder_of(Config{install, row.game_exe}), row.expected) << row.name;
}

} // namespace
} // namespace launcher
