/*
 * Checks how many CPUs the launcher counts for itself on Linux, from cgroup limits and from the
 * scheduler's affinity mask. The quota parsers get plain text, so their tables need no real
 * cgroup; the affinity test changes the calling thread's mask and puts it back.
 */
#include "platform/cpus.h"

#include <sched.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

TEST(AvailableCpus, ReadsCgroupQuotasRoundedUp) {
    struct Row {
        const char* text;
        std::optional<unsigned> cpus;
    };
    const Row cpu_max[] = {
        {"max 100000\n", std::nullopt}, // no limit
        {"200000 100000\n", 2},
        {"150000 100000", 2}, // one and a half CPUs' time: a second thread still gains
        {"50000 100000\n", 1},
        {"1 100000", 1},
        {"100000 100000", 1},
        {"  300000   100000  \n", 3},
        {"1600000 100000", 16},
        {"", std::nullopt},
        {"200000", std::nullopt},
        {"0 100000", std::nullopt},
        {"200000 0", std::nullopt},
        {"-1 100000", std::nullopt},
        {"2e5 100000", std::nullopt},
    };
    // Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 1 / 100000 still gives 1.
    // A missing, zero, negative or malformed number gives no limit instead of an error.
    for (const Row& row : cpu_max)
        EXPECT_EQ(cpus_of_cpu_max(row.text), row.cpus) << '"' << row.text << '"';

    struct V1Row {
        const char* quota;
        const char* period;
        std::optional<unsigned> cpus;
    };
    const V1Row cfs[] = {
        {"-1\n", "100000\n", std::nullopt}, // no limit
        {"250000\n", "100000\n", 3},
        {"50000", "100000", 1},
        {"200000", "", std::nullopt},
        {"x", "100000", std::nullopt},
    };
    for (const V1Row& row : cfs)
        EXPECT_EQ(cpus_of_cfs_quota(row.quota, row.period), row.cpus) << row.quota << " / " << row.period;
}

// The affinity mask counts: this thread's, set to one CPU for the test.
TEST(AvailableCpus, FollowTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    // A running thread has at least one CPU in its mask, so the search ends.
    while (!CPU_ISSET(first, &before))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned cpus = available_cpus();
    // Restored before the count is checked, so later tests get the full mask back.
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(cpus, 1u);
    EXPECT_GE(available_cpus(), 1u);
    // An upper bound only, since a cgroup quota may allow fewer CPUs than the mask.
    EXPECT_LE(available_cpus(), static_cast<unsigned>(CPU_COUNT(&before)));
}

} // namespace
} // namespace launcher::platform
