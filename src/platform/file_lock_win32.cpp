// Lock files on Windows, opened without sharing.

#include "platform/file_lock.h"

#include <utility>

#include "platform/os_error.h"
#include "platform/win32.h"

namespace launcher::platform {

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

} // namespace

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    // OPEN_ALWAYS creates the file when missing and never truncates it. The
    // handle is not inheritable, so programs we start do not keep the lock.
    win32::Handle file(::CreateFileW(win32::file_api_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     win32::SHARE_ALL, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return os_error(static_cast<int>(::GetLastError()));

    // The whole file, however long it ever gets: the lock covers the byte
    // range [0, 2^64), including bytes that do not exist yet.
    OVERLAPPED at{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            return std::optional<FileLock>();
        return os_error(static_cast<int>(error));
    }
    // Closing the handle drops the lock, so the lock lives as long as it.
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(file.release())));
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

void FileLock::release() {
    if (m_handle >= 0)
        ::CloseHandle(handle_of(std::exchange(m_handle, -1)));
}

} // namespace launcher::platform
