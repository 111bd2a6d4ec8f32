#pragma once

// Windows tests only: the user's proxy settings (Internet Options, or
// Settings > Network > Proxy) as a test names them, for this process alone.
//
// WinHTTP reads them from the value DefaultConnectionSettings of
// HKEY_CURRENT_USER's Software\Microsoft\Windows\CurrentVersion\Internet
// Settings\Connections: a version (0x46), a counter, flags, then the
// fixed proxy, its bypass list and the script's address, each a 32-bit
// length and its bytes. The guard writes such a value below a volatile key
// of its own and points this process's HKEY_CURRENT_USER at that key
// (RegOverridePredefKey) for its life: test programs running beside this
// one, and the user, keep their own settings. Wine's WinHTTP reads the
// value in the calling process and so sees the guard's; `seen` tells
// whether this system's WinHTTP does.
//
//     UserProxySettings guard({.flags = PROXY_FIXED, .proxy = "localhost:3128"});
//     ... platform::system_proxy(url) now reads these settings.

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace launcher::test {

// The flags of DefaultConnectionSettings, as Internet Options sets them.
inline constexpr DWORD PROXY_DIRECT = 0x1; // always set
inline constexpr DWORD PROXY_FIXED = 0x2;  // "Use a proxy server"
inline constexpr DWORD PROXY_SCRIPT = 0x4; // "Use setup script"
inline constexpr DWORD PROXY_DETECT = 0x8; // "Automatically detect settings"

struct ProxySettingsValue {
    DWORD flags = PROXY_DIRECT;
    std::string proxy{};  // "host:port" or "http=host:port;https=host:port"
    std::string bypass{}; // "<local>;*.example.com"
    std::string script{}; // the script's address
};

class UserProxySettings {
public:
    explicit UserProxySettings(const ProxySettingsValue& value)
        : m_name(L"Software\\korvane-launcher-tests\\proxy-" + std::to_wstring(::GetCurrentProcessId())) {
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, m_name.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &m_root, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot create the registry key for the proxy settings");
        HKEY connections = nullptr;
        const wchar_t* path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
        std::vector<BYTE> blob = encode(value);
        bool written = ::RegCreateKeyExW(m_root, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                         &connections, nullptr) == ERROR_SUCCESS &&
                       ::RegSetValueExW(connections, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                                        static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
        if (connections)
            ::RegCloseKey(connections);
        if (!written || ::RegOverridePredefKey(HKEY_CURRENT_USER, m_root) != ERROR_SUCCESS) {
            remove();
            throw std::runtime_error("cannot put the test's proxy settings in place");
        }
        m_seen = seen_as(value);
    }
    ~UserProxySettings() {
        ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        remove();
    }
    UserProxySettings(const UserProxySettings&) = delete;
    UserProxySettings& operator=(const UserProxySettings&) = delete;

    // Whether WinHTTP reads these settings (it does under Wine; Windows may
    // read the user's through a service of its own).
    bool seen() const { return m_seen; }

private:
    static void put(std::vector<BYTE>& out, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<BYTE>(value >> (8 * i)));
    }
    static void put(std::vector<BYTE>& out, const std::string& text) {
        put(out, static_cast<std::uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    static std::vector<BYTE> encode(const ProxySettingsValue& value) {
        std::vector<BYTE> out;
        put(out, 0x46); // the version Windows writes
        put(out, 1);    // the counter of changes
        put(out, value.flags);
        put(out, value.proxy);
        put(out, value.bypass);
        put(out, value.script);
        out.resize(out.size() + 32); // what Windows keeps after them: the last detection's results
        return out;
    }

    static bool seen_as(const ProxySettingsValue& value) {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG read{};
        if (!::WinHttpGetIEProxyConfigForCurrentUser(&read))
            return false;
        auto text = [](wchar_t* wide) {
            std::string out;
            for (const wchar_t* c = wide; c && *c; ++c)
                out += static_cast<char>(*c); // the test's settings are ASCII
            if (wide)
                ::GlobalFree(wide);
            return out;
        };
        bool detect = read.fAutoDetect != FALSE;
        std::string proxy = text(read.lpszProxy), bypass = text(read.lpszProxyBypass),
                    script = text(read.lpszAutoConfigUrl);
        return detect == ((value.flags & PROXY_DETECT) != 0) &&
               proxy == ((value.flags & PROXY_FIXED) ? value.proxy : "") &&
               bypass == ((value.flags & PROXY_FIXED) ? value.bypass : "") &&
               script == ((value.flags & PROXY_SCRIPT) ? value.script : "");
    }

    void remove() {
        if (m_root) {
            ::RegDeleteTreeW(m_root, nullptr);
            ::RegCloseKey(m_root);
            m_root = nullptr;
        }
        ::RegDeleteKeyW(HKEY_CURRENT_USER, m_name.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\korvane-launcher-tests"); // fails while others use it
    }

    std::wstring m_name;
    HKEY m_root = nullptr;
    bool m_seen = false;
};

} // namespace launcher::test
