/*
 * Drives the HTTPS test server with the real curl tool and compares two views of the same
 * exchange: what curl got (exit code, output, body file) and what the server recorded. A test
 * builds a server with a handler, runs curl through the fixture's helper, which trusts the
 * fixture's CA, and then reads the results. The table-driven tests start a fresh server for each
 * row, so recorded requests never mix. Without curl the tests are skipped.
 */
#include "support/https_server.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/curl_cli.h"
#include "support/temp_dir.h"

namespace launcher::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes that are not text and repeat only every 251 positions, so a range
// taken from the wrong offset shows.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    // 7 and 251 share no factor, so any 251 neighbouring bytes all differ: positions 0, 1 and 36
    // hold 3, 10 and 4.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + 3) % 251);
    return data;
}

class HttpsServerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!curl_available())
            GTEST_SKIP() << "the curl tool is not installed";
    }

    // Runs curl trusting the test CA, silent but for errors, for at most
    // `max_time` seconds.
    CurlResult curl(std::vector<std::string> args, const char* max_time = "20") const {
        // Goes in front of the caller's arguments. `--path-as-is` stops curl from resolving ".."
        // itself, which the "outside the root" row needs to reach the server unchanged.
        args.insert(args.begin(), {"-sS", "--cacert", files.ca.string(), "--max-time", max_time, "--path-as-is"});
        return run_curl(args);
    }

    // Must stay declared before `files`, whose initialiser writes the CA files into this folder.
    TempDir dir;
    CaFiles files = test_ca().write_to(dir.path());
};

TEST_F(HttpsServerTest, ServeFolderAnswersRangesAndRecordsHeaders) {
    const std::string data = pattern(5000);
    dir.write("root/client/system/vexa.exe", data);
    struct Row {
        const char* name;
        RangeSupport ranges;
        const char* target;
        std::optional<std::string> range;
        int status;
        std::string body;
        std::string content_range;
    };
    // Ranges include both ends, so "10-19" is ten bytes. With 5000 bytes the last offset is 4999,
    // which makes "5000-" the first range to fail. The target with ".." would lead back to the
    // existing file if it were resolved, so its 404 comes from the refusal and not from a missing
    // file.
    const Row rows[] = {
        {"whole file", RangeSupport::Honour, "/client/system/vexa.exe", {}, 200, data, ""},
        {"open range", RangeSupport::Honour, "/client/system/vexa.exe", "1000-", 206, data.substr(1000),
         "bytes 1000-4999/5000"},
        {"closed range", RangeSupport::Honour, "/client/system/vexa.exe", "10-19", 206, data.substr(10, 10),
         "bytes 10-19/5000"},
        {"last byte", RangeSupport::Honour, "/client/system/vexa.exe", "4999-", 206, data.substr(4999),
         "bytes 4999-4999/5000"},
        {"range past the end", RangeSupport::Honour, "/client/system/vexa.exe", "5000-", 416, "", "bytes */5000"},
        {"range ignored", RangeSupport::Ignore, "/client/system/vexa.exe", "1000-", 200, data, ""},
        {"missing file", RangeSupport::Honour, "/client/system/missing.exe", {}, 404, "not found\n", ""},
        {"folder", RangeSupport::Honour, "/client/system", {}, 404, "not found\n", ""},
        {"outside the root", RangeSupport::Honour, "/client/../../root/client/system/vexa.exe", {}, 404,
         "not found\n", ""},
    };
    for (const auto& row : rows) {
        HttpsServer server(serve_folder(dir / "root", row.ranges));
        // `-w` prints the status and the Content-Range with a bar between them; without that
        // header the second part is empty, as in "200|".
        std::vector<std::string> args = {"-A", "korvane-launcher/0.1.0", "-o", (dir / "body").string(), "-w",
                                          "%{http_code}|%header{content-range}", server.url(row.target)};
        if (row.range)
            args.insert(args.end(), {"-r", *row.range});
        auto result = curl(args);
        ASSERT_EQ(result.exit_code, 0) << row.name << ": " << result.err;
        EXPECT_EQ(result.out, std::to_string(row.status) + "|" + row.content_range) << row.name;
        EXPECT_EQ(read_file(dir / "body"), row.body) << row.name;

        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u) << row.name;
        EXPECT_EQ(seen[0].method, "GET") << row.name;
        EXPECT_EQ(seen[0].target, row.target) << row.name;
        // curl adds "bytes=" to the `-r` value. For rows without a range the expected value is
        // nothing, which checks that no Range header was recorded.
        EXPECT_EQ(seen[0].header("range"), row.range ? "bytes=" + *row.range : std::optional<std::string>())
            << row.name;
        // The mixed case is deliberate: names are stored in lower case and the lookup must still
        // match.
        EXPECT_EQ(seen[0].header("User-Agent"), "korvane-launcher/0.1.0") << row.name;
        EXPECT_EQ(seen[0].header("accept-encoding"), std::nullopt) << row.name;
    }
}

TEST_F(HttpsServerTest, KeepsConnectionsAliveAndNumbersThem) {
    HttpsServer server([](const Request& request) -> Response { return {.body = "answer to " + request.target}; });
    // Both URLs go to one curl process, which can reuse its connection. `num_connects` is printed
    // once per transfer: 1 new connection for "/a", then 0 for "/b".
    auto first = curl({"-w", "%{num_connects} ", "-o", (dir / "a").string(), server.url("/a"), "-o",
                       (dir / "b").string(), server.url("/b")});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "1 0 "); // the second request reused the first connection
    EXPECT_EQ(read_file(dir / "b"), "answer to /b");

    // A new curl process has no open connection to reuse, so this request must arrive on
    // connection 2.
    auto second = curl({"-o", (dir / "c").string(), server.url("/c")});
    ASSERT_EQ(second.exit_code, 0) << second.err;

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].connection, 1);
    EXPECT_EQ(seen[1].connection, 1);
    EXPECT_EQ(seen[2].connection, 2);
    EXPECT_EQ(server.connection_count(), 2);
}

TEST_F(HttpsServerTest, ScriptedFaults) {
    const std::string body = pattern(10'000);
    struct Row {
        const char* name;
        Response response;
        int curl_exit;               // 0 ok, 18 partial file, 28 time-out, 52 empty reply
        std::size_t received;        // bytes curl wrote
        Clock::duration min_time{0}; // the fault must take at least this long
    };
    // The cut-off rows announce all 10000 bytes, so curl can tell that the body is short. The
    // trickle row sends 500 / 100 = 5 pieces with 50 ms before each, hence 250 ms. The generator
    // is called with 0, 1000 and 2000 and returns a piece each time; at 3000 it returns the empty
    // string that ends the body. The 1900 ms minimum sits just below curl's limit of 2 seconds.
    const Row rows[] = {
        {"close after 4000 bytes", {.body = body, .close_after = 4000}, 18, 4000},
        {"stall after 1000 bytes", {.body = body, .stall_after = 1000}, 28, 1000, 1900ms},
        {"no head", {.body = body, .no_head = true}, 28, 0, 1900ms},
        {"hang up", {.body = body, .hang_up = true}, 52, 0},
        {"trickle", {.body = body.substr(0, 500), .trickle_bytes = 100, .trickle_delay = 50ms}, 0, 500, 250ms},
        {"generated body", {.body_generator = [](std::uint64_t sent) { return sent < 3000 ? std::string(1000, 'g') : ""; }},
         0, 3000},
    };
    for (const auto& row : rows) {
        HttpsServer server([&](const Request&) { return row.response; });
        // The 1000 bytes of the stall row would otherwise still be there when the "no head" row
        // expects 0.
        std::filesystem::remove(dir / "body"); // curl leaves no file when it gets no body
        auto start = Clock::now();
        auto result = curl({"-o", (dir / "body").string(), server.url("/file")}, "2");
        auto took = Clock::now() - start;
        EXPECT_EQ(result.exit_code, row.curl_exit) << row.name << ": " << result.err;
        EXPECT_EQ(read_file(dir / "body").size(), row.received) << row.name;
        EXPECT_GE(took, row.min_time) << row.name;
    }
}

TEST_F(HttpsServerTest, EndlessBodyRunsUntilTheClientGivesUp) {
    HttpsServer server([](const Request&) { return Response::endless(); });
    auto result = curl({"-o", "/dev/null", "-w", "%{size_download}", server.url("/endless")}, "1");
    // The time-out is the expected result here: any other code would mean that the body ended or
    // failed before curl's one second was over.
    EXPECT_EQ(result.exit_code, 28) << result.err;
    EXPECT_GT(std::stoull(result.out), 1'000'000u);
}

TEST_F(HttpsServerTest, DestructorEndsStalledAndStreamingConnections) {
    auto server = std::make_unique<HttpsServer>([](const Request& request) -> Response {
        if (request.target == "/endless")
            return Response::endless();
        return {.body = "0123456789", .stall_after = 5};
    });
    CurlResult stalled_result, endless_result;
    // The URL is built on the test thread and copied into the lambda, so the client threads never
    // touch `server`, which is reset while they run.
    std::jthread stalled([&, url = server->url("/stall")] { stalled_result = curl({"-o", "/dev/null", url}, "30"); });
    std::jthread endless([&, url = server->url("/endless")] { endless_result = curl({"-o", "/dev/null", url}, "30"); });
    // Both requests must have arrived before the reset, or the destructor would have no busy
    // connections to end.
    ASSERT_TRUE(server->wait_for_requests(2));

    auto start = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - start, 2s);
    // The results are written by the client threads and may be read only after the joins.
    stalled.join();
    endless.join();
    EXPECT_LT(Clock::now() - start, 10s); // curl saw the connections end, not its own time limit
    // 18 (5 of 10 bytes) or, if the server went before the head, 52 or 56;
    // never 28, curl's own time limit.
    EXPECT_NE(stalled_result.exit_code, 0) << stalled_result.err;
    EXPECT_NE(stalled_result.exit_code, 28) << stalled_result.err;
    // The endless body has no length, so its end at the close looks complete.
    EXPECT_NE(endless_result.exit_code, 28) << endless_result.err;
}

TEST_F(HttpsServerTest, PresentsTheGivenCertificate) {
    // The server's certificate comes from a freshly generated CA, while curl still trusts only the
    // one in `files`.
    HttpsServer server([](const Request&) { return Response{.body = "hi"}; }, generate_test_ca());
    auto result = curl({"-o", "/dev/null", server.url("/")});
    EXPECT_EQ(result.exit_code, 60) << result.err; // peer certificate cannot be verified with the test CA
}

} // namespace
} // namespace launcher::test
