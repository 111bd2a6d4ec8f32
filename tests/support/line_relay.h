#pragma once

// A TCP relay on 127.0.0.1 in front of a test server that misbehaves as a
// poor line does, below TLS, so that a client sees the faults on the very
// connection it made:
//
// - `cut_after`: every connection is cut once, both ways (closed without a
//   TLS close_notify), after that many bytes have gone towards the client;
//   the client's next connection is cut after as many again.
// - `silent_from_record`: the first connection goes silent both ways (no
//   FIN, no reset) from the client's TLS application-data record of that
//   number on (1 is its TLS 1.3 Finished, 2 its first request): nothing
//   more passes either way, while the sockets stay open until the relay
//   goes. Later connections are clean.
//
//     LineRelay relay(nginx.port(), {.cut_after = 20'000});
//     run_check(relay.url("/client/manifest.json"), ...);
//     EXPECT_GE(relay.connections(), 5);
//
// Each connection has its own thread; the destructor ends every connection
// and joins them. Tests only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::test {

struct LineFaults {
    std::optional<std::uint64_t> cut_after{};
    std::optional<std::uint32_t> silent_from_record{};
};

class LineRelay {
public:
    // Relays to 127.0.0.1:`target_port`. Throws std::runtime_error when the
    // socket cannot be set up.
    LineRelay(std::uint16_t target_port, LineFaults faults);
    ~LineRelay();
    LineRelay(const LineRelay&) = delete;
    LineRelay& operator=(const LineRelay&) = delete;

    std::uint16_t port() const { return m_port; }
    // "https://127.0.0.1:PORT" followed by `path` ("/" added when missing).
    std::string url(std::string_view path) const;
    // Connections accepted so far.
    int connections() const;
    // Connections gone silent so far.
    int silenced() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    std::uint16_t m_port = 0;
};

} // namespace launcher::test
