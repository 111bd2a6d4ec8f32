// Which failures pass, the waits between tries, and the bases to try.

#include "engine/line/retry.h"

#include <algorithm>
#include <cmath>

#include <curl/curl.h>
#include <fmt/format.h>

namespace launcher {

// Sorts failures by their kind and the number stored with it, and from that works out whether,
// when and where to try again. is_transient is the base of the other decisions: is_fault_of_base
// takes the error statuses it rejects, and ends_tries stops at once on what it rejects. retry_wait
// gives the pause before the next try. Mirrors::pick chooses the address from the failure counts
// that failed() and succeeded() keep; it changes none itself.
bool is_transient(const Error& error) {
    switch (error.kind()) {
    case ErrorKind::Unreachable: return true;
    case ErrorKind::ServerStatus:
        switch (error.kind_value()) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504: return true;
        default: return false;
        }
    default: return false;
    }
}

bool is_dropped_connection(const Error& error) {
    if (error.kind() != ErrorKind::Unreachable)
        return false;
    // An Unreachable error carries curl's result code as its number. A time-out is not among these
    // codes, so its retry waits even with `at_once`.
    switch (static_cast<CURLcode>(error.kind_value())) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_GOT_NOTHING: return true;
    default: return false;
    }
}

bool is_fault_of_base(const Error& error) {
    return error.kind() == ErrorKind::Unverified || (error.kind() == ErrorKind::ServerStatus && !is_transient(error));
}

std::chrono::milliseconds retry_wait(const RetryPolicy& policy, std::uint32_t next_try, const Error& error,
                                     std::minstd_rand& random, bool at_once) {
    if (at_once && is_dropped_connection(error) && !error.retry_after())
        return std::chrono::milliseconds(0);
    double ms;
    if (auto asked = error.retry_after()) {
        ms = static_cast<double>(*asked) * 1000.0;
    } else {
        // Try 2 waits the first wait, try 3 twice that, try 5 eight times. The test for 2 keeps
        // the unsigned subtraction from wrapping for 0 or 1.
        const std::uint32_t doublings = std::min<std::uint32_t>(next_try >= 2 ? next_try - 2 : 0, 20);
        ms = static_cast<double>(policy.first_wait.count()) * std::ldexp(1.0, static_cast<int>(doublings));
        // Up to a quarter either way.
        std::uniform_real_distribution<double> spread(0.75, 1.25);
        ms *= spread(random);
    }
    // The cap comes after the spread and before the scale: a Retry-After of 300 s is cut to the
    // default 120 s, and a scale of 0.01 then makes it 1.2 s.
    ms = std::min(ms, static_cast<double>(policy.longest_wait.count())) * policy.scale;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(ms, 0.0))));
}

std::string retry_reason(const Error& error) {
    if (error.kind() == ErrorKind::ServerStatus)
        return fmt::format("HTTP {}", error.kind_value());
    if (error.kind() == ErrorKind::Unverified)
        return "wrong bytes";
    switch (static_cast<CURLcode>(error.kind_value())) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "server not found";
    case CURLE_COULDNT_CONNECT: return "cannot connect";
    case CURLE_OPERATION_TIMEDOUT: return "no answer";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "connection reset";
    case CURLE_GOT_NOTHING: return "empty answer";
    case CURLE_SSL_CONNECT_ERROR: return "secure connection failed";
    default: return "connection dropped";
    }
}

Error after_tries(Error error, std::uint32_t tries) {
    return std::move(error).amend(fmt::format(" (after {} tries)", tries));
}

bool ends_tries(Error& error, std::uint32_t tries, const RetryPolicy& policy) {
    if (!is_transient(error))
        return true;
    // A policy of 0 tries counts as 1. With the default 5, a passing failure of try 4 goes on, and
    // that of try 5 ends the request with the count added.
    if (tries < std::max<std::uint32_t>(policy.tries, 1))
        return false;
    if (tries > 1)
        error = after_tries(std::move(error), tries);
    return true;
}

bool Mirrors::rested(const std::string& base) const {
    // A lookup with find adds no entry, so a base without failures stays out of the map.
    auto it = m_failures.find(base);
    return it != m_failures.end() && it->second >= RESTED_AFTER;
}

std::optional<std::size_t> Mirrors::pick(const std::vector<std::string>& bases, std::optional<std::size_t> after,
                                         const std::vector<bool>& refused) const {
    const std::size_t count = bases.size();
    auto refuses = [&](std::size_t at) { return at < refused.size() && refused[at]; };
    // Starting one past the failed base puts that base last: of three, after index 1 the order is
    // 2, 0, 1. A single base therefore comes up again. The test of `count` avoids a remainder by
    // zero.
    const std::size_t start = count > 0 && after ? (*after + 1) % count : 0;
    std::optional<std::size_t> any;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = (start + i) % count;
        if (refuses(at))
            continue;
        if (!rested(bases[at]))
            return at;
        // Only the first rested base in this order is kept, and it is returned only if the loop
        // finds none that is not rested.
        if (!any)
            any = at; // every one left rested: round robin all the same
    }
    return any;
}

} // namespace launcher
