// Free space of a file system on POSIX.

#include "platform/disk_space.h"
#include "platform/os_error.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace launcher::platform {

Result<DiskSpace> disk_space(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return os_error(errno);
    // Counts are in fragments (f_frsize); f_bsize is only the preferred
    // size of a write, and some systems leave f_frsize 0.
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return DiskSpace{static_cast<std::uint64_t>(info.f_bavail) * unit, unit};
}

} // namespace launcher::platform
