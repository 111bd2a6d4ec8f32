#pragma once

// OS error codes of the failures the tests provoke, where POSIX and Windows
// report one failure with different codes.

namespace launcher::test {

// Windows' codes, by the names its headers give them.
namespace win {
inline constexpr int FILE_NOT_FOUND = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr int PATH_NOT_FOUND = 3;  // ERROR_PATH_NOT_FOUND: a folder on the way is missing or a file
inline constexpr int ACCESS_DENIED = 5;   // ERROR_ACCESS_DENIED: also a folder opened or replaced as a file
inline constexpr int DIRECTORY = 267;     // ERROR_DIRECTORY: a file where a folder is needed
} // namespace win

// `posix` on POSIX systems, `windows` on Windows.
constexpr int os_code([[maybe_unused]] int posix, [[maybe_unused]] int windows) {
#ifdef _WIN32
    return windows;
#else
    return posix;
#endif
}

} // namespace launcher::test
