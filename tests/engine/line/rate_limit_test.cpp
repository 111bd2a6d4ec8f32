#include "engine/line/rate_limit.h"

#include <algorithm>
#include <deque>
#include <random>
#include <utility>

#include <gtest/gtest.h>

namespace launcher {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

const Clock::time_point T0{};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A client that takes a piece whenever the budget lets it, at moments of a
// seeded random walk (0 to 8 ms apart, idle spells of up to 2 s among them):
// in no span did it take more than limit × span + burst + one piece, and
// over the whole run it took the limit's worth within 1 %.
TEST(RateLimit, NoSpanTakesMoreThanTheLimitAllows) {
    for (const std::uint64_t rate : {100'000ull, 1'000'000ull, 20'000'000ull, 500'000'000ull}) {
        RateLimit limit(rate, T0);
        std::mt19937 random(static_cast<unsigned>(rate));
        std::deque<std::pair<Clock::time_point, std::uint64_t>> taken; // when, and the total after it
        std::uint64_t total = 0;
        Clock::time_point now = T0;
        const double burst = static_cast<double>(rate) * seconds(RateLimit::BURST);
        double asking = 0; // seconds, idle spells left out
        int idle_spells = 0;
        while (now < T0 + 20s) {
            const auto step = std::chrono::microseconds(random() % 8000);
            now += step;
            asking += seconds(step);
            if (random() % 500 == 0) {
                now += std::chrono::milliseconds(random() % 2000);
                ++idle_spells;
            }
            limit.advance(now);
            while (limit.open()) {
                limit.take(RateLimit::PIECE);
                total += RateLimit::PIECE;
                taken.emplace_back(now, total);
            }
        }
        for (std::size_t i = 0, j = 0; i < taken.size(); ++i) {
            // The span from the moment before piece i was taken to piece j.
            const std::uint64_t before = i == 0 ? 0 : taken[i - 1].second;
            for (j = std::max(j, i); j + 1 < taken.size() && taken[j + 1].first - taken[i].first <= 5s; ++j) {
            }
            const double span = seconds(taken[j].first - taken[i].first);
            ASSERT_LE(static_cast<double>(taken[j].second - before), rate * span + burst + RateLimit::PIECE)
                << rate << " B/s, from " << seconds(taken[i].first - T0) << " s for " << span << " s";
        }
        // An idle spell pays off what the last piece left owing and leaves a
        // burst, no more, so the whole is the limit over the time the client
        // was asking, plus a burst and a piece for each spell.
        EXPECT_LE(static_cast<double>(total), rate * asking + (idle_spells + 1) * (burst + RateLimit::PIECE)) << rate;
        EXPECT_GE(static_cast<double>(total), rate * asking * 0.99) << rate;
        EXPECT_GT(idle_spells, 3) << rate;
    }
}

// The budget starts empty, fills at the limit up to its burst, and a piece
// that finds it open is taken whole.
TEST(RateLimit, FillsAtTheLimitUpToItsBurstAndTakesWholePieces) {
    RateLimit limit(1'000'000, T0); // a byte a microsecond
    EXPECT_TRUE(limit.limited());
    EXPECT_FALSE(limit.open());
    EXPECT_EQ(limit.until_open(), Clock::duration(1));
    limit.advance(T0 + 1ms); // 1000 bytes
    ASSERT_TRUE(limit.open());
    limit.take(RateLimit::PIECE); // 15384 below zero
    EXPECT_FALSE(limit.open());
    EXPECT_NEAR(seconds(limit.until_open()), 0.015384, 1e-6);
    EXPECT_NEAR(seconds(limit.until_holding(RateLimit::PIECE)), 0.031768, 1e-6);
    limit.advance(T0 + 1ms + limit.until_open());
    EXPECT_TRUE(limit.open());

    // A long idle spell leaves the burst: 50 ms of the limit, 50,000 bytes.
    limit.advance(T0 + 10s);
    EXPECT_EQ(limit.until_holding(50'000), Clock::duration::zero());
    EXPECT_EQ(limit.until_holding(1'000'000), Clock::duration::zero()) << "the burst is all it can hold";
    int pieces = 0;
    for (; limit.open(); ++pieces)
        limit.take(RateLimit::PIECE);
    EXPECT_EQ(pieces, 4); // 50,000 bytes: three pieces and part of a fourth
}

// Budget time stands still from the moment the budget is spent until it
// is above zero again.
TEST(RateLimit, BudgetTimeStandsStillWhileTheBudgetIsSpent) {
    RateLimit limit(1000, T0); // a burst of 50 bytes
    limit.advance(T0 + 1s);
    EXPECT_EQ(limit.budget_time(), T0 + 1s);
    limit.take(RateLimit::PIECE); // from the 50 bytes to 16,334 below zero: spent for 16.334 s
    limit.advance(T0 + 10s);
    EXPECT_EQ(limit.budget_time(), T0 + 1s);
    limit.advance(T0 + 20s);
    EXPECT_NEAR(seconds(limit.budget_time() - T0), 1 + (19 - 16.334), 1e-6);
    limit.advance(T0 + 15s); // time never goes back
    EXPECT_NEAR(seconds(limit.budget_time() - T0), 1 + (19 - 16.334), 1e-6);
}

TEST(RateLimit, WithoutALimitEverythingIsOpenAndBudgetTimeIsTheClock) {
    for (const std::optional<std::uint64_t> none : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
        RateLimit limit(none, T0);
        EXPECT_FALSE(limit.limited());
        EXPECT_FALSE(limit.bytes_per_second());
        limit.take(1 << 30);
        EXPECT_TRUE(limit.open());
        EXPECT_EQ(limit.until_open(), Clock::duration::zero());
        EXPECT_EQ(limit.until_holding(1 << 30), Clock::duration::zero());
        limit.advance(T0 + 3s);
        EXPECT_EQ(limit.budget_time(), T0 + 3s);
    }
}

// As curl's --limit-rate reads it: whole numbers, one unit letter, 1024-based.
TEST(ParseRate, ReadsCurlsForm) {
    const std::pair<const char*, std::uint64_t> good[] = {
        {"0", 0},
        {"1000", 1000},
        {"20M", 20ull << 20},
        {"20m", 20ull << 20},
        {"500K", 500ull << 10},
        {"500k", 500ull << 10},
        {"2G", 2ull << 30},
        {"1234B", 1234},
        {"1234b", 1234},
        {"18446744073709551615", ~0ull},
        {"17179869183G", 17179869183ull << 30},
    };
    for (const auto& [text, bytes] : good) {
        auto rate = parse_rate(text);
        ASSERT_TRUE(rate) << text << ": " << rate.error().full();
        EXPECT_EQ(*rate, bytes) << text;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"", "invalid rate \"\": not a number of bytes a second"},
        {"M", "invalid rate \"M\": not a number of bytes a second"},
        {"-5", "invalid rate \"-5\": not a number of bytes a second"},
        {" 5", "invalid rate \" 5\": not a number of bytes a second"},
        {"1.5M", "invalid rate \"1.5M\": the unit is one of K, M, G or B"},
        {"20MB", "invalid rate \"20MB\": the unit is one of K, M, G or B"},
        {"20T", "invalid rate \"20T\": the unit is one of K, M, G or B"},
        {"5 ", "invalid rate \"5 \": the unit is one of K, M, G or B"},
        {"18446744073709551616", "invalid rate \"18446744073709551616\": too large"},
        {"17179869184G", "invalid rate \"17179869184G\": too large"},
    };
    for (const auto& [text, message] : bad) {
        auto rate = parse_rate(text);
        ASSERT_FALSE(rate) << text;
        EXPECT_EQ(rate.error().full(), message);
    }
}

} // namespace
} // namespace launcher
