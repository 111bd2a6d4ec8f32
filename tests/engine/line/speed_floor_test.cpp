#include "engine/line/speed_floor.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using namespace std::chrono_literals;
using Clock = SpeedFloor::Clock;

// A floor of 1000 bytes a second over windows of 2 s, on a clock the test
// moves.
TEST(SpeedFloor, CountsOnlyTimeTheTransferIsNotHeld) {
    const Clock::time_point t0{};
    SpeedFloor floor(1000, 2s);
    EXPECT_FALSE(floor.too_slow(t0 + 10s)) << "not started: the head is not in yet";
    floor.start(t0);
    floor.received(1500);
    EXPECT_FALSE(floor.too_slow(t0 + 1900ms)) << "the window is not over";
    EXPECT_TRUE(floor.too_slow(t0 + 2s)) << "1500 bytes in 2 s";

    // Held from 1 s to 9 s: by 10 s, 2 s are counted, and 3000 bytes meet the floor.
    SpeedFloor held(1000, 2s);
    held.start(t0);
    held.hold(t0 + 1s);
    held.hold(t0 + 5s); // a second hold changes nothing
    EXPECT_FALSE(held.too_slow(t0 + 8s)) << "1 s counted";
    held.release(t0 + 9s);
    held.received(3000);
    EXPECT_FALSE(held.too_slow(t0 + 10s)) << "2 s counted, 3000 bytes";
    // The next window starts there: 2 s more with 1999 bytes is too slow.
    held.received(1999);
    EXPECT_FALSE(held.too_slow(t0 + 11s));
    EXPECT_TRUE(held.too_slow(t0 + 12s));

    // Off without a floor or a window.
    for (SpeedFloor off : {SpeedFloor(0, 2s), SpeedFloor(1000, 0s)}) {
        off.start(t0);
        EXPECT_FALSE(off.too_slow(t0 + 1h));
    }
}

} // namespace
} // namespace launcher
