// A download's speed and time left, and byte counts for people.

#include "engine/progress/transfer_rate.h"

#include <iterator>

#include <fmt/format.h>

namespace launcher {

std::string format_bytes(std::uint64_t bytes) {
    if (bytes < 1000)
        return fmt::format("{} B", bytes);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // 999,950 bytes would print as "1000.0 KB": such a figure goes up a unit.
    while (value >= 999.95 && unit + 1 < std::size(UNITS)) {
        value /= 1000;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

void TransferRate::add(Clock::time_point at, std::uint64_t done_bytes, std::uint64_t total_bytes) {
    if (!m_samples.empty() &&
        (done_bytes < m_samples.back().done || total_bytes != m_total || at < m_samples.back().at))
        reset();
    if (m_samples.empty())
        m_first = at;
    m_total = total_bytes;
    if (!m_samples.empty() && m_samples.back().at == at)
        m_samples.back().done = done_bytes;
    else
        m_samples.push_back({at, done_bytes});
    // Keep one sample at or before the window's start, so the average
    // covers the whole window once there is that much data.
    while (m_samples.size() > 2 && m_samples[1].at <= at - WINDOW)
        m_samples.pop_front();
}

void TransferRate::reset() {
    m_samples.clear();
    m_total = 0;
}

TransferRate::Estimate TransferRate::estimate() const {
    if (m_samples.size() < 2 || m_samples.back().at - m_first < FIRST_ESTIMATE)
        return {};
    const Sample& from = m_samples.front();
    const Sample& to = m_samples.back();
    const double seconds = std::chrono::duration<double>(to.at - from.at).count();
    const double speed = static_cast<double>(to.done - from.done) / seconds;
    Estimate estimate{speed, std::nullopt};
    if (speed > 0)
        estimate.seconds_left = static_cast<double>(m_total > to.done ? m_total - to.done : 0) / speed;
    return estimate;
}

} // namespace launcher
