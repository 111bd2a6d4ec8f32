// Message box and folder picker on Windows.

#include "platform/dialogs.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "platform/win32.h"

#include <shobjidl.h>

#include <fmt/format.h>

namespace launcher::platform {

namespace {

// The one owner of a COM interface pointer.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (m_ptr)
            m_ptr->Release();
    }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    // For calls that hand out a new reference.
    T** put() {
        if (m_ptr)
            std::exchange(m_ptr, nullptr)->Release();
        return &m_ptr;
    }

private:
    T* m_ptr = nullptr;
};

// COM for the calling thread for as long as it lives. A thread that already
// runs COM in another apartment keeps it; the dialog then may not work, and
// the picker picks nothing.
class ComApartment {
public:
    ComApartment() : m_result(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(m_result))
            ::CoUninitialize();
    }
    bool usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }

private:
    HRESULT m_result;
};

struct CoTaskMemFreeDeleter {
    void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

} // namespace

void show_message_box(std::string_view caption, std::string_view text) {
    if (::MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(caption).c_str(),
                      MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND) != 0)
        return;
    fmt::print(stderr, "{}: {}\n", caption, text);
    std::fflush(stderr);
}

std::optional<std::filesystem::path> pick_folder(std::string_view title, const std::filesystem::path& start) {
    ComApartment com;
    if (!com.usable())
        return std::nullopt;
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(dialog.put()))))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(win32::widen(title).c_str());
    if (!start.empty()) {
        // A start folder that no longer exists is no reason to fail: the
        // dialog then opens where it last was.
        ComPtr<IShellItem> folder;
        std::wstring absolute = win32::file_api_path(start);
        if (SUCCEEDED(::SHCreateItemFromParsingName(absolute.c_str(), nullptr, IID_IShellItem,
                                                    reinterpret_cast<void**>(folder.put()))))
            dialog->SetFolder(folder.get());
    }
    // Cancel comes back as HRESULT_FROM_WIN32(ERROR_CANCELLED).
    if (FAILED(dialog->Show(nullptr)))
        return std::nullopt;
    ComPtr<IShellItem> chosen;
    if (FAILED(dialog->GetResult(chosen.put())))
        return std::nullopt;
    wchar_t* text = nullptr;
    if (FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &text)))
        return std::nullopt;
    std::unique_ptr<wchar_t, CoTaskMemFreeDeleter> owner(text);
    if (!text || !*text)
        return std::nullopt;
    return std::filesystem::path(text);
}

} // namespace launcher::platform
