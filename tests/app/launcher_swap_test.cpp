// A new launcher in place of the running one, on real files, and the
// arguments the new one is started with.

#include "app/launcher_swap.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/power_cuts.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#ifdef __linux__
#include "support/fat_disk.h"
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// The ".old" goes in front of the last extension, so a set-aside Windows program still ends in
// ".exe"; a name without an extension gets it at the end.
TEST(LauncherSwap, SetAsideNameKeepsTheExtension) {
    EXPECT_EQ(set_aside_path("/g/korvane-launcher.exe"), fs::path("/g/korvane-launcher.old.exe"));
    EXPECT_EQ(set_aside_path("/g/korvane-launcher"), fs::path("/g/korvane-launcher.old"));
}

// Runs one launcher through the whole cycle on the same paths: swap, undo, swap again, clear away.
// Each stage starts from the files the one before it left, so the order of the steps matters.
TEST(LauncherSwap, SwapPutsTheNewFileInPlaceAndRestoreTakesItBack) {
    test::TempDir dir;
    const fs::path program = dir.write("game/korvane-launcher", "old launcher");
    const fs::path staged = dir.write("game/.launcher-patch/launcher-x", "new launcher");
    // A leftover already holds the set-aside name. The swap has to replace it rather than fail,
    // and the check that the aside file reads "old launcher" tells the two apart.
    dir.write("game/korvane-launcher.old", "left from an earlier update");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The staged file has no execute bit while the program has mode 0750. The permission check
    // after the swap can therefore pass only if the swap gives the new file the old one's mode.
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write);

    auto swap = swap_in_launcher(program, staged);
    ASSERT_TRUE(swap) << swap.error().full();
    EXPECT_EQ(swap->aside, dir / "game/korvane-launcher.old");
    EXPECT_EQ(read_file(program), "new launcher");
    EXPECT_EQ(read_file(swap->aside), "old launcher");
    EXPECT_FALSE(fs::exists(staged));
#ifndef _WIN32
    EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
        << "the new launcher runs as the old one did";
#endif

    // Undoing needs just the value the swap returned. It brings the old file back from the
    // set-aside name and returns the new one to its staged path, which is what lets the second
    // swap below start from the same place.
    ASSERT_TRUE(restore_launcher(*swap));
    EXPECT_EQ(read_file(program), "old launcher");
    EXPECT_EQ(read_file(staged), "new launcher") << "kept for the next try";
    EXPECT_FALSE(fs::exists(swap->aside));

    // After a good update the new launcher removes the old file.
    swap = swap_in_launcher(program, staged);
    ASSERT_TRUE(swap);
    EXPECT_TRUE(remove_set_aside(program));
    EXPECT_FALSE(fs::exists(swap->aside));
    EXPECT_EQ(read_file(program), "new launcher");
    // A missing set-aside file counts as success, so a caller need not know whether an update came
    // before.
    EXPECT_TRUE(remove_set_aside(program)) << "nothing left to remove";
}

// The staging folder the new launcher came from goes once that leaves it
// empty, for good (a power cut right after does not bring it back), and
// comes back for the new launcher when the swap is undone; one that holds
// other files stays.
TEST(LauncherSwap, SwapRemovesTheStagingFolderItLeavesEmpty) {
    test::TempDir dir;
    const fs::path game = dir.path() / "game";
    const fs::path program = dir.write("game/korvane-launcher", "old launcher");
    const fs::path staged = dir.write("game/.launcher-patch/launcher-x", "new launcher");

    // The recording spans the swap alone: it starts once the test's own files are written and
    // stops before the checks. The trees it yields have paths relative to the game folder.
    test::PowerCuts cuts(game);
    auto swap = swap_in_launcher(program, staged);
    cuts.stop();
    ASSERT_TRUE(swap) << swap.error().full();
    EXPECT_FALSE(fs::exists(staged.parent_path()));
    const auto survivors = cuts.survivors();
    // Two recorded states are checked, the last of the first half and the last of all; with 10
    // survivors these are indexes 4 and 9. The list needs at least two entries, because size() / 2
    // - 1 is unsigned and wraps around below that.
    for (const auto* last : {&survivors[survivors.size() / 2 - 1], &survivors.back()}) {
        EXPECT_FALSE(last->tree.contains(".launcher-patch")) << last->label;
        // The tree maps a path to the hash of its content, so the new launcher is recognised by
        // the SHA-256 of its bytes.
        EXPECT_EQ(last->tree.at("korvane-launcher"), test::sha256_hex("new launcher")) << last->label;
    }

    // The staging folder is gone by now, so the undo has to make it again before the new launcher
    // can go back to its staged path.
    ASSERT_TRUE(restore_launcher(*swap));
    EXPECT_EQ(read_file(program), "old launcher");
    EXPECT_EQ(read_file(staged), "new launcher");

    // A second file keeps the folder from becoming empty when the launcher leaves it. Reading that
    // file after the swap shows that both the folder and its content stayed.
    const fs::path part = dir.write("game/.launcher-patch/kept.part", "for a later run");
    ASSERT_TRUE(swap_in_launcher(program, staged));
    EXPECT_EQ(read_file(part), "for a later run");
}

// A failure at any step leaves the old launcher at its place and the new
// one staged.
TEST(LauncherSwap, AFailedSwapLeavesTheOldLauncherWorking) {
    test::TempDir dir;
    const fs::path program = dir.write("game/korvane-launcher", "old launcher");
    // Here neither the staged file nor its folder exists. The error names the place the new
    // launcher was meant for, and no set-aside file may remain beside the program afterwards.
    auto missing = swap_in_launcher(program, dir / "game/.launcher-patch/gone");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().full().starts_with("cannot put the new launcher at " + program.string()))
        << missing.error().full();
    EXPECT_EQ(read_file(program), "old launcher");
    EXPECT_FALSE(fs::exists(set_aside_path(program)));

    // A set-aside name that is a folder cannot be cleared.
    const fs::path staged = dir.write("game/.launcher-patch/launcher-x", "new launcher");
    // The entry inside makes this a non-empty folder, which a plain remove refuses. The swap must
    // clear the name before it touches the program, so it stops there with both launchers
    // unchanged, and remove_set_aside fails on the same obstacle.
    fs::create_directories(set_aside_path(program) / "x");
    auto blocked = swap_in_launcher(program, staged);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().full().starts_with("cannot remove " + set_aside_path(program).string()))
        << blocked.error().full();
    EXPECT_EQ(read_file(program), "old launcher");
    EXPECT_EQ(read_file(staged), "new launcher");
    EXPECT_FALSE(remove_set_aside(program));
}

#ifdef __linux__
// A game folder on FAT (or exFAT, or a network share) has no hard links:
// the old launcher is then kept as a copy, and an update still goes ahead
// and can still go back.
TEST(LauncherSwap, AFileSystemWithoutHardLinksKeepsACopy) {
    test::TempDir dir;
    test::FatDisk disk(dir / "fat");
    // Without a mounted FAT disk the files would land on the ordinary file system, which may have
    // hard links, and the copying would go untested.
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    const fs::path program = dir.write("fat/game/korvane-launcher", "old launcher");
    const fs::path staged = dir.write("fat/game/.launcher-patch/launcher-x", "new launcher");
    // Confirms the premise: if a link could be made here, the swap would not need to fall back on
    // a copy.
    ASSERT_FALSE(platform::link_file(program, dir / "fat/game/second-name")) << "FAT has no hard links";

    auto swap = swap_in_launcher(program, staged);
    ASSERT_TRUE(swap) << swap.error().full();
    EXPECT_EQ(read_file(program), "new launcher");
    EXPECT_EQ(read_file(swap->aside), "old launcher");
    // FAT stores no Unix mode for a file, so the two launchers are compared with each other and
    // not with a fixed mode.
    EXPECT_EQ(fs::status(swap->aside).permissions(), fs::status(program).permissions());

    ASSERT_TRUE(restore_launcher(*swap));
    EXPECT_EQ(read_file(program), "old launcher");
    EXPECT_EQ(read_file(staged), "new launcher") << "kept for the next try";
    EXPECT_FALSE(fs::exists(swap->aside));
    // Gathers the entries of both folders into one list, where a stray temporary file in either
    // would show up as an extra name. The listing order is unspecified, hence the sort;
    // ".launcher-patch" comes first because '.' sorts before letters.
    std::vector<std::string> names;
    for (const auto& folder : {dir / "fat/game", dir / "fat/game/.launcher-patch"})
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".launcher-patch", "korvane-launcher", "launcher-x"}))
        << "no temporary copy is left";
}
#endif

TEST(LauncherSwap, SuccessionArgumentsRoundTripAndRefuseWhatIsMalformed) {
    // The space in the folder name checks that the path travels as one argument and is not split.
    const Succession succession{make_handover_token(), "1.4.0", fs::path("/home/p/Games/kor vane")};
    ASSERT_EQ(succession.token.size(), 32u);
    EXPECT_NE(make_handover_token(), succession.token);
    std::vector<std::string> args = succession_args(succession);
    EXPECT_EQ(find_succession(args), succession);
    // With a foreign option and its value in front, the search cannot rely on fixed positions.
    args.insert(args.begin(), {"--manifest-url", "https://127.0.0.1/m.json"});
    EXPECT_EQ(find_succession(args), succession) << "other options are left alone";

    // A token of the right length and alphabet, so that a row about another argument is not
    // refused because of its token.
    const std::string token(32, 'a');
    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    // Refusal covers the whole set: one bad or missing part gives no succession at all. "abc" is
    // hex but too short, while 32 times 'z' has the length but not the alphabet. "1.04" has a
    // leading zero. A repeated option is refused even when both values agree, and a last option
    // without a value must not make the search read past the end. The byte 0xff cannot occur in
    // UTF-8.
    const Row rows[] = {
        {"none", {}},
        {"no folder", {"--take-over", token, "--updated-to", "1.4"}},
        {"a value missing", {"--take-over", token, "--updated-to", "1.4", "--ready-for"}},
        {"twice", {"--take-over", token, "--take-over", token, "--updated-to", "1.4", "--ready-for", "/g"}},
        {"short token", {"--take-over", "abc", "--updated-to", "1.4", "--ready-for", "/g"}},
        {"token not hex", {"--take-over", std::string(32, 'z'), "--updated-to", "1.4", "--ready-for", "/g"}},
        {"bad version", {"--take-over", token, "--updated-to", "1.04", "--ready-for", "/g"}},
        {"empty folder", {"--take-over", token, "--updated-to", "1.4", "--ready-for", ""}},
        {"folder not UTF-8", {"--take-over", token, "--updated-to", "1.4", "--ready-for", "/g/\xff"}},
    };
    for (const Row& row : rows)
        EXPECT_FALSE(find_succession(row.args)) << row.name;
}

} // namespace
} // namespace launcher
