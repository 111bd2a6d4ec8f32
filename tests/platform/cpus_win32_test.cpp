#include "platform/cpus.h"

#include <windows.h>

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

// The process's affinity mask counts: set to one CPU for the test.
TEST(AvailableCpus, FollowTheProcessAffinityMask) {
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(available_cpus(), static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process))));
    const DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    const unsigned one = available_cpus();
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
    EXPECT_EQ(one, 1u);
}

} // namespace
} // namespace launcher::platform
