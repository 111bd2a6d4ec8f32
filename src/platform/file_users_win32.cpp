// Which programs hold a file, on Windows: the Restart Manager, the service
// installers ask which processes keep the files they must replace.
//
// A program is named by its executable's file name, read with
// QueryFullProcessImageNameW, rather than by the Restart Manager's
// strAppName: that is the description in the program's version resource
// (or a service's display name), which can be any text in any language,
// while the file name is what Task Manager's Details lists beside the
// process id, so the player can find the program to close. strAppName
// serves only when the process cannot be opened to read it.

#include "platform/file_users.h"

#include <optional>
#include <utility>

#include "platform/os_error.h"
#include "platform/win32.h"

#include <restartmanager.h>

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

// The one owner of a Restart Manager session, ended when it goes.
class RestartSession {
public:
    static Result<RestartSession> start() {
        DWORD handle = 0;
        wchar_t key[CCH_RM_SESSION_KEY + 1] = {};
        if (DWORD status = ::RmStartSession(&handle, 0, key); status != ERROR_SUCCESS)
            return os_error(static_cast<int>(status));
        return RestartSession(handle);
    }
    RestartSession(RestartSession&& other) noexcept : m_handle(std::exchange(other.m_handle, std::nullopt)) {}
    RestartSession& operator=(RestartSession&&) = delete;
    RestartSession(const RestartSession&) = delete;
    RestartSession& operator=(const RestartSession&) = delete;
    ~RestartSession() {
        if (m_handle)
            ::RmEndSession(*m_handle);
    }
    DWORD get() const { return *m_handle; }

private:
    explicit RestartSession(DWORD handle) : m_handle(handle) {}
    std::optional<DWORD> m_handle; // any value is a valid handle
};

// The file name of the executable running as `process`, while that is still
// the process the Restart Manager listed: a process id is given to a new
// process once its own has ended, and the start time tells them apart.
std::optional<std::string> executable_name(const RM_UNIQUE_PROCESS& process) {
    win32::Handle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.dwProcessId));
    if (!handle.valid())
        return std::nullopt;
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(handle.get(), &created, &exited, &kernel, &user) ||
        ::CompareFileTime(&created, &process.ProcessStartTime) != 0)
        return std::nullopt;
    std::wstring path(32768, L'\0');
    DWORD length = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(handle.get(), 0, path.data(), &length))
        return std::nullopt;
    path.resize(length);
    return win32::narrow(fs::path(path).filename().native());
}

} // namespace

Result<std::vector<FileUser>> file_users(const std::filesystem::path& file) {
    auto session = RestartSession::start();
    if (!session)
        return std::move(session).error();
    const std::wstring name = win32::file_api_path(file);
    LPCWSTR names[] = {name.c_str()};
    if (DWORD status = ::RmRegisterResources(session->get(), 1, names, 0, nullptr, 0, nullptr);
        status != ERROR_SUCCESS)
        return os_error(static_cast<int>(status));

    // The list can grow between asking its length and reading it: ask again.
    std::vector<RM_PROCESS_INFO> listed;
    for (int attempt = 0;; ++attempt) {
        UINT needed = 0;
        UINT count = static_cast<UINT>(listed.size());
        DWORD reasons = 0;
        DWORD status = ::RmGetList(session->get(), &needed, &count, listed.empty() ? nullptr : listed.data(), &reasons);
        if (status == ERROR_SUCCESS) {
            listed.resize(count);
            break;
        }
        if (status != ERROR_MORE_DATA || attempt == 4)
            return os_error(static_cast<int>(status));
        listed.resize(needed);
    }

    std::vector<FileUser> users;
    users.reserve(listed.size());
    for (const RM_PROCESS_INFO& info : listed) {
        auto executable = executable_name(info.Process);
        users.push_back({executable ? std::move(*executable) : win32::narrow(info.strAppName),
                         static_cast<std::uint32_t>(info.Process.dwProcessId)});
    }
    return users;
}

} // namespace launcher::platform
