// A release that drops files an earlier one installed: the check removes
// them, and the folders that left empty, and never a file of the player's.

#include "engine/install/dropped_files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "base/utf8.h"
#include "engine/install/installed_files.h"
#include "engine/patch_worker.h"
#include "support/patch_bench.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A path as UTF-8 with forward slashes.
std::string generic_utf8(const fs::path& path) {
    auto text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}
using namespace std::chrono_literals;
using test::pattern;
using test::Published;
using test::read_file;

const Published EXE{"system/vexa.exe", pattern(700, 9)};
const Published A{"system/a.dll", pattern(300, 1)};
const Published B{"data/b.pak", pattern(400, 2)};
const Published C{"data/old/c.dll", pattern(500, 3)};    // alone in its folder
const Published D{"plugins/d.dll", pattern(600, 4)};     // beside a player's file
const std::vector<Published> RELEASE_1 = {EXE, A, B, C, D};
const std::vector<Published> RELEASE_2 = {EXE, A, B};

class ReleaseDropsFiles : public test::PatchBench {
protected:
    ReleaseDropsFiles() { installed_files = dir / "cfg/installed-files"; }

    // Publishes `files` as the release `version`.
    void release(const std::vector<Published>& files, const std::string& version) {
        publish(files);
        publish_manifest(test::manifest_json(files, version));
    }

    std::vector<std::string> recorded() const {
        auto paths = load_installed_files(*installed_files, game);
        if (!paths || !*paths)
            return {"(no record)"};
        return **paths;
    }

    // A check through the patch worker, as the launcher runs it, so that
    // its summary line is logged; whether it ended with Ready.
    bool worker_check(CheckKind kind) {
        PatchWorker worker;
        auto started = worker.start(manifest_url(), game, kind, {}, settings, std::nullopt, std::nullopt,
                                    installed_files);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::optional<PatchEvent> last;
        for (PatchEvent event; std::chrono::steady_clock::now() < deadline;) {
            RecvStatus status = started.events.try_recv(event);
            if (status == RecvStatus::Disconnected)
                break;
            if (status == RecvStatus::Value)
                last = event;
            else
                std::this_thread::sleep_for(1ms);
        }
        return last && last->is<PatchEvent::Ready>();
    }
};

TEST_F(ReleaseDropsFiles, ANewReleaseRemovesWhatItNoLongerListsAndKeepsThePlayersFiles) {
    release(RELEASE_1, "1");
    place("plugins/my-mod.cfg", "the player's");
    place("screenshots/shot1.png", "the player's");
    ASSERT_TRUE(check().result);
    EXPECT_EQ(read_file(game / C.path), C.content);

    release(RELEASE_2, "2");
    ASSERT_TRUE(worker_check(CheckKind::Full));
    EXPECT_FALSE(fs::exists(game / C.path));
    EXPECT_FALSE(fs::exists(game / "data/old")) << "the folder C left empty";
    EXPECT_TRUE(fs::exists(game / "data")) << "it still holds b.pak";
    EXPECT_FALSE(fs::exists(game / D.path));
    EXPECT_EQ(read_file(game / "plugins/my-mod.cfg"), "the player's");
    EXPECT_EQ(read_file(game / "screenshots/shot1.png"), "the player's");
    EXPECT_EQ(read_file(game / B.path), B.content);
    EXPECT_TRUE(logged("INFO launcher::patch: removed data/old/c.dll: release 2 no longer lists it"));
    EXPECT_TRUE(logged("INFO launcher::patch: removed plugins/d.dll: release 2 no longer lists it"));
    EXPECT_TRUE(logged("INFO launcher::patch: removed the empty folder data/old"));
    EXPECT_TRUE(logged("INFO launcher::patch: patch complete: 3 files checked, 0 downloaded, 0 bytes, 2 removed"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"data/b.pak", "system/a.dll", "system/vexa.exe"}));

    // Nothing more to remove: the summary is as it always was.
    ASSERT_TRUE(worker_check(CheckKind::Full));
    EXPECT_TRUE(logged("INFO launcher::patch: patch complete: 3 files checked, 0 downloaded, 0 bytes"));
}

TEST_F(ReleaseDropsFiles, FirstRunWithoutARecordRemovesNothingAndRecordsWhatIsInPlace) {
    release(RELEASE_2, "2");
    place(C); // an earlier launcher's file, or the player's: nobody knows
    place(A); // current already: it is this release's file all the same
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->files_removed, 0u);
    EXPECT_EQ(read_file(game / C.path), C.content);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"data/b.pak", "system/a.dll", "system/vexa.exe"}));
}

TEST_F(ReleaseDropsFiles, SystemCheckRemovesWhatTheReleaseDropsWhateverItsKindAndRemembersTheRest) {
    release(RELEASE_1, "1");
    ASSERT_TRUE(check().result);

    // A System check compares only system/, but C is not listed at all.
    release({EXE, A, B, D}, "2");
    auto run = check(CheckKind::System);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->files_removed, 1u);
    EXPECT_FALSE(fs::exists(game / C.path));
    EXPECT_EQ(read_file(game / D.path), D.content) << "listed, though not compared";
    EXPECT_EQ(recorded(), (std::vector<std::string>{"data/b.pak", "plugins/d.dll", "system/a.dll", "system/vexa.exe"}));

    // What that check did not compare is still known as the launcher's.
    release({EXE, A, B}, "3");
    run = check(CheckKind::System);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->files_removed, 1u);
    EXPECT_FALSE(fs::exists(game / "plugins"));
}

TEST_F(ReleaseDropsFiles, ARunThatStopsBeforeTheRemovalLeavesTheNextOneAllItNeeds) {
    release(RELEASE_1, "1");
    ASSERT_TRUE(check().result);
    release(RELEASE_2, "2");
    // Release 2 is installed by a run that ends before its removal (as a
    // crash would): the record still holds release 1.
    auto record = installed_files;
    installed_files.reset();
    ASSERT_TRUE(check().result);
    installed_files = record;
    fs::remove(game / C.path); // and C went before the cut, its folder not

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->files_removed, 1u);
    EXPECT_FALSE(fs::exists(game / D.path));
    EXPECT_FALSE(fs::exists(game / "data/old"));
}

// A name that differs only in case: where names ignore case (Windows) the
// renamed entry is the same file and stays; elsewhere the old name is a
// file of its own and goes.
TEST_F(ReleaseDropsFiles, ACaseOnlyRenameNeverRemovesTheNewFile) {
    release({EXE, {"Data/A.bin", "same"}}, "1");
    ASSERT_TRUE(check().result);
    release({EXE, {"data/a.bin", "same"}}, "2");
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / "data/a.bin"), "same");
#ifdef _WIN32
    EXPECT_EQ(run.result->files_removed, 0u);
#else
    EXPECT_EQ(run.result->files_removed, 1u);
    EXPECT_FALSE(fs::exists(game / "Data"));
#endif
    // And a later check leaves it too.
    ASSERT_TRUE(check().result);
    EXPECT_EQ(read_file(game / "data/a.bin"), "same");
}

// Keeps a file from being removed while it lives: on Linux the immutable
// attribute (as root), on Windows an open handle without delete sharing.
class Unremovable {
public:
    explicit Unremovable(fs::path file) : m_file(std::move(file)) {
#ifdef __linux__
        m_held = set_immutable(true);
#else
        m_stream.open(m_file, std::ios::binary);
        m_held = m_stream.is_open();
#endif
    }
    ~Unremovable() { release(); }
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;
    bool held() const { return m_held; }
    void release() {
        if (!m_held)
            return;
#ifdef __linux__
        set_immutable(false);
#else
        m_stream.close();
#endif
        m_held = false;
    }

private:
#ifdef __linux__
    bool set_immutable(bool on) {
        int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
#else
    std::ifstream m_stream;
#endif
    fs::path m_file;
    bool m_held = false;
};

TEST_F(ReleaseDropsFiles, AFileThatCannotBeRemovedIsNamedAndTheNextCheckRemovesIt) {
    release(RELEASE_1, "1");
    ASSERT_TRUE(check().result);
    Unremovable held(game / D.path);
    if (!held.held())
        GTEST_SKIP() << "cannot keep a file from being removed here (Linux needs root and a file system with "
                        "the immutable attribute)";

    release(RELEASE_2, "2");
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->files_removed, 1u) << "C";
    EXPECT_TRUE(fs::exists(game / D.path));
    const std::string warning = "WARN launcher::patch: cannot remove plugins/d.dll, which release 2 no longer lists: ";
    auto lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(warning) && line.ends_with("; the next check tries again");
    })) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"data/b.pak", "plugins/d.dll", "system/a.dll", "system/vexa.exe"}));

    held.release();
    run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->files_removed, 1u);
    EXPECT_FALSE(fs::exists(game / "plugins"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"data/b.pak", "system/a.dll", "system/vexa.exe"}));
}

// The record lives outside the game folder, where anyone who can write the
// settings can change it: no path in it reaches outside the game folder.
TEST_F(ReleaseDropsFiles, ATamperedRecordRemovesNothingOutsideTheGameFolder) {
    const fs::path outside = dir / "outside";
    test::write_file(outside / "victim.txt", "keep");
    test::write_file(game / ".launcher-patch/keep.txt", "keep");
    std::vector<std::string> paths = {"../outside/victim.txt", generic_utf8(outside / "victim.txt"),
                                      "C:/outside/victim.txt", "\\\\server\\share\\victim.txt",
                                      "system/../../outside/victim.txt", ".launcher-patch/keep.txt",
                                      "system/vexa.exe"};
#ifndef _WIN32
    // A link the player made, or an attacker: its target is not the game's.
    fs::create_directory_symlink(outside, game / "linked");
    fs::create_symlink(outside / "victim.txt", game / "victim-link.txt");
    paths.insert(paths.end(), {"linked/victim.txt", "victim-link.txt"});
#endif
    nlohmann::json record = {{"folder", generic_utf8(fs::canonical(game))}, {"paths", paths}};
    test::write_file(installed_files_file(*installed_files, game), record.dump());
    release({EXE}, "2");

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->files_removed, 0u);
    EXPECT_EQ(read_file(outside / "victim.txt"), "keep");
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"system/vexa.exe"}));
}

} // namespace
} // namespace launcher
