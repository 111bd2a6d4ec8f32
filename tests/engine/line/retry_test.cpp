// Trying again what failed for a passing reason: each fault of the test
// server either gets more tries (resuming with Range from what was staged,
// waiting as the server asks) or fails at once; mirrors take over from a
// base that is down or answers wrongly; the last try's failure says how
// many there were; a line that keeps delivering always finishes; a
// connection that went silent is left for a fresh one; and Cancel ends a
// wait at once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/line/retry.h"
#include "support/line_relay.h"
#include "support/nginx_server.h"
#include "support/patch_bench.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pattern;
using test::Published;
using test::read_file;
using test::Request;
using test::Response;

const Published EXE{"system/vexa.exe", pattern(700, 9)};
const Published PAK{"data/world.pak", pattern(200'000, 4)};

class Retries : public test::PatchBench {
public:
    using PatchBench::publish_manifest;

    Retries() {
        // Five tries, with waits of 20, 40, 80 and 160 ms (and a quarter
        // either way); a Retry-After of 1 s waits 50 ms.
        settings.retry = {.tries = 5, .first_wait = 20ms, .scale = 1.0};
        publish({EXE, PAK});
        place(EXE);
    }

    // Requests for the pack, in order.
    std::vector<Request> pak_requests() const {
        std::vector<Request> out;
        for (auto& request : server.requests())
            if (request.target == "/client/" + PAK.path)
                out.push_back(request);
        return out;
    }

    // Answers the pack's first `failing` requests with `fault`, the others
    // from the folder.
    void fail_first(int failing, Response fault) {
        auto served = std::make_shared<std::atomic<int>>(0);
        auto base = test::serve_folder(www);
        this->fault(PAK.path, [=](const Request& request) {
            return ++*served <= failing ? fault : base(request);
        });
    }
};

TEST_F(Retries, APassingFaultIsTriedAgainAndResumesWhereItBroke) {
    struct Row {
        const char* name;
        Response fault;
        std::string reason;
        // The Range of the second request, when it resumes.
        std::optional<std::string> range;
    };
    const Row rows[] = {
        // A dropped line reads as a short body with OpenSSL, a failed
        // receive with Schannel.
        {"reset mid-body", {.body = PAK.content, .close_after = 60'000}, "", "bytes=60000-"},
        {"503 then 200", {.status = 503}, "HTTP 503", std::nullopt},
        {"502 then 200", {.status = 502}, "HTTP 502", std::nullopt},
        {"stall past the read time-out", {.body = PAK.content, .stall_after = 60'000}, "no answer", "bytes=60000-"},
        {"504 then 200", {.status = 504}, "HTTP 504", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(staging());
        fs::remove(game / PAK.path);
        const std::size_t before = pak_requests().size();
        fail_first(1, row.fault);
        auto run = check();
        ASSERT_TRUE(run.result) << run.error();
        EXPECT_EQ(read_file(game / PAK.path), PAK.content);
        auto requests = pak_requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].header("range"), row.range);
        const auto lines = log_lines();
        const auto reason_is = [&](std::string_view reason) {
            return row.reason.empty() ? reason == "connection dropped" || reason == "connection reset"
                                      : reason == row.reason;
        };
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            constexpr std::string_view head = "INFO launcher::patch: retrying data/world.pak in ";
            const auto open = line.find(" s (");
            const auto close = line.find("), try 2 of 5: updating data/world.pak: ");
            return line.starts_with(head) && open != std::string::npos && close != std::string::npos &&
                   reason_is(std::string_view(line).substr(open + 4, close - open - 4));
        })) << fmt::format("{}", fmt::join(lines, "\n"));
        // The progress counts what the first try received once.
        const auto updates = run.updates();
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back().done_bytes, updates.back().total_bytes);
        for (const auto& update : updates)
            EXPECT_LE(update.done_bytes, update.total_bytes);
        // While it waited, the window was told for how long and why.
        EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [&](const auto& update) {
            return update.retrying && reason_is(update.retrying->reason);
        }));
    }
}

// Faults one after the other: a try that fails before its answer keeps
// what the one before it staged, and the next resumes from there with the
// digest of those bytes.
TEST_F(Retries, TriesThatFailOneAfterAnotherResumeFromWhatIsStaged) {
    auto served = std::make_shared<std::atomic<int>>(0);
    auto base = test::serve_folder(www);
    fault(PAK.path, [=](const Request& request) {
        switch (++*served) {
        case 1: return Response{.body = PAK.content, .close_after = 70'000};
        case 2: return Response{.status = 503};
        case 3: return Response{.hang_up = true, .close_connection = true};
        default: return base(request);
        }
    });
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / PAK.path), PAK.content);
    const auto requests = pak_requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests.back().header("range"), "bytes=70000-");
}

TEST_F(Retries, AWaitTheServerAsksForIsKept) {
    // Retry-After: 1 at a hundredth of every wait: 10 ms, far below the
    // first wait of this policy, which stands at 2 s.
    settings.retry = {.tries = 5, .first_wait = 2000ms, .scale = 0.01};
    fail_first(1, Response{.status = 429, .headers = {{"Retry-After", "1"}}});
    const auto started = std::chrono::steady_clock::now();
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s * 0.01 * 0.75 + 10s) << "sanity";
    const auto lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("INFO launcher::patch: retrying data/world.pak in 0.0 s (HTTP 429), try 2 of 5");
    })) << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST_F(Retries, AFaultThatDoesNotPassFailsAtOnceAndTheLastTrySaysHowManyThereWere) {
    struct Row {
        const char* name;
        std::function<void(Retries&)> set_up;
        std::size_t requests;
        std::string error;
    };
    const std::string url = file_url(PAK.path);
    const Row rows[] = {
        {"404", [](Retries& t) { t.fail_first(100, Response{.status = 404}); }, 1,
         fmt::format("updating data/world.pak: bad status from {}: HTTP status 404", url)},
        {"digest mismatch",
         [](Retries& t) {
             t.publish_manifest(test::manifest_json({EXE, {PAK.path, PAK.content, std::nullopt, std::string(64, 'a')}}));
         },
         1,
         fmt::format("updating data/world.pak: sha256 mismatch: got {}, expected {}", test::sha256_hex(PAK.content),
                     std::string(64, 'a'))},
        {"503 every time", [](Retries& t) { t.fail_first(100, Response{.status = 503}); }, 5,
         fmt::format("updating data/world.pak: bad status from {}: HTTP status 503 (after 5 tries)", url)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(staging());
        publish({EXE, PAK});
        serve();
        row.set_up(*this);
        const std::size_t before = pak_requests().size();
        auto run = check();
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.error(), row.error);
        EXPECT_EQ(pak_requests().size() - before, row.requests);
    }
}

TEST_F(Retries, TheManifestIsTriedAgainToo) {
    auto served = std::make_shared<std::atomic<int>>(0);
    auto base = test::serve_folder(www);
    fault("manifest.json", [=](const Request& request) {
        return ++*served <= 2 ? Response{.status = 503} : base(request);
    });
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*served, 3);
    EXPECT_TRUE(std::any_of(run.events.begin(), run.events.end(), [](const PatchEvent& event) {
        auto* connecting = event.get<PatchEvent::Connecting>();
        return connecting && connecting->retrying && connecting->retrying->reason == "HTTP 503";
    }));

    *served = -100;
    auto failed = check();
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.error(), fmt::format("requesting {0}: bad status from {0}: HTTP status 503 (after 5 tries)",
                                          manifest_url()));
}

// A body that trickles (a byte every 100 ms, never silent for the read
// time-out) falls below the speed floor: a passing fault, tried again, and
// the run fails after its tries rather than waiting for ever. The manifest
// and a file alike.
TEST_F(Retries, ABodyBelowTheSpeedFloorFailsAfterItsTries) {
    settings.retry = {.tries = 3, .first_wait = 20ms, .scale = 1.0};
    settings.min_speed_window = 500ms;
    const Response trickle{.trickle_bytes = 1, .trickle_delay = 100ms};
    const std::string floor = "operation timed out: less than 1024 bytes a second for 500 ms (after 3 tries)";

    auto manifest_served = std::make_shared<std::atomic<int>>(0);
    Response slow_manifest = trickle;
    slow_manifest.body = test::manifest_json({EXE, PAK}) + std::string(100'000, ' ');
    fault("manifest.json", [=](const Request&) {
        ++*manifest_served;
        return slow_manifest;
    });
    auto manifest = check();
    ASSERT_FALSE(manifest.result);
    EXPECT_EQ(manifest.error(), fmt::format("reading {}: {}", manifest_url(), floor));
    EXPECT_EQ(*manifest_served, 3);

    serve();
    Response slow_pack = trickle;
    slow_pack.body = PAK.content;
    fail_first(100, slow_pack);
    auto pack = check();
    ASSERT_FALSE(pack.result);
    EXPECT_EQ(pack.error(), "updating data/world.pak: connection too slow: " + floor);
    EXPECT_EQ(pak_requests().size(), 3u);
}

TEST_F(Retries, CancelEndsAWaitAtOnce) {
    settings.retry = {.tries = 5, .first_wait = 30s};
    fail_first(100, Response{.status = 503});
    std::chrono::steady_clock::time_point cancelled{};
    auto run = check(CheckKind::Full, [&](const PatchEvent& event) {
        if (auto* updating = event.get<PatchEvent::Updating>(); updating && updating->retrying && !is_cancelled(cancel)) {
            cancel->store(true);
            cancelled = std::chrono::steady_clock::now();
        }
    });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.error(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
}

// The first base is down: every file comes from the mirror, and the first
// base is rested once it failed three times in a row.
TEST_F(Retries, AMirrorTakesOverFromABaseThatIsDown) {
    std::vector<Published> files{EXE};
    for (int i = 0; i < 12; ++i)
        files.push_back({fmt::format("data/maps/map{}.dat", i), pattern(20'000 + i, static_cast<unsigned>(i))});
    publish(files);
    fs::remove_all(game);
    test::HttpsServer mirror(test::serve_folder(www));
    std::string manifest = test::manifest_json(files);
    manifest.insert(1, fmt::format("\"mirrors\": [\"{}\"], ", mirror.url("/client")));
    publish_manifest(manifest);
    server.set_handler([base = test::serve_folder(www)](const Request& request) {
        return request.target == "/client/manifest.json" ? base(request) : Response{.hang_up = true};
    });
    settings.retry = {.tries = 5, .first_wait = 20ms};

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    for (const auto& file : files)
        EXPECT_EQ(read_file(game / file.path), file.content) << file.path;
    EXPECT_EQ(mirror.requests().size(), files.size()) << "each file once, from the mirror";
    // The first wave went to the first base (curl itself may send one of
    // them again on a fresh connection); none went there a second time.
    EXPECT_LT(file_requests().size(), 2 * files.size());
    const auto lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(fmt::format("), try 2 of 5, from {}: ", mirror.url("/client"))) != std::string::npos;
    }));
}

// A 404, wrong bytes or a body too long from the first base are that base's
// answer: the file comes from the mirror at once; it fails only once every
// base answered so, with the last one's failure.
TEST_F(Retries, AFaultOfOneBaseSendsTheFileToTheNextAtOnce) {
    test::HttpsServer mirror(test::serve_folder(www));
    std::string manifest = test::manifest_json({EXE, PAK});
    manifest.insert(1, fmt::format("\"mirrors\": [\"{}\"], ", mirror.url("/client")));
    std::string wrong = PAK.content;
    wrong[1234] ^= 1;
    struct Row {
        const char* name;
        Response fault;
        std::string reason;
    };
    const Row rows[] = {
        {"404", {.status = 404}, "HTTP 404"},
        {"wrong bytes", {.body = wrong}, "wrong bytes"},
        {"too long", {.body = PAK.content + "x"}, "wrong bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(staging());
        fs::remove(game / PAK.path);
        publish_manifest(manifest);
        const std::size_t before = mirror.requests().size();
        fault(PAK.path, [&](const Request&) { return row.fault; });
        auto run = check();
        ASSERT_TRUE(run.result) << run.error();
        EXPECT_EQ(read_file(game / PAK.path), PAK.content);
        EXPECT_EQ(mirror.requests().size() - before, 1u);
        EXPECT_FALSE(mirror.requests().back().header("range")) << "wrong bytes are not resumed";
        const auto lines = log_lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(fmt::format("INFO launcher::patch: retrying data/world.pak in 0.0 s ({}), try 2 "
                                                "of 5, from {}: updating data/world.pak: ",
                                                row.reason, mirror.url("/client")));
        })) << fmt::format("{}", fmt::join(lines, "\n"));
    }

    // Both bases answer 404: the last one's failure, one request each.
    mirror.set_handler([](const Request&) { return Response{.status = 404}; });
    const std::size_t before = mirror.requests().size();
    const std::size_t first_before = pak_requests().size();
    fs::remove(game / PAK.path);
    auto run = check();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.error(), fmt::format("updating data/world.pak: bad status from {0}/{1}: HTTP status 404",
                                       mirror.url("/client"), PAK.path));
    EXPECT_EQ(mirror.requests().size() - before, 1u);
    EXPECT_EQ(pak_requests().size() - first_before, 1u);
}

// Every connection is cut once after 30,000 bytes: each try brings bytes
// no earlier one had, so the count starts again and the pack of seven
// times that length finishes, though only five tries are allowed in a row.
TEST_F(Retries, ALineThatKeepsDeliveringAlwaysFinishes) {
    test::LineRelay relay(server.port(), {.cut_after = 30'000});
    auto run = check_at(relay.url("/client/manifest.json"));
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / PAK.path), PAK.content);
    EXPECT_GE(relay.connections(), 7);
    EXPECT_GE(pak_requests().size(), 7u);
    for (const auto& line : log_lines())
        EXPECT_EQ(line.find("try 3 of"), std::string::npos) << line;
}

// A connection that goes silent both ways (no FIN, no reset) is left once a
// request on it times out: every request on it is tried again on a fresh
// connection, at once, for the manifest as for the files in flight over
// HTTP/2, rather than again and again on the silent one.
TEST_F(Retries, ASilentConnectionIsLeftForAFreshOne) {
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    std::vector<Published> files{EXE};
    for (int i = 0; i < 40; ++i)
        files.push_back({fmt::format("data/maps/map{:02}.dat", i), pattern(64 * 1024 + i, static_cast<unsigned>(i))});
    publish(files);
    test::NginxServer nginx(www / "client");
    settings.response_timeout = settings.read_timeout = 1000ms;
    struct Row {
        const char* name;
        std::uint32_t silent_from; // the client's TLS application-data record
        std::string retried;       // the start of what the first retry names
    };
    const Row rows[] = {
        {"the manifest's request", 2, "retrying https://"},
        {"files in flight", 12, "retrying data/maps/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(game);
        test::LineRelay relay(nginx.port(), {.silent_from_record = row.silent_from});
        auto run = check_at(relay.url("/client/manifest.json"));
        ASSERT_TRUE(run.result) << run.error();
        for (const auto& file : files)
            EXPECT_EQ(read_file(game / file.path), file.content) << file.path;
        EXPECT_EQ(relay.silenced(), 1);
        EXPECT_GE(relay.connections(), 2);
        const auto lines = log_lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(row.retried) != std::string::npos;
        })) << fmt::format("{}", fmt::join(lines, "\n"));
        for (const auto& line : lines)
            EXPECT_EQ(line.find("try 3 of"), std::string::npos) << line;
    }
}

TEST(RetryWaits, DoubleWithASpreadAndFollowTheServer) {
    const RetryPolicy policy{.tries = 5, .first_wait = 1000ms};
    std::minstd_rand random(7);
    const Error lost = Error::msg("reset").with_kind(ErrorKind::Unreachable);
    for (std::uint32_t next = 2; next <= 5; ++next) {
        const auto base = 1000ms * (1 << (next - 2));
        for (int i = 0; i < 20; ++i) {
            const auto wait = retry_wait(policy, next, lost, random);
            EXPECT_GE(wait, base * 3 / 4) << next;
            EXPECT_LE(wait, base * 5 / 4) << next;
        }
    }
    // A connection that was up and broke off goes again at once, once.
    const Error dropped = Error::msg("reset").with_kind(ErrorKind::Unreachable, 56); // CURLE_RECV_ERROR
    EXPECT_EQ(retry_wait(policy, 2, dropped, random, true), 0ms);
    EXPECT_GE(retry_wait(policy, 3, dropped, random, false), 1500ms);
    const Error refused = Error::msg("refused").with_kind(ErrorKind::Unreachable, 7); // CURLE_COULDNT_CONNECT
    EXPECT_GE(retry_wait(policy, 2, refused, random, true), 750ms) << "a server that is not there waits";

    const Error busy = Error::msg("HTTP status 503").with_kind(ErrorKind::ServerStatus, 503).with_retry_after(7);
    EXPECT_EQ(retry_wait(policy, 2, busy, random), 7000ms);
    const Error long_busy = Error::msg("HTTP status 503").with_kind(ErrorKind::ServerStatus, 503).with_retry_after(86400);
    EXPECT_EQ(retry_wait(policy, 2, long_busy, random), policy.longest_wait);

    struct Row {
        Error error;
        bool transient;
    };
    const Row rows[] = {
        {Error::msg("x").with_kind(ErrorKind::Unreachable), true},
        {Error::msg("x").with_kind(ErrorKind::ServerStatus, 408), true},
        {Error::msg("x").with_kind(ErrorKind::ServerStatus, 429), true},
        {Error::msg("x").with_kind(ErrorKind::ServerStatus, 504), true},
        {Error::msg("x").with_kind(ErrorKind::ServerStatus, 404), false},
        {Error::msg("x").with_kind(ErrorKind::ServerStatus, 403), false},
        {Error::msg("x").with_kind(ErrorKind::ServerStatus, 501), false},
        {Error::msg("x").with_kind(ErrorKind::Unverified), false},
        {Error::msg("x").with_kind(ErrorKind::NoSpace), false},
        {Error::msg("certificate"), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(is_transient(row.error), row.transient) << row.error.full() << " " << int(row.error.kind());
}

TEST(MirrorRotation, GoesRoundAndRestsABaseThatKeepsFailing) {
    Mirrors mirrors;
    const std::vector<std::string> bases{"https://a", "https://b", "https://c"};
    EXPECT_EQ(mirrors.pick(bases), 0u);
    EXPECT_EQ(mirrors.pick(bases, 0), 1u);
    EXPECT_EQ(mirrors.pick(bases, 2), 0u);
    for (std::uint32_t i = 0; i < Mirrors::RESTED_AFTER; ++i)
        mirrors.failed("https://a");
    EXPECT_TRUE(mirrors.rested("https://a"));
    EXPECT_EQ(mirrors.pick(bases), 1u);
    EXPECT_EQ(mirrors.pick(bases, 2), 1u) << "round robin skips the rested one";
    mirrors.failed("https://b");
    mirrors.succeeded("https://b");
    mirrors.failed("https://b");
    EXPECT_FALSE(mirrors.rested("https://b")) << "failures in a row only";
    for (const auto& base : bases)
        for (std::uint32_t i = 0; i < Mirrors::RESTED_AFTER; ++i)
            mirrors.failed(base);
    EXPECT_EQ(mirrors.pick(bases, 0), 1u) << "every one rested: round robin all the same";
    EXPECT_EQ(mirrors.pick({"https://only"}, 0), 0u);
}

} // namespace
} // namespace launcher
