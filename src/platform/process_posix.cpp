// The running program's path and starting programs on POSIX.

#include "platform/os_error.h"
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

// The one owner of a descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

bool is_executable_file(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A Windows program: the file starts with the DOS header's "MZ".
bool is_windows_program(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return false;
    char magic[2];
    ssize_t n;
    do {
        n = ::read(file.get(), magic, sizeof magic);
    } while (n < 0 && errno == EINTR);
    return n == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

// Runs in the grandchild: between fork and exec only async-signal-safe
// calls, since the launcher has other threads whose locks may be held.
[[noreturn]] void report_and_exit(int error_pipe, int error) {
    ssize_t ignored = ::write(error_pipe, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void exec_game(const char* file, char* const* argv, const char* dir, int error_pipe) {
    // Signal dispositions set to "ignore" and the blocked-signal mask
    // survive exec; the game should start with neither.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &dfl, nullptr);

    int null_fd = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (null_fd < 0)
        report_and_exit(error_pipe, errno);
    if (null_fd != STDIN_FILENO) {
        if (::dup2(null_fd, STDIN_FILENO) < 0)
            report_and_exit(error_pipe, errno);
        ::close(null_fd);
    }
    if (::chdir(dir) != 0)
        report_and_exit(error_pipe, errno);
    // Descriptors some library opened without close-on-exec stay with us;
    // kernels without close_range simply leave them as they are.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // execve, not execvp: a file the kernel cannot run must fail here
    // rather than be handed to a shell.
    ::execve(file, argv, environ);
    report_and_exit(error_pipe, errno);
}

} // namespace

bool can_replace_running_program() { return true; }

Result<std::filesystem::path> current_executable() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return os_error(errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    const char* env = std::getenv("PATH");
    std::string_view search = env ? env : "/bin:/usr/bin";
    while (!search.empty()) {
        auto colon = search.find(':');
        std::string_view entry = search.substr(0, colon);
        search = colon == std::string_view::npos ? std::string_view() : search.substr(colon + 1);
        if (entry.empty() || entry.front() != '/')
            continue;
        fs::path candidate = fs::path(entry) / name;
        if (is_executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

Result<void> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir) {
    // The child changes folder before exec, so a relative program path must
    // be made absolute against ours first.
    std::error_code ec;
    fs::path exe = fs::absolute(program, ec);
    if (ec)
        return os_error(ec.value());

    // Everything the child needs is built here: after fork it may not
    // allocate.
    fs::path file = exe;
    std::vector<std::string> argv_text;
    if (is_windows_program(exe)) {
        if (auto wine = find_on_path("wine")) {
            file = *wine;
            argv_text.push_back(wine->string());
        }
    }
    argv_text.push_back(exe.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string dir = working_dir.string();

    // The grandchild writes its errno here when chdir or exec fails; a
    // successful exec closes the write end, so the parent reads nothing.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return os_error(errno);
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    pid_t middle = ::fork();
    if (middle < 0)
        return os_error(errno);
    if (middle == 0) {
        // The middle process only makes the new session and the game, then
        // ends at once, so the game is re-parented and never ours to reap.
        ::close(read_end.get());
        if (::setsid() < 0)
            report_and_exit(write_end.get(), errno);
        pid_t game = ::fork();
        if (game < 0)
            report_and_exit(write_end.get(), errno);
        if (game > 0)
            ::_exit(0);
        exec_game(file.c_str(), argv.data(), dir.c_str(), write_end.get());
    }
    write_end.reset();

    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(read_end.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return os_error(errno);
    if (n == sizeof child_error)
        return os_error(child_error);
    return {};
}

Result<void> open_folder(const std::filesystem::path& folder) {
    auto opener = find_on_path("xdg-open");
    if (!opener)
        return Error::msg("no program to open folders with (xdg-open) was found");
    return launch_detached(*opener, {folder.native()}, folder);
}

void fail_writes_past_file_size_limit() {
    ::signal(SIGXFSZ, SIG_IGN);
}

} // namespace launcher::platform
