// A stand-in for the game on Windows: records the folder it runs in and the
// arguments it was given, as the system split its command line, in
// record.txt beside itself (UTF-8, one "cwd:" line, then one "arg:[…]" line
// per argument; written whole through a rename, so a reader never sees half
// of it). While a file "hold" lies beside it, it keeps running, so tests can
// act on a running program; it ends once "hold" is removed. When "hold"
// names a file (a path relative to the probe's folder, in ASCII), the probe
// keeps that file open without sharing while it runs, as a game holds its
// data, from before it writes record.txt.

#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The first bytes of a small file; nothing when it is missing.
std::string read_all(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    char buffer[512];
    DWORD read = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &read, nullptr))
        read = 0;
    ::CloseHandle(file);
    return std::string(buffer, read);
}

} // namespace

int main() {
    wchar_t exe[32768];
    DWORD n = ::GetModuleFileNameW(nullptr, exe, 32768);
    std::wstring dir(exe, n);
    dir.erase(dir.find_last_of(L'\\') + 1);

    wchar_t cwd[32768];
    DWORD cwd_length = ::GetCurrentDirectoryW(32768, cwd);
    std::string record = "cwd:" + utf8(std::wstring(cwd, cwd_length).c_str()) + "\n";
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i)
        record += "arg:[" + utf8(argv[i]) + "]\n";
    ::LocalFree(argv);

    HANDLE held = INVALID_HANDLE_VALUE;
    if (std::string name = read_all(dir + L"hold"); !name.empty()) {
        held = ::CreateFileW((dir + std::wstring(name.begin(), name.end())).c_str(), GENERIC_READ, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held == INVALID_HANDLE_VALUE)
            return 2;
    }

    std::wstring temp = dir + L"record.tmp";
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    ::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    ::CloseHandle(file);
    ::MoveFileExW(temp.c_str(), (dir + L"record.txt").c_str(), MOVEFILE_REPLACE_EXISTING);

    for (int waited = 0; exists(dir + L"hold") && waited < 60 * 100; ++waited)
        ::Sleep(10);
    if (held != INVALID_HANDLE_VALUE)
        ::CloseHandle(held);
    return 0;
}
