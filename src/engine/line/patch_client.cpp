// The set-up of a PatchClient and its single requests, one at a time on
// the reused easy handle; its batches are in transfer_batch.cpp.

#include "engine/line/patch_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <cstring>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/ascii.h"
#include "engine/line/curl_transfer.h"
#include "engine/manifest/url.h"

namespace launcher {

namespace detail {

// Longest wait inside curl before the cancel flag is looked at again. curl
// only calls its progress callback when there is something to do, so a
// connection that stays silent is noticed by this loop instead.
constexpr std::chrono::milliseconds CANCEL_POLL{50};

// A Location header with a value, in any letter case.
bool is_location(std::string_view line) { return header_value(line, "location").has_value(); }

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

ErrorKind curl_kind(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
        return ErrorKind::Unreachable;
    default:
        return ErrorKind::Other;
    }
}

Error bad_status(long status, std::string_view url, std::optional<std::uint64_t> retry_after) {
    Error error = Error::msg(fmt::format("HTTP status {}", status))
                      .with_kind(ErrorKind::ServerStatus, static_cast<std::uint64_t>(status))
                      .context(fmt::format("bad status from {}", url));
    if (retry_after)
        error = std::move(error).with_retry_after(*retry_after);
    return error;
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':' || !ascii_iequals(line.substr(0, name.size()), name))
        return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return std::nullopt;
    const auto last = value.find_last_not_of(" \t\r\n");
    if (last == std::string_view::npos || last < first)
        return std::nullopt;
    return value.substr(first, last - first + 1);
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view line) {
    const auto found = header_value(line, "retry-after");
    if (!found)
        return std::nullopt;
    const std::string_view value = *found;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size())
        return seconds;
    const std::string date(value);
    const time_t when = curl_getdate(date.c_str(), nullptr);
    if (when < 0)
        return std::nullopt;
    const time_t now = std::time(nullptr);
    return when > now ? static_cast<std::uint64_t>(when - now) : 0;
}

Error timed_out(std::string message) {
    return Error::msg(std::move(message)).with_kind(ErrorKind::Unreachable, CURLE_OPERATION_TIMEDOUT);
}

Error too_slow(const ClientSettings& settings) {
    return timed_out(fmt::format("operation timed out: less than {} bytes a second for {} ms", settings.min_speed,
                                 settings.min_speed_window.count()));
}

void Transfer::settle_proxy(std::string_view url) {
    auto origin = url_origin(url);
    std::string key = origin ? origin->scheme + "://" + origin->host : std::string(url);
    auto found = proxies.find(key);
    if (found == proxies.end())
        found = proxies.emplace(std::move(key), proxy_from_system(url, settings.system_proxy)).first;
    const std::optional<ChosenProxy>& proxy = found->second;
    // None: libcurl reads the environment's variables itself. Strings are
    // copied by libcurl.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->address.c_str() : nullptr);
    // With an empty user name, the system's security package logs on as
    // the user (Windows); otherwise a proxy gets only the user name and
    // password its own address carries.
    const bool login = proxy && proxy->windows_login;
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, login ? CURLAUTH_NEGOTIATE | CURLAUTH_NTLM : CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, login ? ":" : nullptr);
}

void Transfer::on_header_line(std::string_view line) {
    if (line.starts_with("HTTP/"))
        retry_after.reset();
    else if (auto seconds = retry_after_seconds(line))
        retry_after = seconds;
    if (head_line(easy, line, location_seen, status))
        head_done = true;
}

std::size_t Transfer::on_body(const char* data, std::size_t size) {
    head_done = true;
    if (overflow_pos < overflow.size() || dst == nullptr || dst_used == dst_size) {
        // Nowhere to put it now: curl keeps the piece until we unpause.
        paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    limit.advance(Clock::now());
    if (!limit.open()) {
        paused = limit_paused = true;
        floor.hold(limit.budget_time());
        return CURL_WRITEFUNC_PAUSE;
    }
    limit.take(size);
    floor.received(size);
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

template <typename Done>
bool Transfer::pump(Done done, Clock::time_point deadline) {
    while (!done() && !finished) {
        if (is_cancelled(cancel)) {
            cancelled = true;
            return true;
        }
        if (limit_paused) {
            limit.advance(Clock::now());
            if (limit.open()) {
                // curl hands the piece it kept to on_body right away.
                limit_paused = paused = false;
                floor.release(limit.budget_time());
                curl_easy_pause(easy, CURLPAUSE_CONT);
                if (done())
                    break;
            }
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
        auto now = limit.now();
        if (now >= deadline)
            return false;
        if (floor.too_slow(now)) {
            slow = true;
            return true;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (limit_paused) {
            // Nothing to do but wait for the budget; the socket, which
            // holds what curl left unread, would end a poll at once.
            std::this_thread::sleep_for(std::min<Clock::duration>({limit.until_open(), wait, CANCEL_POLL}));
            continue;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait.count(), 1, CANCEL_POLL.count())),
                        nullptr);
    }
    return true;
}

Result<std::size_t> Transfer::read(std::span<std::byte> buffer) {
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
    if (paused && !limit_paused) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    // Silence and pace are measured in budget time: a wait for the download
    // limit is none of the server's. The pace counts only while the caller
    // waits here.
    if (!floor_started) {
        floor = SpeedFloor(settings.min_speed, settings.min_speed_window);
        floor.start(limit.now());
        floor_started = true;
    } else if (!limit_paused) {
        floor.release(limit.now());
    }
    bool in_time = pump([&] { return dst_used > 0; }, limit.now() + settings.read_timeout);
    floor.hold(limit.now());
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
        abandon();
        return timed_out(fmt::format("operation timed out: no data received for {} ms", settings.read_timeout.count()));
    }
    if (slow) {
        detach();
        return too_slow(settings);
    }
    detach();
    if (result != CURLE_OK)
        return Error::msg(curl_error(result)).with_kind(curl_kind(result), static_cast<std::uint64_t>(result));
    return std::size_t{0};
}

extern "C" {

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
    t->limit = RateLimit(t->settings.download_limit);
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy)
        return Error::msg("cannot initialise the HTTP client");

    // Not copied: the roots outlive every handle (built in, or held by the
    // Transfer that owns the handles). A copy would go with each handle a
    // batch duplicates from this one: 215 KiB of built-in roots for every
    // request in flight.
    std::string_view roots = t->settings.ca_pem.empty() ? builtin_root_certificates() : t->settings.ca_pem;
    curl_blob ca{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};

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
    opt(CURLOPT_BUFFERSIZE, detail::RECEIVE_BUFFER);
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

const ClientSettings& PatchClient::settings() const { return m_transfer->settings; }

Result<Response> PatchClient::open_response(std::string_view url, std::uint64_t offset) {
    detail::Transfer& t = *m_transfer;
    t.detach();
    t.url = normalize_url(url);
    t.settle_proxy(t.url);
    t.range = offset > 0 ? fmt::format("{}-", offset) : std::string();
    t.error_buffer[0] = '\0';
    t.head_done = t.finished = t.paused = t.limit_paused = t.location_seen = t.cancelled = false;
    t.floor_started = t.slow = false;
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
    // sent, after the connection (with its own time-out) was established;
    // in budget time, as the pump measures it.
    auto start = t.limit.now();
    auto head_deadline = [&] {
        curl_off_t sent_us = 0;
        curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
        auto base = start + std::chrono::microseconds(sent_us);
        if (sent_us == 0)
            base = std::max(t.limit.now(), start) + t.settings.connect_timeout;
        return base + t.settings.response_timeout;
    };
    for (;;) {
        auto deadline = head_deadline();
        bool in_time = t.pump([&] { return t.head_done; }, std::min(deadline, t.limit.now() + std::chrono::milliseconds(250)));
        if (t.cancelled) {
            t.detach();
            return requesting("cancelled");
        }
        if (t.head_done || t.finished)
            break;
        if (!in_time && t.limit.now() >= head_deadline()) {
            t.abandon();
            return detail::timed_out(fmt::format("operation timed out: no response within {} ms",
                                         t.settings.response_timeout.count()))
                .context(fmt::format("requesting {}", url));
        }
    }
    if (!t.head_done) {
        // Ended before a final head: a transport error, or an empty answer.
        t.detach();
        if (t.result != CURLE_OK)
            return requesting(t.curl_error(t.result)).with_kind(detail::curl_kind(t.result), static_cast<std::uint64_t>(t.result));
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    }
    if (t.status >= 400 && t.status <= 599) {
        t.detach();
        return detail::bad_status(t.status, url, t.retry_after);
    }
    return Response{ResponseBody(&t), t.status == 206, t.status};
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
