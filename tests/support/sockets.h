#pragma once

// The little of BSD sockets that the test servers use, the same on POSIX
// and on Winsock: a socket type, poll, close, and sends that never raise
// SIGPIPE. Tests only.

#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace launcher::test {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket NO_SOCKET = INVALID_SOCKET;
inline constexpr int SHUTDOWN_BOTH = SD_BOTH;
inline constexpr int SHUTDOWN_SEND = SD_SEND;
#else
using Socket = int;
inline constexpr Socket NO_SOCKET = -1;
inline constexpr int SHUTDOWN_BOTH = SHUT_RDWR;
inline constexpr int SHUTDOWN_SEND = SHUT_WR;
#endif

// A TCP socket that programs we start do not inherit; NO_SOCKET on failure.
// Starts Winsock first where it needs starting.
Socket tcp_socket();

// The name test clients use for a server on 127.0.0.1. Windows' TLS
// (Schannel, through libcurl) does not match IP addresses in certificates,
// so there the test certificate's other name is used.
#ifdef _WIN32
inline constexpr std::string_view LOOPBACK_HOST = "localhost";
#else
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
#endif

// A second name for a server on 127.0.0.1, for tests of what differs from
// host to host (a mirror's): libcurl resolves names below "localhost"
// itself, without the system's resolver, the test certificate names it, and
// the connect proxy (connect_proxy.h) tunnels to it.
inline constexpr std::string_view MIRROR_HOST = "mirror.localhost";

// Binds to 127.0.0.1 on a kernel-chosen port and listens; the port, or 0.
std::uint16_t listen_on_loopback(Socket socket);

// The next connection of a listening socket, blocking, not inherited by
// programs we start; NO_SOCKET on failure.
Socket accept_connection(Socket listening);

// Connects to 127.0.0.1:port; NO_SOCKET on failure.
Socket connect_loopback(std::uint16_t port);

void close_socket(Socket socket);

// poll() / WSAPoll(); interrupted waits are retried.
int poll_sockets(pollfd* fds, unsigned count, int timeout_ms);

// Sends everything; false when the peer is gone (never SIGPIPE).
bool send_all(Socket socket, std::string_view data);

// Receives up to `size` bytes: the count, 0 at the end, negative on error.
long receive(Socket socket, char* buffer, std::size_t size);

// Small writes leave at once, without waiting for Nagle's algorithm.
void set_no_delay(Socket socket);

// The text of the last socket error of this thread.
std::string socket_error_text();

} // namespace launcher::test
