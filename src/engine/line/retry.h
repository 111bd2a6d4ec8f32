#pragma once

// Trying again what failed for a passing reason: which failures those are,
// how long to wait before the next try, and which of a file's addresses (its
// base and the manifest's mirrors) the next try goes to.
//
// A connection that fails or drops, a time-out, and the statuses a busy or
// restarting server answers (408, 429, 500, 502, 503, 504) pass; a refused
// certificate, a local write or space failure do not, and fail at once. A
// 404 or another error status, a digest that does not match, a body longer
// than its entry do not pass either, but they are the fault of the base
// that answered (is_fault_of_base): the request goes to its next base at
// once, and fails only once every base has answered so (without mirrors,
// at once). A try that brought bytes no earlier try of the request had
// and then broke off starts the count again, so a line that keeps
// delivering always finishes; a time-out or a refusal counts. Waits double
// from the first (1, 2, 4, 8 s),
// each moved by up to a quarter either way so that many transfers that
// failed together do not come back together, and a server's Retry-After
// takes the place of the wait it asks for. A connection that dropped (it
// was up, and broke off) is a line's fault, not a busy server's: its first
// retry goes at once, on a fresh connection, and only later ones wait.
//
// Used on the patch worker thread; a Mirrors belongs to one run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace launcher {

struct RetryPolicy {
    // Tries of one request in all, the first included.
    std::uint32_t tries = 5;
    // The wait before the second try; each later one doubles it.
    std::chrono::milliseconds first_wait{1000};
    // The longest wait, whatever a Retry-After asks.
    std::chrono::milliseconds longest_wait{std::chrono::minutes(2)};
    // Every wait is multiplied by this (a Retry-After too): tests shorten them.
    double scale = 1.0;
};

// Whether another try may succeed where this one failed.
bool is_transient(const Error& error);

// Whether the failure is a connection that was up and broke off.
bool is_dropped_connection(const Error& error);

// Whether the failure is the answer of the base asked, which another base
// may not give: an error status that does not pass, or wrong bytes.
bool is_fault_of_base(const Error& error);

// The wait before try number `next_try` (2 for the first retry). With
// `at_once` (no earlier retry of the same request went at once), a dropped
// connection is tried again without a wait.
std::chrono::milliseconds retry_wait(const RetryPolicy& policy, std::uint32_t next_try, const Error& error,
                                     std::minstd_rand& random, bool at_once = false);

// What failed, in a few words for the player: "connection reset", "no
// answer", "HTTP 503".
std::string retry_reason(const Error& error);

// The failure of the last try: its message with "(after N tries)" at the end.
Error after_tries(Error error, std::uint32_t tries);

// Whether a request whose try number `tries` failed with `error` is over:
// the failure does not pass, or that was the policy's last try. `error` is
// then the failure to report: the last of several tries says how many
// there were (after_tries).
bool ends_tries(Error& error, std::uint32_t tries, const RetryPolicy& policy);

// Which of several bases a request goes to: a file's own base and the
// manifest's mirrors, in the manifest's order. A request starts on the
// first base not rested and moves to the next one, round robin, after a
// transient failure; a base that failed RESTED_AFTER times in a row gets no
// more requests in the run, unless every one of a request's bases is
// rested. Bases are named by their address (a file's base, or its whole
// address when it has one of its own).
class Mirrors {
public:
    static constexpr std::uint32_t RESTED_AFTER = 3;

    // The index into `bases` to try first (`after` = none), or after the
    // try against `bases[after]` failed, never one `refused` marks (by
    // index); nothing when it marks every one.
    std::optional<std::size_t> pick(const std::vector<std::string>& bases,
                                    std::optional<std::size_t> after = std::nullopt,
                                    const std::vector<bool>& refused = {}) const;

    // What came of a try against a base.
    void failed(const std::string& base) { ++m_failures[base]; }
    void succeeded(const std::string& base) { m_failures.erase(base); }
    bool rested(const std::string& base) const;

private:
    std::unordered_map<std::string, std::uint32_t> m_failures; // in a row
};

} // namespace launcher
