#include "support/connect_proxy.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace launcher::test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("connect proxy: " + what); }

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The port of "CONNECT 127.0.0.1:PORT HTTP/1.1"; 0 for anything else.
std::uint16_t loopback_port(std::string_view head) {
    constexpr std::string_view prefix = "CONNECT 127.0.0.1:";
    if (!head.starts_with(prefix))
        return 0;
    head.remove_prefix(prefix.size());
    unsigned port = 0;
    for (char c : head.substr(0, head.find(' '))) {
        if (c < '0' || c > '9' || port > 65535)
            return 0;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

struct ConnectProxy::State {
    int listen_fd = -1;
    int wake_read = -1, wake_write = -1;
    std::thread acceptor;
    mutable std::mutex mutex;
    bool stopping = false;           // guarded by mutex
    std::set<int> open_sockets;      // guarded by mutex
    std::vector<std::thread> tunnels; // guarded by mutex
    std::atomic<int> served{0};

    void track(int fd) {
        std::lock_guard lock(mutex);
        open_sockets.insert(fd);
        if (stopping)
            ::shutdown(fd, SHUT_RDWR);
    }
    void forget(int fd) {
        std::lock_guard lock(mutex);
        open_sockets.erase(fd);
        ::close(fd);
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            open_sockets.insert(fd);
            tunnels.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int client) {
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return forget(client);
            head.append(buffer, static_cast<std::size_t>(n));
        }
        std::uint16_t port = loopback_port(head);
        int server = port ? connect_loopback(port) : -1;
        if (server < 0) {
            send_all(client, port ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                  : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return forget(client);
        }
        track(server);
        // Bytes the client sent after the head (a TLS hello sent eagerly).
        std::string early = head.substr(head.find("\r\n\r\n") + 4);
        if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(server, early)) {
            ++served;
            relay(client, server, buffer, sizeof buffer);
        }
        forget(server);
        forget(client);
    }

    // Copies both ways until both directions have ended or one fails. An
    // end of stream on one side becomes a half-close towards the other, so
    // a server that hangs up mid-body looks the same through the tunnel.
    static void relay(int a, int b, char* buffer, std::size_t size) {
        bool open[2] = {true, true}; // a -> b, b -> a
        while (open[0] || open[1]) {
            // A finished direction is left out (a negative fd), or its
            // hang-up would wake the poll again and again.
            pollfd fds[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            for (int side = 0; side < 2; ++side) {
                if (!open[side] || !(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                int from = side == 0 ? a : b, to = side == 0 ? b : a;
                ssize_t n = ::recv(from, buffer, size, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return;
                if (n == 0) {
                    ::shutdown(to, SHUT_WR);
                    open[side] = false;
                } else if (!send_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
                    return;
                }
            }
        }
    }
};

ConnectProxy::ConnectProxy() : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail("creating the wake-up pipe");
    s.wake_read = pipe_fds[0];
    s.wake_write = pipe_fds[1];
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listen_fd, 64) != 0 || ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("listening on 127.0.0.1");
    m_port = ntohs(addr.sin_port);
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    State& s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        for (int fd : s.open_sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    char byte = 0;
    while (::write(s.wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
    s.acceptor.join();
    std::vector<std::thread> tunnels;
    {
        std::lock_guard lock(s.mutex);
        tunnels = std::move(s.tunnels);
    }
    for (auto& t : tunnels)
        t.join();
    ::close(s.listen_fd);
    ::close(s.wake_read);
    ::close(s.wake_write);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

int ConnectProxy::tunnels() const { return m_state->served.load(); }

} // namespace launcher::test
