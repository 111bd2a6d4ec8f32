#pragma once

// Runs programs for tests: the product's own tools and helpers, with their
// standard output and error captured in files, so nothing can block on a
// full pipe.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <csignal>
#ifndef SIGKILL
#define SIGKILL 9 // Windows has no such signal; ChildProcess::signal ends the child for it
#endif

namespace launcher::test {

struct ProcessResult {
    int exit_code = -1; // the exit status, or 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // Starts `argv[0]` (looked up on PATH when it has no slash) with the
    // environment of this process changed by `env` (a value of nullopt
    // removes the variable). Throws std::runtime_error when it cannot start.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {});
    ~ChildProcess(); // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Sends `signo`. On Windows SIGINT and SIGTERM become Ctrl-Break for
    // the child's process group, and any other signal ends the child.
    void signal(int signo) const;
    // Waits for the child to end (killing it after `limit`) and collects
    // what it wrote.
    ProcessResult wait(std::chrono::milliseconds limit = std::chrono::minutes(5));
    // What it wrote to standard output so far.
    std::string out_so_far() const;

private:
    pid_t m_pid = -1;
#ifdef _WIN32
    void* m_process = nullptr; // the process handle
#endif
    std::filesystem::path m_dir;
    bool m_done = false;
};

// Runs a program to its end.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {});

} // namespace launcher::test
