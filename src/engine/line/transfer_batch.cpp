// The batches of a PatchClient: many requests in flight at once on the
// client's connections, each handing its response to a sink of the caller.

#include "engine/line/patch_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/log.h"
#include "engine/line/curl_transfer.h"
#include "engine/line/rate_limit.h"

namespace launcher {

namespace {

// HTTP/1.1 connections a batch may open to one host. Browsers settled on
// six; with more, a server sees a burst of handshakes for little gain,
// since six connections already hide most of a round trip for small files.
constexpr std::size_t MAX_HOST_CONNECTIONS = 6;

// Over HTTP/2, one connection to a host (RFC 9113, 9.1: a client should
// not open more) carries as many streams as its server allows, unless it
// allows fewer than MIN_STREAMS: then, while requests wait for a stream
// longer than STREAM_WAIT, the batch lets curl open one more connection at
// a time, each once the last one took streams, up to MAX_HOST_CONNECTIONS.
// A server allowing 8 streams so gets 32 on four connections, as many as
// the batch kept in flight before it followed the server's limit.
constexpr std::size_t MIN_STREAMS = 32;
constexpr std::chrono::milliseconds STREAM_WAIT{10};

// How many connections a batch lets curl open to a host
// (CURLMOPT_MAX_HOST_CONNECTIONS), from what it sees of its requests: the
// pool of HTTP/1.1, or one HTTP/2 connection for the streams (more for a
// server with a small limit) and one for each request on a connection of
// its own. The easy handles of those are told not to keep their
// connection: an idle one would be closed by curl for a stream that finds
// the HTTP/2 connection full, to open another HTTP/2 connection in its
// place. Owned by run_batch, on the worker thread.
class HostConnections {
public:
    // `version`: the HTTP version (CURL_HTTP_VERSION_*) the client's last
    // answer came in, 0 when none.
    HostConnections(CURLM* multi, long version) : m_multi(multi) {
        heard(version);
        apply();
    }

    // The final head of a request that shares connections came in `version`.
    // Once HTTP/1 is heard, the batch keeps the pool: a host that does not
    // multiplex must not be held to one connection.
    void heard(long version) {
        if (version == CURL_HTTP_VERSION_2_0 && !m_http1) {
            m_multiplexed = true;
        } else if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) {
            m_http1 = true;
            m_multiplexed = false;
        }
        apply();
    }

    void own_started() {
        ++m_own;
        apply();
    }
    void own_ended() {
        --m_own;
        apply();
    }

    // After a turn of the loop: `sent` requests that share connections
    // went out and are not over, and the earliest of those still waiting
    // for one was added `waited` ago (nothing when none waits). True when
    // one more connection is allowed now: curl looks at its queue again
    // only when a transfer ends, so the caller hands it the earliest
    // waiting request anew.
    bool turn(std::size_t sent, std::optional<detail::Clock::duration> waited) {
        if (!m_multiplexed || m_streamed >= MAX_HOST_CONNECTIONS || sent >= MIN_STREAMS || !waited ||
            *waited < STREAM_WAIT || sent <= m_sent_at_raise)
            return false;
        // curl gives a new connection streams before its server's SETTINGS
        // arrive, taking 100 until then. What the first connection took
        // while requests waited is the server's limit: the others are held
        // to it, so that none asks for a stream the server refuses.
        if (m_streamed == 1)
            curl_multi_setopt(m_multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(sent));
        ++m_streamed;
        m_sent_at_raise = sent;
        apply();
        return true;
    }

    std::size_t limit() const { return m_multiplexed ? m_streamed + m_own : MAX_HOST_CONNECTIONS; }

    // Whether an answer came over HTTP/1, so that requests never share a
    // connection.
    bool http1() const { return m_http1; }

private:
    void apply() {
        if (std::size_t now = limit(); now != m_applied) {
            curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(now));
            m_applied = now;
        }
    }

    CURLM* m_multi;
    bool m_multiplexed = false;
    bool m_http1 = false;
    std::size_t m_streamed = 1;      // connections for streams, when multiplexed
    std::size_t m_sent_at_raise = 0; // requests out when the last was allowed
    std::size_t m_own = 0;           // requests on connections of their own in flight
    std::size_t m_applied = 0;
};

// Requests handed to curl whose request has not gone out yet: they wait in
// curl's queue for a free stream or connection, so that one that ends is
// followed within curl, and each one that goes out makes room for the
// next. That is how a batch finds how many requests its connections take:
// the server's limits, not a number of ours. A waiting request holds a
// duplicated handle and its receive buffer, so only a few wait.
constexpr std::size_t QUEUE_AHEAD = 16;

// What a request of a batch holds in the client besides its sink: curl's
// receive buffer, sized to the body (from curl's default up to the
// client's), and the rest of its state: a duplicated easy handle (5.5 KiB
// measured, the roots not copied), its HTTP/2 stream, its head and ours.
constexpr std::size_t MIN_RECEIVE_BUFFER = 16 * 1024;
constexpr std::size_t TRANSFER_STATE = 16 * 1024;

// Under a download limit, curl holds bytes of a transfer it has read from
// the network but not handed over, which the limit counts only once they
// are: its receive buffer (over HTTP/2 filled from the connection while
// the transfer waits) and the piece a pause kept. So the network can run
// ahead of the budget by what the transfers in flight hold between them,
// most of all while they start and end. The batch keeps that within
// LIMIT_HELD of the limit (2 % of 5 s): receive buffers of a millisecond's
// worth (16 KiB to 256 KiB), and no more transfers at once than their
// buffers allow. A first install of 1 GiB in 2,048 files at 20 MB/s
// (bench/rate_bench.sh) kept 31 in flight with 256 KiB buffers and took in
// 7.4 % more than the limit in its worst 5 s; with these, 50 in flight and
// 1.0 % more, in the same 53.9 s.
constexpr std::chrono::milliseconds LIMIT_HELD{100};

std::size_t receive_buffer_for(const BatchRequest& request, const RateLimit& limit) {
    std::uint64_t most = static_cast<std::uint64_t>(detail::RECEIVE_BUFFER);
    if (limit.limited())
        most = std::clamp<std::uint64_t>(*limit.bytes_per_second() / 1000, MIN_RECEIVE_BUFFER, most);
    if (!request.expected_size)
        return static_cast<std::size_t>(most);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*request.expected_size, MIN_RECEIVE_BUFFER, most));
}

// What a transfer may hold unhanded under a limit: its receive buffer and
// a kept piece of up to the same size, no more than its body.
std::uint64_t unhanded_by(const BatchRequest& request, const RateLimit& limit) {
    const std::uint64_t held = 2 * static_cast<std::uint64_t>(receive_buffer_for(request, limit));
    return request.expected_size ? std::min(held, *request.expected_size) : held;
}

std::size_t memory_of(const BatchRequest& request, const RateLimit& limit) {
    // A paused transfer's kept piece is a copy of up to its receive buffer.
    const std::size_t receive = receive_buffer_for(request, limit) * (limit.limited() ? 2 : 1);
    return receive + TRANSFER_STATE + request.sink_memory;
}

// Longest wait of a batch for its sockets. curl 7.88 does not always announce
// through a socket that a stream of a multiplexed connection can go on (a
// request added while others are received waits for the next call), so a
// batch comes back often: with 50 ms a client of small files took a poll
// time-out per file; 5 ms costs little CPU and keeps the streams going.
constexpr std::chrono::milliseconds BATCH_POLL{5};

} // namespace

namespace detail {

// The first byte of a "Content-Range: bytes FIRST-LAST/LENGTH" header line,
// in any letter case; nothing for another line or a malformed value.
std::optional<std::uint64_t> content_range_start(std::string_view line) {
    const auto found = header_value(line, "content-range");
    if (!found)
        return std::nullopt;
    std::string_view value = *found;
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit))
        return std::nullopt;
    value.remove_prefix(unit.size());
    std::uint64_t first = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
    if (ec != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
        return std::nullopt;
    return first;
}

// One request of a batch: its own easy handle (a copy of the client's, with
// every option), the sink it feeds and what is known about its response.
struct BatchTransfer {
    std::size_t order = 0; // position among the batch's requests
    BatchRequest request;
    std::string url;   // normalised
    std::string range; // "N-" or empty
    CURL* easy = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool head_done = false;
    bool location_seen = false;
    long status = 0;
    std::optional<std::uint64_t> range_start; // of the head being received: its Content-Range's first byte
    std::optional<std::uint64_t> retry_after; // of the head being received: its Retry-After, in seconds
    Clock::time_point start;     // budget time (RateLimit), as every time here
    Clock::time_point last_data; // of the body, once the head has arrived
    std::optional<Error> failure; // decided by a callback; curl only sees an abort
    const CancelFlag* cancel = nullptr;
    RateLimit* limit = nullptr;
    // Paused because the limit's budget was spent, as the pause_order-th
    // pause of the batch: the one paused longest resumes first.
    bool limit_paused = false;
    std::uint64_t pause_order = 0;
    std::uint64_t* pauses = nullptr; // the batch's count
    std::size_t memory = 0;     // memory_of(request)
    std::uint64_t unhanded = 0; // unhanded_by(request), under a limit
    bool version_noted = false; // its head was told to HostConnections
    SpeedFloor floor{0, {}};     // the body's pace, from its head on

    ~BatchTransfer() {
        if (easy)
            curl_easy_cleanup(easy);
    }

    std::string curl_error(CURLcode code) const { return error_buffer[0] ? error_buffer : curl_easy_strerror(code); }

    Error requesting(std::string message) const {
        return Error::msg(std::move(message)).context(fmt::format("requesting {}", request.url));
    }

    // Completes the head: hands a whole body (200) or the asked-for part of
    // one (206 from the request's offset) to the sink, and refuses every
    // other answer before the sink sees it, so that an answer without the
    // body (a 204, a 304, a redirect without an address) never touches what
    // the sink keeps.
    bool accept_head() {
        if (status != 200 && status != 206) {
            failure = bad_status(status, request.url, retry_after);
            return false;
        }
        if (status == 206 && range_start != request.offset) {
            failure = requesting(range_start ? fmt::format("the server sent bytes from {} where {} were asked for",
                                                           *range_start, request.offset)
                                             : std::string("a partial answer without a Content-Range"));
            return false;
        }
        if (auto accepted = request.sink->on_head(status == 206); !accepted) {
            failure = std::move(accepted).error();
            return false;
        }
        last_data = limit->now();
        floor.start(last_data);
        return true;
    }

    std::size_t on_header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            range_start.reset();
            retry_after.reset();
        } else if (auto first = content_range_start(line)) {
            range_start = first;
        } else if (auto seconds = retry_after_seconds(line)) {
            retry_after = seconds;
        }
        if (!head_line(easy, line, location_seen, status))
            return line.size();
        head_done = true;
        return accept_head() ? line.size() : 0; // 0 aborts the transfer
    }

    std::size_t on_body(const char* data, std::size_t size) {
        if (failure)
            return 0;
        if (is_cancelled(*cancel)) {
            failure = Error::msg("cancelled");
            return 0;
        }
        last_data = limit->now();
        if (!limit->open()) {
            // curl keeps the piece and hands it over again on resume. The
            // transfer is also held by curl's own rate limit (a byte a
            // second: it reads nothing more), as a pause alone does not
            // stop curl 7.88 from reading a stream of an HTTP/2 connection
            // into that piece's buffer, without bound.
            limit_paused = true;
            floor.hold(last_data);
            pause_order = ++*pauses;
            curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t{1});
            return CURL_WRITEFUNC_PAUSE;
        }
        limit->take(size);
        floor.received(size);
        auto taken = request.sink->on_body(std::span(reinterpret_cast<const std::byte*>(data), size));
        if (!taken) {
            failure = std::move(taken).error();
            return 0;
        }
        return size;
    }
};

extern "C" {

static size_t batch_header_callback(char* data, size_t size, size_t count, void* user) {
    return static_cast<BatchTransfer*>(user)->on_header_line(std::string_view(data, size * count));
}

static size_t batch_write_callback(char* data, size_t size, size_t count, void* user) {
    return static_cast<BatchTransfer*>(user)->on_body(data, size * count);
}

static int batch_progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return is_cancelled(*static_cast<BatchTransfer*>(user)->cancel) ? 1 : 0;
}
}

} // namespace detail

namespace detail {

namespace {

// One run of a batch: the requests in flight on the client's handles, and
// what the batch's loop keeps between its turns. Owned by run_batch, on the
// worker thread.
class BatchRun {
public:
    BatchRun(Transfer& transfer, const Batch& batch);
    BatchRun(const BatchRun&) = delete;
    BatchRun& operator=(const BatchRun&) = delete;
    ~BatchRun();

    Result<void> run();

private:
    // Hands curl the batch's next requests while there is room; false when
    // the batch has none left and nothing is in flight.
    Result<bool> start_next();
    Result<void> start(BatchRequest request);
    bool room_for(const BatchRequest& request) const;
    // The transfers curl ended, each reported.
    Result<void> take_done();
    // Our own time-outs, and which requests have not gone out yet.
    Result<void> check_times(Clock::time_point now);
    Result<void> resume_paused();
    // Waits for the sockets, or for the download limit's budget.
    void wait();

    Result<void> finish(std::size_t index, Result<void> outcome);
    Result<void> finish(const BatchTransfer* transfer, Result<void> outcome);
    Result<void> abandon(std::size_t index, Error late);
    Result<void> outcome_of(BatchTransfer& transfer, CURLcode result);
    void note_version(BatchTransfer& transfer);
    void stop_all();

    Transfer& m_transfer;
    const Batch& m_batch;
    const ClientSettings& m_settings;
    // Every time here is budget time: a wait for the download limit counts
    // towards no time-out (and without a limit it is the steady clock).
    RateLimit& m_limit;
    const std::size_t m_most;
    HostConnections m_connections;
    std::vector<std::unique_ptr<BatchTransfer>> m_active; // in start order
    std::size_t m_started = 0;
    bool m_exhausted = false;
    // Until an answer came on a connection that may multiplex, it carries
    // one request: its server's SETTINGS, which say how many streams it
    // takes, come before any answer, and curl would otherwise send every
    // waiting request at once.
    bool m_answered = false;
    std::optional<BatchRequest> m_held; // the next request, until there is room for it
    std::size_t m_waiting = 0;          // in m_active, not sent yet
    std::size_t m_memory = 0;           // what m_active holds, by memory_of
    std::uint64_t m_unhanded = 0;       // what m_active may hold unhanded, by unhanded_by
    const std::uint64_t m_most_unhanded;
    // How far the batch went, for the log: most requests in flight, and
    // most of them sent, at once.
    std::size_t m_peak = 0, m_peak_sent = 0;
    std::uint64_t m_pauses = 0; // for the download limit
    std::vector<BatchTransfer*> m_paused; // resume_paused's, kept for its capacity
};

// Readies the client's handles for a batch and gives the HTTP version its
// last answer came in (0 when none). Streams of HTTP/2 connections, or
// HTTP/1.1 connections to the host: transfers beyond what they take wait in
// curl's queue. curl gives a stream to a connection with fewer than its
// server's limit in use (it keeps the limit of each connection's SETTINGS,
// 100 until they arrive) and fewer than its own cap (100 unless told: here
// the batch's most, so that the server's limit is the one that counts);
// when none has room it opens another connection if the host's limit
// (HostConnections) allows, else the transfer waits for a stream or
// connection to end. Each new transfer waits to learn whether a connection
// being made multiplexes rather than opening one of its own.
long ready_for_batch(Transfer& t, std::size_t most) {
    t.detach();
    curl_multi_setopt(t.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(t.multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(most));
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    return version;
}

BatchRun::BatchRun(Transfer& transfer, const Batch& batch)
    : m_transfer(transfer), m_batch(batch), m_settings(transfer.settings), m_limit(transfer.limit),
      m_most(std::max<std::size_t>(batch.in_flight, 1)),
      m_connections(transfer.multi, ready_for_batch(transfer, m_most)),
      m_most_unhanded(m_limit.limited() ? *m_limit.bytes_per_second() * LIMIT_HELD.count() / 1000 : 0) {}

BatchRun::~BatchRun() {
    log::patch().debug("batch of {} requests: at most {} in flight, {} of them sent{}", m_started, m_peak,
                       m_peak_sent,
                       m_limit.limited() ? fmt::format("; paused {} times for the limit of {} bytes a second",
                                                       m_pauses, *m_limit.bytes_per_second())
                                         : std::string());
}

bool BatchRun::room_for(const BatchRequest& request) const {
    if (m_active.empty())
        return true;
    if (m_active.size() >= m_most || m_waiting >= QUEUE_AHEAD)
        return false;
    if (!m_answered && !m_connections.http1() && !request.own_connection &&
        std::any_of(m_active.begin(), m_active.end(), [](auto& a) { return !a->request.own_connection; }))
        return false;
    if (m_limit.limited() && m_unhanded + unhanded_by(request, m_limit) > m_most_unhanded)
        return false;
    return m_batch.memory == 0 || m_memory + memory_of(request, m_limit) <= m_batch.memory;
}

void BatchRun::stop_all() {
    for (auto& transfer : m_active)
        curl_multi_remove_handle(m_transfer.multi, transfer->easy);
    m_active.clear();
}

// What a head that arrived tells of the host's connections.
void BatchRun::note_version(BatchTransfer& transfer) {
    if (!transfer.head_done || transfer.version_noted)
        return;
    transfer.version_noted = true;
    m_answered = true;
    long version = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
    m_connections.heard(version);
}

// The connection a transfer is on, by its local address and port; nothing
// while it has none.
std::optional<std::string> connection_of(BatchTransfer& transfer) {
    long port = 0;
    char* ip = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0 ||
        curl_easy_getinfo(transfer.easy, CURLINFO_LOCAL_IP, &ip) != CURLE_OK)
        return std::nullopt;
    return fmt::format("{}:{}", ip ? ip : "", port);
}

// Ends one transfer, whatever state it is in, and reports it.
Result<void> BatchRun::finish(std::size_t index, Result<void> outcome) {
    std::unique_ptr<BatchTransfer> transfer = std::move(m_active[index]);
    m_active.erase(m_active.begin() + static_cast<std::ptrdiff_t>(index));
    m_memory -= transfer->memory;
    m_unhanded -= transfer->unhanded;
    curl_multi_remove_handle(m_transfer.multi, transfer->easy);
    if (transfer->request.own_connection)
        m_connections.own_ended();
    else
        note_version(*transfer);
    auto reported = m_batch.finished(*transfer->request.sink, std::move(outcome));
    if (!reported)
        stop_all();
    return reported;
}

Result<void> BatchRun::finish(const BatchTransfer* transfer, Result<void> outcome) {
    auto it = std::find_if(m_active.begin(), m_active.end(), [&](auto& a) { return a.get() == transfer; });
    return finish(static_cast<std::size_t>(it - m_active.begin()), std::move(outcome));
}

// Ends a transfer that timed out and takes its connection out of use: a
// silent connection stays silent for every stream on it. The other
// transfers on it end at once as dropped, to be tried again at once; curl
// closes the connection as the last of them is removed, so that no retry
// and no later request goes on it.
Result<void> BatchRun::abandon(std::size_t index, Error late) {
    BatchTransfer& silent = *m_active[index];
    std::vector<BatchTransfer*> same;
    if (auto connection = connection_of(silent))
        for (auto& transfer : m_active)
            if (transfer.get() != &silent && connection_of(*transfer) == connection)
                same.push_back(transfer.get());
    curl_easy_setopt(silent.easy, CURLOPT_FORBID_REUSE, 1L);
    for (BatchTransfer* transfer : same)
        curl_easy_setopt(transfer->easy, CURLOPT_FORBID_REUSE, 1L);
    if (auto reported = finish(index, std::move(late)); !reported)
        return reported;
    for (BatchTransfer* transfer : same) {
        Error dropped = Error::msg("another request on its connection got no answer in time")
                            .with_kind(ErrorKind::Unreachable, CURLE_RECV_ERROR);
        dropped = transfer->head_done ? std::move(dropped).context("connection dropped")
                                      : std::move(dropped).context(fmt::format("requesting {}", transfer->request.url));
        if (auto reported = finish(transfer, std::move(dropped)); !reported)
            return reported;
    }
    return {};
}

Result<void> BatchRun::start(BatchRequest request) {
    auto transfer = std::make_unique<BatchTransfer>();
    transfer->order = m_started++;
    transfer->url = normalize_url(request.url);
    transfer->range = request.offset > 0 ? fmt::format("{}-", request.offset) : std::string();
    transfer->request = std::move(request);
    transfer->cancel = &m_transfer.cancel;
    transfer->limit = &m_limit;
    transfer->pauses = &m_pauses;
    transfer->floor = SpeedFloor(m_settings.min_speed, m_settings.min_speed_window);
    transfer->memory = memory_of(transfer->request, m_limit);
    transfer->unhanded = m_limit.limited() ? unhanded_by(transfer->request, m_limit) : 0;
    m_transfer.settle_proxy(transfer->url);
    transfer->easy = curl_easy_duphandle(m_transfer.easy);
    BatchTransfer* raw = transfer.get();
    m_memory += raw->memory;
    m_unhanded += raw->unhanded;
    m_active.push_back(std::move(transfer));
    if (!raw->easy)
        return finish(m_active.size() - 1, raw->requesting("cannot start the request"));
    CURL* e = raw->easy;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, raw->error_buffer);
    curl_easy_setopt(e, CURLOPT_URL, raw->url.c_str());
    curl_easy_setopt(e, CURLOPT_RANGE, raw->range.empty() ? nullptr : raw->range.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::batch_header_callback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, raw);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::batch_write_callback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &detail::batch_progress_callback);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, raw);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(receive_buffer_for(raw->request, m_limit)));
    if (raw->request.own_connection) {
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        m_connections.own_started();
    }
    raw->start = m_limit.now();
    if (curl_multi_add_handle(m_transfer.multi, e) != CURLM_OK)
        return finish(m_active.size() - 1, raw->requesting("cannot start the request"));
    return {};
}

// The outcome of a transfer curl has ended.
Result<void> BatchRun::outcome_of(BatchTransfer& transfer, CURLcode result) {
    if (transfer.failure)
        return std::move(*transfer.failure);
    if (result == CURLE_ABORTED_BY_CALLBACK)
        return Error::msg("cancelled");
    if (result != CURLE_OK) {
        if (!transfer.head_done)
            return transfer.requesting(transfer.curl_error(result)).with_kind(curl_kind(result), static_cast<std::uint64_t>(result));
        return Error::msg(transfer.curl_error(result)).with_kind(curl_kind(result), static_cast<std::uint64_t>(result)).context("connection dropped");
    }
    if (!transfer.head_done) {
        // An answer without a final head (an empty reply to HTTP/1.0).
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
        transfer.head_done = true;
        if (!transfer.accept_head())
            return std::move(*transfer.failure);
    }
    return {};
}

// Resumes what the limit paused while its budget lasts, the transfer paused
// longest first: each takes the piece curl kept for it at once (within
// curl_easy_pause), and one that finds the budget spent again goes to the
// back. Over HTTP/2 this matters beyond fairness: curl 7.88 stops reading a
// connection while one of its paused streams has a full receive buffer, so
// every paused stream must come round soon.
Result<void> BatchRun::resume_paused() {
    if (!m_limit.limited())
        return {};
    m_limit.advance(Clock::now());
    if (!m_limit.open())
        return {};
    m_paused.clear();
    for (auto& transfer : m_active)
        if (transfer->limit_paused)
            m_paused.push_back(transfer.get());
    std::sort(m_paused.begin(), m_paused.end(), [](auto* a, auto* b) { return a->pause_order < b->pause_order; });
    for (BatchTransfer* transfer : m_paused) {
        if (!m_limit.open())
            break;
        transfer->limit_paused = false;
        transfer->last_data = m_limit.budget_time();
        transfer->floor.release(transfer->last_data);
        curl_easy_setopt(transfer->easy, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t{0});
        const CURLcode resumed = curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        if (resumed == CURLE_OK && !transfer->failure)
            continue;
        if (auto reported = finish(transfer, outcome_of(*transfer, resumed)); !reported)
            return reported;
    }
    return {};
}

Result<bool> BatchRun::start_next() {
    // A caller that had nothing more may have something again (a failed
    // request to try once more).
    if (m_exhausted && m_batch.more_later())
        m_exhausted = false;
    while (!m_exhausted) {
        if (!m_held) {
            m_held = m_batch.next();
            if (!m_held) {
                m_exhausted = !m_batch.more_later();
                break;
            }
        }
        if (!room_for(*m_held))
            break;
        BatchRequest request = std::move(*m_held);
        m_held.reset();
        ++m_waiting;
        if (auto started_ok = start(std::move(request)); !started_ok)
            return std::move(started_ok).error();
    }
    return !(m_active.empty() && m_exhausted);
}

Result<void> BatchRun::take_done() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_transfer.multi, &queued)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        auto it = std::find_if(m_active.begin(), m_active.end(), [&](auto& a) { return a->easy == msg->easy_handle; });
        if (it == m_active.end())
            continue;
        auto index = static_cast<std::size_t>(it - m_active.begin());
        if (auto reported = finish(index, outcome_of(**it, msg->data.result)); !reported)
            return reported;
    }
    return {};
}

// Time-outs of our own, as open_response and reads apply them: a head
// within the response time-out of the request being sent, and no silence
// longer than the read time-out within a body, and no pace below the speed
// floor while the limit does not hold it, as of `now`, the moment curl last
// read: the work done since (a flush of installed files that takes a second
// on a busy disk) is no silence of the server's. The same look tells which
// requests have not gone out yet, and lets one more connection be made when
// requests wait for a stream.
Result<void> BatchRun::check_times(Clock::time_point now) {
    m_waiting = 0;
    std::size_t shared_sent = 0;               // of requests that share connections
    BatchTransfer* earliest_waiting = nullptr; // of those that share connections
    for (std::size_t i = 0; i < m_active.size(); ++i) {
        BatchTransfer& transfer = *m_active[i];
        std::optional<Error> late;
        bool shared = !transfer.request.own_connection;
        if (shared)
            note_version(transfer);
        if (!transfer.head_done) {
            curl_off_t sent_us = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
            if (sent_us == 0) {
                ++m_waiting;
                if (shared && !earliest_waiting)
                    earliest_waiting = &transfer;
            } else {
                shared_sent += shared;
            }
            if (sent_us > 0 && now >= transfer.start + std::chrono::microseconds(sent_us) + m_settings.response_timeout)
                late = timed_out(fmt::format("operation timed out: no response within {} ms",
                                             m_settings.response_timeout.count()))
                           .context(fmt::format("requesting {}", transfer.request.url));
        } else {
            shared_sent += shared;
            if (!transfer.limit_paused && now >= transfer.last_data + m_settings.read_timeout)
                late = timed_out(fmt::format("operation timed out: no data received for {} ms",
                                             m_settings.read_timeout.count()))
                           .context("connection dropped");
            else if (!transfer.limit_paused && transfer.floor.too_slow(now))
                late = detail::too_slow(m_settings).context("connection too slow");
        }
        if (late) {
            if (auto reported = abandon(i, std::move(*late)); !reported)
                return reported;
            // Others on its connection may have gone too: count again.
            m_waiting = shared_sent = 0;
            earliest_waiting = nullptr;
            i = static_cast<std::size_t>(-1);
        }
    }
    m_peak_sent = std::max(m_peak_sent, m_active.size() - m_waiting);
    if (m_connections.turn(shared_sent, earliest_waiting ? std::optional(now - earliest_waiting->start)
                                                         : std::nullopt)) {
        curl_multi_remove_handle(m_transfer.multi, earliest_waiting->easy);
        if (curl_multi_add_handle(m_transfer.multi, earliest_waiting->easy) != CURLM_OK)
            return finish(earliest_waiting, earliest_waiting->requesting("cannot start the request"));
    }
    return {};
}

void BatchRun::wait() {
    // curl may hold work that no socket will announce (data it already read
    // for another stream): its own time-out says when to come back.
    long wait_ms = -1;
    curl_multi_timeout(m_transfer.multi, &wait_ms);
    if (wait_ms < 0 || wait_ms > BATCH_POLL.count())
        wait_ms = BATCH_POLL.count();
    // With transfers the limit paused and the budget spent, the batch sleeps
    // until the budget holds a turn's worth again: its sockets would wake it
    // at once, as curl leaves unread what arrives for a paused transfer, and
    // a byte now would be paused anyway.
    if (!m_limit.open() && std::any_of(m_active.begin(), m_active.end(), [](auto& a) { return a->limit_paused; })) {
        const auto quantum =
            std::max<std::uint64_t>(RateLimit::PIECE, *m_limit.bytes_per_second() * BATCH_POLL.count() / 1000);
        std::this_thread::sleep_for(std::min<Clock::duration>(m_limit.until_holding(quantum), BATCH_POLL));
    } else if (wait_ms > 0 && (!m_active.empty() || !m_exhausted)) {
        curl_multi_poll(m_transfer.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
}

Result<void> BatchRun::run() {
    for (;;) {
        auto going = start_next();
        if (!going)
            return std::move(going).error();
        if (!*going)
            return {};
        // Waiting for the caller's own work, with nothing in flight.
        if (m_active.empty() && is_cancelled(m_transfer.cancel))
            return Error::msg("cancelled");
        m_peak = std::max(m_peak, m_active.size());
        if (!m_active.empty() && is_cancelled(m_transfer.cancel)) {
            auto first = std::min_element(m_active.begin(), m_active.end(),
                                          [](auto& a, auto& b) { return a->order < b->order; });
            return finish(static_cast<std::size_t>(first - m_active.begin()), Error::msg("cancelled"));
        }

        int running = 0;
        const auto looked = m_limit.now(); // what curl had not read by then was not there yet
        if (curl_multi_perform(m_transfer.multi, &running) != CURLM_OK) {
            stop_all();
            return Error::msg("the HTTP client failed");
        }
        if (auto done = take_done(); !done)
            return done;
        if (auto ticked = m_batch.tick(); !ticked) {
            stop_all();
            return ticked;
        }
        if (auto timed = check_times(looked); !timed)
            return timed;
        if (auto resumed = resume_paused(); !resumed)
            return resumed;
        wait();
    }
}

} // namespace

} // namespace detail

Result<void> PatchClient::run_batch(const Batch& batch) {
    detail::BatchRun run(*m_transfer, batch);
    return run.run();
}

} // namespace launcher
