// The per-user folders on Windows (known folders).

#include "platform/known_folders.h"

#include "platform/os_error.h"
#include "platform/win32.h"

#include <shlobj.h>

#include <memory>

namespace launcher::platform {

namespace {

struct CoTaskMemFreeDeleter {
    void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

Result<std::filesystem::path> shell_folder(REFKNOWNFOLDERID id) {
    wchar_t* text = nullptr;
    // KF_FLAG_DONT_VERIFY: the folder need not exist yet (a fresh profile
    // may have no roaming folder of ours); the shell still says where it is.
    HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &text);
    std::unique_ptr<wchar_t, CoTaskMemFreeDeleter> owner(text);
    if (FAILED(hr)) {
        int code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<int>(hr);
        return os_error(code).context("cannot determine a known folder");
    }
    return std::filesystem::path(text);
}

} // namespace

Result<std::filesystem::path> known_folder(KnownFolder folder) {
    switch (folder) {
    case KnownFolder::RoamingAppData: return shell_folder(FOLDERID_RoamingAppData);
    case KnownFolder::LocalAppData: return shell_folder(FOLDERID_LocalAppData);
    case KnownFolder::Profile: return shell_folder(FOLDERID_Profile);
    }
    return Error::msg("unknown known folder");
}

} // namespace launcher::platform
