/*
 * Runs curl as a child process and collects its exit status, standard output and standard error.
 * Standard output comes through a pipe that is drained to its end before the child is waited for,
 * so a large body cannot leave curl blocked on a full pipe.
 */
#include "support/curl_cli.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace launcher::test {

CurlResult run_curl(const std::vector<std::string>& args) {
    CurlResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    // Standard error goes to a memory file, read once curl has ended, so a
    // full pipe can never block it.
    int err = ::memfd_create("curl-stderr", MFD_CLOEXEC);

    // The pointers borrow from `args`, which outlives the spawn; the list must end in a null
    // pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("curl"));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so curl keeps just its
    // standard output and the pipe ends when that closes.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err);
        return result;
    }

    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0)
            result.out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(out[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A curl killed by a signal has no exit status and yields -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    if (err >= 0) {
        ::lseek(err, 0, SEEK_SET);
        ssize_t n;
        while ((n = ::read(err, buffer, sizeof buffer)) > 0)
            result.err.append(buffer, static_cast<std::size_t>(n));
        ::close(err);
    }
    return result;
}

bool curl_available() { return run_curl({"--version"}).exit_code == 0; }

} // namespace launcher::test
