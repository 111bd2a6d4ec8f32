// Durable writes, replacements and folder operations on Windows.

#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/win32.h"

#include <sddl.h>

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

Error last_os_error() { return os_error(static_cast<int>(::GetLastError())); }

// Removes a temporary file when it goes, unless kept.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : m_path(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        if (!m_path.empty())
            ::DeleteFileW(win32::file_api_path(m_path).c_str());
    }
    void keep() { m_path.clear(); }

private:
    fs::path m_path;
};

// A name no other writer in this or another process picks at the same
// time: process id, a per-process counter and the clock, as on POSIX.
fs::path temp_name_beside(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    std::wstring target = path.filename().native().substr(0, 128);
    std::wstring suffix = win32::widen(fmt::format(".{}-{}-{:x}.tmp", ::GetCurrentProcessId(), counter++,
                                                   static_cast<unsigned long long>(ticks) & 0xffffffu));
    return path.parent_path() / (L"." + target + suffix);
}

Result<File> create_temp_beside(const fs::path& path, fs::path& temp) {
    for (int attempt = 0;; ++attempt) {
        temp = temp_name_beside(path);
        auto file = File::open(temp, OpenMode::WriteExclusive);
        if (file || file.error().os_code() != ERROR_FILE_EXISTS || attempt == 100)
            return file;
    }
}

// Clears the read-only attribute of the file at `path` when it has it; the
// attributes it had then, 0 when there was none to clear.
DWORD clear_read_only(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    const DWORD cleared = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (!::SetFileAttributesW(path.c_str(), cleared ? cleared : FILE_ATTRIBUTE_NORMAL))
        return 0;
    return attributes;
}

// Runs `step`, which replaces or removes the file at `path`. Windows
// refuses both for a file with the read-only attribute, which players and
// their tools set on game files; the launcher owns the files it installs,
// so it clears the attribute and runs `step` once more. When that fails
// too, the attribute is put back and the second error reported.
template <typename Step>
Result<void> despite_read_only(const std::wstring& path, Step step) {
    if (step())
        return {};
    DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
        if (const DWORD had = clear_read_only(path)) {
            if (step())
                return {};
            code = ::GetLastError();
            ::SetFileAttributesW(path.c_str(), had);
        }
    }
    return os_error(static_cast<int>(code));
}

// The rename that every durable replacement ends with: MOVEFILE_WRITE_THROUGH
// returns only once the new name is on the storage device, which is what
// syncing the folder gives on POSIX. The new file keeps its own attributes,
// so a read-only file replaced is not read-only afterwards.
Result<void> move_replacing(const fs::path& from, const fs::path& to) {
    const std::wstring source = win32::file_api_path(from);
    const std::wstring target = win32::file_api_path(to);
    return despite_read_only(target, [&] {
        return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    });
}

} // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data) {
    return write_file_atomic_from(path, [&](File& file) { return file.write_all(std::as_bytes(std::span(data))); });
}

Result<void> write_file_atomic_from(const std::filesystem::path& path, const std::function<Result<void>(File&)>& fill) {
    fs::path temp;
    auto file = create_temp_beside(path, temp);
    if (!file)
        return std::move(file).error();
    TempFileGuard guard(temp);

    if (auto r = fill(*file); !r)
        return r;
    if (auto r = file->sync(); !r)
        return r;
    if (auto r = file->close(); !r)
        return r;
    if (auto r = move_replacing(temp, path); !r)
        return r;
    guard.keep();
    return {};
}

// Windows has no flush of a folder's entries; the renames of this layer are
// written through (see move_replacing), so what is left is to report a
// folder that is not there, as the POSIX side does.
Result<void> sync_folder(const std::filesystem::path& dir) {
    if (int fault = injected_fault(FileOp::SyncFolder, dir))
        return os_error(fault);
    DWORD attributes = ::GetFileAttributesW(win32::file_api_path(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return last_os_error();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return os_error(ERROR_DIRECTORY);
    return {};
}

// Windows has no flush of a whole volume short of administrator rights, so
// each file is flushed on its own.
Result<void> sync_files(const std::vector<std::filesystem::path>& files) {
    if (int fault = injected_fault(FileOp::SyncFiles, files.empty() ? std::filesystem::path() : files.front()))
        return os_error(fault);
    for (const auto& path : files) {
        win32::Handle file(::CreateFileW(win32::file_api_path(path).c_str(), GENERIC_WRITE, win32::SHARE_ALL,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid())
            return last_os_error();
        if (!::FlushFileBuffers(file.get()))
            return last_os_error();
    }
    return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return move_replacing(from, to);
}

Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::wstring source = win32::file_api_path(from);
    const std::wstring target = win32::file_api_path(to);
    auto copied = despite_read_only(
        target, [&] { return ::CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr, 0); });
    // CopyFileExW copies the attributes: a copy of a read-only file would be
    // one the launcher could not replace later.
    if (copied)
        (void)clear_read_only(target);
    return copied;
}

Result<void> link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::CreateHardLinkW(win32::file_api_path(to).c_str(), win32::file_api_path(from).c_str(), nullptr))
        return last_os_error();
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    const std::wstring target = win32::file_api_path(path);
    return despite_read_only(target, [&] { return ::DeleteFileW(target.c_str()); });
}

Result<bool> remove_empty_folder(const std::filesystem::path& path) {
    if (::RemoveDirectoryW(win32::file_api_path(path).c_str()))
        return true;
    if (::GetLastError() == ERROR_DIR_NOT_EMPTY)
        return false;
    return last_os_error();
}

Result<void> create_folders(const std::filesystem::path& dir, std::vector<std::filesystem::path>* created) {
    // Walks up to the first folder that exists, then creates downwards, so
    // that each failure is the OS error of the folder that could not be made.
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (ec)
        absolute = dir;
    fs::path at = absolute.lexically_normal();
    if (!at.has_filename())
        at = at.parent_path(); // a trailing separator
    std::vector<fs::path> missing;
    for (;;) {
        DWORD attributes = ::GetFileAttributesW(win32::file_api_path(at).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return os_error(ERROR_DIRECTORY);
            break;
        }
        missing.push_back(at);
        fs::path parent = at.parent_path();
        if (parent.empty() || parent == at)
            break;
        at = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!::CreateDirectoryW(win32::file_api_path(*it).c_str(), nullptr)) {
            if (::GetLastError() != ERROR_ALREADY_EXISTS)
                return last_os_error();
            continue; // made by someone else meanwhile
        }
        if (created)
            created->push_back(*it);
    }
    return {};
}

Result<std::uint64_t> file_system_id(const std::filesystem::path& path) {
    // Backup semantics open folders as well as files; no access is asked.
    win32::Handle handle(::CreateFileW(win32::file_api_path(path).c_str(), 0, win32::SHARE_ALL, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid())
        return last_os_error();
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle.get(), &info))
        return last_os_error();
    return static_cast<std::uint64_t>(info.dwVolumeSerialNumber);
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    win32::Handle handle(::CreateFileW(win32::file_api_path(path).c_str(), 0, win32::SHARE_ALL, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid())
        return last_os_error();
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle.get(), &info))
        return last_os_error();
    return FileIdentity{static_cast<std::uint64_t>(info.dwVolumeSerialNumber),
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) {
    std::wstring pattern = win32::file_api_path(dir);
    if (!pattern.ends_with(L'\\'))
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // A drive's root with nothing in it has no "." to find either.
        const Error error = last_os_error();
        const DWORD attributes = ::GetFileAttributesW(win32::file_api_path(dir).c_str());
        if (error.os_code() == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return std::vector<FolderEntry>{};
        return error;
    }
    struct SearchOwner {
        HANDLE handle;
        ~SearchOwner() { ::FindClose(handle); }
    } owner{search};
    std::vector<FolderEntry> entries;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entries.push_back({dir / name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(search, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES)
        return last_os_error();
    return entries;
}

bool is_link(const std::filesystem::path& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(win32::file_api_path(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    ::FindClose(search);
    // The tag says what kind of reparse point it is: links and junctions
    // are name surrogates; other tags (deduplicated or cloud files) are
    // files where they stand.
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(found.dwReserved0);
}

Result<void> create_private_file(const std::filesystem::path& path, std::string_view data) {
    // A protected access list (nothing inherited from the folder) with one
    // entry: full access for the file's owner, the user who creates it.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return last_os_error();
    std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    win32::Handle file(::CreateFileW(win32::file_api_path(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return last_os_error();
    auto write = [&]() -> Result<void> {
        for (std::size_t done = 0; done < data.size();) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(file.get(), data.data() + done, chunk, &written, nullptr))
                return last_os_error();
            done += written;
        }
        if (!::FlushFileBuffers(file.get()))
            return last_os_error();
        return {};
    };
    auto written = write();
    // Closed first: the file was opened without sharing, so it cannot be
    // deleted while the handle is open.
    file.reset();
    if (!written)
        ::DeleteFileW(win32::file_api_path(path).c_str());
    return written;
}

} // namespace launcher::platform
