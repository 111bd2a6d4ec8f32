#pragma once

// A small, real HTTPS/1.1 server on 127.0.0.1 for tests of the patch client
// and the download engine.
//
// The server listens on a kernel-chosen port, presents the test CA's server
// certificate (support/test_ca.h) and offers only HTTP/1.1 in ALPN. Every
// connection gets its own thread and may carry several requests
// (keep-alive). Each request is recorded (method, target, headers with
// lower-cased names, connection number) and answered with whatever the test's
// handler returns; a `Response` can also misbehave: send no head, stall or
// hang up part-way through the body, trickle it, or never end it.
//
//     HttpsServer server([&](const Request& req) -> Response {
//         if (req.target == "/client/manifest.json")
//             return {.body = manifest_json};
//         return {.body = file_bytes, .close_after = 1000};   // cut off mid-body
//     });
//     client.get(server.url("/client/manifest.json"));
//     auto seen = server.requests();
//     EXPECT_EQ(seen[1].header("range"), "bytes=1000-");
//     EXPECT_EQ(seen[1].connection, seen[0].connection);  // reused
//
// The handler runs on the connection threads, possibly on several at once,
// so whatever it shares with the test needs a lock or an atomic. The
// destructor ends every connection (stalled and endless ones included) and
// joins all threads; it does not wait for clients.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace launcher::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // "GET"
    std::string target;  // as sent, with any query: "/client/manifest.json"
    std::string version; // "HTTP/1.1"
    Headers headers;     // in order received; names lower-cased, values trimmed
    std::string body;    // by Content-Length; empty for a GET
    int connection = 0;  // 1 for the first connection the server accepted, and so on

    // The first value of the header `name` (any case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// The answer to one request. A plain aggregate, so a handler can write
// `return {.status = 404};` (designated fields in declaration order).
struct Response {
    // Produces the body piece by piece instead of `body`: called with the
    // number of body bytes sent so far, it returns the next piece, or an
    // empty string at the end.
    using BodyGenerator = std::function<std::string(std::uint64_t sent)>;

    int status = 200;
    Headers headers{};  // sent as given, after the status line
    std::string body{}; // ignored when `body_generator` is set
    BodyGenerator body_generator{};

    // The Content-Length to announce. By default the size of `body`, or none
    // with a `body_generator`: then the body ends when the connection closes.
    // Setting it does not change what is sent, so it can lie. A Content-Length
    // in `headers` replaces the automatic one as well.
    std::optional<std::uint64_t> content_length{};

    // Faults, at most one of these four.
    bool no_head = false;                       // send nothing; hold the connection open silently
    bool hang_up = false;                       // send nothing; close the connection
    std::optional<std::uint64_t> stall_after{}; // send the head and this many body bytes, then hold open
    std::optional<std::uint64_t> close_after{}; // send the head and this many body bytes, then close
                                                // (TCP FIN without TLS close_notify)

    // Sends the body in pieces of `trickle_bytes`, pausing `trickle_delay`
    // before each piece. 0 sends it as fast as the client reads.
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_delay{0};

    // Announces "Connection: close" and closes after this response.
    bool close_connection = false;

    // A redirect to `location` (absolute URL or path) with an empty body.
    static Response redirect(std::string location, int status = 302);
    // A 200 response whose body of 'x' bytes never ends; the connection
    // closes only when the client leaves or the server goes.
    static Response endless();
};

using Handler = std::function<Response(const Request&)>;

class HttpsServer {
public:
    // Starts listening on 127.0.0.1, port chosen by the kernel. Throws
    // std::runtime_error when the socket or TLS set-up fails.
    explicit HttpsServer(Handler handler, const TestCa& ca = test_ca());
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const { return m_port; }

    // "https://127.0.0.1:PORT" followed by `path` ("/" added when missing).
    std::string url(std::string_view path) const;

    // Replaces the handler for requests that arrive from now on.
    void set_handler(Handler handler);

    // Copies of every request received so far, in arrival order.
    std::vector<Request> requests() const;

    // Waits until at least `count` requests have arrived (a request counts
    // before its handler runs); false when `timeout` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // TCP connections accepted so far (including ones whose TLS handshake failed).
    int connection_count() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    std::uint16_t m_port = 0;
};

// How `serve_folder` treats a Range header.
enum class RangeSupport {
    Honour, // "bytes=N-" and "bytes=N-M": 206 with Content-Range, 416 past the end
    Ignore, // always 200 with the whole file
};

// A handler that serves the files below `root`: the target "/a/b.bin" is the
// file root/a/b.bin. Missing files, folders and targets with ".." get 404.
// Files are read whole on each request.
Handler serve_folder(std::filesystem::path root, RangeSupport ranges = RangeSupport::Honour);

} // namespace launcher::test
