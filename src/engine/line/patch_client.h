#pragma once

// The HTTPS client of one patch run.
//
// A `PatchClient` is built by the worker at the start of a run, serves the
// manifest request and every download of that run over one reused
// connection, and is dropped at the end. It sends the launcher's user agent
// and no Accept-Encoding (bodies arrive undecoded, byte for byte the files),
// verifies servers against the built-in root certificates, follows at most
// ten redirects and only to https addresses, and takes proxies from the
// environment or else the system's settings (engine/line/client_proxy.h).
// Bodies are pulled by the caller in pieces, so memory stays fixed whatever
// the size of a file.
//
// Not thread-safe: the client and its bodies belong to the worker thread.
// At most one body is open at a time; opening the next request ends it.
//
// A client made with a cancel flag stops within a fraction of a second of
// the flag being set, whatever it waits for (the connection, a response
// head, the next piece of a body, its download limit): the request fails
// with "cancelled".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "engine/manifest/build_config.h"
#include "engine/line/retry.h"
#include "engine/line/client_proxy.h"

namespace launcher {

// The client sends USER_AGENT (engine/manifest/build_config.h):
// "korvane-launcher/<version>".

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // From sending a request until its response head has arrived.
    std::chrono::milliseconds response_timeout{std::chrono::seconds(30)};
    // Longest silence within a body; a whole body may take any time.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    // The least pace of a body (engine/line/speed_floor.h): fewer than
    // `min_speed` bytes a second over `min_speed_window` times it out, as a
    // silence does; time the download limit holds it does not count. 0:
    // no floor.
    std::uint64_t min_speed = 1024;
    std::chrono::milliseconds min_speed_window{std::chrono::seconds(30)};
    long max_redirects = 10;
    // Trusted roots in PEM form; empty means the built-in set.
    std::string ca_pem;
    // Most body bytes a second over every request of the client together,
    // single ones and a batch's transfers alike (engine/line/rate_limit.h);
    // none (or 0): no limit. Time spent waiting for this budget counts towards
    // no time-out.
    std::optional<std::uint64_t> download_limit{};
    // How a run tries again what failed for a passing reason
    // (engine/line/retry.h); the client itself sends each request once.
    RetryPolicy retry{};
    // The system's proxy settings, asked at the client's first request when
    // no variable of the environment decides; empty: never asked.
    SystemProxyLookup system_proxy = platform::system_proxy;
};

namespace detail {
struct Transfer;
}

// A response body being received. Reading pulls bytes from the network.
class ResponseBody {
public:
    ResponseBody(ResponseBody&&) noexcept;
    ResponseBody& operator=(ResponseBody&&) noexcept;
    ~ResponseBody();

    // Reads up to buffer.size() bytes, blocking until at least one arrives;
    // 0 means the body has ended. Fails when the connection breaks or stays
    // silent for the read time-out, or with "cancelled".
    Result<std::size_t> read(std::span<std::byte> buffer);

private:
    friend class PatchClient;
    explicit ResponseBody(detail::Transfer* transfer);
    detail::Transfer* m_transfer;
};

struct Response {
    ResponseBody body;
    bool partial = false; // the server answered 206 Partial Content
    long status = 0;
};

// What the caller of PatchClient::run_batch does with one response. Called
// on the worker thread from inside the client; an error stops the transfer.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // The final head arrived with a body to take: status 200, or 206
    // (`partial`) with a Content-Range from the request's offset. Any other
    // answer fails the request before the sink hears of it.
    virtual Result<void> on_head(bool partial) = 0;
    // The next piece of the body, in order.
    virtual Result<void> on_body(std::span<const std::byte> piece) = 0;
};

struct BatchRequest {
    std::string url;
    std::uint64_t offset = 0;     // "Range: bytes={offset}-" when > 0
    ResponseSink* sink = nullptr; // lives until `finished` was called for it
    // Over HTTP/1.1, on a connection no other request shares while it runs:
    // for a large body, which gains nothing from sharing an HTTP/2 connection
    // and pays for its framing.
    bool own_connection = false;
    // The body's expected length, when known: a short body gets a receive
    // buffer of its own size rather than the client's 256 KiB.
    std::optional<std::uint64_t> expected_size{};
    // Memory the sink holds while the request runs (its write buffers),
    // counted against the batch's `memory`.
    std::size_t sink_memory = 0;
};

struct Batch {
    // The next request to start, or nothing when none is left.
    std::function<std::optional<BatchRequest>()> next;
    // Called once per request when it has ended: success (the whole body
    // went to the sink) or its error. An error returned here ends the batch.
    std::function<Result<void>(ResponseSink& sink, Result<void> outcome)> finished;
    // Called on every turn of the batch's loop (at least every 50 ms while it
    // runs), for work of the caller's that must not wait for the next
    // request to end. An error ends the batch as one from `finished` does.
    std::function<Result<void>()> tick = [] { return Result<void>(); };
    // Whether `next` may have requests later though it has none now, asked
    // whenever it had none: the batch then goes on turning (and calling
    // `tick`), with or without requests in flight, and asks `next` again.
    // It ends only once `next` has nothing and this says so.
    std::function<bool()> more_later = [] { return false; };
    // Most requests in flight at once. Within it the client keeps as many
    // as its connections take (see run_batch), plus a few waiting for one.
    std::size_t in_flight = 1;
    // Most memory the requests in flight may hold, in bytes: their sinks'
    // `sink_memory` and the client's estimate of its own share (a receive
    // buffer and the state of a transfer). 0: no bound. A request that does
    // not fit waits until others end; one runs in any case.
    std::size_t memory = 0;
};

class PatchClient {
public:
    static Result<PatchClient> create(ClientSettings settings = {}, CancelFlag cancel = {});

    const ClientSettings& settings() const;

    PatchClient(PatchClient&&) noexcept;
    PatchClient& operator=(PatchClient&&) noexcept;
    ~PatchClient();

    // Sends GET for `url`, with "Range: bytes={offset}-" when offset > 0, and
    // waits for the final response head (the answer of a proxy to CONNECT
    // is never taken for it). Errors: "requesting {url}" around the
    // transport error or "cancelled", "bad status from {url}" for 400 to 599.
    Result<Response> open_response(std::string_view url, std::uint64_t offset);

    // Runs the batch's requests on the connections of this client: over
    // HTTP/2 one connection to a host carrying as many streams as the
    // server allows at once (its SETTINGS_MAX_CONCURRENT_STREAMS), and up
    // to six when it allows fewer than 32 while requests wait; over
    // HTTP/1.1 up to six connections, one request at a time each. Requests
    // are started while the connections take them and `in_flight` and
    // `memory` allow: a few more than run wait in the client's queue, so
    // that a stream that ends is followed at once.
    // The outcome of each request is what open_response and a body read
    // would give: "requesting {url}" or "bad status from {url}" before the
    // body (here any status but 200 and 206 is a bad one, and a 206 must
    // start at the asked offset: "requesting {url}" otherwise), "connection dropped" around a failure within it (a broken
    // connection or the read time-out), the sink's own error, or
    // "cancelled" for the earliest request in flight once the cancel flag
    // is set. When `finished` returns an error, every other transfer stops
    // at once (without `finished` being called for it) and that error is
    // the result. Ends any open body first.
    Result<void> run_batch(const Batch& batch);


private:
    explicit PatchClient(std::unique_ptr<detail::Transfer> transfer);
    std::unique_ptr<detail::Transfer> m_transfer;
};

// The address as a WHATWG URL parser would send it: in the path and query of
// an http or https address, backslashes in the path become "/", and spaces,
// control and non-ASCII bytes (UTF-8) are percent-encoded. Other addresses
// are returned unchanged.
std::string normalize_url(std::string_view url);

// The Mozilla root certificates the launcher trusts, in PEM form, fixed when
// it was built.
std::string_view builtin_root_certificates();

} // namespace launcher
