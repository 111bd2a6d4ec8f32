// A check under the user's own proxy settings, read by WinHTTP as on a
// player's machine.

#include "engine/line/client_proxy.h"

#include <string>

#include <gtest/gtest.h>

#include "support/connect_proxy.h"
#include "support/env_guard.h"
#include "support/patch_bench.h"
#include "support/sockets.h"
#include "support/user_proxy_settings_win32.h"

namespace launcher {
namespace {

using test::ProxyVariables;
using Variables = ProxyVariables::Values;

class UserProxyCheck : public test::PatchBench {
protected:
    UserProxyCheck() {
        // The client's settings keep the real lookup, as the launcher's do.
        publish({{"system/vexa.exe", test::pattern(700, 1)}, {"a.dll", "a"}, {"b.dll", "b"}, {"c.dll", "c"}});
    }

    // The settings name `system_proxy`, for loopback addresses too. Either
    // puts them in place or skips the test.
    void name_the_proxy() {
        put({.flags = test::PROXY_DIRECT | test::PROXY_FIXED, .proxy = "https=" + address, .bypass = "<-loopback>"});
    }
    void put(const test::ProxySettingsValue& value) {
        user_settings.emplace(value);
        if (!user_settings->seen())
            GTEST_SKIP() << "WinHTTP here does not read the process's own registry settings";
    }

    test::ConnectProxy system_proxy;
    const std::string address = system_proxy.url().substr(std::string_view("http://").size());
    std::optional<test::UserProxySettings> user_settings;
};

TEST_F(UserProxyCheck, GoesThroughTheProxyTheSettingsName) {
    ProxyVariables variables;
    name_the_proxy();
    if (IsSkipped())
        return;
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.result->files_downloaded, 4u);
    EXPECT_GT(system_proxy.tunnels(), 0);
    EXPECT_EQ(system_proxy.tunnels(), server.connection_count());
    EXPECT_TRUE(logged(
        fmt::format("INFO launcher::patch: proxy http://{} from the system's settings (the proxy settings)", address)));
}

TEST_F(UserProxyCheck, TheEnvironmentsProxyWins) {
    test::ConnectProxy environment_proxy;
    ProxyVariables variables(Variables{{"HTTPS_PROXY", environment_proxy.url()}});
    name_the_proxy();
    if (IsSkipped())
        return;
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(environment_proxy.tunnels(), server.connection_count());
    EXPECT_EQ(system_proxy.tunnels(), 0);
}

TEST_F(UserProxyCheck, NoProxyHolds) {
    ProxyVariables variables(Variables{{"NO_PROXY", std::string(test::LOOPBACK_HOST)}});
    name_the_proxy();
    if (IsSkipped())
        return;
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_GT(server.connection_count(), 0);
    EXPECT_EQ(system_proxy.tunnels(), 0);
}

// The settings' bypass list holds the mirror's host but not the
// manifest's: the manifest comes through the proxy, the files directly.
TEST_F(UserProxyCheck, EachHostIsAskedForOnItsOwn) {
    ProxyVariables variables;
    put({.flags = test::PROXY_DIRECT | test::PROXY_FIXED,
         .proxy = "https=" + address,
         .bypass = "<-loopback>;" + std::string(test::MIRROR_HOST)});
    if (IsSkipped())
        return;
    const std::string mirror = fmt::format("https://{}:{}/client/", test::MIRROR_HOST, server.port());
    publish_manifest(fmt::format(R"({{"baseUrl": "{}", )", mirror) +
                     test::manifest_json({{"system/vexa.exe", test::pattern(700, 1)}, {"a.dll", "a"}}).substr(1));
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.result->files_downloaded, 2u);
    EXPECT_GT(system_proxy.tunnels(), 0);
    EXPECT_LT(system_proxy.tunnels(), server.connection_count()) << "the mirror's connections bypass the proxy";
}

// A script's answers have no bypass list, so this machine's own addresses
// stay off its proxy, as in browsers; the script is fetched once a run,
// however many files the run fetches.
TEST_F(UserProxyCheck, AScriptIsAskedOncePerRun) {
    ProxyVariables variables;
    system_proxy.serve_script(
        fmt::format("function FindProxyForURL(url, host) {{ return 'PROXY {}; DIRECT'; }}", address));
    put({.flags = test::PROXY_DIRECT | test::PROXY_SCRIPT, .script = system_proxy.script_url()});
    if (IsSkipped())
        return;
    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.result->files_downloaded, 4u);
    EXPECT_EQ(system_proxy.scripts_served(), 1);
    EXPECT_EQ(system_proxy.tunnels(), 0);
}

} // namespace
} // namespace launcher
