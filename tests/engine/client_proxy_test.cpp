#include "engine/client_proxy.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/connect_proxy.h"
#include "support/env_guard.h"
#include "support/patch_bench.h"
#include "support/sockets.h"
#include "support/table_rows.h"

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
    int asked = 0;

    SystemProxyLookup lookup() {
        return [this](std::string_view) {
            ++asked;
            platform::SystemProxy answer;
            answer.setting = setting;
            answer.origin = "the proxy settings";
            return answer;
        };
    }
};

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
    EXPECT_EQ(proxy_from_system(row.url, system.lookup()), row.proxy) << row.name;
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
