// Waiting for a lock file, on every system.

#include "platform/file_lock.h"

#include <thread>

namespace launcher::platform {

// Calls try_acquire every 5 ms until it yields a lock or an error, or the deadline passes; the
// first try precedes the clock check, so a zero wait still tries once.
Result<std::optional<FileLock>> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto lock = try_acquire(path);
        if (!lock || *lock || std::chrono::steady_clock::now() >= until)
            return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace launcher::platform
