#pragma once

// A small FAT file system for tests of what a FAT or exFAT game folder
// refuses (hard links, permission bits): an image file beside the mount
// point, made by mkfs.vfat (dosfstools) and mounted through a loop device,
// or with fusefat where the kernel has no FAT driver, while the object
// lives (Linux, and only root may mount one). `mounted`
// says whether it worked and `why_not` why not, so a test can skip.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace launcher::test {

class FatDisk {
public:
    // Mounts a 32 MiB FAT file system on `folder`, made if missing.
    explicit FatDisk(const std::filesystem::path& folder) : m_folder(folder) {
        if (::geteuid() != 0) {
            m_why_not = "mounting a FAT image needs root";
            return;
        }
        std::filesystem::create_directories(folder);
        const std::string image = folder.string() + ".img";
        std::filesystem::resize_file(write_file(image, ""), 32u << 20);
        auto made = run_process({"mkfs.vfat", image});
        if (made.exit_code != 0) {
            m_why_not = "mkfs.vfat (dosfstools) could not make a FAT image: " + made.err;
            return;
        }
        // The kernel's own FAT driver, else the FUSE one (fusefat) where the
        // kernel has none, as in some containers.
        auto mounted = run_process({"mount", "-t", "vfat", "-o", "loop", image, folder.string()});
        if (mounted.exit_code != 0) {
            auto fused = run_process({"fusefat", "-o", "rw+", image, folder.string()});
            if (fused.exit_code != 0) {
                m_why_not = "cannot mount a FAT image through a loop device (" + mounted.err + ") nor with fusefat (" +
                            fused.err + ")";
                return;
            }
        }
        m_mounted = true;
    }
    ~FatDisk() {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    FatDisk(const FatDisk&) = delete;
    FatDisk& operator=(const FatDisk&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why_not() const { return m_why_not; }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
    std::string m_why_not;
};

} // namespace launcher::test
