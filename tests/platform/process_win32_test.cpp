#include "platform/process.h"

#include <windows.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// A path built from plain char text is read in the system's narrow encoding on Windows. char8_t
// marks the bytes as UTF-8, so names such as "客户端" survive.
fs::path u8path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Copies the game stand-in to `folder`/game.exe.
fs::path install_probe(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(GAME_PROBE_BIN, folder / "game.exe", fs::copy_options::overwrite_existing);
    return folder / "game.exe";
}

struct Record {
    std::string cwd;
    std::vector<std::string> args;
};

// Waits for the stand-in's record.txt beside `exe` and reads it back.
std::optional<Record> read_record(const fs::path& exe) {
    // The probe renames a finished file to this name, so once it exists it can be read at once.
    fs::path path = exe.parent_path() / "record.txt";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Record record;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("cwd:"))
            record.cwd = line.substr(4);
        else if (line.starts_with("arg:[") && line.ends_with("]"))
            record.args.push_back(line.substr(5, line.size() - 6));
    }
    return record;
}

TEST(LaunchDetached, GameGetsItsArgumentsAndFolderVerbatim) {
    struct Row {
        const char* name;
        const char* folder; // UTF-8, below the temporary folder
        std::vector<std::string> args;
    };
    // Inside quotes, n backslashes before a literal quote are written as 2n+1. The argument a\\"b
    // has two, so its command line needs five before the quote. At the end of a quoted argument
    // they are doubled, or the last would escape the closing quote.
    const Row rows[] = {
        {"server address", "client", {"IP=1.2.3.4"}},
        {"no arguments", "client", {}},
        // Each must survive the command line's quoting rules: spaces,
        // quotes, backslashes before a quote and at the end, an empty one.
        {"quoting", "client",
         {"two  words", "say \"hi\"", R"(C:\games\)", R"(a\\"b)", R"(\)", "", "%PATH%", "a&b|c<d>e^f", "tab\there"}},
        {"non-ASCII in folder and arguments", "Spiele ü/korvane 客户端",
         {"IP=\xd1\x81\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb5\xd1\x80.example", "na\xc3\xafve \xe2\x82\xac", "\xf0\x9f\x98\x80"}},
    };
    for (const auto& row : rows) {
        TempDir dir;
        fs::path folder = dir.path() / u8path(row.folder);
        // The program lies one level below the working folder, so a launch that used the program's
        // own folder would fail the check.
        fs::path exe = install_probe(folder / "system");
        auto started = launch_detached(exe, row.args, folder);
        ASSERT_TRUE(started) << row.name << ": " << fmt::format("{:#}", started.error());
        auto record = read_record(exe);
        ASSERT_TRUE(record) << row.name;
        EXPECT_EQ(record->args, row.args) << row.name;
        std::error_code ec;
        // The probe may report another spelling of the temporary folder, such as a long name for a
        // short one, so the texts are not compared.
        EXPECT_TRUE(fs::equivalent(u8path(record->cwd), folder, ec)) << row.name << ": ran in " << record->cwd;
    }
}

TEST(LaunchDetached, FailuresAreOsErrors) {
    TempDir dir;
    auto missing = launch_detached(dir / "missing.exe", {}, dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND) << fmt::format("{:#}", missing.error());
    EXPECT_EQ(missing.error().message(), fmt::format("{} (os error 2)", platform::system_error_text(ERROR_FILE_NOT_FOUND)));
}

TEST(CurrentExecutable, IsThisTestProgram) {
    auto exe = current_executable();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute()) << exe->string();
    EXPECT_EQ(exe->filename(), "launcher_tests.exe");
    EXPECT_TRUE(fs::is_regular_file(*exe));
}

TEST(FindOnPath, FirstAbsoluteFolderWithTheProgramWins) {
    TempDir dir;
    dir.write("first/tool.cmd", "");
    dir.write("second/tool.exe", "");
    dir.write("second/other.exe", "");
    fs::create_directories(dir / "tool.exe"); // a folder of that name is no program
    // The list begins with a relative and an empty entry, then the folder where "tool.exe" is
    // itself a folder. "tool" is thus first found in "first", as .CMD, although "second" holds the
    // .exe that PATHEXT prefers.
    std::string path = fmt::format("relative;;{};{};{}", dir.path().string(), (dir / "first").string(),
                                   (dir / "second").string());
    test::EnvGuard guard("PATH", path);
    test::EnvGuard ext("PATHEXT", ".EXE;.CMD");
    struct Row {
        const char* name;
        std::optional<fs::path> expected;
    };
    const Row rows[] = {
        {"tool", dir / "first/tool.CMD"}, // PATHEXT's order within a folder, folders first
        {"tool.exe", dir / "second/tool.exe"},
        {"other", dir / "second/other.EXE"},
        {"missing", std::nullopt},
        {"first\\tool.cmd", std::nullopt},
    };
    for (const auto& row : rows) {
        auto found = find_on_path(row.name);
        // Asserted first, because the comparison below dereferences row.expected whenever
        // something was found.
        ASSERT_EQ(found.has_value(), row.expected.has_value()) << row.name;
        if (found) {
            std::error_code ec;
            // Expected names carry PATHEXT's upper-case endings while the files have lower-case
            // ones; the same file counts as a match.
            EXPECT_TRUE(fs::equivalent(*found, *row.expected, ec)) << row.name << ": " << found->string();
        }
    }
}

} // namespace
} // namespace launcher::platform
