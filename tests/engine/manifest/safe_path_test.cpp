/*
 * Pins down how the relative paths named in a manifest become places on disk. Tables of paths go
 * through safe_join, which gives a path under a root or nullopt, and through destination_key,
 * which gives one spelling for paths that mean the same file; a path that one refuses, the other
 * has to refuse too. The two predicates are tested on the raw text, without that clean-up, and
 * quote_path on the escapes it writes for messages.
 */
#include "base/utf8.h"
#include "engine/manifest/safe_path.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

namespace fs = std::filesystem;

TEST(SafeJoin, PlacesPathsUnderTheRoot) {
    struct Row {
        std::string_view rel;
        std::string_view expected; // below /game, UTF-8
    };
    const Row rows[] = {
        {"system/vexa.exe", "system/vexa.exe"},
        {"system\\a.dll", "system/a.dll"},
        {"./system//a.dll/", "system/a.dll"},
        {"a/./b/.", "a/b"},
        {"a/x:y", "a/x:y"},
        {"a/C:", "a/C:"},
        {"1:x", "1:x"},
        {"...", "..."},
        {"..a/b..", "..a/b.."},
        {"\xC3\xA9/\xC3\xBC", "\xC3\xA9/\xC3\xBC"},
    };
    for (const auto& row : rows) {
        auto joined = safe_join("/game", row.rel);
        ASSERT_TRUE(joined) << row.rel;
        // Built by hand: on Windows operator/ would let "1:x" replace the root.
        auto expected = fs::path("/game").native() + fs::path::preferred_separator +
                        path_from_utf8(row.expected).make_preferred().native();
        // Native strings are compared because path equality goes element by element and would not
        // notice a doubled separator.
        EXPECT_EQ(joined->native(), expected) << row.rel;
    }
    EXPECT_EQ(safe_join("/game/", "a"), fs::path("/game/a"));
    EXPECT_EQ(safe_join("rel", "a\\b"), fs::path("rel/a/b").make_preferred());
}

TEST(SafeJoin, RefusesPathsThatCouldLeaveTheRoot) {
    // Even "a/..", which leads no further than the root itself, is refused. The last row needs its
    // explicit length of 10: built from the literal alone, the view would end at the NUL and be
    // the valid path "a".
    const std::string_view rows[] = {
        "../x", "system/../x", "a/..", "a\\..\\b", "..", "/x", "\\x", "C:x", "C:/x", "c:\\x", "C:",
        "//server/share/x", "\\\\server\\share\\x", "//?/C:/x", "", ".", "./", "././/.",
        std::string_view("a\0/../../x", 10), // the OS would cut the name at the NUL
    };
    for (std::string_view rel : rows) {
        EXPECT_EQ(safe_join("/game", rel), std::nullopt) << quote_path(rel);
        EXPECT_EQ(destination_key(rel), std::nullopt) << quote_path(rel);
    }
}

TEST(DestinationKey, FoldsAsciiCaseAndSeparators) {
    for (std::string_view rel : {"System/A.dll", "system\\a.dll", "./system/a.dll", "system//a.dll", "system/a.dll/",
                                 "SYSTEM\\A.DLL"})
        EXPECT_EQ(destination_key(rel), "system/a.dll") << rel;
    // Only ASCII letters are folded.
    EXPECT_EQ(destination_key("\xC3\x89/A"), "\xC3\x89/a");
    EXPECT_NE(destination_key("\xC3\x89"), destination_key("\xC3\xA9"));
}

TEST(PathPredicates, SplitAtEverySlashAndBackslash) {
    struct Row {
        std::string_view rel;
        bool system;
        bool game_executable;
    };
    // Empty and "." parts count here, unlike in destination_key: "system//vexa.exe" has an empty
    // part between its two names, so it is a system path but not the game executable, and
    // "./system/vexa.exe" begins with "." and is neither.
    const Row rows[] = {
        {"system/vexa.exe", true, true},
        {"SYSTEM\\VEXA.EXE", true, true},
        {"System/Vexa.Exe", true, true},
        {"system", true, false},
        {"system/", true, false},
        {"system/vexa.exe/", true, false},
        {"system//vexa.exe", true, false},
        {"system/sub/vexa.exe", true, false},
        {"./system/vexa.exe", false, false},
        {"/system/vexa.exe", false, false},
        {"systems/vexa.exe", false, false},
        {"system/vexa.exe2", true, false},
        {"data/system/vexa.exe", false, false},
        {"", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_system_path(row.rel), row.system) << row.rel;
        EXPECT_EQ(is_game_executable_path(row.rel), row.game_executable) << row.rel;
    }
}

TEST(QuotePath, EscapesBackslashesAndQuotes) {
    EXPECT_EQ(quote_path("a\\b\"c"), R"("a\\b\"c")");
    EXPECT_EQ(quote_path("system/a b.dll"), R"("system/a b.dll")");
    // The expected raw string holds a backslash and an n, not a line break: control characters
    // must come out visible.
    EXPECT_EQ(quote_path("a\nb\x01"), R"("a\nb\u{1}")");
}

} // namespace
} // namespace launcher
