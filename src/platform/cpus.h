#pragma once

// How many threads a pool of CPU-bound work should have: the CPUs this
// process may run on at once, which std::thread::hardware_concurrency()
// does not tell (it counts the machine's, ignoring an affinity mask such as
// `taskset` sets, and a container's CPU quota).
//
// Any thread.

#include <optional>
#include <string_view>

namespace launcher::platform {

// The CPUs the process may use: those its affinity mask allows, fewer when
// a CPU quota grants less time than that (POSIX: the cgroup v2 cpu.max of
// the process's cgroup and the ones above it, or the cgroup v1
// cpu.cfs_quota_us / cpu.cfs_period_us; Windows: a job object's hard CPU
// rate), rounded up; at least 1. Asked anew each call (a few system calls
// and small reads): callers that ask often keep the figure.
unsigned available_cpus();

// The CPUs a cgroup v2 cpu.max grants ("150000 100000": 2, a quota of 1.5
// periods rounded up), or nothing for "max" (no limit) or text that is not
// that file's form. At least 1.
std::optional<unsigned> cpus_of_cpu_max(std::string_view text);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us ("-1":
// no limit).
std::optional<unsigned> cpus_of_cfs_quota(std::string_view quota, std::string_view period);

} // namespace launcher::platform
