// The running program's path and starting programs on Windows.

#include "platform/process.h"

#include "platform/os_error.h"
#include "platform/win32.h"

#include <objbase.h>
#include <shellapi.h>

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

Error last_os_error() { return os_error(static_cast<int>(::GetLastError())); }

bool names_regular_file(const fs::path& path) {
    DWORD attributes = ::GetFileAttributesW(win32::file_api_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring environment(const wchar_t* name) {
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    size = ::GetEnvironmentVariableW(name, value.data(), size);
    value.resize(size);
    return value;
}

std::vector<std::wstring> split(std::wstring_view text, wchar_t separator) {
    std::vector<std::wstring> parts;
    while (!text.empty()) {
        auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        text = at == std::wstring_view::npos ? std::wstring_view() : text.substr(at + 1);
    }
    return parts;
}

// One argument as the C runtime's and CommandLineToArgvW's parsers read it
// back: quoted when it is empty or holds white space or a quote, with the
// backslashes before a quote (and before the closing quote) doubled.
void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!line.empty())
        line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line_arguments(const std::vector<std::string>& args) {
    std::wstring line;
    for (const auto& arg : args)
        append_argument(line, win32::widen(arg));
    return line;
}

// An absolute path with backslashes, for the shell, which does not take
// the \\?\ form of long paths.
std::wstring shell_path(const fs::path& path) {
    std::error_code ec;
    std::wstring text = fs::absolute(path, ec).native();
    if (ec)
        text = path.native();
    for (wchar_t& c : text)
        if (c == L'/')
            c = L'\\';
    return text;
}

// COM for the calling thread while ShellExecuteExW runs: the shell may hand
// the start to an extension that needs it.
class ComApartment {
public:
    ComApartment() : m_result(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(m_result))
            ::CoUninitialize();
    }

private:
    HRESULT m_result;
};

} // namespace

bool can_replace_running_program() { return false; }

Result<std::filesystem::path> current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return last_os_error();
        // A full buffer means the name was cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            // Long paths come back in the \\?\ form; the plain one reads better
            // in messages and works with the shell.
            if (buffer.starts_with(LR"(\\?\UNC\)"))
                buffer = LR"(\\)" + buffer.substr(8);
            else if (buffer.starts_with(LR"(\\?\)"))
                buffer = buffer.substr(4);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos)
        return std::nullopt;
    fs::path file = win32::widen(name);
    // Without an extension the name may stand for any of PATHEXT's.
    std::vector<std::wstring> extensions{L""};
    if (!file.has_extension()) {
        std::wstring pathext = environment(L"PATHEXT");
        for (auto& extension : split(pathext.empty() ? L".COM;.EXE;.BAT;.CMD" : pathext, L';'))
            if (!extension.empty())
                extensions.push_back(extension);
    }
    std::vector<std::wstring> folders;
    if (std::wstring path = environment(L"PATH"); !path.empty()) {
        folders = split(path, L';');
    } else {
        wchar_t system[MAX_PATH];
        if (UINT n = ::GetSystemDirectoryW(system, MAX_PATH); n > 0 && n < MAX_PATH)
            folders.emplace_back(system, n);
        if (UINT n = ::GetWindowsDirectoryW(system, MAX_PATH); n > 0 && n < MAX_PATH)
            folders.emplace_back(system, n);
    }
    for (auto& folder : folders) {
        // PATH entries may be quoted; relative ones would make the current
        // folder a source of programs.
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
            folder = folder.substr(1, folder.size() - 2);
        fs::path dir(folder);
        if (folder.empty() || !dir.is_absolute())
            continue;
        for (const auto& extension : extensions) {
            fs::path candidate = dir / (file.native() + extension);
            if (names_regular_file(candidate))
                return candidate;
        }
    }
    return std::nullopt;
}

Result<void> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir) {
    ComApartment com;
    std::wstring file = shell_path(program);
    std::wstring parameters = command_line_arguments(args);
    std::wstring directory = shell_path(working_dir);

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: the start is finished when the call returns, so its error is
    // the call's. NO_UI: failures come back as errors instead of message
    // boxes the user must dismiss. NOCLOSEPROCESS only to close the handle
    // ourselves: the game is never waited for.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info))
        return last_os_error();
    win32::Handle process(info.hProcess);
    return {};
}

Result<void> open_folder(const std::filesystem::path& folder) {
    ComApartment com;
    std::wstring directory = shell_path(folder);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
    info.lpVerb = L"explore";
    info.lpFile = directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info))
        return last_os_error();
    return {};
}

void fail_writes_past_file_size_limit() {}

} // namespace launcher::platform
