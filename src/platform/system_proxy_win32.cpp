// The user's proxy settings on Windows, read and applied through WinHTTP.

#include "platform/system_proxy.h"

#include <utility>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/win32.h"

#include <winhttp.h>

namespace launcher::platform {

namespace {

// The one owner of a string WinHTTP hands over, freed with GlobalFree.
class GlobalText {
public:
    explicit GlobalText(wchar_t* text) : m_text(text) {}
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText() {
        if (m_text)
            ::GlobalFree(m_text);
    }

    bool empty() const { return m_text == nullptr || *m_text == L'\0'; }
    const wchar_t* get() const { return m_text; }
    std::string utf8() const { return m_text ? win32::narrow(m_text) : std::string(); }

private:
    wchar_t* m_text;
};

// The one owner of a WinHTTP session.
class Session {
public:
    explicit Session(HINTERNET handle) : m_handle(handle) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (m_handle)
            ::WinHttpCloseHandle(m_handle);
    }

    HINTERNET get() const { return m_handle; }

private:
    HINTERNET m_handle;
};

// Longest wait for each step of fetching a script (resolving, connecting,
// sending, receiving): the check waits for it.
constexpr int SCRIPT_TIMEOUT_MS = 10'000;

// WinHTTP's own codes have no text in the system's message table.
Error winhttp_error(DWORD code) {
    const char* text = nullptr;
    switch (code) {
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
        text = "no proxy configuration script was found on the network";
        break;
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
        text = "the script could not be downloaded";
        break;
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
        text = "the script failed to run";
        break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        text = "the address has a scheme WinHTTP does not fetch";
        break;
    case ERROR_WINHTTP_INVALID_URL:
        text = "the address is not valid";
        break;
    case ERROR_WINHTTP_LOGIN_FAILURE:
        text = "the login was refused";
        break;
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
        text = "the automatic proxy service failed";
        break;
    case ERROR_WINHTTP_TIMEOUT:
        text = "the operation timed out";
        break;
    default:
        return os_error(static_cast<int>(code));
    }
    return Error::os(static_cast<int>(code), text);
}

// What a script (found by automatic detection, or at its configured
// address) answers for `url`: a setting, nothing for "DIRECT", or why it
// could not answer.
// Whether the user's Windows login may answer the script server's
// challenge.
enum class ScriptLogin { Never, WhenAsked };

Result<std::optional<ProxySetting>> ask_script(HINTERNET session, const std::wstring& url,
                                               WINHTTP_AUTOPROXY_OPTIONS options, ScriptLogin login) {
    WINHTTP_PROXY_INFO info{};
    // The user's Windows login goes to the script's server only once it has
    // asked for one, as Microsoft advises: a first try without it is the
    // cheaper one where the script is open to all.
    options.fAutoLogonIfChallenged = FALSE;
    BOOL answered = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
    DWORD code = answered ? ERROR_SUCCESS : ::GetLastError();
    if (!answered && code == ERROR_WINHTTP_LOGIN_FAILURE && login == ScriptLogin::WhenAsked) {
        options.fAutoLogonIfChallenged = TRUE;
        answered = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
        code = answered ? ERROR_SUCCESS : ::GetLastError();
    }
    if (!answered)
        return winhttp_error(code);
    GlobalText proxies(info.lpszProxy);
    GlobalText bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxies.empty())
        return std::optional<ProxySetting>();
    return std::optional<ProxySetting>(ProxySetting{proxies.utf8(), bypass.utf8()});
}

} // namespace

SystemProxy system_proxy(std::string_view url) {
    SystemProxy out;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
        // Nothing was handed over.
        out.problems.push_back(
            {os_error(static_cast<int>(::GetLastError())).context("reading the user's proxy settings")});
        return out;
    }
    const GlobalText script(settings.lpszAutoConfigUrl);
    const GlobalText proxies(settings.lpszProxy);
    const GlobalText bypass(settings.lpszProxyBypass);
    out.intranet = bypass.utf8();

    if (settings.fAutoDetect || !script.empty()) {
        // The session only asks; WinHTTP fetches the script directly.
        Session session(
            ::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session.get()) {
            out.problems.push_back(
                {winhttp_error(::GetLastError()).context("opening a WinHTTP session to run the proxy script")});
        } else {
            ::WinHttpSetTimeouts(session.get(), SCRIPT_TIMEOUT_MS, SCRIPT_TIMEOUT_MS, SCRIPT_TIMEOUT_MS,
                                 SCRIPT_TIMEOUT_MS);
            const std::wstring wide_url = win32::widen(url);
            // One call each: Windows takes both flags at once, Wine refuses
            // them together.
            if (settings.fAutoDetect) {
                WINHTTP_AUTOPROXY_OPTIONS options{};
                options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
                // Anyone on a network that is not the user's can answer the
                // detection: its script's server gets no login.
                auto answer = ask_script(session.get(), wide_url, options, ScriptLogin::Never);
                if (answer) {
                    out.setting = std::move(*answer);
                    out.source = out.setting ? ProxySource::Detected : ProxySource::None;
                    out.origin = "the automatically detected script";
                    return out;
                }
                const bool usual = answer.error().os_code() == static_cast<int>(ERROR_WINHTTP_AUTODETECTION_FAILED);
                out.problems.push_back(
                    {std::move(answer).error().context("detecting a proxy configuration script"), usual});
            }
            if (!script.empty()) {
                WINHTTP_AUTOPROXY_OPTIONS options{};
                options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = script.get();
                auto answer = ask_script(session.get(), wide_url, options, ScriptLogin::WhenAsked);
                if (answer) {
                    out.setting = std::move(*answer);
                    out.source = out.setting ? ProxySource::Script : ProxySource::None;
                    out.origin = fmt::format("the configuration script {}", script.utf8());
                    return out;
                }
                out.problems.push_back({std::move(answer).error().context(
                    fmt::format("using the proxy configuration script {}", script.utf8()))});
            }
        }
    }
    if (!proxies.empty()) {
        out.setting = ProxySetting{proxies.utf8(), bypass.utf8()};
        out.source = ProxySource::Fixed;
        out.origin = "the proxy settings";
    }
    return out;
}

} // namespace launcher::platform
