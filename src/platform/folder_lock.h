#pragma once

// An exclusive lock tied to a folder, held for as long as its owner lives.
//
// The lock is advisory: it keeps out other `FolderLock`s on the same folder
// (in this or any other process, of any user who can open the folder), not
// readers or writers of what the folder holds. Once released it has left
// nothing in the folder that was not there before, and a holder that
// crashes blocks nobody: the system drops the lock when the holder's process
// ends, however it ends. Programs the holder starts do not inherit it.
//
// POSIX: the folder itself is opened (read-only, as a folder) and locked
// with flock, so nothing is created at all. Locks conflict between separate
// opens even inside one process. Where flock is emulated with record locks
// (NFS), an exclusive lock on a read-only descriptor is refused (EBADF);
// that is an error, not "held by another".
//
// Windows: an open folder cannot be locked this way, so the lock is a file
// opened inside the launcher's staging folder `<folder>/.launcher-patch`
// (creating the staging folder when missing) with share mode 0 and FILE_FLAG_DELETE_ON_CLOSE. A second open
// fails with a sharing violation (nothing, as busy); the system deletes the
// file when the handle closes, even when the process dies, so nothing is
// left behind. Releasing removes the staging folder again when that leaves
// it empty, so a run that downloaded nothing leaves no folder either.
//
// Used from one thread at a time; moving hands the lock over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace launcher::platform {

// The folder inside a locked folder that holds the lock file on Windows:
// the launcher's staging folder, which no game file may use.
inline constexpr std::string_view LOCK_FILE_FOLDER = ".launcher-patch";

class FolderLock {
public:
    // Takes the lock of the existing folder `folder` without waiting.
    // Nothing when another holder has it; an error for every other failure
    // (the OS error of the open or lock call, without context: a missing
    // folder, a file in its place, no permission).
    static Result<std::optional<FolderLock>> try_acquire(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // Gives the lock up; the destructor does the same.
    void release();
    bool held() const { return m_handle >= 0; }

private:
    explicit FolderLock(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle = -1;
};

} // namespace launcher::platform
