// The least pace of a transfer, on the time it was not held.

#include "engine/line/speed_floor.h"

namespace launcher {

void SpeedFloor::start(Clock::time_point now) {
    m_started = true;
    m_held = false;
    m_counted = {};
    m_since = now;
    m_bytes = 0;
}

void SpeedFloor::hold(Clock::time_point now) {
    if (m_held)
        return;
    m_counted += now - m_since;
    m_held = true;
}

void SpeedFloor::release(Clock::time_point now) {
    if (!m_held || !m_started)
        return;
    m_since = now;
    m_held = false;
}

SpeedFloor::Clock::duration SpeedFloor::counted(Clock::time_point now) const {
    return m_counted + (m_held ? Clock::duration{} : now - m_since);
}

bool SpeedFloor::too_slow(Clock::time_point now) {
    if (!m_started || m_floor == 0 || m_window <= Clock::duration{})
        return false;
    const auto time = counted(now);
    if (time < m_window)
        return false;
    // Fewer than the floor's bytes for the time counted.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    if (static_cast<long double>(m_bytes) * 1e6L < static_cast<long double>(m_floor) * static_cast<long double>(us))
        return true;
    m_counted = {};
    m_since = now;
    m_bytes = 0;
    return false;
}

} // namespace launcher
