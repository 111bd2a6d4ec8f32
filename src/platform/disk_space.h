#pragma once

// How much a file system can still take, asked before a download so that it
// fails at once rather than after filling the disk.
//
// Any thread.

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace launcher::platform {

struct DiskSpace {
    // Bytes this user may still write: the system's reserve for the
    // administrator and any quota already taken off.
    std::uint64_t available = 0;
    // The unit the file system allocates files in (a block or cluster):
    // every file takes a whole number of them.
    std::uint64_t block_size = 0;
};

// The space of the file system that holds the existing folder `folder`.
// Reports the OS error, without context.
Result<DiskSpace> disk_space(const std::filesystem::path& folder);

} // namespace launcher::platform
