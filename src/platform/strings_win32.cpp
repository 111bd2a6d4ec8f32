// UTF-8 and UTF-16 conversions of the Windows side.

#include "platform/win32.h"

#include <climits>

namespace launcher::platform::win32 {

namespace fs = std::filesystem;

// The first call measures and the second fills; passing the size explicitly keeps a terminating
// null out of the count. Empty input, or input longer than INT_MAX, gives an empty string.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX)
        return {};
    int size = static_cast<int>(utf8.size());
    int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX)
        return {};
    int size = static_cast<int>(utf16.size());
    int length = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring file_api_path(const fs::path& path) {
    std::wstring text = path.native();
    // Already in the long form; a second prefix would make the path invalid.
    if (text.starts_with(LR"(\\?\)"))
        return text;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (!ec)
        text = absolute.native();
    for (wchar_t& c : text)
        if (c == L'/')
            c = L'\\';
    // The classic limit counts the terminating null; folders must leave
    // room for an 8.3 name (12 characters) besides.
    if (text.size() < static_cast<std::size_t>(MAX_PATH - 12))
        return text;
    // \\?\ turns off the system's own clean-up, so "." and ".." must go now.
    text = fs::path(text).lexically_normal().native();
    // \\server\share\x becomes \\?\UNC\server\share\x, whereas C:\x becomes \\?\C:\x.
    if (text.starts_with(LR"(\\)"))
        return LR"(\\?\UNC\)" + text.substr(2);
    return LR"(\\?\)" + text;
}

} // namespace launcher::platform::win32
