// korvane-patch on a terminal: the real program on a pseudo-terminal of its
// own (forkpty), against the test HTTPS server on 127.0.0.1, with what the
// terminal received replayed the way a terminal shows it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/https_server.h"
#include "support/patch_bench.h"
#include "support/temp_dir.h"

extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TerminalRun {
    int exit_code = -1;
    std::string received; // every byte the terminal got, as sent
};

// Runs `argv` with standard output and standard error on a new
// pseudo-terminal 200 columns wide, or standard error into `stderr_file`
// when given, with `set` added to the environment and `unset` removed.
TerminalRun run_on_terminal(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                            const std::vector<std::string>& unset, const std::optional<fs::path>& stderr_file) {
    // Everything the child needs is made before fork: after it, in a process
    // with other threads, only async-signal-safe calls are allowed.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& s : set)
            replaced = replaced || s.substr(0, s.find('=')) == name;
        for (const auto& u : unset)
            replaced = replaced || u == name;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    std::vector<char*> envp, args;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string err_path = stderr_file ? stderr_file->string() : std::string();

    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return {};
    if (pid == 0) {
        if (!err_path.empty()) {
            const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0)
                ::_exit(126);
            ::close(fd);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }

    TerminalRun run;
    const auto until = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            run.received.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break; // EIO once the child and its descendants closed the terminal
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The rows a terminal shows for `bytes`: a carriage return goes back to the
// start of the row, "ESC [ 2 K" blanks it, a line feed starts a new one,
// other escape sequences change nothing here, and every other byte takes
// the next cell.
std::vector<std::string> screen_rows(const std::string& bytes) {
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            column = 0;
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e))
                ++end;
            if (bytes.compare(i, end + 1 - i, "\x1b[2K") == 0)
                rows.back().clear();
            i = end;
        } else {
            std::string& row = rows.back();
            if (row.size() <= column)
                row.resize(column + 1, ' ');
            row[column++] = c;
        }
    }
    return rows;
}

TEST(PatchToolOnATerminal, LogLinesStartOnARowOfTheirOwnAndTheStatusLineComesBack) {
    constexpr std::size_t MiB = 1 << 20;
    const std::string exe = "#!/bin/sh\n", big = test::pattern(3 * MiB, 5);
    const std::string manifest =
        test::manifest_json({{"system/vexa.exe", exe}, {"system/big.pak", big}}, std::string("7"));
    // The big file takes about 1.5 s, so the status line shows Updating
    // figures before the run logs its end.
    test::HttpsServer server([&](const test::Request& request) -> test::Response {
        if (request.target == "/client/manifest.json")
            return {.body = manifest};
        if (request.target == "/client/system/vexa.exe")
            return {.body = exe};
        if (request.target == "/client/system/big.pak")
            return {.body = big, .trickle_bytes = 64 * 1024, .trickle_delay = 30ms};
        return {.status = 404};
    });

    struct Row {
        const char* name;
        bool stderr_on_terminal;
    };
    for (const Row row : {Row{"standard error on the terminal", true}, Row{"standard error to a file", false}}) {
        test::TempDir work;
        const fs::path ca = test::write_file(work / "ca.pem", test::test_ca().ca_pem);
        const fs::path err = work / "stderr.txt";
        const TerminalRun run = run_on_terminal(
            {KORVANE_PATCH_BIN, "--manifest-url", server.url("/client/manifest.json"), "--ca-file", ca.string(),
             (work / "game").string()},
            {"NO_COLOR=1"}, {"SPDLOG_LEVEL"}, row.stderr_on_terminal ? std::nullopt : std::optional<fs::path>(err));
        ASSERT_EQ(run.exit_code, 0) << row.name << "\n" << run.received;
        EXPECT_EQ(test::read_file(work / "game/system/big.pak"), big) << row.name;

        // Every log line starts at the beginning of its row, and no status
        // text is left on the screen.
        const std::regex log_row(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO launcher::patch: .*)");
        int log_rows = 0;
        for (const std::string& shown : screen_rows(run.received)) {
            if (shown.find("launcher::") != std::string::npos) {
                EXPECT_TRUE(std::regex_match(shown, log_row)) << row.name << ": " << shown;
                ++log_rows;
            } else {
                EXPECT_EQ(shown, "") << row.name;
            }
        }
        EXPECT_GE(log_rows, 4) << row.name << "\n" << run.received;

        if (!row.stderr_on_terminal) {
            EXPECT_EQ(run.received.find('\r' + std::string("\x1b")), std::string::npos) << run.received;
            EXPECT_EQ(run.received.find("Updating"), std::string::npos) << run.received;
            EXPECT_EQ(test::read_file(err), "") << "nothing of the status line goes to a file";
            continue;
        }
        // The status line was there, in the tool's own format, and a log
        // line written while it showed cleared it first and drew it again
        // after itself.
        const std::regex status(
            R"(\r\x1b\[2K(Updating \d+\.\d MB / 3\.1 MB(  \d+\.\d [KMG]B/s)?(  \d+:\d\d left)?)(\r|$))");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(run.received, found, status)) << run.received;
        const std::regex stepped_aside(
            R"(\r\x1b\[2K\d{4}-[^\n]*INFO launcher::patch: [^\n]*\n(Updating|Checking files) )");
        EXPECT_TRUE(std::regex_search(run.received, stepped_aside)) << run.received;
    }
}

} // namespace
} // namespace launcher
