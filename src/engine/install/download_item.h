#pragma once

// What a download is given and what it gives back (download_plan in
// engine/patch_download.h): the items of its plan and its totals, with the
// two figures every part of a run goes by, the write buffer of a small
// transfer and the bytes between two Updating events. Apart from the run
// itself, so that the parts beneath it (the staging, the writers, the
// installation) need not see the check it serves.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace launcher {

struct ManifestFile; // engine/manifest/manifest.h

inline constexpr std::size_t WRITE_BUFFER = 8 * 1024;
inline constexpr std::uint64_t PROGRESS_STEP = 1024 * 1024;

struct DownloadItem {
    const ManifestFile* entry;
    std::filesystem::path dest;
};

struct DownloadTotals {
    std::uint64_t files_downloaded = 0;
    // The installed files' sizes; with chunks (used_chunks), what crossed
    // the line.
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t bytes_reused = 0; // copied from files on disk into updated files
    bool used_chunks = false;       // a file was put together from chunks
};

} // namespace launcher
