// Message box and folder picker on POSIX, through the desktop's dialog
// programs.

#include "platform/dialogs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

// A dialog program and its arguments (without argv[0]).
struct Dialog {
    fs::path program;
    std::vector<std::string> args;
};

struct DialogExit {
    bool started = false;
    int exit_code = -1; // -1 when a signal ended it
    std::string out;    // standard output, when captured
};

enum class Output { Discard, Capture };

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// zenity and yad show their text as Pango markup after expanding C-style
// backslash escapes, so both kinds of special character are quoted.
std::string markup_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    // The dialog starts with no blocked signals and default dispositions,
    // whatever the launcher's threads have set.
    SpawnAttributes() {
        posix_spawnattr_init(&m_attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&m_attr, &none);
        posix_spawnattr_setsigdefault(&m_attr, &all);
        posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

// Runs the dialog to its end. Its standard input is /dev/null; its standard
// error stays ours, so its own complaints reach the user's terminal.
DialogExit run_dialog(const Dialog& dialog, Output output) {
    DialogExit result;
    std::string program = dialog.program.string();
    std::vector<char*> argv{program.data()};
    std::vector<std::string> args = dialog.args;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output == Output::Capture) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return result;
        posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    SpawnAttributes attributes;

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (pipe_fds[1] >= 0)
        ::close(pipe_fds[1]);
    if (rc == 0) {
        result.started = true;
        if (pipe_fds[0] >= 0) {
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                result.out.append(buffer, static_cast<std::size_t>(n));
            }
        }
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        if (done == pid && WIFEXITED(status))
            result.exit_code = WEXITSTATUS(status);
    }
    if (pipe_fds[0] >= 0)
        ::close(pipe_fds[0]);
    return result;
}

std::optional<Dialog> message_dialog(std::string_view caption, std::string_view text) {
    std::string title(caption);
    if (auto zenity = find_on_path("zenity"))
        return Dialog{*zenity, {"--info", "--title=" + title, "--text=" + markup_text(text), "--no-wrap"}};
    if (auto yad = find_on_path("yad"))
        return Dialog{*yad,
                      {"--title=" + title, "--text=" + markup_text(text), "--image=dialog-information",
                       "--button=OK:0", "--center"}};
    if (auto kdialog = find_on_path("kdialog"))
        return Dialog{*kdialog, {"--title", title, "--msgbox", std::string(text)}};
    return std::nullopt;
}

std::optional<Dialog> folder_dialog(std::string_view title, const fs::path& start) {
    std::string caption(title);
    // A trailing separator makes the GTK pickers open the folder itself
    // rather than select it in its parent.
    std::string folder = start.string();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    std::vector<std::string> gtk_start;
    if (!folder.empty())
        gtk_start.push_back("--filename=" + folder);

    auto with_start = [&](std::vector<std::string> args) {
        args.insert(args.end(), gtk_start.begin(), gtk_start.end());
        return args;
    };
    if (auto zenity = find_on_path("zenity"))
        return Dialog{*zenity, with_start({"--file-selection", "--directory", "--title=" + caption})};
    if (auto yad = find_on_path("yad"))
        return Dialog{*yad, with_start({"--file", "--directory", "--title=" + caption})};
    if (auto kdialog = find_on_path("kdialog"))
        return Dialog{*kdialog, {"--title", caption, "--getexistingdirectory", folder.empty() ? "." : folder}};
    return std::nullopt;
}

} // namespace

void show_message_box(std::string_view caption, std::string_view text) {
    if (display_available()) {
        if (auto dialog = message_dialog(caption, text)) {
            // Only an OK counts as shown: a dialog that could not start,
            // could not open the display (GTK's exit status 1) or crashed
            // leaves the user uninformed. A box closed through its window
            // frame also ends up here, which merely repeats the text.
            if (run_dialog(*dialog, Output::Discard).exit_code == 0)
                return;
        }
    }
    fmt::print(stderr, "{}: {}\n", caption, text);
    std::fflush(stderr);
}

std::optional<std::filesystem::path> pick_folder(std::string_view title, const std::filesystem::path& start) {
    if (!display_available())
        return std::nullopt;
    auto dialog = folder_dialog(title, start);
    if (!dialog)
        return std::nullopt;
    auto result = run_dialog(*dialog, Output::Capture);
    if (result.exit_code != 0)
        return std::nullopt;
    // The pickers print the folder and a line break.
    if (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    if (result.out.empty())
        return std::nullopt;
    return fs::path(result.out);
}

} // namespace launcher::platform
