// What a signed manifest costs a check: the signature file's request and the
// Ed25519 check of a 1,000-file manifest, as fetch_manifest does them on the
// run's one reused connection to the tests' HTTPS server on loopback. Prints
// figures only.
//
// Usage: signature_bench [RUNS]   (default 50; medians count)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>

#include "base/log.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/patch_check.h"
#include "support/https_server.h"
#include "support/test_ca.h"

using namespace launcher;
using Clock = std::chrono::steady_clock;

namespace {

// The entry count for the manifest and for the printed heading. Paths pad the index to four
// digits, so names keep one length up to 10,000 entries.
constexpr int FILES = 1000;

// Builds the manifest without touching a disk. Each digest is just the index as 64 hex digits, so
// entry 10 ends in "0a", and sizes grow by 37: entry 2 has 1000 + 2 * 37 = 1074 bytes.
std::string manifest_json() {
    std::string json = R"({"version": "bench", "serial": 1, "files": [)";
    for (int i = 0; i < FILES; ++i)
        json += fmt::format(R"({}{{"path": "{}/data/file{:04}.pak", "size": {}, "sha256": "{:064x}"}})",
                            i ? ",\n  " : "\n  ", i == 0 ? "system" : "data", i, 1000 + i * 37, i);
    return json + "\n]}\n";
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 50 samples give index 25, the 26th smallest. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename F>
double time_ms(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Being noreturn, it lets callers use a result right after the failed check without an else
// branch.
[[noreturn]] void fail(const Error& error) {
    fmt::print(stderr, "signature_bench: {:#}\n", error);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    // Zero, a negative number or text that is no number becomes one run, so median always has a
    // sample.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    log::init_logging(std::make_shared<spdlog::sinks::null_sink_mt>(), *log::Filter::parse("off"));

    auto key = SigningKey::generate();
    if (!key)
        fail(key.error());
    const std::string manifest = manifest_json();
    const std::string signature = key->sign(manifest);
    // The handler holds references to both strings, so they are declared before the server and
    // outlive it. They must stay unchanged too, as the signature covers these exact bytes.
    test::HttpsServer server([&](const test::Request& request) -> test::Response {
        if (request.target == "/client/manifest.json.sig")
            return {.body = signature};
        return {.body = manifest};
    });
    const std::string url = server.url("/client/manifest.json");

    ClientSettings settings;
    settings.ca_pem = test::test_ca().ca_pem;
    auto client = PatchClient::create(settings);
    if (!client)
        fail(client.error());
    auto [sender, events] = make_channel<PatchEvent>();
    ProgressReporter reporter(std::move(sender), [] {});
    PatchJob plain{url, "unused", make_cancel_flag(), CheckKind::Full};
    // The two jobs differ only in trust, so the gap between their times is the price of the
    // signature.
    PatchJob with_key = plain;
    with_key.trust = ManifestTrust{key->public_key(), "unused"};

    auto fetch = [&](const PatchJob& job) {
        auto fetched = fetch_manifest(*client, job, reporter);
        if (!fetched)
            fail(fetched.error());
        PatchEvent drop;
        // Empties the channel after each fetch so events do not pile up over the runs. Both kinds
        // of fetch carry this small cost in their times.
        while (events.try_recv(drop) == RecvStatus::Value) {
        }
    };
    fetch(with_key); // the connection is open from here on, as in a check

    std::vector<double> unsigned_ms, signed_ms, sig_request_ms, verify_ms;
    // Both kinds alternate within a run, so a slow spell of the machine falls on both.
    for (int i = 0; i < runs; ++i) {
        unsigned_ms.push_back(time_ms([&] { fetch(plain); }));
        signed_ms.push_back(time_ms([&] { fetch(with_key); }));
        sig_request_ms.push_back(time_ms([&] {
            auto response = client->open_response(url + ".sig", 0);
            if (!response)
                fail(response.error());
            std::byte buffer[SIGNATURE_FILE_LIMIT + 1];
            // Reads until a read gives 0 bytes, so the time covers the whole body.
            while (true) {
                auto n = response->body.read(buffer);
                if (!n)
                    fail(n.error());
                if (*n == 0)
                    break;
            }
        }));
        // Parsed outside the timer: verify_ms holds the Ed25519 check alone.
        auto parsed = parse_signature(signature);
        verify_ms.push_back(time_ms([&] {
            if (!parsed || !verify_signature(key->public_key(), manifest, *parsed))
                fail(Error::msg("the signature does not verify"));
        }));
    }

    // A difference of medians, not the sum of the two part rows: 3.0 ms with a key and 1.8 ms
    // without give 1.2 ms. Noise can even make it negative.
    const double cost = median(signed_ms) - median(unsigned_ms);
    fmt::print("signed manifest of {} files ({:.0f} KiB), {} runs, medians, one reused HTTPS/1.1 connection on loopback\n\n",
               FILES, manifest.size() / 1024.0, runs);
    fmt::print("{:<44} {:8.2f} ms\n", "fetch_manifest without a key", median(unsigned_ms));
    fmt::print("{:<44} {:8.2f} ms\n", "fetch_manifest with a key", median(signed_ms));
    fmt::print("{:<44} {:8.2f} ms\n", "  of which the .sig request", median(sig_request_ms));
    fmt::print("{:<44} {:8.3f} ms\n", "  of which the Ed25519 check", median(verify_ms));
    // The verdict looks only at the median check time; the round trip is shown in the cost but not
    // judged.
    fmt::print("\nsignature fetch + verify per check: {:.2f} ms (goal: one round trip plus under 1 ms of checking: {})\n",
               cost, median(verify_ms) < 1.0 ? "goal met" : "goal NOT met");
    return 0;
}
