// Free space of a volume on Windows.

#include "platform/disk_space.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include "platform/os_error.h"
#include "platform/win32.h"

namespace launcher::platform {

Result<DiskSpace> disk_space(const std::filesystem::path& folder) {
    // Both calls below want the root of the volume, with its trailing
    // backslash (a drive "C:\", a share "\\server\share\" or the folder a
    // volume is mounted on); GetVolumePathNameW finds it for any path below
    // it, \\?\ form included.
    const std::wstring path = win32::file_api_path(folder);
    std::wstring root(std::max<std::size_t>(path.size() + 2, MAX_PATH + 1), L'\0');
    if (!::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return os_error(static_cast<int>(::GetLastError()));
    root.resize(std::wcslen(root.c_str()));

    // What the calling user may still write, after quotas.
    ULARGE_INTEGER available{}, total{}, total_free{};
    if (!::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &total_free))
        return os_error(static_cast<int>(::GetLastError()));

    // The cluster size. Some network shares do not say; NTFS's usual
    // cluster then stands in.
    std::uint64_t cluster = 4096;
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
    if (::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters) &&
        sectors_per_cluster != 0 && bytes_per_sector != 0)
        cluster = static_cast<std::uint64_t>(sectors_per_cluster) * bytes_per_sector;
    return DiskSpace{static_cast<std::uint64_t>(available.QuadPart), cluster};
}

} // namespace launcher::platform
