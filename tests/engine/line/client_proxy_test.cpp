#include "engine/line/client_proxy.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/connect_proxy.h"
#include "support/env_guard.h"
#include "support/patch_bench.h"
#include "support/sockets.h"
#include "support/table_rows.h"
#include "engine/manifest/url.h"

namespace launcher {
namespace {

using test::PrintTo; // table rows print by name

using test::ProxyVariables;
using Variables = ProxyVariables::Values;

struct PickRow {
    const char* name;
    const char* proxies;
    const char* bypass;
    const char* url;
    std::optional<std::string> expected;
};

class PickProxy : public testing::TestWithParam<PickRow> {};

TEST_P(PickProxy, TakesTheEntryForTheAddress) {
    const PickRow& row = GetParam();
    EXPECT_EQ(pick_proxy({row.proxies, row.bypass}, row.url), row.expected) << row.name;
}

constexpr const char* CDN = "https://cdn.example.com/client/manifest.json";

INSTANTIATE_TEST_SUITE_P(
    Rows, PickProxy,
    testing::Values(
        PickRow{"OneForEveryScheme", "proxy:3128", "", CDN, "http://proxy:3128"},
        PickRow{"PerSchemeTakesHttps", "http=a:80;https=b:443;ftp=c:21", "", CDN, "http://b:443"},
        PickRow{"PerSchemeTakesHttpForHttp", "http=a:80;https=b:443", "", "http://cdn.example.com/", "http://a:80"},
        // Windows goes direct for a scheme its per-scheme list leaves out.
        PickRow{"PerSchemeWithoutHttps", "http=a:80;ftp=c:21", "", CDN, std::nullopt},
        PickRow{"SchemeEntryBeforeEveryScheme", "every:1;https=own:2", "", CDN, "http://own:2"},
        PickRow{"SocksWhenNothingElse", "http=a:80;socks=s:1080", "", CDN, "socks4://s:1080"},
        PickRow{"FirstOfSeveral", "a:1;b:2", "", CDN, "http://a:1"},
        PickRow{"WhiteSpaceSeparates", "  a:1  b:2 ", "", CDN, "http://a:1"},
        PickRow{"SchemeKept", "https=https://secure:443", "", CDN, "https://secure:443"},
        PickRow{"SchemeLibcurlLacksPassedOver", "ftp://x:21;b:2", "", CDN, "http://b:2"},
        PickRow{"UpperCaseKey", "HTTPS=b:443", "", CDN, "http://b:443"},
        PickRow{"EmptyList", "", "", CDN, std::nullopt},
        PickRow{"OnlySeparators", " ; ;", "", CDN, std::nullopt},
        PickRow{"BypassedHost", "proxy:3128", "*.example.com", CDN, std::nullopt},
        PickRow{"OtherHostNotBypassed", "proxy:3128", "*.example.org", CDN, "http://proxy:3128"},
        PickRow{"LoopbackNeverProxied", "proxy:3128", "", "https://127.0.0.1:8443/m.json", std::nullopt},
        PickRow{"LoopbackWhenAsked", "proxy:3128", "<-loopback>", "https://localhost:8443/m.json",
                "http://proxy:3128"},
        PickRow{"NotAnAddress", "proxy:3128", "", "cdn.example.com/manifest.json", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct BypassRow {
    const char* name;
    const char* bypass;
    const char* host;
    bool covered;
};

class BypassCovers : public testing::TestWithParam<BypassRow> {};

TEST_P(BypassCovers, MatchesAsWindowsDoes) {
    const BypassRow& row = GetParam();
    EXPECT_EQ(bypass_covers(row.bypass, "https", row.host), row.covered) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BypassCovers,
    testing::Values(BypassRow{"Empty", "", "cdn.example.com", false},
                    BypassRow{"LocalCoversDotlessName", "<local>", "intranet", true},
                    BypassRow{"LocalLeavesDottedName", "<local>", "cdn.example.com", false},
                    BypassRow{"LocalLeavesIpv6", "<local>", "[2001:db8::1]", false},
                    BypassRow{"ExactName", "cdn.example.com", "cdn.example.com", true},
                    BypassRow{"ExactNameOnly", "example.com", "cdn.example.com", false},
                    BypassRow{"AnyCase", "CDN.Example.COM", "cdn.example.com", true},
                    BypassRow{"StarCoversSubdomain", "*.example.com", "a.b.example.com", true},
                    BypassRow{"StarLeavesTheDomainItself", "*.example.com", "example.com", false},
                    BypassRow{"StarLeavesLookalike", "*.example.com", "badexample.com", false},
                    BypassRow{"LeadingDotAsStar", ".example.com", "cdn.example.com", true},
                    BypassRow{"StarInside", "cdn*.example.com", "cdn7.example.com", true},
                    BypassRow{"AddressPrefix", "10.*", "10.1.2.3", true},
                    BypassRow{"AddressPrefixNoMatch", "10.*", "110.1.2.3", false},
                    BypassRow{"StarAlone", "*", "anything.example", true},
                    BypassRow{"SemicolonList", "a.test;cdn.example.com", "cdn.example.com", true},
                    BypassRow{"CommaAndSpaceList", "a.test, b.test cdn.example.com", "cdn.example.com", true},
                    BypassRow{"PortIgnored", "cdn.example.com:443", "cdn.example.com", true},
                    BypassRow{"SameScheme", "https://cdn.example.com", "cdn.example.com", true},
                    BypassRow{"OtherScheme", "http://cdn.example.com", "cdn.example.com", false},
                    BypassRow{"Ipv6Bracketed", "[2001:db8::1]", "[2001:db8::1]", true},
                    BypassRow{"Ipv6Bare", "2001:db8::1", "[2001:db8::1]", true},
                    BypassRow{"Localhost", "", "localhost", true},
                    BypassRow{"LoopbackRange", "", "127.1.2.3", true},
                    BypassRow{"LoopbackIpv6", "", "[::1]", true},
                    BypassRow{"LoopbackToProxy", "<-loopback>", "localhost", false},
                    BypassRow{"LoopbackToProxyStillBypassesOthers", "<-loopback>;intranet", "intranet", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoProxyRow {
    const char* name;
    const char* list;
    const char* host;
    bool covered;
};

class NoProxyCovers : public testing::TestWithParam<NoProxyRow> {};

TEST_P(NoProxyCovers, MatchesAsLibcurlDoes) {
    const NoProxyRow& row = GetParam();
    EXPECT_EQ(no_proxy_covers(row.list, row.host), row.covered) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NoProxyCovers,
    testing::Values(NoProxyRow{"Star", "*", "cdn.example.com", true},
                    NoProxyRow{"StarInAListIsAName", "a.test,*", "cdn.example.com", false},
                    NoProxyRow{"Exact", "cdn.example.com", "cdn.example.com", true},
                    NoProxyRow{"Domain", "example.com", "cdn.example.com", true},
                    NoProxyRow{"DomainWithDot", ".example.com", "cdn.example.com", true},
                    NoProxyRow{"DotDomainCoversItself", ".example.com", "example.com", true},
                    NoProxyRow{"Lookalike", "example.com", "badexample.com", false},
                    NoProxyRow{"LongerThanHost", "www.cdn.example.com", "cdn.example.com", false},
                    NoProxyRow{"AnyCase", "EXAMPLE.com", "Cdn.Example.Com", true},
                    NoProxyRow{"ListWithBlanks", "a.test, b.test  cdn.example.com", "cdn.example.com", true},
                    NoProxyRow{"TrailingDots", "example.com.", "cdn.example.com.", true},
                    NoProxyRow{"Empty", "", "cdn.example.com", false},
                    NoProxyRow{"Ipv4", "10.0.0.1", "10.0.0.1", true},
                    NoProxyRow{"Ipv4NotADomain", "0.0.1", "10.0.0.1", false},
                    NoProxyRow{"Ipv4Network", "10.0.0.0/8", "10.200.3.4", true},
                    NoProxyRow{"Ipv4OtherNetwork", "10.0.0.0/16", "10.200.3.4", false},
                    NoProxyRow{"Ipv6", "::1", "[::1]", true},
                    NoProxyRow{"Ipv6Other", "::2", "[::1]", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WithoutCredentials, DropsUserAndPasswordOnly) {
    struct Row {
        const char* proxy;
        const char* shown;
    };
    for (const Row& row : std::array<Row, 5>{{{"http://user:secret@proxy:8080", "http://proxy:8080"},
                                               {"user:secret@proxy:8080", "proxy:8080"},
                                               {"http://proxy:8080", "http://proxy:8080"},
                                               {"socks5://u@p:1080/", "socks5://p:1080/"},
                                               {"http://proxy:8080/a@b", "http://proxy:8080/a@b"}}})
        EXPECT_EQ(without_credentials(row.proxy), row.shown) << row.proxy;
}

// The system's settings, as a stand-in that counts how often it is asked.
struct FakeSystem {
    platform::ProxySetting setting;
    // Hosts with a setting of their own, as a script may answer.
    std::map<std::string, platform::ProxySetting> for_host;
    platform::ProxySource source = platform::ProxySource::Fixed;
    // This machine is not counted as the intranet here, so that only the
    // tests of the Windows login see it offered.
    std::string intranet = "<-loopback>";
    int asked = 0;

    SystemProxyLookup lookup() {
        return [this](std::string_view url) {
            ++asked;
            const auto origin = url_origin(url);
            const auto own = origin ? for_host.find(origin->host) : for_host.end();
            platform::SystemProxy answer;
            answer.setting = own != for_host.end() ? own->second : setting;
            answer.source = source;
            answer.intranet = intranet;
            answer.origin = "the proxy settings";
            return answer;
        };
    }
};

using platform::ProxySource;

struct LoginRow {
    const char* name;
    ProxySource source;
    const char* intranet;
    const char* proxy;
    const char* url;
    bool allowed;
};

class WindowsLogin : public testing::TestWithParam<LoginRow> {};

TEST_P(WindowsLogin, GoesOnlyToTheIntranet) {
    const LoginRow& row = GetParam();
    EXPECT_EQ(windows_login_allowed(row.source, row.intranet, row.proxy, row.url), row.allowed) << row.name;
}

constexpr const char* INTERNET = "https://cdn.example.com/client/manifest.json";
constexpr const char* CORP = "<local>;*.corp.example";

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsLogin,
    testing::Values(
        // The user's own proxy, or their configured script's, on the intranet.
        LoginRow{"FixedProxyWithoutADot", ProxySource::Fixed, CORP, "http://proxy:8080", INTERNET, true},
        LoginRow{"FixedProxyTheBypassListCovers", ProxySource::Fixed, CORP, "http://gw.corp.example:8080", INTERNET,
                 true},
        LoginRow{"ScriptsProxyOnTheIntranet", ProxySource::Script, CORP, "http://gw.corp.example:8080", INTERNET, true},
        LoginRow{"HttpsProxyOnTheIntranet", ProxySource::Fixed, CORP, "https://gw.corp.example:443", INTERNET, true},
        LoginRow{"ProxyOnThisMachine", ProxySource::Fixed, "", "http://127.0.0.1:3128", INTERNET, true},
        // A proxy outside the intranet learns nothing.
        LoginRow{"FixedProxyOnTheInternet", ProxySource::Fixed, CORP, "http://proxy.isp.example:8080", INTERNET,
                 false},
        LoginRow{"NoLocalEntry", ProxySource::Fixed, "*.corp.example", "http://proxy:8080", INTERNET, false},
        LoginRow{"NoBypassList", ProxySource::Script, "", "http://gw.corp.example:8080", INTERNET, false},
        LoginRow{"LoopbackSentToTheProxy", ProxySource::Fixed, "<-loopback>", "http://127.0.0.1:3128", INTERNET,
                 false},
        // Automatic detection: anyone on the network can answer it.
        LoginRow{"DetectedProxyForTheInternet", ProxySource::Detected, CORP, "http://proxy:8080", INTERNET, false},
        LoginRow{"DetectedProxyForTheIntranet", ProxySource::Detected, CORP, "http://proxy:8080",
                 "https://patches.corp.example/manifest.json", true},
        LoginRow{"DetectedProxyOutsideForTheIntranet", ProxySource::Detected, CORP, "http://wpad.isp.example:80",
                 "https://patches.corp.example/manifest.json", false},
        // What NTLM and Negotiate cannot reach, or where other credentials go.
        LoginRow{"SocksProxy", ProxySource::Fixed, CORP, "socks5://proxy:1080", INTERNET, false},
        LoginRow{"ProxyWithItsOwnUser", ProxySource::Fixed, CORP, "http://player:pw@proxy:8080", INTERNET, false},
        LoginRow{"NotFromTheSystem", ProxySource::None, CORP, "http://proxy:8080", INTERNET, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecisionRow {
    const char* name;
    Variables variables;
    const char* url;
    bool system_asked;
    std::optional<std::string> proxy;
};

class ProxyFromSystem : public testing::TestWithParam<DecisionRow> {};

TEST_P(ProxyFromSystem, OnlyWhenNoVariableDecides) {
    const DecisionRow& row = GetParam();
    ProxyVariables variables(row.variables);
    FakeSystem system{{"system-proxy:3128", "<local>"}};
    auto chosen = proxy_from_system(row.url, system.lookup());
    EXPECT_EQ(chosen ? std::optional(chosen->address) : std::nullopt, row.proxy) << row.name;
    EXPECT_EQ(system.asked, row.system_asked ? 1 : 0) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProxyFromSystem,
    testing::Values(
        DecisionRow{"NoVariable", {}, CDN, true, "http://system-proxy:3128"},
        DecisionRow{"HttpsProxy", {{"https_proxy", "http://env:1"}}, CDN, false, std::nullopt},
        DecisionRow{"HttpsProxyCapitals", {{"HTTPS_PROXY", "http://env:1"}}, CDN, false, std::nullopt},
        DecisionRow{"AllProxy", {{"all_proxy", "http://env:1"}}, CDN, false, std::nullopt},
        DecisionRow{"AllProxyCapitals", {{"ALL_PROXY", "http://env:1"}}, CDN, false, std::nullopt},
        // libcurl takes http_proxy for http addresses only.
        DecisionRow{"HttpProxyLeavesHttps", {{"http_proxy", "http://env:1"}}, CDN, true, "http://system-proxy:3128"},
        DecisionRow{"HttpProxyForHttp", {{"http_proxy", "http://env:1"}}, "http://cdn.example.com/", false,
                    std::nullopt},
        // libcurl takes an empty variable for an absent one.
        DecisionRow{"EmptyVariable", {{"https_proxy", ""}}, CDN, true, "http://system-proxy:3128"},
        DecisionRow{"NoProxyCoversHost", {{"NO_PROXY", "example.com"}}, CDN, false, std::nullopt},
        DecisionRow{"NoProxyLowerCase", {{"no_proxy", "cdn.example.com"}}, CDN, false, std::nullopt},
        DecisionRow{"NoProxyOtherHost", {{"NO_PROXY", "example.org"}}, CDN, true, "http://system-proxy:3128"},
        DecisionRow{"SystemBypassesHost", {}, "https://intranet/client/manifest.json", true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole check, with the system's settings naming a CONNECT proxy on
// loopback (and asking for loopback to go through it).
class SystemProxyCheck : public test::PatchBench {
protected:
    SystemProxyCheck() {
        publish({{"system/vexa.exe", test::pattern(700, 1)}, {"a.dll", "a"}, {"b.dll", "b"}, {"c.dll", "c"}});
        system.setting = {"https=" + address_of(system_proxy) + ";socks=nowhere:1", "<-loopback>"};
        settings.system_proxy = system.lookup();
    }

    static std::string address_of(const test::ConnectProxy& proxy) {
        return proxy.url().substr(std::string_view("http://").size());
    }

    test::ConnectProxy system_proxy;
    FakeSystem system;
};

TEST_F(SystemProxyCheck, GoesThroughTheSystemsProxyAskedOnce) {
    ProxyVariables variables;
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.result->files_downloaded, 4u);
    EXPECT_GT(system_proxy.tunnels(), 0);
    EXPECT_EQ(system_proxy.tunnels(), server.connection_count()); // every connection went through it
    EXPECT_EQ(system.asked, 1);                                   // for the manifest, not per file
    EXPECT_TRUE(logged(fmt::format(
        "INFO launcher::patch: proxy http://{} from the system's settings (the proxy settings)", address_of(system_proxy))));
}

// Each host is asked for on its own, once: here the files come from a
// mirror whose host the settings give a proxy of its own.
TEST_F(SystemProxyCheck, EachHostTakesItsOwnProxy) {
    ProxyVariables variables;
    test::ConnectProxy mirror_proxy;
    system.for_host[std::string(test::MIRROR_HOST)] = {"https=" + address_of(mirror_proxy), "<-loopback>"};
    const std::string mirror = fmt::format("https://{}:{}/client/", test::MIRROR_HOST, server.port());
    publish_manifest(fmt::format(R"({{"baseUrl": "{}", )", mirror) +
                     test::manifest_json({{"system/vexa.exe", test::pattern(700, 1)}, {"a.dll", "a"}}).substr(1));
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.result->files_downloaded, 2u);
    EXPECT_EQ(system.asked, 2) << "once for the manifest's host, once for the mirror's";
    EXPECT_GT(system_proxy.tunnels(), 0);
    EXPECT_GT(mirror_proxy.tunnels(), 0);
    EXPECT_EQ(system_proxy.tunnels() + mirror_proxy.tunnels(), server.connection_count());
}

// A proxy the rule lets have the Windows login is asked to take it with
// NTLM or Negotiate; any other gets no login at all.
TEST_F(SystemProxyCheck, OnlyAnIntranetProxyIsOfferedTheWindowsLogin) {
    ProxyVariables variables;
    system_proxy.require_login();
    system.intranet = "<-loopback>;127.0.0.1;localhost"; // the proxy's names, not the server's
    const std::string url = fmt::format("https://{}:{}/client/manifest.json", test::MIRROR_HOST, server.port());

    // Found by automatic detection, for a host outside the intranet.
    system.source = ProxySource::Detected;
    EXPECT_NE(check_at(url).error(), "") << "the proxy refuses a request without a login";
    EXPECT_EQ(system_proxy.logins(), 0);
    EXPECT_FALSE(logged(fmt::format("INFO launcher::patch: proxy http://{} from the system's settings "
                                    "(the proxy settings), which may have the Windows login",
                                    address_of(system_proxy))));

    // The user's own proxy, on the intranet.
    system.source = ProxySource::Fixed;
    auto run = check_at(url);
    EXPECT_TRUE(logged(fmt::format("INFO launcher::patch: proxy http://{} from the system's settings "
                                   "(the proxy settings), which may have the Windows login",
                                   address_of(system_proxy))));
#ifdef _WIN32
    if (system_proxy.logins() == 0 && ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine's NTLM needs Samba's ntlm_auth: the security package made no login to offer";
#endif
    EXPECT_EQ(run.error(), "");
    EXPECT_GT(system_proxy.logins(), 0);
}

TEST_F(SystemProxyCheck, TheEnvironmentsProxyWins) {
    test::ConnectProxy environment_proxy;
    ProxyVariables variables(Variables{{"HTTPS_PROXY", environment_proxy.url()}});
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(environment_proxy.tunnels(), server.connection_count());
    EXPECT_EQ(system_proxy.tunnels(), 0);
    EXPECT_EQ(system.asked, 0);
}

TEST_F(SystemProxyCheck, NoProxyHolds) {
    ProxyVariables variables(Variables{{"NO_PROXY", std::string(test::LOOPBACK_HOST)}});
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_GT(server.connection_count(), 0);
    EXPECT_EQ(system_proxy.tunnels(), 0);
    EXPECT_EQ(system.asked, 0);
}

TEST_F(SystemProxyCheck, CredentialsStayOutOfTheLog) {
    ProxyVariables variables;
    system.setting.proxies = "http://player:hunter2@" + address_of(system_proxy);
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_TRUE(logged(fmt::format(
        "INFO launcher::patch: proxy http://{} from the system's settings (the proxy settings)", address_of(system_proxy))));
    for (const auto& line : log_lines())
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

} // namespace
} // namespace launcher
