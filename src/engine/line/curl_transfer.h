#pragma once

// The curl handles a PatchClient reuses for every request of a run, and the
// reading of response heads that its single requests and its batches share.
// Private to the client: patch_client.cpp and transfer_batch.cpp.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/cancel.h"
#include "base/error.h"

#include "engine/line/patch_client.h"
#include "engine/line/rate_limit.h"
#include "engine/line/speed_floor.h"

namespace launcher::detail {

using Clock = std::chrono::steady_clock;

// curl's receive buffer for the client's own requests, and the largest a
// request of a batch gets (CURLOPT_BUFFERSIZE): curl hands a body over in
// pieces of up to this size.
inline constexpr long RECEIVE_BUFFER = 256 * 1024;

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
bool head_line(CURL* easy, std::string_view line, bool& location_seen, long& status);

// What a transport failure of curl means for the player: a connection that
// could not be made or broke off, a name that did not resolve, a time-out,
// is Unreachable; anything else (a refused certificate, a bad address) is
// Other.
ErrorKind curl_kind(CURLcode code);

// The failure for an error status of the server: "HTTP status N" in the
// context "bad status from URL", with the server's Retry-After when it
// gave one.
Error bad_status(long status, std::string_view url, std::optional<std::uint64_t> retry_after = std::nullopt);

// The value of a header line "Name: value" whose name is `name` (given in
// lower case, matched in any letter case), without the blanks around it;
// nothing for another line or an empty value.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name);

// The seconds a "Retry-After: N" or "Retry-After: <HTTP date>" header line
// asks to wait, in any letter case (a date in the past: 0); nothing for
// another line or a value that is neither.
std::optional<std::uint64_t> retry_after_seconds(std::string_view line);

// Our own time-outs: the server is as good as unreachable.
Error timed_out(std::string message);

// The time-out of a body slower than the settings' floor (SpeedFloor).
Error too_slow(const ClientSettings& settings);

// One easy handle driven through a multi handle, so that the worker can
// wait for the head and for each piece of a body with time-outs of its own.
// Reused for every request of a run, which keeps the connection open.
struct Transfer {
    ClientSettings settings;
    CancelFlag cancel;
    // The run's download limit, shared by the single requests and the
    // batches; its budget time is the clock of their time-outs.
    RateLimit limit;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string url;
    std::string range;
    // The system's proxy for each scheme and host asked so far
    // (settle_proxy), nothing where there is none or a variable decides.
    std::map<std::string, std::optional<ChosenProxy>, std::less<>> proxies;

    // Per request.
    bool attached = false;      // the easy handle is in the multi handle
    bool head_done = false;     // the final response head has arrived
    bool location_seen = false; // the head being received has a Location
    bool finished = false;      // the transfer is over
    bool cancelled = false;     // stopped because the cancel flag was set
    CURLcode result = CURLE_OK;
    long status = 0;
    std::optional<std::uint64_t> retry_after; // of the head being received

    // Where the write callback puts body bytes: the caller's buffer while a
    // read is running, and the rest of a piece curl handed over at once.
    std::byte* dst = nullptr;
    std::size_t dst_size = 0;
    std::size_t dst_used = 0;
    std::vector<std::byte> overflow;
    std::size_t overflow_pos = 0;
    bool paused = false;
    bool limit_paused = false; // paused because the download limit's budget was spent
    // The body's pace, on the time the caller waits in read() and the
    // limit does not hold it; `slow` once it fell below the floor.
    SpeedFloor floor{0, {}};
    bool floor_started = false;
    bool slow = false;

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

    // Ends the request as detach does, and closes its connection rather
    // than keeping it for the next request: a connection that went silent
    // (a time-out) is not used again.
    void abandon() {
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        detach();
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
    }

    std::string curl_error(CURLcode code) const {
        if (error_buffer[0])
            return error_buffer;
        return curl_easy_strerror(code);
    }

    // Before each request, to `url`: gives the handle the system's proxy
    // for its scheme and host when the environment names none, asked once
    // per host (client_proxy.h). Handles duplicated from it then take the
    // proxy along.
    void settle_proxy(std::string_view url);

    void on_header_line(std::string_view line);
    std::size_t on_body(const char* data, std::size_t size);

    // Lets curl work until `done()` holds, the transfer ends, the cancel flag
    // is set (`cancelled`), the body falls below its floor (`slow`) or
    // `deadline` (budget time) passes, resuming the
    // transfer when the limit paused it and its budget is back. Returns
    // false on the deadline.
    template <typename Done>
    bool pump(Done done, Clock::time_point deadline);

    Result<std::size_t> read(std::span<std::byte> buffer);
};

} // namespace launcher::detail
