// The CPUs a POSIX process may use: its affinity mask and its cgroup's quota.

#include "platform/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

const fs::path CGROUP_ROOT = "/sys/fs/cgroup";

// A small file's text, empty when it cannot be read.
std::string small_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned affinity_cpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// The process's cgroup v2 folder ("0::/user.slice/…" in /proc/self/cgroup).
fs::path own_cgroup() {
    std::istringstream lines(small_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("0::/") && line.size() > 4)
            return CGROUP_ROOT / fs::path(line.substr(4)).relative_path();
    return CGROUP_ROOT;
}

// The smallest quota of the process's cgroup and those above it (v2), or of
// the cgroup v1 cpu controller's root as a container sees it.
std::optional<unsigned> quota_cpus() {
    std::optional<unsigned> least;
    auto take = [&](std::optional<unsigned> cpus) {
        if (cpus && (!least || *cpus < *least))
            least = cpus;
    };
    std::error_code ec;
    for (fs::path folder = own_cgroup();; folder = folder.parent_path()) {
        if (fs::exists(folder / "cpu.max", ec))
            take(cpus_of_cpu_max(small_file(folder / "cpu.max")));
        if (folder == CGROUP_ROOT || folder == folder.parent_path())
            break;
    }
    for (const char* v1 : {"cpu", "cpu,cpuacct"}) {
        const fs::path folder = CGROUP_ROOT / v1;
        if (fs::exists(folder / "cpu.cfs_quota_us", ec))
            take(cpus_of_cfs_quota(small_file(folder / "cpu.cfs_quota_us"), small_file(folder / "cpu.cfs_period_us")));
    }
    return least;
}

} // namespace

unsigned available_cpus() {
    unsigned cpus = affinity_cpus();
    if (auto quota = quota_cpus())
        cpus = std::min(cpus, *quota);
    return std::max(1u, cpus);
}

} // namespace launcher::platform
