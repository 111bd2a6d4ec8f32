#pragma once

// An open file: the one owner of an OS file handle, closed when it goes.
//
// Reads and writes go straight to the system, without a buffering layer of
// our own; callers that want buffering keep their own buffer. Errors are the
// OS error of the failing call, without context: callers add the path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.h"

namespace launcher::platform {

enum class OpenMode {
    Read,           // existing file, read only
    WriteExisting,  // existing file, write only, content kept
    WriteTruncate,  // created if missing, truncated to zero length
    WriteExclusive, // created, failing if anything exists at the path
};

class File {
public:
    static Result<File> open(const std::filesystem::path& path, OpenMode mode);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Reads up to buffer.size() bytes; 0 means end of file.
    Result<std::size_t> read(std::span<std::byte> buffer);
    // Writes every byte or fails.
    Result<void> write_all(std::span<const std::byte> data);
    // One write call: how many bytes it took, which may be fewer than asked.
    Result<std::size_t> write_some(std::span<const std::byte> data);
    Result<void> seek(std::uint64_t offset);
    Result<std::uint64_t> size() const;
    // Flushes the file's data and metadata to the storage device.
    Result<void> sync();
    // Asks the system to start writing `length` bytes from `offset` to the
    // storage device and returns at once, so that a later sync() has less
    // to wait for. A hint: nothing is reported, and where the system has no
    // such request it does nothing.
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    // Turns writes that bypass the system's file cache on or off, where the
    // system and the file system allow it, and says whether they are now as
    // asked. Such a write copies nothing into memory the system must later
    // write back: the device reads the caller's buffer. Its address, length
    // and file offset must each be a multiple of UNBUFFERED_ALIGNMENT, or it
    // fails (EINVAL on Linux); sync() still makes it durable.
    bool set_unbuffered(bool on);
    static constexpr std::size_t UNBUFFERED_ALIGNMENT = 4096;
    // Closes the handle, reporting an error the close itself gives.
    Result<void> close();

    bool is_open() const { return m_handle >= 0; }

private:
    explicit File(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle = -1;
};

} // namespace launcher::platform
