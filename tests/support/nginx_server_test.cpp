/*
 * Runs a real nginx and the curl tool against each other to check that the server object answers
 * with whole files, ranges and errors, and that its process ends with it. The first test sends
 * three requests and compares curl's output, the saved bodies and nginx's own log of them. The
 * second destroys the server and then looks for its process and its port. Both skip through the
 * shared fixture when either program is absent.
 */
#include "support/nginx_server.h"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/curl_cli.h"

namespace launcher::test {
namespace {

class NginxServerTest : public testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so no server is started without its
    // binary.
    void SetUp() override {
        if (!NginxServer::available())
            GTEST_SKIP() << NginxServer::NGINX_BINARY << " is not installed";
        if (!curl_available())
            GTEST_SKIP() << "the curl tool is not installed";
    }
};

TEST_F(NginxServerTest, ServesClientFolderOverHttp2WithRanges) {
    TempDir client;
    std::string exe(5000, '\0');
    // The cycle of 251 does not divide 1000, so a range cut at the wrong place shows: offset 0
    // holds 0, offset 1000 holds 1000 % 251 = 247.
    for (std::size_t i = 0; i < exe.size(); ++i)
        exe[i] = static_cast<char>(i % 251);
    client.write("manifest.json", R"({"files":[]})");
    client.write("system/vexa.exe", exe);
    NginxServer nginx(client.path());

    TempDir out;
    // One curl run, three transfers on one connection: --next keeps the
    // connection pool but resets the options.
    const std::vector<std::string> common = {"-sS", "--http2", "--cacert", nginx.ca_file().string(), "--max-time",
                                             "20", "-A", "korvane-launcher/0.1.0", "-w", "%{http_code} %{http_version};"};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-o", (out / "manifest").string(), nginx.manifest_url(), "--next"});
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), {"-r", "1000-", "-o", (out / "exe").string(), nginx.url("/client/system/vexa.exe"), "--next"});
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), {"-o", "/dev/null", nginx.url("/client/missing")});
    auto result = run_curl(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "200 2;206 2;404 2;");
    EXPECT_EQ(read_file(out / "manifest"), R"({"files":[]})");
    EXPECT_EQ(read_file(out / "exe"), exe.substr(1000));

    auto log = nginx.access_log(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].uri, "/client/manifest.json");
    EXPECT_EQ(log[0].range, "");
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].uri, "/client/system/vexa.exe");
    EXPECT_EQ(log[1].range, "bytes=1000-");
    EXPECT_EQ(log[1].status, 206);
    // 5000 bytes less the 1000 skipped ones; response headers are not part of this count.
    EXPECT_EQ(log[1].body_bytes_sent, 4000u);
    EXPECT_EQ(log[2].status, 404);
    for (const auto& entry : log) {
        EXPECT_EQ(entry.protocol, "HTTP/2.0") << entry.uri;
        EXPECT_EQ(entry.user_agent, "korvane-launcher/0.1.0") << entry.uri;
        EXPECT_EQ(entry.accept_encoding, "") << entry.uri;
        EXPECT_EQ(entry.connection, log[0].connection) << entry.uri;
    }
    // Counts all three transfers on the shared connection; a fresh connection for the last one
    // would give 1.
    EXPECT_EQ(log[2].connection_requests, 3u);
}

TEST_F(NginxServerTest, DestructorStopsAndReapsNginx) {
    TempDir client;
    auto nginx = std::make_unique<NginxServer>(client.path());
    const pid_t pid = nginx->pid();
    // Pid and address are copied out here because the object that gives them is gone after the
    // reset.
    const std::string url = nginx->manifest_url();
    ASSERT_GT(pid, 0);

    nginx.reset();
    // A zombie would still accept signal 0: ESRCH means it was reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    auto result = run_curl({"-sS", "--max-time", "5", "-k", "-o", "/dev/null", url});
    EXPECT_EQ(result.exit_code, 7) << result.err; // could not connect
}

} // namespace
} // namespace launcher::test
