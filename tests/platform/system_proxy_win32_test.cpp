#include "platform/system_proxy.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/connect_proxy.h"
#include "support/table_rows.h"
#include "support/user_proxy_settings_win32.h"

namespace launcher::platform {
namespace {

using test::PrintTo; // table rows print by name
using test::PROXY_DETECT;
using test::PROXY_DIRECT;
using test::PROXY_FIXED;
using test::PROXY_SCRIPT;

constexpr const char* URL = "https://cdn.example.com/client/manifest.json";

// A script that names the test's proxy for the address above only.
constexpr const char* NAMES_PROXY_FOR_CDN =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == 'cdn.example.com' && url.indexOf('/client/') > 0) return 'PROXY {proxy}; DIRECT';\n"
    "  return 'DIRECT';\n"
    "}\n";

// In each text, {proxy} stands for the test proxy's host:port and {script}
// for the address of the script it serves.
struct SettingsRow {
    const char* name;
    test::ProxySettingsValue value;
    const char* script_body; // what the proxy serves as the script; "" serves none
    std::optional<ProxySetting> setting;
    const char* origin;
    std::vector<std::pair<std::string, bool>> problems; // {:#} and whether usual
};

constexpr const char* NO_SCRIPT_FOUND =
    "detecting a proxy configuration script: no proxy configuration script was found on the network (os error 12180)";

class SystemProxySettings : public testing::TestWithParam<SettingsRow> {
protected:
    std::string fill(std::string text) const {
        for (auto [key, value] : {std::pair<std::string, std::string>{"{proxy}", address},
                                  {"{script}", proxy.script_url()}})
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        return text;
    }

    test::ConnectProxy proxy;
    const std::string address = proxy.url().substr(std::string_view("http://").size());
};

TEST_P(SystemProxySettings, AreReadAsBrowsersReadThem) {
    const SettingsRow& row = GetParam();
    test::ProxySettingsValue value = row.value;
    value.script = fill(value.script);
    if (*row.script_body)
        proxy.serve_script(fill(row.script_body));
    test::UserProxySettings settings(value);
    if (!settings.seen())
        GTEST_SKIP() << "WinHTTP here does not read the process's own registry settings";

    SystemProxy answer = system_proxy(URL);
    if (row.setting) {
        ASSERT_TRUE(answer.setting) << row.name;
        EXPECT_EQ(answer.setting->proxies, fill(row.setting->proxies)) << row.name;
        EXPECT_EQ(answer.setting->bypass, row.setting->bypass) << row.name;
    } else {
        EXPECT_FALSE(answer.setting) << row.name << ": " << answer.setting->proxies;
    }
    EXPECT_EQ(answer.origin, fill(row.origin)) << row.name;
    std::vector<std::pair<std::string, bool>> problems;
    for (const auto& problem : answer.problems)
        problems.emplace_back(problem.error.full(), problem.usual);
    std::vector<std::pair<std::string, bool>> expected;
    for (const auto& [text, usual] : row.problems)
        expected.emplace_back(fill(text), usual);
    EXPECT_EQ(problems, expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SystemProxySettings,
    testing::Values(
        SettingsRow{"Direct", {PROXY_DIRECT}, "", std::nullopt, "", {}},
        SettingsRow{"Fixed",
                    {PROXY_DIRECT | PROXY_FIXED, "http=a:80;https=b:443", "<local>;*.corp"},
                    "",
                    ProxySetting{"http=a:80;https=b:443", "<local>;*.corp"},
                    "the proxy settings",
                    {}},
        // Windows' own default; most networks publish no script.
        SettingsRow{"DetectionFindsNothing", {PROXY_DIRECT | PROXY_DETECT}, "", std::nullopt, "",
                    {{NO_SCRIPT_FOUND, true}}},
        SettingsRow{"DetectionThenFixed",
                    {PROXY_DIRECT | PROXY_DETECT | PROXY_FIXED, "b:443", ""},
                    "",
                    ProxySetting{"b:443", ""},
                    "the proxy settings",
                    {{NO_SCRIPT_FOUND, true}}},
        SettingsRow{"Script",
                    {PROXY_DIRECT | PROXY_SCRIPT, "", "", "{script}"},
                    NAMES_PROXY_FOR_CDN,
                    ProxySetting{"{proxy}", ""},
                    "the configuration script {script}",
                    {}},
        // The script's answer wins over the fixed proxy, "DIRECT" too.
        SettingsRow{"ScriptSaysDirect",
                    {PROXY_DIRECT | PROXY_SCRIPT | PROXY_FIXED, "b:443", "", "{script}"},
                    "function FindProxyForURL(url, host) { return 'DIRECT'; }",
                    std::nullopt,
                    "the configuration script {script}",
                    {}},
        SettingsRow{"DetectionThenScript",
                    {PROXY_DIRECT | PROXY_DETECT | PROXY_SCRIPT, "", "", "{script}"},
                    NAMES_PROXY_FOR_CDN,
                    ProxySetting{"{proxy}", ""},
                    "the configuration script {script}",
                    {{NO_SCRIPT_FOUND, true}}},
        SettingsRow{"ScriptMissingThenFixed",
                    {PROXY_DIRECT | PROXY_SCRIPT | PROXY_FIXED, "b:443", "", "{script}"},
                    "", // the proxy answers 404
                    ProxySetting{"b:443", ""},
                    "the proxy settings",
                    {{"using the proxy configuration script {script}: the script could not be downloaded "
                      "(os error 12167)",
                      false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The script is asked for each address: here it names a proxy for a
// mirror's host and none for the manifest's. The answer also says where it
// came from, and the user's bypass list (the intranet) goes with it.
TEST(SystemProxyPerHost, AScriptAnswersForEachHost) {
    test::ConnectProxy proxy;
    const std::string address = proxy.url().substr(std::string_view("http://").size());
    proxy.serve_script("function FindProxyForURL(url, host) {\n"
                       "  if (host == 'mirror.example.net') return 'PROXY " + address + "';\n"
                       "  return 'DIRECT';\n"
                       "}\n");
    // Wine hands the bypass list over only with the fixed proxy on; the
    // script's answer wins over that proxy.
    test::UserProxySettings settings({.flags = PROXY_DIRECT | PROXY_SCRIPT | PROXY_FIXED,
                                      .proxy = "b:443",
                                      .bypass = "<local>;*.corp",
                                      .script = proxy.script_url()});
    if (!settings.seen())
        GTEST_SKIP() << "WinHTTP here does not read the process's own registry settings";

    SystemProxy manifest_host = system_proxy(URL);
    EXPECT_FALSE(manifest_host.setting);
    EXPECT_EQ(manifest_host.source, ProxySource::None);
    SystemProxy mirror_host = system_proxy("https://mirror.example.net/client/a.dll");
    ASSERT_TRUE(mirror_host.setting);
    EXPECT_EQ(mirror_host.setting->proxies, address);
    EXPECT_EQ(mirror_host.source, ProxySource::Script);
    EXPECT_EQ(mirror_host.intranet, "<local>;*.corp");
}

TEST(SystemProxyPerHost, TheFixedProxyIsMarkedSo) {
    test::UserProxySettings settings({.flags = PROXY_DIRECT | PROXY_FIXED, .proxy = "b:443", .bypass = "<local>"});
    if (!settings.seen())
        GTEST_SKIP() << "WinHTTP here does not read the process's own registry settings";
    SystemProxy answer = system_proxy(URL);
    ASSERT_TRUE(answer.setting);
    EXPECT_EQ(answer.source, ProxySource::Fixed);
    EXPECT_EQ(answer.intranet, "<local>");
}

} // namespace
} // namespace launcher::platform
