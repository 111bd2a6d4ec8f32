// Folder locks on Windows: a lock file inside the staging folder.

#include "platform/folder_lock.h"

#include <utility>

#include "platform/os_error.h"
#include "platform/win32.h"

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

// Inside the staging folder, whose names the manifest can never use.
constexpr std::wstring_view LOCK_FILE_NAME = L"folder.lock";

fs::path staging_of(const fs::path& folder) { return folder / fs::path(LOCK_FILE_FOLDER); }

} // namespace

// A folder cannot be opened and locked the way POSIX flock does it, so the
// lock is a file in the staging folder opened with no sharing at all: a
// second open anywhere fails with a sharing violation. The system deletes
// the file when its last handle closes, also when the process dies.
Result<std::optional<FolderLock>> FolderLock::try_acquire(const std::filesystem::path& folder) {
    DWORD attributes = ::GetFileAttributesW(win32::file_api_path(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return os_error(static_cast<int>(::GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return os_error(ERROR_DIRECTORY);

    fs::path staging = staging_of(folder);
    if (!::CreateDirectoryW(win32::file_api_path(staging).c_str(), nullptr)) {
        DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            return os_error(static_cast<int>(error));
        // Something by that name: it has to be a folder.
        DWORD found = ::GetFileAttributesW(win32::file_api_path(staging).c_str());
        if (found == INVALID_FILE_ATTRIBUTES)
            return os_error(static_cast<int>(::GetLastError()));
        if (!(found & FILE_ATTRIBUTE_DIRECTORY))
            return os_error(ERROR_DIRECTORY);
    }

    // Not inheritable (no security attributes), so programs we start do
    // not keep the folder locked.
    win32::Handle file(::CreateFileW(win32::file_api_path(staging / LOCK_FILE_NAME).c_str(),
                                     GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file.valid()) {
        DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            return std::optional<FolderLock>();
        return os_error(static_cast<int>(error));
    }
    return std::optional<FolderLock>(FolderLock(reinterpret_cast<std::intptr_t>(file.release())));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
    if (m_handle < 0)
        return;
    HANDLE file = reinterpret_cast<HANDLE>(std::exchange(m_handle, -1));
    // The handle knows where its folder is even if the game folder was
    // renamed meanwhile; the path we were given may no longer lead there.
    std::wstring name(32768, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    ::CloseHandle(file);
    if (length == 0 || length >= name.size())
        return;
    name.resize(length);
    // Only succeeds when the run left the staging folder empty.
    fs::path staging = fs::path(name).parent_path();
    ::RemoveDirectoryW(staging.c_str());
}

} // namespace launcher::platform
