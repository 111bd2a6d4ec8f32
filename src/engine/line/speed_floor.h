#pragma once

// The least pace a transfer must keep: a body that moves fewer than a floor
// of bytes a second over a whole window (1 KiB/s over 30 s by default,
// ClientSettings) is as good as stalled, though it is never silent for the
// read time-out. curl's own low-speed check cannot be used: the download
// limit holds a transfer by pausing it, and curl would count the pause as
// slowness.
//
// `SpeedFloor` counts the time of one transfer on the clock it is given
// (the client's budget time, which stands still while the download limit's
// budget is spent), leaving out the time the transfer is held (paused by
// the limit, or its body not being read): only time the server could have
// sent in counts. The window is tumbling: once a window's time has passed
// with the floor met, a new one starts.
//
// Owned by one transfer of the PatchClient; worker thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace launcher {

class SpeedFloor {
public:
    using Clock = std::chrono::steady_clock;

    // `bytes_per_second` 0, or a window of 0: no floor.
    SpeedFloor(std::uint64_t bytes_per_second, Clock::duration window)
        : m_floor(bytes_per_second), m_window(window) {}

    // The body begins at `now`, counted from then on.
    void start(Clock::time_point now);
    // From `now` the transfer is held: its time does not count.
    void hold(Clock::time_point now);
    // From `now` its time counts again.
    void release(Clock::time_point now);
    void received(std::size_t bytes) { m_bytes += bytes; }

    // Whether a whole window of counted time has passed, as of `now`, with
    // fewer than the floor's bytes received in it. When the floor was met,
    // the next window starts at `now`.
    bool too_slow(Clock::time_point now);

private:
    Clock::duration counted(Clock::time_point now) const;

    std::uint64_t m_floor;
    Clock::duration m_window;
    bool m_started = false;
    bool m_held = true;
    Clock::duration m_counted{};  // of the window, up to m_since
    Clock::time_point m_since{}; // when the time last began to count
    std::uint64_t m_bytes = 0;   // received in the window
};

} // namespace launcher
