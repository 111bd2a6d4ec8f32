/*
 * Wraps the socket calls of POSIX and Winsock so that test servers and clients can share one code
 * path. A socket comes from `tcp_socket`, then either listens and accepts or connects, moves data
 * with `send_all` and `receive`, and ends in `close_socket`. On Windows only `tcp_socket` starts
 * Winsock, so it has to come before the other calls. Failures come back as return values, except a
 * failed Winsock start, which throws.
 */
#include "support/sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace launcher::test {

Socket tcp_socket() {
#ifdef _WIN32
    static std::once_flag started;
    // If the start throws, the flag stays unset and the next call tries again.
    std::call_once(started, [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
    });
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

std::uint16_t listen_on_loopback(Socket socket) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system to choose; `getsockname` then overwrites `addr` with the real port,
    // so it must follow `bind`. On failure the socket stays open and remains the caller's.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(socket, 64) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

Socket accept_connection(Socket listening) {
#ifdef _WIN32
    Socket socket = ::accept(listening, nullptr, nullptr);
    if (socket != NO_SOCKET)
        ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return socket;
#else
    // The flag is set in the same call, so a fork on another thread finds no moment in which the
    // socket could be inherited.
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

Socket connect_loopback(std::uint16_t port) {
    Socket socket = tcp_socket();
    if (socket == NO_SOCKET)
        return NO_SOCKET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close_socket(socket);
        return NO_SOCKET;
    }
    return socket;
}

void close_socket(Socket socket) {
#ifdef _WIN32
    ::closesocket(socket);
#else
    ::close(socket);
#endif
}

int poll_sockets(pollfd* fds, unsigned count, int timeout_ms) {
    for (;;) {
#ifdef _WIN32
        int n = ::WSAPoll(fds, count, timeout_ms);
        return n;
#else
        int n = ::poll(fds, count, timeout_ms);
        // A signal is not a result, so the wait starts again with the full timeout.
        if (n < 0 && errno == EINTR)
            continue;
        return n;
#endif
    }
}

bool send_all(Socket socket, std::string_view data) {
    while (!data.empty()) {
#ifdef _WIN32
        // Winsock takes the length as an int, so one call offers at most 1 GiB and the loop sends
        // the rest.
        int n = ::send(socket, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
#else
        ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n <= 0)
            return false;
        // A call may take only part of the data: after 300 of 1000 bytes, the next round offers
        // the last 700.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long receive(Socket socket, char* buffer, std::size_t size) {
    for (;;) {
#ifdef _WIN32
        return ::recv(socket, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
#else
        ssize_t n = ::recv(socket, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
#endif
    }
}

void set_no_delay(Socket socket) {
    int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

std::string socket_error_text() {
#ifdef _WIN32
    return "Winsock error " + std::to_string(::WSAGetLastError());
#else
    // `errno` belongs to the latest failure, so ask for the text before making another call.
    return std::strerror(errno);
#endif
}

} // namespace launcher::test
