// Open files on Windows.

#include "platform/file.h"

#include <algorithm>
#include <utility>

#include "platform/os_error.h"
#include "platform/win32.h"

namespace launcher::platform {

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Error last_os_error() { return os_error(static_cast<int>(::GetLastError())); }

} // namespace

Result<File> File::open(const std::filesystem::path& path, OpenMode mode) {
    DWORD access = GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
    case OpenMode::Read: access = GENERIC_READ; break;
    case OpenMode::WriteExisting: break;
    case OpenMode::WriteTruncate: disposition = CREATE_ALWAYS; break;
    case OpenMode::WriteExclusive: disposition = CREATE_NEW; break;
    }
    // Shared for everything, as a descriptor is on POSIX: a staging file
    // that is open may still be renamed into place by its owner, and the
    // handle is never inherited by programs we start.
    HANDLE handle = ::CreateFileW(win32::file_api_path(path).c_str(), access, win32::SHARE_ALL, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_os_error();
    return File(reinterpret_cast<std::intptr_t>(handle));
}

File::File(File&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open())
            ::CloseHandle(handle_of(m_handle));
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

File::~File() {
    if (is_open())
        ::CloseHandle(handle_of(m_handle));
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
    if (int fault = injected_fault(FileOp::Read))
        return os_error(fault);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_of(m_handle), buffer.data(), want, &got, nullptr)) {
        // A pipe whose writer has gone reads as its end, as on POSIX.
        if (::GetLastError() == ERROR_BROKEN_PIPE)
            return std::size_t{0};
        return last_os_error();
    }
    return static_cast<std::size_t>(got);
}

Result<std::size_t> File::write_some(std::span<const std::byte> data) {
    if (int fault = injected_fault(FileOp::Write))
        return os_error(fault);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(m_handle), data.data(), want, &wrote, nullptr))
        return last_os_error();
    return static_cast<std::size_t>(wrote);
}

Result<std::size_t> File::write_some_at(std::uint64_t offset, std::span<const std::byte> data) {
    if (int fault = injected_fault(FileOp::Write))
        return os_error(fault);
    // A synchronous handle writes at the offset the OVERLAPPED names (and
    // moves its position past the bytes written, which nothing here uses).
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(m_handle), data.data(), want, &wrote, &at))
        return last_os_error();
    return static_cast<std::size_t>(wrote);
}

Result<void> File::truncate(std::uint64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFileInformationByHandle(handle_of(m_handle), FileEndOfFileInfo, &end, sizeof end))
        return last_os_error();
    return {};
}

Result<void> File::seek(std::uint64_t offset) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_of(m_handle), distance, nullptr, FILE_BEGIN))
        return last_os_error();
    return {};
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_of(m_handle), &size))
        return last_os_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> File::sync() {
    if (int fault = injected_fault(FileOp::Sync))
        return os_error(fault);
    if (::FlushFileBuffers(handle_of(m_handle)))
        return {};
    // FlushFileBuffers wants write access, which a file opened for reading
    // lacks. The cache it empties belongs to the file, not the handle, so
    // a second handle with write access flushes the same data.
    if (::GetLastError() != ERROR_ACCESS_DENIED)
        return last_os_error();
    win32::Handle writer(::ReOpenFile(handle_of(m_handle), GENERIC_WRITE, win32::SHARE_ALL, 0));
    if (!writer.valid())
        return last_os_error();
    if (!::FlushFileBuffers(writer.get()))
        return last_os_error();
    return {};
}

// Windows has no request to start write-back without waiting for it; the
// cache manager writes dirty pages behind on its own.
void File::start_writeback(std::uint64_t, std::uint64_t) {}

// A handle opened without FILE_FLAG_NO_BUFFERING cannot be switched to it:
// writes stay cached here.
bool File::set_unbuffered(bool on) { return !on; }

Result<void> File::close() {
    HANDLE handle = handle_of(std::exchange(m_handle, -1));
    if (handle != INVALID_HANDLE_VALUE && !::CloseHandle(handle))
        return last_os_error();
    return {};
}

} // namespace launcher::platform
