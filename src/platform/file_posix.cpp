// Open files on POSIX.

#include "platform/file.h"
#include "platform/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace launcher::platform {

namespace {

// Carries out File's operations with POSIX calls on the descriptor kept in m_handle, where -1
// means none. Opening, reading, writing and truncating repeat a call that a signal interrupted
// (EINTR) and return other failures as the OS error. Reads, writes and sync() ask the fault hook
// first, so an injected error returns before the system is touched. Moving from a File and close()
// both leave -1 behind, which keeps the destructor from closing the descriptor again.
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

} // namespace

Result<File> File::open(const std::filesystem::path& path, OpenMode mode) {
    // Close-on-exec in every mode, so programs started later do not inherit the descriptor.
    int flags = O_CLOEXEC;
    switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::WriteExisting: flags |= O_WRONLY; break;
    case OpenMode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::WriteExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    return File(fd);
}

File::File(File&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open())
            ::close(fd_of(m_handle));
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

File::~File() {
    if (is_open())
        ::close(fd_of(m_handle));
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
    if (int fault = injected_fault(FileOp::Read))
        return os_error(fault);
    for (;;) {
        ssize_t n = ::read(fd_of(m_handle), buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return os_error(errno);
    }
}

Result<std::size_t> File::write_some(std::span<const std::byte> data) {
    if (int fault = injected_fault(FileOp::Write))
        return os_error(fault);
    for (;;) {
        ssize_t n = ::write(fd_of(m_handle), data.data(), data.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return os_error(errno);
    }
}

Result<std::size_t> File::write_some_at(std::uint64_t offset, std::span<const std::byte> data) {
    if (int fault = injected_fault(FileOp::Write))
        return os_error(fault);
    for (;;) {
        ssize_t n = ::pwrite(fd_of(m_handle), data.data(), data.size(), static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return os_error(errno);
    }
}

Result<void> File::truncate(std::uint64_t length) {
    for (;;) {
        if (::ftruncate(fd_of(m_handle), static_cast<off_t>(length)) == 0)
            return {};
        if (errno != EINTR)
            return os_error(errno);
    }
}

Result<void> File::seek(std::uint64_t offset) {
    if (::lseek(fd_of(m_handle), static_cast<off_t>(offset), SEEK_SET) < 0)
        return os_error(errno);
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_of(m_handle), &st) != 0)
        return os_error(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::sync() {
    if (int fault = injected_fault(FileOp::Sync))
        return os_error(fault);
    if (::fsync(fd_of(m_handle)) != 0)
        return os_error(errno);
    return {};
}

// On Linux this only starts writing out dirty pages; it does not write the file's metadata, so
// durability still rests on sync().
void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    (void)::sync_file_range(fd_of(m_handle), static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

bool File::set_unbuffered(bool on) {
#if defined(__linux__) && defined(O_DIRECT)
    int flags = ::fcntl(fd_of(m_handle), F_GETFL);
    if (flags < 0)
        return false;
    // Only the O_DIRECT bit changes; the other status flags are written back as read. If the bit
    // already stands as asked, wanted equals flags and the second fcntl is skipped.
    int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    return wanted == flags || ::fcntl(fd_of(m_handle), F_SETFL, wanted) == 0;
#else
    // Nothing can be switched here, so off already holds and on is refused.
    return !on;
#endif
}

Result<void> File::close() {
    // The handle is given up before the close, so the destructor does not retry a failed one.
    // EINTR counts as closed: Linux has released the descriptor by then, and a second close could
    // hit one that another thread has just opened.
    int fd = fd_of(std::exchange(m_handle, -1));
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return os_error(errno);
    return {};
}

} // namespace launcher::platform
