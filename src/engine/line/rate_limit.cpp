// The run's budget of bytes a second and its budget time.

#include "engine/line/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"

namespace launcher {

// Reads a rate from text as bytes a second, and keeps the token bucket that holds transfers to
// such a rate. Within the bucket, advance() alone fills the budget and moves the budget time, and
// take() alone spends; open() and the two waits only read what the last advance left, so a caller
// advances first. Both waits are the missing bytes divided by the rate.
Result<std::uint64_t> parse_rate(std::string_view text) {
    auto invalid = [&](std::string_view why) { return Error::msg(fmt::format("invalid rate {}: {}", debug_quoted(text), why)); };
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [unit, ec] = std::from_chars(text.data(), end, value);
    if (unit == text.data())
        return invalid("not a number of bytes a second");
    if (ec == std::errc::result_out_of_range)
        return invalid("too large");
    std::uint64_t scale = 1;
    if (unit != end) {
        if (end - unit > 1)
            return invalid("the unit is one of K, M, G or B");
        switch (*unit) {
        case 'G': case 'g': scale = 1024ull * 1024 * 1024; break;
        case 'M': case 'm': scale = 1024ull * 1024; break;
        case 'K': case 'k': scale = 1024; break;
        case 'B': case 'b': break;
        default: return invalid("the unit is one of K, M, G or B");
        }
    }
    // Dividing the maximum keeps the check itself from wrapping: with G, 17179869183 still passes,
    // while 17179869184 would multiply out to 2^64.
    if (value > std::numeric_limits<std::uint64_t>::max() / scale)
        return invalid("too large");
    return value * scale;
}

RateLimit::RateLimit(std::optional<std::uint64_t> bytes_per_second, Clock::time_point start)
    : m_rate(bytes_per_second ? static_cast<double>(*bytes_per_second) : 0.0),
      m_burst(m_rate * std::chrono::duration<double>(BURST).count()), m_last(start), m_budget_time(start) {}

std::optional<std::uint64_t> RateLimit::bytes_per_second() const {
    if (!limited())
        return std::nullopt;
    return static_cast<std::uint64_t>(m_rate);
}

void RateLimit::advance(Clock::time_point now) {
    if (now <= m_last)
        return;
    const Clock::duration elapsed = now - m_last;
    m_last = now;
    if (!limited()) {
        m_budget_time += elapsed;
        return;
    }
    // The budget time stands still until a spent budget is above zero again.
    Clock::duration open_for = elapsed;
    // At 1000 bytes a second, a budget of -100 brought forward 250 ms was closed for the first 100
    // ms, so the budget time gains 150 ms. The budget itself fills for all 250 ms, which would
    // give 150, but the burst cuts it to 50. The closed time has to be worked out before m_tokens
    // changes.
    if (m_tokens <= 0) {
        const auto closed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-m_tokens / m_rate));
        open_for = elapsed > closed ? elapsed - closed : Clock::duration::zero();
    }
    m_budget_time += open_for;
    m_tokens = std::min(m_burst, m_tokens + m_rate * std::chrono::duration<double>(elapsed).count());
}

RateLimit::Clock::time_point RateLimit::now() {
    advance(Clock::now());
    return m_budget_time;
}

// There is no check here: the caller asks open() first, and a piece larger than the budget leaves
// a debt that later advances pay off.
void RateLimit::take(std::size_t bytes) {
    if (limited())
        m_tokens -= static_cast<double>(bytes);
}

namespace {

// The time to fill `missing` bytes at `rate`, rounded up, and a tick more:
// the budget must be past the mark then.
RateLimit::Clock::duration time_for(double missing, double rate) {
    return std::chrono::duration_cast<RateLimit::Clock::duration>(std::chrono::duration<double>(missing / rate)) +
           RateLimit::Clock::duration(1);
}

} // namespace

RateLimit::Clock::duration RateLimit::until_open() const {
    if (open())
        return Clock::duration::zero();
    return time_for(-m_tokens, m_rate);
}

RateLimit::Clock::duration RateLimit::until_holding(std::size_t bytes) const {
    // The budget stops filling at the burst, so a wait for more could not be met.
    const double wanted = std::min(static_cast<double>(bytes), m_burst);
    // Asking open() as well matters when `bytes` is 0: a budget of exactly 0 holds that much but
    // is still closed.
    if (!limited() || (m_tokens >= wanted && open()))
        return Clock::duration::zero();
    return time_for(std::max(wanted, 0.0) - m_tokens, m_rate);
}

} // namespace launcher
