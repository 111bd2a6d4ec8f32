#pragma once

// A small file system for tests of a full disk: a tmpfs of a given size
// mounted on an existing folder while the object lives (POSIX, and only
// root may mount one; `mounted` says whether it worked, so a test can skip).
// Whatever was written to it goes with it.

#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace launcher::test {

class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : m_folder(folder) {
        const std::string options = "size=" + std::to_string(bytes);
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
};

inline constexpr const char* CANNOT_MOUNT = "cannot mount a tmpfs (needs root)";

} // namespace launcher::test
