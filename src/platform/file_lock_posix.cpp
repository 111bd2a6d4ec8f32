// Lock files on POSIX, with flock.

#include "platform/file_lock.h"
#include "platform/flock_posix.h"
#include "platform/os_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace launcher::platform {

// Takes the lock with a non-blocking flock on a newly opened descriptor, which the FileLock then
// owns until closing it gives the lock up. open_and_lock packs three outcomes into one
// Result<int>: an error, -1 when another holder has the lock, or the locked descriptor.
// try_acquire turns these into an error, an empty optional and a FileLock.
Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    // Write access although nothing is written: where flock is emulated
    // with record locks (NFS), an exclusive lock needs it.
    auto fd = detail::open_and_lock(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (!fd)
        return std::move(fd).error();
    if (*fd < 0)
        return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(*fd));
}

FileLock::FileLock(FileLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

// m_handle becomes -1 before the close, so a second release() or the destructor after it does
// nothing.
void FileLock::release() {
    if (m_handle >= 0)
        ::close(static_cast<int>(std::exchange(m_handle, -1)));
}

namespace detail {

Result<int> open_and_lock(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, since close may overwrite errno.
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return -1;
        return os_error(error);
    }
    return fd;
}

} // namespace detail

} // namespace launcher::platform
