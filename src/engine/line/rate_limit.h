#pragma once

// The download limit of one patch run: one budget of bytes a second for all
// the bodies a PatchClient receives, its single requests (the manifest, its
// signature) and every transfer of a batch alike, however many are in
// flight.
//
// A token bucket. The budget fills at the limit up to a burst of BURST's
// worth of it, starting empty; a transfer may take a
// piece of body while the budget is above zero and takes it whole, which
// may leave the budget below zero by up to that piece: curl hands a body
// over in pieces of at most PIECE bytes, and a piece cannot be taken in
// part. So over any span of T seconds the bytes taken are at most
// limit × T + burst + PIECE: for 5 s at 20 MB/s, 1 % over the limit
// (within 5 % from 80 KiB/s up; below that a piece is more than 4 % of 5 s).
// Who may take next is the client's business (transfer_batch.cpp pauses a
// transfer that finds the budget spent and resumes the longest waiting
// first).
//
// It also keeps the run's budget time: a clock that stands still while the
// budget is spent. A transfer that receives nothing then is waiting for
// the budget, not for its server, so the client measures its time-outs on
// this clock. Without a limit it is the steady clock itself.
//
// Owned by the PatchClient's transfer state; worker thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace launcher {

// A rate as curl's --limit-rate reads it: a whole number of bytes a second,
// optionally followed by one unit letter in either case, binary as curl
// counts them: K (1024), M (1024²), G (1024³), or B (bytes). "20M" is
// 20,971,520 bytes a second, "500K" 512,000, "1000" 1000. 0 means no
// limit, as it does for curl. Errors: "invalid rate \"{text}\": …".
Result<std::uint64_t> parse_rate(std::string_view text);

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // The largest piece of body curl hands over at once (CURL_MAX_WRITE_SIZE).
    static constexpr std::size_t PIECE = 16 * 1024;
    // What the budget holds at most: what a client waiting on the network
    // for a turn of its loop (5 ms in a batch) would lose with less, and
    // little against 5 s.
    static constexpr std::chrono::milliseconds BURST{50};

    // `bytes_per_second`: none (or 0) for no limit.
    explicit RateLimit(std::optional<std::uint64_t> bytes_per_second = std::nullopt,
                       Clock::time_point start = Clock::now());

    bool limited() const { return m_rate > 0; }
    std::optional<std::uint64_t> bytes_per_second() const;

    // Brings the budget and the budget time up to `now` (an earlier time
    // changes nothing).
    void advance(Clock::time_point now);
    // advance(Clock::now()), then the budget time.
    Clock::time_point now();

    // Whether a piece may be taken, as of the last advance: always without
    // a limit.
    bool open() const { return m_rate == 0 || m_tokens > 0; }
    // Takes `bytes` from the budget.
    void take(std::size_t bytes);
    // How long after the last advance the budget opens again: zero when it
    // is open.
    Clock::duration until_open() const;
    // How long after the last advance the budget holds `bytes` (or is
    // full, when that is less): zero when it does. A client with nothing
    // to do but wait for the budget waits this long for a handful of
    // pieces, rather than waking for each one.
    Clock::duration until_holding(std::size_t bytes) const;

    // The budget time as of the last advance: from the start, the time the
    // budget was not spent.
    Clock::time_point budget_time() const { return m_budget_time; }

private:
    double m_rate = 0; // bytes a second; 0: no limit
    double m_burst = 0;
    double m_tokens = 0;
    Clock::time_point m_last;
    Clock::time_point m_budget_time;
};

} // namespace launcher
