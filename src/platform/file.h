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

#include "base/error.h"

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
    // The same at an explicit offset, without moving the file position: a
    // writer that knows where its bytes belong never depends on where an
    // earlier, failed write left the position.
    Result<std::size_t> write_some_at(std::uint64_t offset, std::span<const std::byte> data);
    Result<void> write_all_at(std::uint64_t offset, std::span<const std::byte> data);
    // Cuts the file to `length` bytes (or extends it with zeros).
    Result<void> truncate(std::uint64_t length);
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

// A test's stand-in for a failing disk. While a hook is set, every read,
// write and flush through File, and every sync_folder() and sync_files(),
// first asks it, and fails with the OS error code it returns (0: go on as usual).
// `path` is the folder for FileOp::SyncFolder and the first file for
// FileOp::SyncFiles, empty otherwise. The hook may be called from any
// thread at once; it must outlive the calls that see it.
enum class FileOp { Read, Write, Sync, SyncFolder, SyncFiles };
using FileFaultHook = int (*)(FileOp op, const std::filesystem::path& path);
void set_file_fault_hook(FileFaultHook hook);
// The OS error code the hook gives for `op`, 0 without a hook.
int injected_fault(FileOp op, const std::filesystem::path& path = {});

} // namespace launcher::platform
