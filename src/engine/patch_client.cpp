#include "engine/patch_client.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

namespace launcher {

namespace {

// HTTP/1.1 connections a batch may open to one host. Browsers settled on
// six; with more, a server sees a burst of handshakes for little gain,
// since six connections already hide most of a round trip for small files.
constexpr std::size_t MAX_HOST_CONNECTIONS = 6;

// Longest wait of a batch for its sockets. curl 7.88 does not always announce
// through a socket that a stream of a multiplexed connection can go on (a
// request added while others are received waits for the next call), so a
// batch comes back often: with 50 ms a client of small files took a poll
// time-out per file; 5 ms costs little CPU and keeps the streams going.
constexpr std::chrono::milliseconds BATCH_POLL{5};

} // namespace

namespace detail {

using Clock = std::chrono::steady_clock;

// Longest wait inside curl before the cancel flag is looked at again. curl
// only calls its progress callback when there is something to do, so a
// connection that stays silent is noticed by this loop instead.
constexpr std::chrono::milliseconds CANCEL_POLL{50};

// A Location header with a value, in any letter case.
bool is_location(std::string_view line) {
    constexpr std::string_view name = "location:";
    if (line.size() <= name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    return line.substr(name.size()).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// The first byte of a "Content-Range: bytes FIRST-LAST/LENGTH" header line,
// in any letter case; nothing for another line or a malformed value.
std::optional<std::uint64_t> content_range_start(std::string_view line) {
    constexpr std::string_view name = "content-range:";
    if (line.size() <= name.size())
        return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return std::nullopt;
    std::string_view value = line.substr(name.size());
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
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

// Feeds one header line of `easy`'s response; true when it completed the
// final head, whose status is then in `status`.
//
// The final head has arrived once a blank line ends a head that is neither
// informational nor a redirect that curl is about to follow. curl goes on
// after every 3xx that carries a Location: it follows it, or fails the
// request when the hop is one too many or leads to a refused scheme.
// CURLINFO_REDIRECT_URL is empty for those refused hops, so it cannot tell
// them from a final 3xx: the failure would surface only when the body is
// read, outside the "requesting" context.
bool head_line(CURL* easy, std::string_view line, bool& location_seen, long& status) {
    if (line.starts_with("HTTP/")) {
        location_seen = false;
        return false;
    }
    if (line != "\r\n" && line != "\n") {
        if (is_location(line))
            location_seen = true;
        return false;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // 0: not a response of the server (a proxy's answer to CONNECT, should
    // curl ever pass one on).
    if (code < 200)
        return false;
    if (code >= 300 && code < 400 && location_seen)
        return false;
    status = code;
    return true;
}

// One easy handle driven through a multi handle, so that the worker can
// wait for the head and for each piece of a body with time-outs of its own.
// Reused for every request of a run, which keeps the connection open.
struct Transfer {
    ClientSettings settings;
    CancelFlag cancel;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string url;
    std::string range;

    // Per request.
    bool attached = false;      // the easy handle is in the multi handle
    bool head_done = false;     // the final response head has arrived
    bool location_seen = false; // the head being received has a Location
    bool finished = false;      // the transfer is over
    bool cancelled = false;     // stopped because the cancel flag was set
    CURLcode result = CURLE_OK;
    long status = 0;

    // Where the write callback puts body bytes: the caller's buffer while a
    // read is running, and the rest of a piece curl handed over at once.
    std::byte* dst = nullptr;
    std::size_t dst_size = 0;
    std::size_t dst_used = 0;
    std::vector<std::byte> overflow;
    std::size_t overflow_pos = 0;
    bool paused = false;

    ~Transfer() {
        detach();
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }

    void detach() {
        if (attached) {
            curl_multi_remove_handle(multi, easy);
            attached = false;
        }
    }

    std::string curl_error(CURLcode code) const {
        if (error_buffer[0])
            return error_buffer;
        return curl_easy_strerror(code);
    }

    void on_header_line(std::string_view line) {
        if (head_line(easy, line, location_seen, status))
            head_done = true;
    }

    std::size_t on_body(const char* data, std::size_t size) {
        head_done = true;
        if (overflow_pos < overflow.size() || dst == nullptr || dst_used == dst_size) {
            // Nowhere to put it now: curl keeps the piece until we unpause.
            paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        std::size_t take = std::min(size, dst_size - dst_used);
        std::memcpy(dst + dst_used, data, take);
        dst_used += take;
        if (take < size) {
            overflow.assign(reinterpret_cast<const std::byte*>(data) + take,
                            reinterpret_cast<const std::byte*>(data) + size);
            overflow_pos = 0;
        }
        return size;
    }

    // Lets curl work until `done()` holds, the transfer ends, the cancel flag
    // is set (`cancelled`) or `deadline` passes. Returns false on the deadline.
    template <typename Done>
    bool pump(Done done, Clock::time_point deadline) {
        while (!done() && !finished) {
            if (is_cancelled(cancel)) {
                cancelled = true;
                return true;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                finished = true;
                result = CURLE_RECV_ERROR;
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE) {
                    finished = true;
                    result = msg->data.result;
                    cancelled = result == CURLE_ABORTED_BY_CALLBACK;
                }
            if (done() || finished)
                break;
            auto now = Clock::now();
            if (now >= deadline)
                return false;
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, CANCEL_POLL.count())),
                            nullptr);
        }
        return true;
    }

    Result<std::size_t> read(std::span<std::byte> buffer) {
        if (buffer.empty())
            return std::size_t{0};
        if (overflow_pos < overflow.size()) {
            std::size_t take = std::min(buffer.size(), overflow.size() - overflow_pos);
            std::memcpy(buffer.data(), overflow.data() + overflow_pos, take);
            overflow_pos += take;
            if (overflow_pos == overflow.size()) {
                overflow.clear();
                overflow_pos = 0;
            }
            return take;
        }
        if (!attached)
            return std::size_t{0};
        dst = buffer.data();
        dst_size = buffer.size();
        dst_used = 0;
        if (paused) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        bool in_time = pump([&] { return dst_used > 0; }, Clock::now() + settings.read_timeout);
        std::size_t got = dst_used;
        dst = nullptr;
        dst_size = dst_used = 0;
        if (got > 0)
            return got;
        if (cancelled) {
            detach();
            return Error::msg("cancelled");
        }
        if (!in_time) {
            detach();
            return Error::msg(fmt::format("operation timed out: no data received for {} ms",
                                          settings.read_timeout.count()));
        }
        detach();
        if (result != CURLE_OK)
            return Error::msg(curl_error(result));
        return std::size_t{0};
    }
};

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
    Clock::time_point start;
    Clock::time_point last_data; // of the body, once the head has arrived
    std::optional<Error> failure; // decided by a callback; curl only sees an abort
    const CancelFlag* cancel = nullptr;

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
            failure = Error::msg(fmt::format("HTTP status {}", status))
                          .context(fmt::format("bad status from {}", request.url));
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
        last_data = Clock::now();
        return true;
    }

    std::size_t on_header_line(std::string_view line) {
        if (line.starts_with("HTTP/"))
            range_start.reset();
        else if (auto first = content_range_start(line))
            range_start = first;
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
        last_data = Clock::now();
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

static size_t header_callback(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->on_header_line(std::string_view(data, size * count));
    return size * count;
}

static size_t write_callback(char* data, size_t size, size_t count, void* user) {
    return static_cast<Transfer*>(user)->on_body(data, size * count);
}

// Aborts the transfer from inside curl once the cancel flag is set.
static int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return is_cancelled(static_cast<Transfer*>(user)->cancel) ? 1 : 0;
}
}

} // namespace detail

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

template <typename T>
CURLcode set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value);
}

} // namespace

ResponseBody::ResponseBody(detail::Transfer* transfer) : m_transfer(transfer) {}
ResponseBody::ResponseBody(ResponseBody&& other) noexcept : m_transfer(std::exchange(other.m_transfer, nullptr)) {}
ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
    std::swap(m_transfer, other.m_transfer);
    return *this;
}
ResponseBody::~ResponseBody() {
    if (m_transfer)
        m_transfer->detach();
}

Result<std::size_t> ResponseBody::read(std::span<std::byte> buffer) {
    if (!m_transfer)
        return std::size_t{0};
    return m_transfer->read(buffer);
}

PatchClient::PatchClient(std::unique_ptr<detail::Transfer> transfer) : m_transfer(std::move(transfer)) {}
PatchClient::PatchClient(PatchClient&&) noexcept = default;
PatchClient& PatchClient::operator=(PatchClient&&) noexcept = default;
PatchClient::~PatchClient() = default;

Result<PatchClient> PatchClient::create(ClientSettings settings, CancelFlag cancel) {
    init_curl_once();
    auto t = std::make_unique<detail::Transfer>();
    t->settings = std::move(settings);
    t->cancel = std::move(cancel);
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy)
        return Error::msg("cannot initialise the HTTP client");

    std::string_view roots = t->settings.ca_pem.empty() ? builtin_root_certificates() : t->settings.ca_pem;
    curl_blob ca{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};

    CURL* e = t->easy;
    CURLcode rc = CURLE_OK;
    auto opt = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = set(e, option, value);
    };
    opt(CURLOPT_ERRORBUFFER, t->error_buffer);
    opt(CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->settings.connect_timeout.count()));
    opt(CURLOPT_FOLLOWLOCATION, 1L);
    opt(CURLOPT_MAXREDIRS, t->settings.max_redirects);
    // A redirect may only lead to https: a plain-http hop would let anyone on
    // the path replace the manifest and, through it, the program "Start" runs.
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    // Nor a folder of roots. TLS back ends that have no such folders
    // (Schannel) refuse the option, and then there is nothing to clear.
    if (CURLcode r = set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)); r != CURLE_NOT_BUILT_IN && rc == CURLE_OK)
        rc = r;
    opt(CURLOPT_CAINFO_BLOB, &ca);
    // HTTP/2 where this libcurl has it; the Windows build's has not, and
    // asking for it there would fail the whole set-up.
    if (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2)
        opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Windows' TLS (Schannel) also asks whether the certificate was revoked
    // and by default fails when nobody can say: always for an authority
    // without revocation lists, and on networks that block the lookup.
    // Revoked certificates still fail. Other TLS back ends ignore this.
    opt(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_BUFFERSIZE, 256L * 1024);
    opt(CURLOPT_HEADERFUNCTION, &detail::header_callback);
    opt(CURLOPT_HEADERDATA, t.get());
    opt(CURLOPT_WRITEFUNCTION, &detail::write_callback);
    opt(CURLOPT_WRITEDATA, t.get());
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, &detail::progress_callback);
    opt(CURLOPT_XFERINFODATA, t.get());
    // Through an HTTPS proxy the proxy's own "200 Connection established"
    // comes first; only the server's answer inside the tunnel counts.
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (rc != CURLE_OK)
        return Error::msg(t->curl_error(rc)).context("cannot configure the HTTP client");
    return PatchClient(std::move(t));
}

Result<Response> PatchClient::open_response(std::string_view url, std::uint64_t offset) {
    detail::Transfer& t = *m_transfer;
    t.detach();
    t.url = normalize_url(url);
    t.range = offset > 0 ? fmt::format("{}-", offset) : std::string();
    t.error_buffer[0] = '\0';
    t.head_done = t.finished = t.paused = t.location_seen = t.cancelled = false;
    t.result = CURLE_OK;
    t.status = 0;
    t.overflow.clear();
    t.overflow_pos = 0;
    t.dst = nullptr;
    t.dst_size = t.dst_used = 0;

    auto requesting = [&](std::string message) {
        return Error::msg(std::move(message)).context(fmt::format("requesting {}", url));
    };
    curl_easy_setopt(t.easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(t.easy, CURLOPT_RANGE, t.range.empty() ? nullptr : t.range.c_str());
    if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK)
        return requesting("cannot start the request");
    t.attached = true;

    // The response time-out counts from the moment the request could be
    // sent, after the connection (with its own time-out) was established.
    auto start = detail::Clock::now();
    auto head_deadline = [&] {
        curl_off_t sent_us = 0;
        curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
        auto base = start + std::chrono::microseconds(sent_us);
        if (sent_us == 0)
            base = std::max(detail::Clock::now(), start) + t.settings.connect_timeout;
        return base + t.settings.response_timeout;
    };
    for (;;) {
        auto deadline = head_deadline();
        bool in_time = t.pump([&] { return t.head_done; }, std::min(deadline, detail::Clock::now() + std::chrono::milliseconds(250)));
        if (t.cancelled) {
            t.detach();
            return requesting("cancelled");
        }
        if (t.head_done || t.finished)
            break;
        if (!in_time && detail::Clock::now() >= head_deadline()) {
            t.detach();
            return requesting(fmt::format("operation timed out: no response within {} ms",
                                          t.settings.response_timeout.count()));
        }
    }
    if (!t.head_done) {
        // Ended before a final head: a transport error, or an empty answer.
        t.detach();
        if (t.result != CURLE_OK)
            return requesting(t.curl_error(t.result));
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    }
    if (t.status >= 400 && t.status <= 599) {
        t.detach();
        return Error::msg(fmt::format("HTTP status {}", t.status)).context(fmt::format("bad status from {}", url));
    }
    return Response{ResponseBody(&t), t.status == 206, t.status};
}

Result<void> PatchClient::run_batch(const Batch& batch) {
    using detail::BatchTransfer;
    using detail::Clock;
    detail::Transfer& t = *m_transfer;
    t.detach();
    const ClientSettings& settings = t.settings;

    // Streams of one HTTP/2 connection, or a few HTTP/1.1 connections to the
    // host: transfers beyond the connection limit wait for a free one. Each
    // new transfer waits to learn whether the connection multiplexes rather
    // than opening one of its own.
    curl_multi_setopt(t.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(t.multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(MAX_HOST_CONNECTIONS));

    std::vector<std::unique_ptr<BatchTransfer>> active; // in start order
    std::size_t started = 0;
    bool exhausted = false;
    auto stop_all = [&] {
        for (auto& transfer : active)
            curl_multi_remove_handle(t.multi, transfer->easy);
        active.clear();
    };
    // Ends one transfer, whatever state it is in, and reports it.
    auto finish = [&](std::size_t index, Result<void> outcome) -> Result<void> {
        std::unique_ptr<BatchTransfer> transfer = std::move(active[index]);
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(index));
        curl_multi_remove_handle(t.multi, transfer->easy);
        auto reported = batch.finished(*transfer->request.sink, std::move(outcome));
        if (!reported)
            stop_all();
        return reported;
    };
    auto start = [&](BatchRequest request) -> Result<void> {
        auto transfer = std::make_unique<BatchTransfer>();
        transfer->order = started++;
        transfer->url = normalize_url(request.url);
        transfer->range = request.offset > 0 ? fmt::format("{}-", request.offset) : std::string();
        transfer->request = std::move(request);
        transfer->cancel = &t.cancel;
        transfer->easy = curl_easy_duphandle(t.easy);
        BatchTransfer* raw = transfer.get();
        active.push_back(std::move(transfer));
        if (!raw->easy)
            return finish(active.size() - 1, raw->requesting("cannot start the request"));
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
        if (raw->request.own_connection)
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        raw->start = Clock::now();
        if (curl_multi_add_handle(t.multi, e) != CURLM_OK)
            return finish(active.size() - 1, raw->requesting("cannot start the request"));
        return {};
    };
    // The outcome of a transfer curl has ended.
    auto outcome_of = [&](BatchTransfer& transfer, CURLcode result) -> Result<void> {
        if (transfer.failure)
            return std::move(*transfer.failure);
        if (result == CURLE_ABORTED_BY_CALLBACK)
            return Error::msg("cancelled");
        if (result != CURLE_OK) {
            if (!transfer.head_done)
                return transfer.requesting(transfer.curl_error(result));
            return Error::msg(transfer.curl_error(result)).context("connection dropped");
        }
        if (!transfer.head_done) {
            // An answer without a final head (an empty reply to HTTP/1.0).
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
            transfer.head_done = true;
            if (!transfer.accept_head())
                return std::move(*transfer.failure);
        }
        return {};
    };

    for (;;) {
        while (!exhausted && active.size() < std::max<std::size_t>(batch.in_flight, 1)) {
            auto request = batch.next();
            if (!request) {
                exhausted = true;
                break;
            }
            if (auto started_ok = start(std::move(*request)); !started_ok)
                return started_ok;
        }
        if (active.empty())
            return {};
        if (is_cancelled(t.cancel)) {
            auto first = std::min_element(active.begin(), active.end(),
                                          [](auto& a, auto& b) { return a->order < b->order; });
            return finish(static_cast<std::size_t>(first - active.begin()), Error::msg("cancelled"));
        }

        int running = 0;
        if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
            stop_all();
            return Error::msg("the HTTP client failed");
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            auto it = std::find_if(active.begin(), active.end(), [&](auto& a) { return a->easy == msg->easy_handle; });
            if (it == active.end())
                continue;
            auto index = static_cast<std::size_t>(it - active.begin());
            if (auto reported = finish(index, outcome_of(**it, msg->data.result)); !reported)
                return reported;
        }

        if (auto ticked = batch.tick(); !ticked) {
            stop_all();
            return ticked;
        }

        // Time-outs of our own, as open_response and reads apply them: a
        // head within the response time-out of the request being sent, and
        // no silence longer than the read time-out within a body.
        auto now = Clock::now();
        for (std::size_t i = 0; i < active.size(); ++i) {
            BatchTransfer& transfer = *active[i];
            std::optional<Error> late;
            if (!transfer.head_done) {
                curl_off_t sent_us = 0;
                curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
                if (sent_us > 0 && now >= transfer.start + std::chrono::microseconds(sent_us) + settings.response_timeout)
                    late = transfer.requesting(fmt::format("operation timed out: no response within {} ms",
                                                           settings.response_timeout.count()));
            } else if (now >= transfer.last_data + settings.read_timeout) {
                late = Error::msg(fmt::format("operation timed out: no data received for {} ms",
                                              settings.read_timeout.count()))
                           .context("connection dropped");
            }
            if (late) {
                if (auto reported = finish(i, std::move(*late)); !reported)
                    return reported;
                --i;
            }
        }
        // curl may hold work that no socket will announce (data it already
        // read for another stream): its own time-out says when to come back.
        long wait_ms = -1;
        curl_multi_timeout(t.multi, &wait_ms);
        if (wait_ms < 0 || wait_ms > BATCH_POLL.count())
            wait_ms = BATCH_POLL.count();
        if (wait_ms > 0 && (!active.empty() || !exhausted))
            curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
}

std::string normalize_url(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos)
        return std::string(url);
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return std::string(url);

    // Authority: up to the first slash, backslash, '?' or '#'.
    std::size_t pos = colon + 3;
    std::size_t auth_end = url.find_first_of("/\\?#", pos);
    if (auth_end == std::string_view::npos)
        auth_end = url.size();
    std::string out(url.substr(0, auth_end));

    auto encode = [&](unsigned char c) { out += fmt::format("%{:02X}", c); };
    enum class Section { Path, Query } section = Section::Path;
    for (std::size_t i = auth_end; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == '#')
            break; // the fragment is never sent
        if (section == Section::Path) {
            if (c == '?') {
                section = Section::Query;
                out += '?';
            } else if (c == '\\') {
                out += '/';
            } else if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
                       c == '}') {
                encode(c);
            } else {
                out += static_cast<char>(c);
            }
        } else {
            if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\'')
                encode(c);
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace launcher
