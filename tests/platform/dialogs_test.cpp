/*
 * Runs show_message_box and pick_folder against shell scripts that stand in for zenity, yad and
 * kdialog. For each table row, FakeDialogs writes the scripts into a new folder and points PATH
 * and the display variables at the case. The call under test then starts a script, which records
 * its arguments in a file, and the test compares those records with the expected command line.
 * Message box rows also capture standard error, where the text goes when no dialog could show it.
 */
#include "platform/dialogs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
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
using Args = std::vector<std::string>;

// Points fd 2 at a file while it lives.
class StderrCapture {
public:
    // Text still buffered in stderr is flushed first, or it would end up in the file. The old fd 2
    // is kept as a duplicate so that restore can put it back. O_CLOEXEC covers only the temporary
    // descriptor: dup2 does not copy that flag, so programs started meanwhile write to the file as
    // well.
    explicit StderrCapture(fs::path file) : m_file(std::move(file)) {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so that buffered output has reached the file. Whatever is
    // written to stderr afterwards goes to the original target again.
    std::string text() {
        restore();
        return read_file(m_file);
    }

private:
    // Runs from both text and the destructor; the second call finds m_saved at -1 and does
    // nothing.
    void restore() {
        if (m_saved < 0)
            return;
        // The flush must come before the switch, while fd 2 still leads to the file.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    fs::path m_file;
    // Duplicate of the original fd 2, owned by this object, or -1 once it has been put back.
    int m_saved = -1;
};

// Fake dialog programs in a folder that is the whole PATH, so real ones
// installed on the machine never run. Each fake writes its arguments to
// calls/<name>, prints `out` and exits with `status`, using shell
// built-ins only.
struct Fake {
    const char* name;
    // Exit status; the tests use 1 for a dialog that failed or was dismissed.
    int status = 0;
    // Goes into the script between single quotes, so it must not contain one itself. It is passed
    // to printf as an argument, so percent signs in it have no effect.
    const char* out = "";
};

class FakeDialogs {
public:
    // PATH is set before the bin folder exists, which is fine as programs are looked up only when
    // a dialog is asked for.
    FakeDialogs(const std::vector<Fake>& fakes, std::optional<std::string> display,
                std::optional<std::string> wayland = std::nullopt)
        : m_path("PATH", (m_dir / "bin").string()), m_display("DISPLAY", display),
          m_wayland("WAYLAND_DISPLAY", wayland) {
        fs::create_directories(m_dir / "bin");
        fs::create_directories(m_dir / "calls");
        for (const auto& fake : fakes) {
            auto script = m_dir / "bin" / fake.name;
            // The redirection covers the whole loop, so the record is created even when there are
            // no arguments, and its existence proves that the script ran. The stream is a
            // temporary that closes at the end of this statement, so the script is complete before
            // anything can start it.
            std::ofstream(script) << "#!/bin/sh\n"
                                  << "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '"
                                  << (m_dir / "calls" / fake.name).string() << "'\n"
                                  << "printf '%s' '" << fake.out << "'\n"
                                  << "exit " << fake.status << "\n";
            fs::permissions(script, fs::perms::owner_all);
        }
    }

    // Every fake that ran, with its arguments one per line in brackets.
    std::map<std::string, std::string> calls() const {
        // The map sorts by name, so the order in which the folder is listed does not matter.
        std::map<std::string, std::string> result;
        for (const auto& entry : fs::directory_iterator(m_dir / "calls"))
            result[entry.path().filename().string()] = read_file(entry.path());
        return result;
    }

    // Lies outside calls, or calls() would report it as a program that ran.
    fs::path stderr_file() const { return m_dir / "stderr"; }

private:
    // Must stay the first member: m_path is initialized from it, and as members are destroyed in
    // reverse order, the folder outlives the environment guards.
    TempDir m_dir;
    EnvGuard m_path;
    EnvGuard m_display;
    EnvGuard m_wayland;
};

// Builds the same text as the scripts' printf loop. The arguments --title and "a b" give
// "[--title]" and "[a b]" on two lines, so an argument split at a space would be noticed.
std::string bracketed(const Args& args) {
    std::string out;
    for (const auto& a : args)
        out += "[" + a + "]\n";
    return out;
}

constexpr const char* CAPTION = "korvane Launcher";
// Markup and backslash escapes that zenity and yad would otherwise act on.
constexpr const char* TEXT = "Tom & Jerry <b>run</b> C:\\Games\\n";
// In the text itself each single backslash has become two, and &, < and > have become entities.
// The \\n in TEXT is a backslash and the letter n, not a line break.
constexpr const char* MARKED_UP = "Tom &amp; Jerry &lt;b&gt;run&lt;/b&gt; C:\\\\Games\\\\n";

TEST(MessageBox, RunsTheFirstDialogProgramFoundOrFallsBackToStandardError) {
    // Standard error gets the plain text, without the escaping done for zenity and yad.
    const std::string fallback = std::string(CAPTION) + ": " + TEXT + "\n";
    const Fake all[] = {{"zenity"}, {"yad"}, {"kdialog"}};
    struct Row {
        const char* name;
        std::vector<Fake> fakes;
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        // Expected records by program name; an empty map means that no program may have been
        // started.
        std::map<std::string, std::string> calls;
        std::string err;
    };
    const Row rows[] = {
        {"zenity first",
         {all[0], all[1], all[2]},
         ":99",
         std::nullopt,
         {{"zenity", bracketed({"--info", "--title=korvane Launcher", std::string("--text=") + MARKED_UP, "--no-wrap"})}},
         ""},
        {"then yad",
         {all[1], all[2]},
         ":99",
         std::nullopt,
         {{"yad", bracketed({"--title=korvane Launcher", std::string("--text=") + MARKED_UP,
                             "--image=dialog-information", "--button=OK:0", "--center"})}},
         ""},
        {"then kdialog, which takes plain text",
         {all[2]},
         ":99",
         std::nullopt,
         {{"kdialog", bracketed({"--title", CAPTION, "--msgbox", TEXT})}},
         ""},
        {"Wayland display alone",
         {all[0]},
         std::nullopt,
         "wayland-0",
         {{"zenity", bracketed({"--info", "--title=korvane Launcher", std::string("--text=") + MARKED_UP, "--no-wrap"})}},
         ""},
        {"no display", {all[0], all[1], all[2]}, std::nullopt, std::nullopt, {}, fallback},
        {"empty display", {all[0]}, "", std::nullopt, {}, fallback},
        {"no dialog program", {}, ":99", std::nullopt, {}, fallback},
        {"dialog cannot open the display",
         {{"zenity", 1}},
         ":99",
         std::nullopt,
         {{"zenity", bracketed({"--info", "--title=korvane Launcher", std::string("--text=") + MARKED_UP, "--no-wrap"})}},
         fallback},
    };
    for (const auto& row : rows) {
        FakeDialogs fakes(row.fakes, row.display, row.wayland);
        // Declared after fakes, so it is destroyed first and fd 2 is back in place before the
        // folder goes away.
        StderrCapture err(fakes.stderr_file());
        show_message_box(CAPTION, TEXT);
        EXPECT_EQ(err.text(), row.err) << row.name;
        // The record is read right after the call, so show_message_box must have waited for the
        // dialog to end. It also needs the exit status to know when to fall back.
        EXPECT_EQ(fakes.calls(), row.calls) << row.name;
    }
}

TEST(PickFolder, ReturnsWhatThePickerPrintsOnSuccess) {
    const char* title = "Choose the game folder";
    struct Row {
        const char* name;
        std::vector<Fake> fakes;
        std::optional<std::string> display;
        // Reaches the picker with a separator at its end, added only if it is missing: /home/u
        // becomes /home/u/, while /home/u/ stays as it is.
        fs::path start;
        std::optional<fs::path> expected;
        std::map<std::string, std::string> calls;
    };
    // The line break that ends the picker's output is not part of the folder, but the space in "My
    // Client" is. In the first row yad would print /wrong, so asking it instead of zenity would
    // change the result.
    const Row rows[] = {
        {"zenity, opened inside the start folder",
         {{"zenity", 0, "/games/My Client\n"}, {"yad", 0, "/wrong\n"}},
         ":99",
         "/home/u/korvane",
         "/games/My Client",
         {{"zenity", bracketed({"--file-selection", "--directory", "--title=Choose the game folder",
                                "--filename=/home/u/korvane/"})}}},
        {"yad, start already ends in a separator",
         {{"yad", 0, "/games/x\n"}},
         ":99",
         "/home/u/",
         "/games/x",
         {{"yad", bracketed({"--file", "--directory", "--title=Choose the game folder", "--filename=/home/u/"})}}},
        {"kdialog",
         {{"kdialog", 0, "/games/k\n"}},
         ":99",
         "/home/u",
         "/games/k",
         {{"kdialog", bracketed({"--title", title, "--getexistingdirectory", "/home/u/"})}}},
        {"dismissed",
         {{"zenity", 1}},
         ":99",
         "/home/u",
         std::nullopt,
         {{"zenity", bracketed({"--file-selection", "--directory", "--title=Choose the game folder",
                                "--filename=/home/u/"})}}},
        {"success without a folder",
         {{"zenity", 0, ""}},
         ":99",
         "/home/u",
         std::nullopt,
         {{"zenity", bracketed({"--file-selection", "--directory", "--title=Choose the game folder",
                                "--filename=/home/u/"})}}},
        {"no display", {{"zenity", 0, "/games/x\n"}}, std::nullopt, "/home/u", std::nullopt, {}},
        {"no picker", {}, ":99", "/home/u", std::nullopt, {}},
    };
    for (const auto& row : rows) {
        FakeDialogs fakes(row.fakes, row.display);
        EXPECT_EQ(pick_folder(title, row.start), row.expected) << row.name;
        // Compared even where no folder is expected, which tells a dismissed picker from one that
        // never ran.
        EXPECT_EQ(fakes.calls(), row.calls) << row.name;
    }
}

} // namespace
} // namespace launcher::platform
