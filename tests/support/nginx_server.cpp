#include "support/nginx_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

namespace launcher::test {

std::size_t most_at_once(const std::vector<NginxLogEntry>& log, bool per_connection) {
    // Times are rounded to the millisecond, and a start is the end less the
    // request's time, rounded too: it may read up to a millisecond early. A
    // request that ended within a millisecond of another's start is taken
    // to have ended first.
    enum Kind { End, Start };
    std::map<std::uint64_t, std::vector<std::pair<double, Kind>>> events;
    for (const auto& entry : log) {
        auto& list = events[per_connection ? entry.connection : 0];
        list.emplace_back(entry.end - entry.seconds, Start);
        list.emplace_back(entry.end - std::min(0.001, entry.seconds), End);
    }
    std::size_t most = 0;
    for (auto& [connection, list] : events) {
        std::sort(list.begin(), list.end());
        // A request of no time may have its end sorted before its start.
        std::ptrdiff_t now = 0;
        for (const auto& [time, kind] : list) {
            if (kind == Start)
                most = std::max(most, static_cast<std::size_t>(std::max<std::ptrdiff_t>(++now, 0)));
            else
                --now;
        }
    }
    return most;
}

} // namespace launcher::test

#ifdef _WIN32

// nginx is a Linux program here; the Windows tests run without it.
namespace launcher::test {

bool NginxServer::available() { return false; }
NginxServer::NginxServer(std::filesystem::path, const TestCa&, std::string) {
    throw std::runtime_error("nginx: not on Windows");
}
NginxServer::~NginxServer() = default;
std::string NginxServer::url(std::string_view) const { return {}; }
std::string NginxServer::error_log() const { return {}; }
std::vector<NginxLogEntry> NginxServer::access_log(std::size_t) const { return {}; }

} // namespace launcher::test

#else

namespace launcher::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The failure text in `start` spells this limit out as "15 s", so change both together.
constexpr auto START_TIME_LIMIT = 15s;
constexpr auto STOP_TIME_LIMIT = 5s;
constexpr auto LOG_TIME_LIMIT = 5s;
constexpr int PORT_ATTEMPTS = 5;
constexpr auto POLL_INTERVAL = 10ms;

const std::filesystem::path CONFIG_TEMPLATE = std::filesystem::path(LAUNCHER_SOURCE_DIR) / "scripts" / "nginx.conf.in";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty: an empty text matches everywhere and the loop
    // would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A path for a double-quoted nginx string; nginx has no escape we could rely on.
std::string quoted_path(const std::filesystem::path& path) {
    std::string text = path.string();
    // A quote would end the string, and a backslash or dollar sign has a meaning of its own there,
    // so such paths are refused.
    if (text.find_first_of("\"\\$") != std::string::npos)
        throw std::runtime_error("nginx server: unusable path " + text);
    return text;
}

// Success shows only that somebody listens on the port, not who; `start` checks the pid file
// first.
bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Waits up to `limit` for the child to end; true when it ended and was reaped.
bool reap_within(pid_t pid, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        // Returns 0 while the child still runs. ECHILD means there is no such child left to wait
        // for, which counts as ended.
        pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

} // namespace

std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("free_loopback_port: socket failed");
    // The port stays 0, which asks the kernel to choose a free one; `getsockname` then tells
    // which. The socket is closed before returning, so another process can take the port before
    // the caller binds it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok)
        throw std::runtime_error("free_loopback_port: bind failed");
    return ntohs(addr.sin_port);
}

bool NginxServer::available() { return ::access(NGINX_BINARY, X_OK) == 0; }

NginxServer::NginxServer(std::filesystem::path client_dir, const TestCa& ca, std::string http_directives)
    : m_files(ca.write_to(m_work.path())), m_client_dir(std::move(client_dir)),
      m_http_directives(std::move(http_directives)) {
    std::filesystem::create_directories(m_work / "temp");
    std::string failure;
    for (int attempt = 0; attempt < PORT_ATTEMPTS; ++attempt) {
        m_port = free_loopback_port();
        switch (start(failure)) {
        case Start::Running: return;
        case Start::PortTaken: continue; // someone bound the port between our check and nginx
        case Start::Failed: throw std::runtime_error("nginx server: " + failure);
        }
    }
    throw std::runtime_error("nginx server: no free port after several attempts: " + failure);
}

NginxServer::~NginxServer() { stop(); }

NginxServer::Start NginxServer::start(std::string& failure) {
    std::ifstream in(CONFIG_TEMPLATE, std::ios::binary);
    std::string config{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (config.empty())
        throw std::runtime_error("nginx server: cannot read " + CONFIG_TEMPLATE.string());
    replace_all(config, "@WORK_DIR@", quoted_path(m_work.path()));
    replace_all(config, "@CLIENT_DIR@", quoted_path(std::filesystem::absolute(m_client_dir)));
    replace_all(config, "@CERT_FILE@", quoted_path(m_files.cert));
    replace_all(config, "@KEY_FILE@", quoted_path(m_files.key));
    replace_all(config, "@PORT@", std::to_string(m_port));
    if (auto http = config.find("\nhttp {\n"); http != std::string::npos)
        config.insert(http + 8, "    " + m_http_directives + "\n");
    m_work.write("nginx.conf", config);

    const auto pid_file = m_work / "nginx.pid";
    const auto error_log = m_work / "error.log";
    const auto output_log = m_work / "output.log";
    std::filesystem::remove(pid_file);
    std::filesystem::remove(error_log);

    // Everything the child needs is prepared here: after fork it may only
    // make system calls, as other threads of the test may hold locks.
    std::string prefix = m_work.path().string() + "/";
    std::string config_path = (m_work / "nginx.conf").string();
    std::string error_path = error_log.string();
    const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", config_path.c_str(), "-e", error_path.c_str(), nullptr};
    int output = ::open(output_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();

    m_pid = ::fork();
    if (m_pid == 0) {
        // Killed with us if the test process dies before it can stop nginx.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(126);
        ::dup2(null_input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        ::execv(NGINX_BINARY, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(output);
    ::close(null_input);
    if (m_pid < 0) {
        failure = "fork failed";
        return Start::Failed;
    }

    // nginx writes its pid file only after it bound and listens on every
    // port, so our own pid in it tells that the listener is nginx's and not
    // that of whoever else might have taken the port.
    auto deadline = Clock::now() + START_TIME_LIMIT;
    const std::string own_pid = std::to_string(m_pid);
    while (Clock::now() < deadline) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            failure = read_file(error_log) + read_file(output_log);
            return failure.find("Address already in use") != std::string::npos ? Start::PortTaken : Start::Failed;
        }
        std::string written = read_file(pid_file);
        if (written.starts_with(own_pid + "\n") && accepts_connections(m_port))
            return Start::Running;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    stop();
    failure = "nginx did not start listening within 15 s: " + read_file(error_log) + read_file(output_log);
    return Start::Failed;
}

void NginxServer::stop() {
    // Also guards `kill`, for which 0 and -1 mean a whole group of processes instead of one child.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    if (!reap_within(m_pid, STOP_TIME_LIMIT)) {
        ::kill(m_pid, SIGKILL);
        // SIGKILL cannot be ignored, so this waits without a limit and retries only when a signal
        // interrupts the wait.
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
}

std::string NginxServer::url(std::string_view path) const {
    std::string url = "https://127.0.0.1:" + std::to_string(m_port);
    if (!path.starts_with('/'))
        url += '/';
    url += path;
    return url;
}

std::string NginxServer::error_log() const { return read_file(m_work / "error.log"); }

std::vector<NginxLogEntry> NginxServer::access_log(std::size_t at_least) const {
    const auto path = m_work / "access.log";
    auto deadline = Clock::now() + LOG_TIME_LIMIT;
    std::vector<std::string> lines;
    for (;;) {
        lines.clear();
        std::string text = read_file(path);
        // Only whole lines: nginx may be writing the next one.
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        if (lines.size() >= at_least || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }

    std::vector<NginxLogEntry> entries;
    for (const auto& line : lines) {
        auto json = nlohmann::json::parse(line);
        entries.push_back({
            .method = json.at("method"),
            .uri = json.at("uri"),
            .range = json.at("range"),
            .user_agent = json.at("user_agent"),
            .accept_encoding = json.at("accept_encoding"),
            .status = json.at("status"),
            .protocol = json.at("protocol"),
            .body_bytes_sent = json.at("body_bytes_sent"),
            .connection = json.at("connection"),
            .connection_requests = json.at("connection_requests"),
            .end = json.at("msec"),
            .seconds = json.at("request_time"),
        });
    }
    return entries;
}

} // namespace launcher::test

#endif
