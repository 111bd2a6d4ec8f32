// How long a Cancel takes to end a check, in each phase where the worker can
// wait: connecting to a server that accepts and never answers, waiting for a
// response head that never comes, reading a body that stalls, reading one
// that a download limit holds to a piece a second, and hashing a 1 GiB file. Each measurement runs the real worker (run_worker) on its own
// thread, sets the cancel flag once the run is in that phase, and times the
// way from the flag to the final event arriving at the receiver, which is
// what the window and korvane-patch (Ctrl-C) wait for. Prints figures only.
//
// Usage: cancel_bench [REPEATS]   (default 5; the worst and the median count)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "engine/patch_worker.h"
#include "support/https_server.h"
#include "support/test_ca.h"

using namespace launcher;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t BIG = std::uint64_t{1} << 30;
const std::string DIGEST(64, '0'); // no file has it: every local file is hashed in full

std::string manifest(std::uint64_t exe_size, std::uint64_t big_size) {
    return fmt::format(R"({{"files": [{{"path": "system/vexa.exe", "size": {1}, "sha256": "{0}"}},
                                      {{"path": "data/big.pak", "size": {2}, "sha256": "{0}"}}]}})",
                       DIGEST, exe_size, big_size);
}

// A loopback port whose connections the kernel completes but nobody answers.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    SilentListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
            std::exit(1);
        }
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

struct Phase {
    const char* name;
    std::string url;
    // The run is in this phase once this event arrived and then `settle` passed.
    std::function<bool(const PatchEvent&)> entered;
    std::chrono::milliseconds settle;
    std::optional<std::uint64_t> download_limit{};
    std::vector<double> ms{};
};

// One run: the time from setting the flag to the final event, in ms.
double measure(const Phase& phase, const fs::path& game, ClientSettings settings) {
    settings.download_limit = phase.download_limit;
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    auto [sender, events] = make_channel<PatchEvent>();
    CancelFlag cancel = make_cancel_flag();
    ProgressReporter reporter(std::move(sender), [&] {
        std::lock_guard lock(mutex);
        pending = true;
        wake.notify_one();
    });
    std::thread worker(run_worker, std::move(reporter), PatchJob{phase.url, game, cancel, CheckKind::Full}, settings);

    auto next_event = [&] {
        PatchEvent event;
        for (;;) {
            if (events.try_recv(event) == RecvStatus::Value)
                return event;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return pending; });
            pending = false;
        }
    };
    while (!phase.entered(next_event())) {
    }
    std::this_thread::sleep_for(phase.settle);
    auto start = Clock::now();
    cancel->store(true);
    PatchEvent last;
    while (!(last = next_event()).is_final()) {
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    worker.join();
    if (!last.is<PatchEvent::Failed>() || last.get<PatchEvent::Failed>()->message != "Cancelled")
        fmt::print(stderr, "{}: the run ended with {} instead of Cancelled\n", phase.name, describe(last));
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    log::init_logging(std::make_shared<spdlog::sinks::null_sink_mt>(), *log::Filter::parse("off"));

    auto dir = fs::temp_directory_path() / fmt::format("cancel_bench.{}", ::getpid());
    fs::create_directories(dir / "www" / "client");
    fs::create_directories(dir / "game" / "data");
    fs::create_directories(dir / "game" / "system");
    {
        // The local copy of the big file: sparse, so it costs no disk, and of
        // the manifest's size, so the check hashes it to the end.
        std::FILE* f = std::fopen((dir / "game/data/big.pak").c_str(), "wb");
        std::fclose(f);
        fs::resize_file(dir / "game/data/big.pak", BIG);
        std::FILE* exe = std::fopen((dir / "game/system/vexa.exe").c_str(), "wb");
        std::fputs("game", exe);
        std::fclose(exe);
    }

    SilentListener silent;
    test::HttpsServer server([&](const test::Request& request) -> test::Response {
        if (request.target == "/head/manifest.json")
            return {.no_head = true};
        if (request.target == "/body/manifest.json")
            return {.body = manifest(200'000, 1)}; // both local files are the wrong size: download them
        if (request.target.starts_with("/body/"))
            return {.body = std::string(200'000, 'x'), .stall_after = 100'000};
        if (request.target == "/limit/manifest.json")
            return {.body = manifest(200'000, 1)};
        if (request.target.starts_with("/limit/"))
            return {.body = std::string(200'000, 'x')};
        return {.body = manifest(4, BIG)};
    });

    ClientSettings settings; // the real time-outs, 30 s each
    settings.ca_pem = test::test_ca().ca_pem;
    auto after = [](auto pred) { return std::function<bool(const PatchEvent&)>(pred); };
    std::vector<Phase> phases = {
        {"connecting (no TLS answer)", fmt::format("https://127.0.0.1:{}/client/manifest.json", silent.port),
         after([](const PatchEvent& e) { return e.is<PatchEvent::Connecting>(); }), std::chrono::milliseconds(300)},
        {"waiting for the response head", server.url("/head/manifest.json"),
         after([](const PatchEvent& e) { return e.is<PatchEvent::Connecting>(); }), std::chrono::milliseconds(300)},
        {"reading a stalled body", server.url("/body/manifest.json"),
         after([](const PatchEvent& e) { return e.is<PatchEvent::Checking>() && e.get<PatchEvent::Checking>()->checked == 2; }),
         std::chrono::milliseconds(300)},
        {"reading a body held by the limit", server.url("/limit/manifest.json"),
         after([](const PatchEvent& e) { return e.is<PatchEvent::Checking>() && e.get<PatchEvent::Checking>()->checked == 2; }),
         std::chrono::milliseconds(300), 16 * 1024},
        {"hashing a 1 GiB file", server.url("/hash/manifest.json"),
         after([](const PatchEvent& e) { return e.is<PatchEvent::Checking>() && e.get<PatchEvent::Checking>()->checked == 1; }),
         std::chrono::milliseconds(200)},
    };

    fmt::print("from Cancel to the final event, {} runs a phase (goal: at most 200 ms in every phase)\n\n", repeats);
    double worst = 0;
    for (auto& phase : phases) {
        for (int i = 0; i < repeats; ++i)
            phase.ms.push_back(measure(phase, dir / "game", settings));
        std::sort(phase.ms.begin(), phase.ms.end());
        worst = std::max(worst, phase.ms.back());
        fmt::print("{:<32} median {:8.1f} ms   worst {:8.1f} ms\n", phase.name, phase.ms[phase.ms.size() / 2],
                   phase.ms.back());
    }
    fmt::print("\nworst case over the phases: {:.1f} ms (goal <= 200 ms: {})\n", worst,
               worst <= 200 ? "goal met" : "goal NOT met");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
