// GetLastError and its text.

#include "platform/os_error.h"

#include <memory>

#include "platform/win32.h"

namespace launcher::platform {

namespace {

struct LocalFreeDeleter {
    void operator()(wchar_t* text) const { ::LocalFree(text); }
};

} // namespace

std::string system_error_text(int code) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                        FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                    nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                    reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::unique_ptr<wchar_t, LocalFreeDeleter> owner(buffer);
    if (length == 0)
        return "Unknown error " + std::to_string(code);
    // The system's texts end in a full stop and, without the width mask, a
    // line break; the mask turns line breaks into spaces, which go too.
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n'))
        text.remove_suffix(1);
    return win32::narrow(text);
}

// ERROR_DISK_QUOTA_EXCEEDED, which not every SDK's headers name.
constexpr DWORD DISK_QUOTA_EXCEEDED = 1295;

ErrorKind error_kind(int code) {
    switch (static_cast<DWORD>(code)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case DISK_QUOTA_EXCEEDED:
        return ErrorKind::NoSpace;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_WRITE_PROTECT:
        return ErrorKind::FileInUse;
    default:
        return ErrorKind::Other;
    }
}

int last_error() { return static_cast<int>(::GetLastError()); }

} // namespace launcher::platform
