// Folder locks on POSIX: flock on the folder itself.

#include "platform/flock_posix.h"
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace launcher::platform {

// O_DIRECTORY makes the open fail when a file stands in the folder's place. A descriptor of -1
// means the lock is busy and becomes an empty optional, not an error.
Result<std::optional<FolderLock>> FolderLock::try_acquire(const std::filesystem::path& folder) {
    auto fd = detail::open_and_lock(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd)
        return std::move(fd).error();
    if (*fd < 0)
        return std::optional<FolderLock>();
    return std::optional<FolderLock>(FolderLock(*fd));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // Closes the lock held so far; overwriting the handle instead would leave that folder
        // locked until the process ends.
        release();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
    // Closing drops the flock; the -1 left behind makes a repeated release do nothing.
    if (m_handle >= 0)
        ::close(static_cast<int>(std::exchange(m_handle, -1)));
}

} // namespace launcher::platform
