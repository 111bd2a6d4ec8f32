#include "engine/progress/transfer_rate.h"

#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1024 * 1024;

// Decimal units, as stores and disk makers write them; a figure that would
// round to 1000.0 goes up a unit.
TEST(FormatBytes, WritesDecimalUnits) {
    const std::pair<std::uint64_t, const char*> rows[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 KB"},
        {1536, "1.5 KB"},
        {999'949, "999.9 KB"},
        {999'950, "1.0 MB"},
        {5'000'000, "5.0 MB"},
        {300'300'000, "300.3 MB"},
        {3ull << 30, "3.2 GB"},
        {~0ull, "18.4 EB"},
    };
    for (const auto& [bytes, text] : rows)
        EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

// Events as the window or the tool receives them: milliseconds since the
// first, then the two byte counts.
struct Event {
    int ms;
    std::uint64_t done, total;
};

TEST(TransferRate, EstimatesFromTheLastSecondsOfScriptedEvents) {
    struct Row {
        const char* name;
        std::vector<Event> events;
        std::optional<double> speed; // bytes a second, after the last event
        std::optional<double> left;  // seconds
    };
    constexpr std::uint64_t T = 48 * MiB;
    // Steady at 1 MiB/s for 10 s, then 4 MiB/s, one event a second.
    std::vector<Event> speeding_up;
    for (int s = 0; s <= 10; ++s)
        speeding_up.push_back({s * 1000, s * MiB, T});
    for (int s = 11; s <= 15; ++s)
        speeding_up.push_back({s * 1000, (10 + 4 * (s - 10)) * MiB, T});
    auto first = [&](std::size_t n) { return std::vector<Event>(speeding_up.begin(), speeding_up.begin() + n); };

    const Row rows[] = {
        {"one event", {{0, 4 * MiB, T}}, std::nullopt, std::nullopt},
        {"less than a second of data", {{0, 0, T}, {400, 2 * MiB, T}, {999, 4 * MiB, T}}, std::nullopt, std::nullopt},
        {"a second of data: the average since the first event",
         {{0, 0, T}, {400, 2 * MiB, T}, {1000, 4 * MiB, T}},
         4.0 * MiB,
         (T - 4 * MiB) / (4.0 * MiB)},
        // The counts before the first event (kept from an earlier run, or
        // received before the first report) do not count as speed.
        {"bytes from before the first event", {{0, 30 * MiB, T}, {2000, 32 * MiB, T}}, 1.0 * MiB, 16.0},
        {"steady, more than the window", first(11), 1.0 * MiB, 38.0},
        {"a speed-up shows within the window, mixed with what came before", first(13), 11.0 * MiB / 5, 30.0 / 2.2},
        {"after a whole window only the new speed is left", first(16), 4.0 * MiB, 18.0 / 4},
        {"no bytes for a second: no time left", {{0, 5 * MiB, T}, {1500, 5 * MiB, T}}, 0.0, std::nullopt},
        {"everything received", {{0, 0, T}, {2000, T, T}}, T / 2.0, 0.0},
        {"two events at one instant: the later counts",
         {{0, 0, T}, {1000, 1 * MiB, T}, {1000, 2 * MiB, T}},
         2.0 * MiB,
         23.0},
        {"counts going down start another transfer",
         {{0, 0, T}, {2000, 10 * MiB, T}, {3000, 1 * MiB, T}, {3500, 2 * MiB, T}},
         std::nullopt,
         std::nullopt},
        {"another total starts another transfer",
         {{0, 0, T}, {2000, 10 * MiB, T}, {3000, 11 * MiB, 2 * T}},
         std::nullopt,
         std::nullopt},
        {"and estimates again a second later",
         {{0, 0, T}, {2000, 10 * MiB, T}, {3000, 11 * MiB, 2 * T}, {4000, 14 * MiB, 2 * T}},
         3.0 * MiB,
         (2 * T - 14 * MiB) / (3.0 * MiB)},
    };
    const TransferRate::Clock::time_point start{std::chrono::hours(1)};
    for (const auto& row : rows) {
        TransferRate rate;
        for (const Event& e : row.events)
            rate.add(start + std::chrono::milliseconds(e.ms), e.done, e.total);
        const auto got = rate.estimate();
        ASSERT_EQ(got.bytes_per_second.has_value(), row.speed.has_value()) << row.name;
        ASSERT_EQ(got.seconds_left.has_value(), row.left.has_value()) << row.name;
        if (row.speed) {
            EXPECT_NEAR(*got.bytes_per_second, *row.speed, 1e-6 * MiB) << row.name;
        }
        if (row.left) {
            EXPECT_NEAR(*got.seconds_left, *row.left, 1e-6) << row.name;
        }
    }

    // A new run forgets the last one.
    TransferRate rate;
    rate.add(start, 0, T);
    rate.add(start + 2s, 8 * MiB, T);
    ASSERT_TRUE(rate.estimate().bytes_per_second);
    rate.reset();
    rate.add(start + 3s, 9 * MiB, T);
    EXPECT_FALSE(rate.estimate().bytes_per_second);
}

} // namespace
} // namespace launcher
