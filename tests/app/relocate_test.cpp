/*
 * Checks on real files how a launcher gets into a chosen folder: when two paths count as the same
 * folder, and when relocating leaves the file alone, moves it, copies it or fails. The tables
 * compare whole strings, because describe() flattens a result, error text included, into one line.
 * The base fixture captures the log and plants a launcher with known bytes and mode, which are
 * checked again at the place where it should be. A second fixture mounts a tmpfs inside the temp
 * folder, so that a rename cannot reach the target and the copying path runs. Error texts and
 * mount calls are those of Linux.
 */
#include "app/relocate.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "platform/os_error.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Mode 0750: 0700 for the owner plus 0050 for the group. A file created with default permissions
// has no execute bits, so a copy that forgets the mode is noticed.
constexpr auto LAUNCHER_MODE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
// The length is given because of the NUL inside: 1 byte 0x7f, 12 of "ELF launcher", the NUL and 5
// of "bytes" make 19, whereas without it the string would end after 13. The literal is split after
// \x7f because 'E' is a hex digit and would join the escape.
const std::string LAUNCHER_BYTES = std::string("\x7f" "ELF launcher\0bytes", 19);

// Lists one level, folders included. Comparing the whole set shows a leftover temporary file as
// well as a missing launcher.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Copied is what remains once the error, AlreadyThere and Moved are ruled out, so its pointer is
// used without a check. A further outcome would need its own branch before that line.
std::string describe(const Result<RelocationOutcome>& result) {
    if (!result)
        return "error: " + result.error().full();
    if (result->is<RelocationOutcome::AlreadyThere>())
        return "AlreadyThere";
    if (auto moved = result->get<RelocationOutcome::Moved>())
        return "Moved " + moved->path.string();
    return "Copied " + result->get<RelocationOutcome::Copied>()->path.string();
}

// A launcher file in a download folder, and the log of the relocate module.
class Relocate : public ::testing::Test {
protected:
    TempDir dir;
    // The sinks hold a reference to this stream rather than a copy of it.
    std::ostringstream log_lines;

    void SetUp() override {
        // Debug level is needed for the message about an original left behind. It also makes the
        // checks for an empty log stricter, since a debug line would fail them too.
        log::init_logging(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines), *log::Filter::parse("launcher=debug"));
    }
    void TearDown() override {
        // The sink installed here still refers to the fixture's stream, which is about to be
        // destroyed; the "off" filter keeps later log calls from writing to it.
        log::init_logging(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines), *log::Filter::parse("off"));
    }

    fs::path make_launcher(const fs::path& path) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << LAUNCHER_BYTES;
        // Set explicitly, because a newly created file gets no execute bits. The stream above is a
        // temporary, closed at the end of its statement, so the bytes are written by then.
        fs::permissions(path, LAUNCHER_MODE);
        return path;
    }

    // The launcher arrived whole at `path`, execute bits and all.
    static void expect_launcher_at(const fs::path& path, const std::string& name) {
        EXPECT_EQ(read_file(path), LAUNCHER_BYTES) << name;
        EXPECT_EQ(fs::status(path).permissions(), LAUNCHER_MODE) << name;
    }
};

TEST(SameFolder, CanonicalFormsWhenBothResolveElseThePathsAsGiven) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directory_symlink(dir / "a", dir / "link");
    struct Row {
        const char* name;
        fs::path a;
        fs::path b;
        bool expected;
    };
    // When both paths exist, links and ".." are resolved. Otherwise the components are compared,
    // skipping "." and repeated or trailing separators but keeping ".." as a plain name. In the
    // row with one missing path, "link" leads to "a", and "a/missing/.." would shorten to "a" as
    // text, yet the result is false because neither side is resolved.
    const Row rows[] = {
        {"identical", dir / "a", dir / "a", true},
        {"trailing separator", dir / "a/b/", dir / "a/b", true},
        {"through a link", dir / "link/b", dir / "a/b", true},
        {"dot-dot resolved by the file system", dir / "a/b/..", dir / "a", true},
        {"parent and child", dir / "a", dir / "a/b", false},
        {"missing: separators and dots do not count", dir / "x/./y//", dir / "x/y", true},
        {"missing: names differ", dir / "x/y", dir / "x/z", false},
        {"missing: letter case counts", dir / "x/Y", dir / "x/y", false},
        {"missing: dot-dot is a name", dir / "x/../x", dir / "x", false},
        {"missing: more components", dir / "x/y", dir / "x", false},
        {"one missing: compared as given", dir / "link", dir / "a/missing/..", false},
        {"relative, missing", "games/./client/", "games//client", true},
        {"relative against absolute", "/games/client", "games/client", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(same_folder(row.a, row.b), row.expected) << row.name;
        // The answer must not depend on the order of the arguments, which matters most where just
        // one of the paths exists.
        EXPECT_EQ(same_folder(row.b, row.a), row.expected) << row.name << " (swapped)";
    }
}

TEST_F(Relocate, AlreadyThereForEverySpellingOfTheFolder) {
    auto exe = make_launcher(dir / "Client/launcher");
    fs::create_directory_symlink(dir / "Client", dir / "link");
    const fs::path spellings[] = {dir / "Client", dir / "Client/", dir / "Client/.", dir / "./Client//", dir / "link",
                                  dir / "link/"};
    // All spellings share one launcher, which must stay where it is for the next round. Comparing
    // the paths as text would miss the two that go through the link.
    for (const auto& folder : spellings) {
        EXPECT_EQ(describe(relocate_into(folder, exe)), "AlreadyThere") << folder;
        EXPECT_EQ(names_in(dir / "Client"), std::set<std::string>{"launcher"}) << folder;
        expect_launcher_at(exe, folder.string());
    }
    EXPECT_EQ(log_lines.str(), "");
}

TEST_F(Relocate, MovesWithinOneFileSystem) {
    struct Row {
        const char* name;
        const char* folder;
        const char* already_there; // content of a launcher already in the folder, if any
    };
    const Row rows[] = {
        {"folder made on the way", "Games/Client", nullptr},
        {"older launcher replaced", "Client", "old launcher"},
    };
    for (const auto& row : rows) {
        // A fresh folder for each row, since a successful move takes the launcher away from
        // Downloads.
        TempDir tmp;
        auto exe = make_launcher(tmp / "Downloads/launcher");
        // Writing the old launcher also creates its folder. In the row with a null content neither
        // "Games" nor "Client" exists, so relocating has to make both.
        if (row.already_there)
            tmp.write(std::string(row.folder) + "/launcher", row.already_there);
        auto target = tmp / row.folder / "launcher";

        EXPECT_EQ(describe(relocate_into(tmp / row.folder, exe)), "Moved " + target.string()) << row.name;
        EXPECT_FALSE(fs::exists(exe)) << row.name;
        expect_launcher_at(target, row.name);
        // The single name shows that the older launcher was replaced and not kept under another
        // name.
        EXPECT_EQ(names_in(tmp / row.folder), std::set<std::string>{"launcher"}) << row.name;
    }
    EXPECT_EQ(log_lines.str(), "");
}

TEST_F(Relocate, FailuresNameTheStepAndLeaveTheLauncherInPlace) {
    auto exe = make_launcher(dir / "Downloads/launcher");
    dir.write("file", "in the way");
    // A non-empty folder with the launcher's own name can be neither overwritten nor replaced by a
    // rename.
    fs::create_directories(dir / "Taken/launcher/inside");
    struct Row {
        const char* name;
        // relocate_into takes the result of looking up the running program, so a failed lookup can
        // be handed in as it is; the first row does that.
        Result<fs::path> exe;
        fs::path folder;
        std::string expected;
    };
    // A trailing separator leaves "Downloads/" with an empty file name, and the bare "launcher"
    // has an empty parent. A regular file in the folder chain stops the creation of the folder
    // with error 20. Copy errors name the target and not the source, even in the last row, where
    // it is the source that is missing.
    const Row rows[] = {
        {"executable unknown", platform::os_error(ENOENT), dir / "Client",
         "cannot determine current executable: No such file or directory (os error 2)"},
        {"no file name", dir / "Downloads/", dir / "Client", "executable path has no file name"},
        {"no parent", fs::path("launcher"), dir / "Client", "executable path has no parent"},
        {"file in the folder chain", exe, dir / "file/Client",
         "cannot create " + (dir / "file/Client").string() + ": Not a directory (os error 20)"},
        {"file at the folder", exe, dir / "file",
         "cannot create " + (dir / "file").string() + ": Not a directory (os error 20)"},
        {"folder at the target", exe, dir / "Taken",
         "cannot copy launcher to " + (dir / "Taken/launcher").string() + ": Is a directory (os error 21)"},
        {"launcher gone", dir / "Downloads/gone", dir / "Client",
         "cannot copy launcher to " + (dir / "Client/gone").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(describe(relocate_into(row.folder, row.exe)), "error: " + row.expected) << row.name;
        // The rows share one launcher, so it is checked after each failure, including those that
        // concern another path.
        expect_launcher_at(exe, row.name);
    }
    // No half-made copy left where the copy failed.
    EXPECT_EQ(names_in(dir / "Taken"), std::set<std::string>{"launcher"});
    // The folder that blocked the target keeps its content.
    EXPECT_EQ(names_in(dir / "Taken/launcher"), std::set<std::string>{"inside"});
    EXPECT_EQ(log_lines.str(), "");
}

// A tmpfs mounted inside the temp folder stands in for another volume.
// Needs root (or the right to mount); the tests skip without it.
class RelocateAcrossFileSystems : public Relocate {
protected:
    // Initialised from the base class's folder, which exists by then because bases are constructed
    // before members.
    fs::path other = dir / "other";

    void SetUp() override {
        Relocate::SetUp();
        fs::create_directory(other);
        // Skipping here returns from SetUp and the test body does not run, but TearDown still
        // does. The flag below is therefore set only after a successful mount.
        if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "); run as root to test moves across file systems";
        m_mounted = true;
    }
    void TearDown() override {
        // Unmounted before the fixture's members, the temp folder among them, are destroyed.
        // MNT_DETACH takes the mount out of the tree even if something still uses it.
        if (m_mounted)
            ::umount2(other.c_str(), MNT_DETACH);
        Relocate::TearDown();
    }

    bool remount_read_only() const {
        // A remount ignores the source and the type, so both are null. On failure errno stays set
        // for the caller's message.
        return ::mount(nullptr, other.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    bool m_mounted = false;
};

// The source lies on the temp folder's file system and the target on the tmpfs, where rename()
// fails with EXDEV. The result is still "Moved", since the original is gone in the end; bytes and
// mode have to be carried over by the copy.
TEST_F(RelocateAcrossFileSystems, CopyThenRemoveGivesMoved) {
    auto exe = make_launcher(dir / "Downloads/launcher");
    dir.write("other/Client/launcher", "old launcher");
    auto target = other / "Client/launcher";

    EXPECT_EQ(describe(relocate_into(other / "Client", exe)), "Moved " + target.string());
    EXPECT_FALSE(fs::exists(exe));
    expect_launcher_at(target, "copy");
    EXPECT_EQ(names_in(other / "Client"), std::set<std::string>{"launcher"});
    EXPECT_EQ(log_lines.str(), "");
}

TEST_F(RelocateAcrossFileSystems, OriginalThatCannotBeRemovedGivesCopied) {
    auto exe = make_launcher(other / "Downloads/launcher");
    // The launcher has to be written before this, as nothing can be created afterwards. Taking
    // away the folder's write permission would not be enough, because root, which the mount
    // usually needs, is not bound by it.
    ASSERT_TRUE(remount_read_only()) << std::strerror(errno);
    auto target = dir / "Client/launcher";

    // The direction is reversed here: the read-only tmpfs holds the source, so the copy succeeds
    // and removing the original fails. That counts as success with two launchers, reported as
    // "Copied" and logged at debug level.
    EXPECT_EQ(describe(relocate_into(dir / "Client", exe)), "Copied " + target.string());
    expect_launcher_at(exe, "original");
    expect_launcher_at(target, "copy");
    EXPECT_TRUE(log_lines.str().ends_with(" DEBUG launcher::relocate: left original launcher at " + exe.string() +
                                          ": Read-only file system (os error 30)\n"))
        << log_lines.str();
}

} // namespace
} // namespace launcher
