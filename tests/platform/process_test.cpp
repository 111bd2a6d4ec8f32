/*
 * Starts real programs through launch_detached and checks what they received, and covers the PATH
 * search and the path of the running program. A shell script plays the game: it writes its
 * arguments, folder, descriptors and process ids to a record file, which the test waits for and
 * parses. Since the started program is no child of the test, that file is how a test learns about
 * it. Child processes are listed before and after a launch to show that none stays behind, whether
 * the start worked or failed.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;

std::string error_text(const Result<void>& result) {
    return result ? std::string("success") : fmt::format("{:#}", result.error());
}

// The stream is a temporary, closed at the end of its statement. This matters because Linux
// refuses to execute a file that is still open for writing. Missing parent folders are created
// first.
fs::path write_program(const fs::path& path, std::string_view text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
}

// A stand-in for the game: writes what it was given and where it runs to
// `record` (whole, through a rename, so a reader never sees half of it).
// The first lines are taken before any redirection, so that the listed
// descriptors are the ones the program started with.
std::string recorder_script(const fs::path& record) {
    // The path goes into the script between single quotes, so it may hold spaces but no single
    // quote.
    std::string out = record.string();
    // The script appends "--" and the fields of its /proc stat line to its own arguments, then
    // shifts the real arguments away. With "--" left as $1, the pid is $2, the parent $5 and the
    // session $7. This relies on a script name without spaces and on no argument being "--"
    // itself.
    return "#!/bin/sh\n"
           "fds=$(ls /proc/$$/fd | tr '\\n' ' ')\n"
           "stdin=$(readlink /proc/$$/fd/0)\n"
           "set -- \"$@\" -- $(cat /proc/$$/stat)\n"
           "{\n"
           "  while [ \"$1\" != -- ]; do printf 'arg:[%s]\\n' \"$1\"; shift; done\n"
           "  printf 'cwd:%s\\n' \"$(pwd -P)\"\n"
           "  printf 'stdin:%s\\n' \"$stdin\"\n"
           "  printf 'fds:%s\\n' \"$fds\"\n"
           "  printf 'ids:%s %s %s\\n' \"$2\" \"$5\" \"$7\"\n"
           "} > '" + out + ".tmp'\n"
           "mv '" + out + ".tmp' '" + out + "'\n";
}

struct Record {
    std::vector<std::string> args;
    std::string cwd;
    std::string stdin_target;
    std::string fds;
    long pid = 0, ppid = 0, sid = 0;
};

// Waits for the recorder's file and reads it back.
std::optional<Record> read_record(const fs::path& path) {
    // Uses the steady clock, so a change of the system time cannot shorten or stretch the wait. A
    // program that never writes its record gives nullopt after 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Record record;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("arg:[") && line.ends_with("]"))
            record.args.push_back(line.substr(5, line.size() - 6));
        else if (line.starts_with("cwd:"))
            record.cwd = line.substr(4);
        else if (line.starts_with("stdin:"))
            record.stdin_target = line.substr(6);
        else if (line.starts_with("fds:"))
            record.fds = " " + line.substr(4);
        else if (line.starts_with("ids:"))
            std::istringstream(line.substr(4)) >> record.pid >> record.ppid >> record.sid;
    }
    return record;
}

// Processes whose parent is this test process, from /proc.
std::set<long> children_of_this_process() {
    std::set<long> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc that are not all digits, such as "self", are not process ids.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path() / "stat");
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // last ")" ends it. From "12 (a) b) S 7" the part two characters further on is "S 7": the
        // state, then the parent's id.
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        long ppid;
        if (rest >> state >> ppid && ppid == ::getpid())
            children.insert(std::stol(name));
    }
    return children;
}

// A descriptor of ours opened without close-on-exec, as a careless library
// might; the game must not get it.
class LeakyDescriptor {
public:
    // F_DUPFD picks the lowest free descriptor from 50 up and clears close-on-exec on the
    // duplicate, whatever the source had. The high number keeps it apart from the low ones a shell
    // normally uses.
    LeakyDescriptor() : m_fd(::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 50)) {}
    ~LeakyDescriptor() { ::close(m_fd); }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

TEST(LaunchDetached, PassesArgumentsVerbatimWithoutAShell) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {"server address", {"IP=1.2.3.4"}},
        {"shell syntax stays text",
         {"IP=1.2.3.4", "two  words", "$(touch pwned)", "`touch pwned`", "*", "a;b|c&d>e", "'\"\\", ""}},
        {"no arguments", {}},
    };
    for (const auto& row : rows) {
        // A new folder for each row, so that a record from an earlier row cannot be taken for this
        // one.
        TempDir dir;
        auto game = write_program(dir / "client/game.sh", recorder_script(dir / "record"), fs::perms::owner_all);
        // Not the program's own folder, so the check of cwd shows that the working folder argument
        // was used.
        fs::create_directories(dir / "game folder");
        LeakyDescriptor leak;
        ASSERT_GE(leak.fd(), 50);
        auto before = children_of_this_process();

        ASSERT_EQ(error_text(launch_detached(game, row.args, dir / "game folder")), "success") << row.name;
        // The middle process is reaped and the game belongs to someone else
        // as soon as the call returns.
        EXPECT_EQ(children_of_this_process(), before) << row.name;

        auto record = read_record(dir / "record");
        ASSERT_TRUE(record) << row.name << ": the game never ran";
        EXPECT_EQ(record->args, row.args) << row.name;
        EXPECT_EQ(record->cwd, (dir / "game folder").string()) << row.name;
        EXPECT_EQ(record->stdin_target, "/dev/null") << row.name;
        // The list has a space around each number, so the search for " 50 " does not match 150 or
        // 501.
        EXPECT_EQ(record->fds.find(fmt::format(" {} ", leak.fd())), std::string::npos)
            << row.name << ": inherited descriptors" << record->fds;
        EXPECT_NE(record->ppid, ::getpid()) << row.name;
        EXPECT_NE(record->sid, ::getsid(0)) << row.name << ": still in our session";
        // A shell would have run "touch pwned" in the game's folder or in ours, so both are
        // checked.
        EXPECT_FALSE(fs::exists(dir / "game folder/pwned")) << row.name;
        EXPECT_FALSE(fs::exists("pwned")) << row.name;
    }
}

TEST(LaunchDetached, ReportsWhyTheProgramDidNotStart) {
    struct Row {
        const char* name;
        const char* program; // relative to the temp folder
        const char* working_dir;
        const char* expected;
    };
    const Row rows[] = {
        {"missing file", "missing.sh", "work", "No such file or directory (os error 2)"},
        {"not executable", "no-exec.sh", "work", "Permission denied (os error 13)"},
        {"a folder", "work", "work", "Permission denied (os error 13)"},
        // A shell would run this file as a script; we must not.
        {"no interpreter line", "plain", "work", "Exec format error (os error 8)"},
        {"missing working folder", "game.sh", "nowhere", "No such file or directory (os error 2)"},
        {"working folder is a file", "game.sh", "plain", "Not a directory (os error 20)"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        write_program(dir / "game.sh", recorder_script(dir / "record"), fs::perms::owner_all);
        write_program(dir / "no-exec.sh", recorder_script(dir / "record"),
                      fs::perms::owner_read | fs::perms::owner_write);
        write_program(dir / "plain", "touch ran\n", fs::perms::owner_all);
        fs::create_directories(dir / "work");
        // Taken before the call, so children the test program already had do not count.
        auto before = children_of_this_process();

        // The reason must come back from the call itself, although some of these failures arise
        // only when the program is about to be executed.
        EXPECT_EQ(error_text(launch_detached(dir / row.program, {"IP=1.2.3.4"}, dir / row.working_dir)), row.expected)
            << row.name;
        EXPECT_EQ(children_of_this_process(), before) << row.name;
        EXPECT_FALSE(fs::exists(dir / "record")) << row.name;
        // "plain" would create this file if a shell ran it in the working folder.
        EXPECT_FALSE(fs::exists(dir / "work/ran")) << row.name;
    }
}

TEST(LaunchDetached, WindowsProgramRunsThroughWineFromThePath) {
    TempDir dir;
    write_program(dir / "bin/wine", recorder_script(dir / "record"), fs::perms::owner_all);
    // Windows programs rarely carry an execute bit; wine does not need one.
    auto exe = write_program(dir / "Client/system/vexa.exe", std::string("MZ\x90\0\x03\0", 6) + "PE",
                             fs::perms::owner_read | fs::perms::owner_write);
    const char* old_path = std::getenv("PATH");
    EnvGuard path("PATH", (dir / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

    ASSERT_EQ(error_text(launch_detached(exe, {"IP=1.2.3.4"}, exe.parent_path())), "success");
    auto record = read_record(dir / "record");
    ASSERT_TRUE(record);
    // Wine gets the program's full path as its first argument, then the game's own.
    EXPECT_EQ(record->args, (std::vector<std::string>{exe.string(), "IP=1.2.3.4"}));
    EXPECT_EQ(record->cwd, exe.parent_path().string());
}

TEST(LaunchDetached, WindowsProgramWithoutWineIsRunAsItIs) {
    TempDir dir;
    // Executable on purpose: without that bit the error would be "Permission denied" and would not
    // show that the format was refused.
    auto exe = write_program(dir / "vexa.exe", std::string("MZ\x90\0", 4), fs::perms::owner_all);
    EnvGuard path("PATH", (dir / "empty").string());
    EXPECT_EQ(error_text(launch_detached(exe, {"IP=1.2.3.4"}, dir.path())), "Exec format error (os error 8)");
}

TEST(FindOnPath, FirstAbsoluteFolderWithAnExecutableFileWins) {
    TempDir dir;
    write_program(dir / "a/wine", "#!/bin/sh\n", fs::perms::owner_read); // not executable
    fs::create_directories(dir / "b/wine");                                 // a folder
    write_program(dir / "c/wine", "#!/bin/sh\n", fs::perms::owner_all);
    write_program(dir / "d/wine", "#!/bin/sh\n", fs::perms::owner_all);

    struct Row {
        const char* name;
        std::string path;
        std::optional<fs::path> expected;
    };
    auto in = [&](const char* sub) { return (dir / sub).string(); };
    // In the first row "a" holds a file without the execute bit, "b" a folder, and the entry
    // between the two colons is empty, so "c" wins, ahead of "d".
    const Row rows[] = {
        {"skips what cannot run", in("a") + ":" + in("b") + "::" + in("c") + ":" + in("d"), dir / "c/wine"},
        {"order decides", in("d") + ":" + in("c"), dir / "d/wine"},
        {"relative entries are skipped", "c:" + in("a"), std::nullopt},
        {"not found", in("a") + ":" + in("b"), std::nullopt},
        {"empty PATH", "", std::nullopt},
    };
    // A relative entry would name this folder.
    fs::path old_cwd = fs::current_path();
    // From here "c:" would find c/wine if relative entries were used. The loop uses EXPECT, which
    // carries on after a failure, so the old folder is restored below.
    fs::current_path(dir.path());
    for (const auto& row : rows) {
        EnvGuard path("PATH", row.path);
        EXPECT_EQ(find_on_path("wine"), row.expected) << row.name;
    }
    fs::current_path(old_cwd);
    EnvGuard path("PATH", in("c"));
    EXPECT_EQ(find_on_path("c/wine"), std::nullopt) << "names with a slash are not searched";
}

TEST(CurrentExecutable, IsTheTestProgram) {
    auto exe = current_executable();
    ASSERT_TRUE(exe) << exe.error().full();
    EXPECT_TRUE(exe->is_absolute());
    // The name of the test binary; it must change if the build names the program differently.
    EXPECT_EQ(exe->filename(), "launcher_tests");
    EXPECT_TRUE(fs::is_regular_file(*exe));
}

} // namespace
} // namespace launcher::platform
