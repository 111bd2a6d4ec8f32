#pragma once

// An exclusive lock on a lock file, held for as long as its owner lives.
//
// The lock is advisory and whole-file: it keeps out other `FileLock`s on the
// same file (in this or any other process), not readers or writers. The file
// is created when missing but never truncated, written or removed; only the
// lock on it matters, so a file left behind by a crashed holder blocks
// nobody. The system drops the lock when the holder's process ends, however
// it ends. Programs the holder starts do not inherit it.
//
// Used from one thread at a time; moving hands the lock over.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace launcher::platform {

class FileLock {
public:
    // Opens `path` (creating it empty when missing) and takes the lock
    // without waiting. Nothing when another holder has it; an error for
    // every other failure (the OS error of the open or lock call, without
    // context). The file is closed again in both cases.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

    // try_acquire again and again for up to `wait`, a few milliseconds
    // apart: nothing when another holder still has it by then.
    static Result<std::optional<FileLock>> acquire(const std::filesystem::path& path, std::chrono::milliseconds wait);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Gives the lock up by closing the file; the destructor does the same.
    void release();
    bool held() const { return m_handle >= 0; }

private:
    explicit FileLock(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle = -1;
};

} // namespace launcher::platform
