// delay_relay: a TCP relay on 127.0.0.1 that holds every chunk for a fixed
// time in each direction, as a long line does, keeping order and throughput
// (chunks are read at once and sent when their time has come, so the relay
// adds latency, not a bandwidth limit, unless given a rate). For the latency
// benchmark in bench/patch_bench.sh and the line of bench/delta_compare.sh:
// TLS passes through untouched, so clients still talk to the server behind
// it.
//
// Usage: delay_relay TARGET_PORT DELAY_MS [RESET_PERCENT] [--rate BYTES]
//   Listens on a free 127.0.0.1 port, prints it on the first line of
//   standard output, and relays every connection to 127.0.0.1:TARGET_PORT
//   until killed. With RESET_PERCENT, a line that drops now and then: that
//   share of the connections is cut in both directions, once, after a
//   random number (1 byte to 16 MiB) of the bytes the server sends, which
//   lands in a body, or never comes on a shorter connection; a fixed seed
//   gives every run the same faults. With --rate, a line of that many bytes
//   a second towards the client, shared by every connection, as a player's
//   line is (a server's limit per request, as nginx's limit_rate, lets
//   many requests in flight add up to far more); each connection then holds
//   a bounded amount of what the server sent, so the server waits as it
//   would for a slow client.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::string data; // empty: the sender has finished writing
};

// Cutting connections now and then: the chance a connection is cut, and
// where, in bytes towards the client.
constexpr std::size_t CUT_WITHIN = 16 * 1024 * 1024;
double g_cut_chance = 0;
std::atomic<unsigned> g_connections{0};

// The line towards the client: its rate (0: none) and when it is next free.
double g_rate = 0;
std::mutex g_line_mutex;
Clock::time_point g_line_free;

// Waits until the line has carried `n` more bytes, after those before them.
void wait_for_line(std::size_t n) {
    const auto takes = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / g_rate));
    Clock::time_point done;
    {
        std::lock_guard lock(g_line_mutex);
        done = std::max(Clock::now(), g_line_free) + takes;
        g_line_free = done;
    }
    std::this_thread::sleep_until(done);
}

struct Cutter {
    std::size_t left; // bytes to go until the cut; 0: never
    explicit Cutter(unsigned seed) : left(0) {
        std::mt19937 random(seed);
        if (std::uniform_real_distribution<double>(0, 1)(random) < g_cut_chance)
            left = std::uniform_int_distribution<std::size_t>(1, CUT_WITHIN)(random);
    }
    // Whether the connection is to be cut once `n` more bytes are sent.
    bool cut_after(std::size_t n) {
        if (left == 0)
            return false;
        if (n < left) {
            left -= n;
            return false;
        }
        return true;
    }
};

// One direction of one connection: a reader that stamps chunks and a writer
// that sends each when it is due. `cutter`, for the direction towards the
// client, may cut the connection: both sockets are shut, so both
// directions end. The direction towards the client goes through the line,
// when it has a rate.
void pipe_one_way(int from, int to, std::chrono::milliseconds delay, Cutter* cutter = nullptr) {
    const bool paced = cutter != nullptr && g_rate > 0;
    // What a paced direction holds at most: what the line carries in twice
    // the delay, and at least 1 MiB.
    const auto hold = static_cast<std::size_t>(
        std::max(1048576.0, 2 * g_rate * std::chrono::duration<double>(delay).count()));
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable room;
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    std::thread writer([&] {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !queue.empty(); });
                chunk = std::move(queue.front());
                queue.pop_front();
                queued -= chunk.data.size();
            }
            room.notify_one();
            std::this_thread::sleep_until(chunk.due);
            if (chunk.data.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            if (paced)
                wait_for_line(chunk.data.size());
            for (std::size_t sent = 0; sent < chunk.data.size();) {
                ssize_t n = ::send(to, chunk.data.data() + sent, chunk.data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    ::shutdown(from, SHUT_RD);
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
            if (cutter && cutter->cut_after(chunk.data.size())) {
                ::shutdown(to, SHUT_RDWR);
                ::shutdown(from, SHUT_RDWR);
                return;
            }
        }
    });
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        Chunk chunk{Clock::now() + delay, n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string()};
        {
            std::unique_lock lock(mutex);
            if (paced)
                room.wait(lock, [&] { return queued < hold; });
            queued += chunk.data.size();
            queue.push_back(std::move(chunk));
        }
        ready.notify_one();
        if (n <= 0)
            break;
    }
    writer.join();
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rate" && i + 1 < argc)
            g_rate = std::atof(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    if (args.size() != 2 && args.size() != 3) {
        std::fprintf(stderr, "usage: delay_relay TARGET_PORT DELAY_MS [RESET_PERCENT] [--rate BYTES]\n");
        return 2;
    }
    auto target = static_cast<std::uint16_t>(std::atoi(args[0]));
    std::chrono::milliseconds delay(std::atoi(args[1]));
    if (args.size() == 3)
        g_cut_chance = std::atof(args[2]) / 100.0;
    std::signal(SIGPIPE, SIG_IGN);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("delay_relay: listening on 127.0.0.1");
        return 1;
    }
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::thread([client, target, delay] {
            int server = connect_to(target);
            if (server < 0) {
                ::close(client);
                return;
            }
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Cutter cutter(20270102 + g_connections++);
            std::thread up(pipe_one_way, client, server, delay, nullptr);
            pipe_one_way(server, client, delay, &cutter);
            up.join();
            ::close(client);
            ::close(server);
        }).detach();
    }
}
