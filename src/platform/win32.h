#pragma once

// Helpers shared by the Windows side of the platform layer only (the
// *_win32.cpp files); nothing outside src/platform includes this.
//
// The system speaks UTF-16; the rest of the launcher speaks UTF-8 strings
// and std::filesystem paths. Conversions happen here, at the OS call.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace launcher::platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The form of `path` to hand to a file API: absolute, with backslashes, and
// with the \\?\ prefix once it is too long for the classic limit, so that
// paths beyond MAX_PATH work whether or not long paths are enabled on the
// machine. Short paths are passed as they are (made absolute), which keeps
// error texts and relative-path behaviour as the user expects.
std::wstring file_api_path(const std::filesystem::path& path);

// The one owner of a kernel handle (files, processes, events): closed with
// CloseHandle when it goes. INVALID_HANDLE_VALUE and null both mean "none".
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    bool valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset() {
        if (valid())
            ::CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// Every share mode: others may read, write, rename and delete a file we
// have open, as on POSIX.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

} // namespace launcher::platform::win32
