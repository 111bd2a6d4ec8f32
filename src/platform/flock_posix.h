#pragma once

// The one way the POSIX locks take flock: open, then lock without waiting.
// Private to src/platform.

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace launcher::platform::detail {

// Opens `path` with `flags` (and `mode` when creating) and takes an
// exclusive flock on it without waiting. Gives the descriptor, which the
// caller then owns, or -1 when another holder has the lock (nothing stays
// open then), or the OS error of the open or the lock.
Result<int> open_and_lock(const std::filesystem::path& path, int flags, mode_t mode = 0);

} // namespace launcher::platform::detail
