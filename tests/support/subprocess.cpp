/*
 * Starts a program with its output going to files in a temporary folder, and gives back its exit
 * code and both outputs. The constructor starts the child, `wait` ends with it finished or killed
 * at the limit, and the destructor kills a child nobody waited for before removing the folder.
 * `m_done` links the two: once it is set, the destructor leaves the process alone. Files in place
 * of pipes mean that a child with much output cannot block on a full pipe, and that `out_so_far`
 * can read while it runs. Windows and POSIX have separate versions of the same class.
 */
#include "support/subprocess.h"

#include <csignal>
#include <cwchar>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/temp_dir.h"

#ifdef _WIN32

namespace launcher::test {

namespace {

std::wstring widen(std::string_view text) {
    // MultiByteToWideChar reports a length of 0 as an error, so empty text is answered here.
    // Otherwise the first call measures and the second one converts.
    if (text.empty())
        return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The command line that the C runtime splits back into `argv`.
std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& arg : argv) {
        std::wstring w = widen(arg);
        if (!line.empty())
            line += L' ';
        // A plain argument goes in as it is. An empty one needs quotes, or it would vanish from
        // the child's argument list.
        if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += w;
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (wchar_t c : w) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes are special only before a quote. One backslash and a quote in the
            // argument become 1 * 2 + 1 = 3 backslashes and the quote, which reads back as the
            // original pair; before other characters the count is unchanged.
            line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        // Trailing backslashes stand before the closing quote and are doubled, so that an argument
        // ending in one does not escape that quote.
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

// This process's environment changed by `env`, as a block for CreateProcessW
// (sorted, as Windows expects, without regard to case).
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& env) {
    // Names that differ only in case are one variable on Windows, so with this order a change to
    // "PATH" meets an inherited "Path" and does not add a second entry.
    std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
                 return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
             })>
        vars;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            std::wstring entry(p);
            auto eq = entry.find(L'=', 1); // "=C:=C:\\" entries start with '='
            if (eq != std::wstring::npos)
                vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : env) {
        if (value)
            vars[widen(name)] = widen(*value);
        else
            vars.erase(widen(name));
    }
    std::wstring out;
    for (const auto& [name, value] : vars)
        out += name + L'=' + value + L'\0';
    // Each entry ends with its own null; this extra one ends the whole block.
    out += L'\0';
    return out;
}

HANDLE inheritable_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    // TRUE makes the handle inheritable. The share modes below let this process read the output
    // while the child still has the file open for writing.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env) {
    m_dir = make_temp_folder("launcher-proc");
    // Console events reach only processes of the sender's console: without
    // one of its own (run from a pipe), this process makes one, which its
    // children share.
    static const bool has_console = ::GetConsoleWindow() != nullptr || ::AllocConsole();
    (void)has_console;
    HANDLE in = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable_file(m_dir / "out", GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable_file(m_dir / "err", GENERIC_WRITE, CREATE_ALWAYS);

    // Only the three standard handles go to the child, not every
    // inheritable handle this process has open at the moment.
    HANDLE handles[3] = {in, out, err};
    // The first call only reports how many bytes the list needs, and the second one sets it up in
    // a buffer of that size.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes_buffer(size);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_buffer.data());
    ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                nullptr);

    STARTUPINFOEXW startup{};
    // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below; the
    // attribute list lies beyond the plain one.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;
    // Kept in a variable because CreateProcessW may write into the command line it is given.
    std::wstring line = command_line(argv);
    std::wstring block = environment_block(env);
    PROCESS_INFORMATION info{};
    // A process group of its own, so that signal(SIGINT) can send it
    // Ctrl-Break without reaching this process.
    BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                    CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                                    block.data(), nullptr, &startup.StartupInfo, &info);
    // Read before the clean-up calls, which may replace the error code.
    DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    // The child has its own copies by now, so these are closed whether or not the start worked.
    for (HANDLE h : handles)
        ::CloseHandle(h);
    if (!started)
        throw std::runtime_error("cannot start " + argv.at(0) + ": error " + std::to_string(error));
    ::CloseHandle(info.hThread);
    m_process = info.hProcess;
    m_pid = static_cast<pid_t>(info.dwProcessId);
}

ChildProcess::~ChildProcess() {
    if (m_process) {
        // Waits for the end after terminating, since the child's open output files could otherwise
        // hold up the removal of the folder.
        if (!m_done) {
            ::TerminateProcess(m_process, 137);
            ::WaitForSingleObject(m_process, INFINITE);
        }
        ::CloseHandle(m_process);
    }
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

// SIGINT and SIGTERM arrive as Ctrl-Break, the console event a program can
// be sent by process group; anything else ends the child as SIGKILL would.
void ChildProcess::signal(int signo) const {
    if (signo == SIGINT || signo == SIGTERM)
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(m_pid));
    else
        ::TerminateProcess(m_process, 128 + signo);
}

std::string ChildProcess::out_so_far() const { return read_file(m_dir / "out"); }

ProcessResult ChildProcess::wait(std::chrono::milliseconds limit) {
    ProcessResult result;
    // A child past its limit ends with 128 + 9 = 137, the code the POSIX version reports for
    // SIGKILL.
    if (::WaitForSingleObject(m_process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        ::TerminateProcess(m_process, 128 + 9);
        ::WaitForSingleObject(m_process, INFINITE);
    }
    m_done = true;
    DWORD code = 0;
    ::GetExitCodeProcess(m_process, &code);
    result.exit_code = static_cast<int>(code);
    result.out = read_file(m_dir / "out");
    result.err = read_file(m_dir / "err");
    return result;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env) {
    ChildProcess child(argv, env);
    return child.wait();
}

} // namespace launcher::test

#else

namespace launcher::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env) {
    m_dir = make_temp_folder("launcher-proc");
    auto out = (m_dir / "out").string();
    auto err = (m_dir / "err").string();

    // The pointers lead into the strings of `argv`, and execvp needs the null pointer to find the
    // end.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // Runs in the child, so this process's environment stays as it was. It comes before
        // execvp, which means a changed PATH also decides where the program is looked up.
        for (const auto& [name, value] : env)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        int in_fd = open("/dev/null", O_RDONLY);
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        execvp(args[0], args.data());
        // Reached only when execvp fails, so a missing program shows as exit code 127 and not as
        // an exception. `_exit` skips the exit handlers and buffered output copied from the
        // parent.
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // After `wait` the pid is reaped and may belong to another process, so it must not be
    // signalled. Otherwise the child is killed and reaped here, leaving no zombie.
    if (!m_done && m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

void ChildProcess::signal(int signo) const { kill(m_pid, signo); }

std::string ChildProcess::out_so_far() const { return read_file(m_dir / "out"); }

ProcessResult ChildProcess::wait(std::chrono::milliseconds limit) {
    ProcessResult result;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // WNOHANG returns 0 while the child runs, so the loop can look at the deadline between
        // checks 5 ms apart.
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            // Blocks only until the kill takes effect, and fills `status` for the exit code below.
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_done = true;
    // A normal exit gives its own code; death by signal gives 128 plus the number, as shells do:
    // SIGTERM, 15, becomes 143.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(m_dir / "out");
    result.err = read_file(m_dir / "err");
    return result;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env) {
    // The result holds the output as strings, so it stays valid when the child object removes its
    // folder on return.
    ChildProcess child(argv, env);
    return child.wait();
}

} // namespace launcher::test

#endif
