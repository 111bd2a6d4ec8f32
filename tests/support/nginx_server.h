#pragma once

// A real distribution server for tests: Debian's nginx serving a folder at
// /client/ over HTTPS with HTTP/2 (ALPN h2, http/1.1) on 127.0.0.1.
//
// The configuration comes from scripts/nginx.conf.in. nginx runs as one
// foreground process (no daemon, no workers) that is a child of the test
// process; its configuration, certificates, pid file, logs and temporary
// folders live in a private temporary folder that goes with the object. The
// access log has one JSON line per request, read back by `access_log()`.
//
//     TempDir client;
//     client.write("manifest.json", manifest_json);
//     NginxServer nginx(client.path());
//     run_check(nginx.manifest_url(), nginx.ca_file());
//     auto log = nginx.access_log(2);
//     EXPECT_EQ(log[1].range, "bytes=1000-");
//
// The constructor waits until nginx listens; the destructor stops it with
// SIGTERM (SIGKILL after 5 s) and reaps it. The child is killed as well when
// the thread that created the server ends, so create it on the test's own
// thread. Throws std::runtime_error when nginx cannot start; the message
// holds nginx's error output.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace launcher::test {

// One line of the access log. Headers the client did not send read "".
struct NginxLogEntry {
    std::string method{};          // "GET"
    std::string uri{};             // "/client/system/vexa.exe", with any query
    std::string range{};           // Range header: "bytes=1000-"
    std::string user_agent{};      // User-Agent header
    std::string accept_encoding{}; // Accept-Encoding header
    int status = 0;
    std::string protocol{};        // "HTTP/2.0" or "HTTP/1.1"
    std::uint64_t body_bytes_sent = 0;
    std::uint64_t connection = 0;          // nginx's serial number of the connection
    std::uint64_t connection_requests = 0; // the request's position on that connection, from 1
    // When nginx logged the request and how long it took from its first
    // byte, in seconds (to the millisecond): it ran from end - seconds.
    double end = 0;
    double seconds = 0;
};

// Most requests of `log` that ran at once, on any one connection when
// `per_connection`, else over all.
std::size_t most_at_once(const std::vector<NginxLogEntry>& log, bool per_connection);

class NginxServer {
public:
    static constexpr const char* NGINX_BINARY = "/usr/sbin/nginx";

    // Serves the files below `client_dir` at https://127.0.0.1:PORT/client/,
    // with `http_directives` (such as "http2_max_concurrent_streams 8;")
    // added to the configuration's http block.
    explicit NginxServer(std::filesystem::path client_dir, const TestCa& ca = test_ca(),
                         std::string http_directives = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // True when nginx is installed, for GTEST_SKIP on machines without it.
    static bool available();

    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // "https://127.0.0.1:PORT" followed by `path` ("/" added when missing).
    std::string url(std::string_view path) const;
    // url("/client/manifest.json").
    std::string manifest_url() const { return url("/client/manifest.json"); }

    // The CA certificate a client needs to trust this server.
    const std::filesystem::path& ca_file() const { return m_files.ca; }

    // nginx's configuration, logs and temporary files.
    const std::filesystem::path& work_dir() const { return m_work.path(); }

    // What nginx wrote to its error log so far (from level info on).
    std::string error_log() const;

    // The requests logged so far. nginx writes a line only once it has
    // finished a request, which may be just after the client got the answer:
    // this waits up to 5 s for at least `at_least` lines.
    std::vector<NginxLogEntry> access_log(std::size_t at_least = 0) const;

private:
    enum class Start { Running, PortTaken, Failed };
    Start start(std::string& failure);
    void stop();

    TempDir m_work;
    CaFiles m_files;
    std::filesystem::path m_client_dir;
    std::string m_http_directives;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago. Another
// process may take it before the caller binds it; callers retry.
std::uint16_t free_loopback_port();

} // namespace launcher::test
