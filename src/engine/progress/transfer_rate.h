#pragma once

// How a download reads for people: its speed and the time it has left, and
// byte counts written as the window writes them.
//
// `TransferRate` is fed the byte counts of the worker's Updating events as
// they arrive and estimates from a moving window of the last few seconds,
// so a burst or a pause shows for a moment and then fades. It says nothing
// until it has seen a second of data, and gives no time left while the
// speed is zero. The window and korvane-patch each keep one on the thread
// that receives the events; it has no lock of its own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace launcher {

// A byte count for people in decimal units, as stores and disk makers
// write them: "999 B", "1.0 KB", "5.0 MB" (5,000,000 bytes), "300.3 MB",
// "1.1 GB", up to "EB". A figure that would round to 1000.0 goes up a unit.
std::string format_bytes(std::uint64_t bytes);

class TransferRate {
public:
    using Clock = std::chrono::steady_clock;

    // The speed is averaged over at least this much of the latest data.
    static constexpr std::chrono::seconds WINDOW{5};
    // No estimate before the first sample is this old.
    static constexpr std::chrono::seconds FIRST_ESTIMATE{1};

    struct Estimate {
        std::optional<double> bytes_per_second;
        std::optional<double> seconds_left; // at that speed; none while it is 0
    };

    // Takes in the counts of one event received at `at`. Counts that go
    // down, or another total, belong to another transfer: what came before
    // is forgotten and the estimate starts again.
    void add(Clock::time_point at, std::uint64_t done_bytes, std::uint64_t total_bytes);

    // Forgets everything, for a new run.
    void reset();

    // The figures as of the latest sample.
    Estimate estimate() const;

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t done;
    };
    std::deque<Sample> m_samples; // oldest first; the first one at or before the window's start
    Clock::time_point m_first{};  // when the transfer was first seen
    std::uint64_t m_total = 0;
};

} // namespace launcher
