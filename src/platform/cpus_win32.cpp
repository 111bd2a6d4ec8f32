// The CPUs a Windows process may use: its affinity mask and its job's CPU
// rate.

#include "platform/cpus.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "platform/win32.h"

namespace launcher::platform {

namespace {

// The CPUs a hard cap on the job's CPU rate leaves of `all`, or nothing
// without one. The rate is in hundredths of a percent of every CPU.
std::optional<unsigned> job_rate_cpus(unsigned all) {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr))
        return std::nullopt;
    constexpr DWORD CAPPED = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    if ((rate.ControlFlags & CAPPED) != CAPPED || rate.CpuRate == 0)
        return std::nullopt;
    const std::uint64_t share = std::uint64_t{rate.CpuRate} * all;
    return static_cast<unsigned>(share / 10000 + (share % 10000 != 0));
}

} // namespace

unsigned available_cpus() {
    DWORD_PTR process = 0, system = 0;
    unsigned cpus = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        cpus = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    if (cpus == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        cpus = info.dwNumberOfProcessors;
    }
    // The rate is a share of the whole machine, not of the mask.
    const unsigned machine = std::max(cpus, static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(system))));
    if (auto capped = job_rate_cpus(machine))
        cpus = std::min(cpus, *capped);
    return std::max(1u, cpus);
}

} // namespace launcher::platform
