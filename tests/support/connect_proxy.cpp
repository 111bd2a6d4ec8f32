#include "support/connect_proxy.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace launcher::test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("connect proxy: " + what); }

// The port of "CONNECT 127.0.0.1:PORT HTTP/1.1" (or localhost:PORT, or
// mirror.localhost:PORT); 0 for anything else.
std::uint16_t loopback_port(std::string_view head) {
    bool loopback = false;
    for (std::string_view prefix : {"CONNECT 127.0.0.1:", "CONNECT localhost:", "CONNECT mirror.localhost:"})
        if (head.starts_with(prefix)) {
            head.remove_prefix(prefix.size());
            loopback = true;
            break;
        }
    if (!loopback)
        return 0;
    unsigned port = 0;
    for (char c : head.substr(0, head.find(' '))) {
        if (c < '0' || c > '9' || port > 65535)
            return 0;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

} // namespace

struct ConnectProxy::State {
    Socket listen_socket = NO_SOCKET;
    std::uint16_t port = 0; // the destructor connects here once to wake the acceptor
    std::thread acceptor;
    mutable std::mutex mutex;
    bool stopping = false;           // guarded by mutex
    std::set<Socket> open_sockets;   // guarded by mutex
    std::vector<std::thread> tunnels; // guarded by mutex
    std::atomic<int> served{0};
    std::string script;              // guarded by mutex; empty: GET is refused
    std::atomic<int> scripts{0};
    std::atomic<bool> login_required{false};
    std::atomic<int> logins{0};

    void track(Socket socket) {
        std::lock_guard lock(mutex);
        open_sockets.insert(socket);
        if (stopping)
            ::shutdown(socket, SHUTDOWN_BOTH);
    }
    void forget(Socket socket) {
        std::lock_guard lock(mutex);
        open_sockets.erase(socket);
        close_socket(socket);
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[1] = {{listen_socket, POLLIN, 0}};
            if (poll_sockets(fds, 1, -1) < 0)
                return;
            Socket socket = accept_connection(listen_socket);
            if (socket == NO_SOCKET) {
                if (stopping)
                    return;
                continue;
            }
            // The destructor's wake-up call ends the loop.
            std::lock_guard lock(mutex);
            if (stopping) {
                close_socket(socket);
                return;
            }
            open_sockets.insert(socket);
            tunnels.emplace_back([this, socket] { serve(socket); });
        }
    }

    // Reads a request head (and what came with it) into `head`.
    static bool read_head(Socket client, std::string& head, char* buffer, std::size_t size) {
        head.clear();
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
            long n = receive(client, buffer, size);
            if (n <= 0)
                return false;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Whether a head carries an NTLM or Negotiate login for the proxy.
    static bool carries_login(std::string head) {
        for (char& c : head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return head.find("\r\nproxy-authorization: ntlm ") != std::string::npos ||
               head.find("\r\nproxy-authorization: negotiate ") != std::string::npos;
    }

    void serve(Socket client) {
        std::string head;
        char buffer[16384];
        if (!read_head(client, head, buffer, sizeof buffer))
            return forget(client);
        // Without a login, a CONNECT is answered with a challenge on the
        // same connection, as an NTLM proxy does, and the next head read.
        for (int round = 0; login_required && head.starts_with("CONNECT ") && !carries_login(head); ++round) {
            if (round == 3 || !send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n") ||
                !read_head(client, head, buffer, sizeof buffer))
                return forget(client);
        }
        if (login_required && carries_login(head))
            ++logins;
        if (head.starts_with("GET ")) {
            std::string body;
            {
                std::lock_guard lock(mutex);
                body = script;
            }
            if (body.empty())
                send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            else if (send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                      "Content-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body))
                ++scripts;
            return forget(client);
        }
        std::uint16_t port = loopback_port(head);
        Socket server = port ? connect_loopback(port) : NO_SOCKET;
        if (server == NO_SOCKET) {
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

    bool stopping_now() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Copies both ways until both directions have ended or one fails, or
    // the proxy stops. An end of stream on one side becomes a half-close
    // towards the other, so a server that hangs up mid-body looks the same
    // through the tunnel. The poll wakes now and then to look at `stopping`:
    // Wine's WSAPoll does not return when another thread shuts the socket
    // down, which would leave a tunnel to a stalled server waiting forever.
    void relay(Socket a, Socket b, char* buffer, std::size_t size) {
        bool open[2] = {true, true}; // a -> b, b -> a
        while ((open[0] || open[1]) && !stopping_now()) {
            // A finished direction is left out, or its hang-up would wake
            // the poll again and again.
            pollfd fds[2];
            int sides[2];
            unsigned count = 0;
            for (int side = 0; side < 2; ++side)
                if (open[side]) {
                    fds[count] = {side == 0 ? a : b, POLLIN, 0};
                    sides[count++] = side;
                }
            int ready = poll_sockets(fds, count, 100);
            if (ready < 0)
                return;
            for (unsigned i = 0; ready > 0 && i < count; ++i) {
                int side = sides[i];
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                Socket from = side == 0 ? a : b, to = side == 0 ? b : a;
                long n = receive(from, buffer, size);
                if (n < 0)
                    return;
                if (n == 0) {
                    ::shutdown(to, SHUTDOWN_SEND);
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
    s.listen_socket = tcp_socket();
    if (s.listen_socket == NO_SOCKET || (m_port = s.port = listen_on_loopback(s.listen_socket)) == 0)
        fail("listening on 127.0.0.1");
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    State& s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        for (Socket socket : s.open_sockets)
            ::shutdown(socket, SHUTDOWN_BOTH);
    }
    if (Socket wake = connect_loopback(s.port); wake != NO_SOCKET)
        close_socket(wake);
    s.acceptor.join();
    std::vector<std::thread> tunnels;
    {
        std::lock_guard lock(s.mutex);
        tunnels = std::move(s.tunnels);
    }
    for (auto& t : tunnels)
        t.join();
    close_socket(s.listen_socket);
}

void ConnectProxy::require_login() { m_state->login_required = true; }

int ConnectProxy::logins() const { return m_state->logins; }

std::string ConnectProxy::script_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/proxy.pac"; }

std::string ConnectProxy::url() const { return "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(m_port); }

int ConnectProxy::tunnels() const { return m_state->served.load(); }

void ConnectProxy::serve_script(std::string script) {
    std::lock_guard lock(m_state->mutex);
    m_state->script = std::move(script);
}

int ConnectProxy::scripts_served() const { return m_state->scripts.load(); }

} // namespace launcher::test
