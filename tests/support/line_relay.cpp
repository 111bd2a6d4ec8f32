// A relay that cuts connections or lets the first one go silent.

#include "support/line_relay.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace launcher::test {

namespace {

// Counts the TLS records passing one way, from their 5-byte headers (type,
// version, length), however the bytes are split.
class RecordCounter {
public:
    static constexpr unsigned char APPLICATION_DATA = 23;

    // Feeds `data`; true once the application-data record number `from`
    // has begun, with `passable` set to the bytes of `data` before it.
    bool reaches(std::string_view data, std::uint32_t from, std::size_t& passable) {
        // A small state machine: either m_left body bytes are being skipped, or m_have of the five
        // header bytes are collected. Both survive between calls, so a header split over two reads
        // is still parsed.
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (m_left > 0) {
                --m_left;
                continue;
            }
            m_header[m_have++] = static_cast<unsigned char>(data[i]);
            // Decided on the type byte alone, so no part of that record passes, not even its
            // header. With `from` 3, two application-data records go through whole and the third's
            // first byte stops the flow.
            if (m_have == 1 && m_header[0] == APPLICATION_DATA && m_records + 1 == from) {
                passable = i;
                return true;
            }
            if (m_have == 5) {
                m_records += m_header[0] == APPLICATION_DATA;
                // The length is big-endian: bytes 1 and 44 give 256 + 44 = 300 body bytes to skip.
                // A length of 0 makes the next byte start a new header.
                m_left = static_cast<std::size_t>(m_header[3]) << 8 | m_header[4];
                m_have = 0;
            }
        }
        return false;
    }

private:
    unsigned char m_header[5] = {};
    std::size_t m_have = 0;
    std::size_t m_left = 0; // of the record's body
    std::uint32_t m_records = 0;
};

} // namespace

// Shared by the acceptor, the connection threads and the owner. `target`, `faults` and the
// listening socket are set before the acceptor starts and then only read, so they need no lock.
struct LineRelay::State {
    std::uint16_t target = 0;
    LineFaults faults;
    Socket listen_socket = NO_SOCKET;
    std::uint16_t port = 0;
    std::thread acceptor;
    mutable std::mutex mutex;
    bool stopping = false;            // guarded by mutex
    std::set<Socket> open_sockets;    // guarded by mutex
    std::vector<std::thread> threads; // guarded by mutex
    std::atomic<int> accepted{0};
    std::atomic<int> silent{0};

    bool stopping_now() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void forget(Socket socket) {
        std::lock_guard lock(mutex);
        // Erased and closed under one lock, so the destructor cannot shut down a descriptor that
        // has been closed and reused elsewhere.
        open_sockets.erase(socket);
        close_socket(socket);
    }

    void accept_loop() {
        for (;;) {
            Socket client = accept_connection(listen_socket);
            // Held from the check of `stopping` until the socket is registered: either the
            // destructor finds the socket in the set, or this loop sees the stop.
            std::lock_guard lock(mutex);
            if (stopping) {
                if (client != NO_SOCKET)
                    close_socket(client);
                return;
            }
            if (client == NO_SOCKET)
                continue;
            const int number = ++accepted;
            open_sockets.insert(client);
            threads.emplace_back([this, client, number] { serve(client, number); });
        }
    }

    void serve(Socket client, int number) {
        Socket server = connect_loopback(target);
        if (server == NO_SOCKET)
            return forget(client);
        {
            std::lock_guard lock(mutex);
            // If the destructor has already walked the set, this socket misses its shutdown, but
            // relay checks `stopping` before its first poll.
            open_sockets.insert(server);
        }
        set_no_delay(client);
        set_no_delay(server);
        // Only the first connection can go silent, so a reconnecting client gets through;
        // `cut_after` applies to each connection afresh.
        relay(client, server, number == 1 ? faults.silent_from_record : std::nullopt);
        forget(server);
        forget(client);
    }

    // Copies both ways until either side ends, a fault strikes or the relay
    // stops. The poll wakes now and then to look at `stopping`.
    void relay(Socket client, Socket server, std::optional<std::uint32_t> silent_from) {
        std::uint64_t to_client = 0;
        RecordCounter records;
        char buffer[16384];
        for (;;) {
            if (stopping_now())
                return;
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll_sockets(fds, 2, 100) < 0)
                return;
            for (int side = 0; side < 2; ++side) {
                if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const Socket from = side == 0 ? client : server, to = side == 0 ? server : client;
                const long n = receive(from, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                std::string_view data(buffer, static_cast<std::size_t>(n));
                std::size_t passable = 0;
                // `passable` bytes still go on, so the server receives every earlier record
                // completely.
                if (side == 0 && silent_from && records.reaches(data, *silent_from, passable)) {
                    send_all(to, data.substr(0, passable));
                    ++silent;
                    return hold(client, server);
                }
                // `to_client` stays below `cut_after`, so the subtraction cannot wrap. With a cut
                // after 1000, 900 already sent and 300 just read, 100 more go out. A cut at 0
                // sends nothing.
                if (side == 1 && faults.cut_after && to_client + data.size() >= *faults.cut_after) {
                    send_all(to, data.substr(0, static_cast<std::size_t>(*faults.cut_after - to_client)));
                    return; // both sockets are closed
                }
                if (side == 1)
                    to_client += data.size();
                if (!send_all(to, data))
                    return;
            }
        }
    }

    // Silence: nothing is read or sent, and nothing is closed, until the
    // relay goes.
    void hold(Socket, Socket) {
        while (!stopping_now())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

LineRelay::LineRelay(std::uint16_t target_port, LineFaults faults) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.target = target_port;
    s.faults = faults;
    s.listen_socket = tcp_socket();
    if (s.listen_socket == NO_SOCKET || (m_port = s.port = listen_on_loopback(s.listen_socket)) == 0)
        throw std::runtime_error("line relay: listening on 127.0.0.1");
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

LineRelay::~LineRelay() {
    State& s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        // Shutdown wakes threads blocked on these sockets; closing is left to the threads, through
        // forget.
        for (Socket socket : s.open_sockets)
            ::shutdown(socket, SHUTDOWN_BOTH);
    }
    // The acceptor blocks in accept without a time limit, so a connection to its own port wakes it
    // to see `stopping`. It is not counted in `accepted`.
    if (Socket wake = connect_loopback(s.port); wake != NO_SOCKET)
        close_socket(wake);
    // Once the acceptor has ended, no further thread can be added to the list taken below.
    s.acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        // Moved out so that the joins run without the mutex: the threads need it in stopping_now
        // and forget, and would otherwise deadlock with this destructor.
        threads = std::move(s.threads);
    }
    for (auto& t : threads)
        t.join();
    close_socket(s.listen_socket);
}

std::string LineRelay::url(std::string_view path) const {
    return "https://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(m_port) + (path.starts_with('/') ? "" : "/") +
           std::string(path);
}

// Includes connections dropped because the target could not be reached.
int LineRelay::connections() const { return m_state->accepted.load(); }

int LineRelay::silenced() const { return m_state->silent.load(); }

} // namespace launcher::test
