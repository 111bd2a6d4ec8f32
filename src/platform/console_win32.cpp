// The console on Windows.

#include "platform/console.h"

#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace launcher::platform {

void prepare_console() {
    // Fails harmlessly when there is no console (output to a file or pipe).
    ::SetConsoleOutputCP(CP_UTF8);
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = ::GetStdHandle(which);
        DWORD mode = 0;
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode))
            ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
    }
}

char** utf8_argv(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // Both parsers read the command line alike; should they ever disagree
    // on the count, the C runtime's arguments are kept as they are.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr)
            ::LocalFree(wide);
        return argv;
    }
    static std::vector<std::string> strings;
    static std::vector<char*> pointers;
    strings.clear();
    for (int i = 0; i < count; ++i)
        strings.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    pointers.clear();
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers.data();
}

void binary_stdout() { ::_setmode(::_fileno(stdout), _O_BINARY); }

} // namespace launcher::platform
