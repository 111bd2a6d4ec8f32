#include "engine/patch_check.h"

#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/os_errors.h"

#include "platform/folder_lock.h"
#include "platform/os_error.h"
#include "support/patch_bench.h"
#include "support/sockets.h"
#include "support/table_rows.h"

namespace launcher {
namespace {

using test::PrintTo; // table rows print by name

namespace fs = std::filesystem;
using test::Published;
using test::Request;
using test::Response;
using test::pattern;
using test::read_file;

const Published EXE{"system/vexa.exe", pattern(700, 9)};

constexpr std::uint64_t MiB = 1024 * 1024;

using PatchCheck = test::PatchBench;

// Everything below `folder`, relative and in generic form, sorted.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.push_back(entry.path().lexically_relative(folder).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<PatchEvent> checking_events(std::uint64_t last, std::uint64_t total) {
    std::vector<PatchEvent> events = {PatchEvent::Connecting{}};
    for (std::uint64_t i = 0; i <= last; ++i)
        events.push_back(PatchEvent::Checking{i, total});
    return events;
}

// Everything that ends a run before the first file is compared.
struct ManifestRow {
    const char* name;
    std::function<Response()> answer; // to the manifest request
    const char* error;                // {url} is the manifest address
};

// Straight to the server, or through an https proxy (CONNECT).
enum class Route { Direct, Proxy };

class ManifestProblem : public test::PatchBench, public testing::WithParamInterface<std::tuple<ManifestRow, Route>> {
protected:
    ManifestProblem() { settings.response_timeout = std::chrono::milliseconds(1000); } // files here are small
};

TEST_P(ManifestProblem, EndsTheRunBeforeAnyFileIsCompared) {
    const auto& [row, route] = GetParam();
    if (route == Route::Proxy)
        go_through_proxy();
    publish({EXE, {"system/a.dll", "new"}});
    place("system/a.dll", "old");
    fault("manifest.json", [&](const Request&) { return row.answer(); });

    auto run = check();
    EXPECT_EQ(run.error(), fmt::format(fmt::runtime(row.error), fmt::arg("url", manifest_url())));
    EXPECT_EQ(run.events, (std::vector<PatchEvent>{PatchEvent::Connecting{}}));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(read_file(game / "system/a.dll"), "old");
    EXPECT_FALSE(fs::exists(staging()));
}

std::string bad_digest_manifest() {
    std::vector<Published> files = {EXE, {"a", "1"}, {"b", "2"}, {"c", "3"}};
    files[3].sha256 = std::string(64, 'A');
    return test::manifest_json(files);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestProblem,
    testing::Combine(testing::Values(
        ManifestRow{"NotFound", [] { return Response{.status = 404}; },
                    "requesting {url}: bad status from {url}: HTTP status 404"},
        ManifestRow{"ServiceUnavailable", [] { return Response{.status = 503, .body = "busy"}; },
                    "requesting {url}: bad status from {url}: HTTP status 503"},
        ManifestRow{"NoResponseHead", [] { return Response{.no_head = true}; },
                    "requesting {url}: requesting {url}: operation timed out: no response within 1000 ms"},
        ManifestRow{"StallMidBody", [] { return Response{.body = test::manifest_json({EXE}), .stall_after = 10}; },
                    "reading {url}: operation timed out: no data received for 1000 ms"},
        ManifestRow{"EmptyBody", [] { return Response{.body = ""}; },
                    "{url} is not a valid manifest: EOF while parsing a value at line 1 column 0"},
        ManifestRow{"ByteOrderMark", [] { return Response{.body = "\xEF\xBB\xBF" + test::manifest_json({EXE})}; },
                    "{url} is not a valid manifest: expected value at line 1 column 1"},
        ManifestRow{"BadDigest", [] { return Response{.body = bad_digest_manifest()}; },
                    "{url} is invalid: files[3].sha256 must be 64 lowercase hex characters"},
        ManifestRow{"NoGameExecutable", [] { return Response{.body = test::manifest_json({{"system/a.dll", "a"}})}; },
                    "manifest does not publish system/vexa.exe"},
        // The executable rule takes the path as written: "./" does not name it.
        ManifestRow{"DotSlashExecutable",
                    [] { return Response{.body = test::manifest_json({{"./system/vexa.exe", "x"}})}; },
                    "manifest does not publish system/vexa.exe"},
        // Reading stops at the limit, so a wrong address cannot fill memory.
        ManifestRow{"Endless", [] { return Response::endless(); },
                    "{url} is not a valid manifest: larger than 64 MiB"}),
                     testing::Values(Route::Direct, Route::Proxy)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Route::Proxy ? "ViaProxy" : "");
    });

TEST_F(PatchCheck, ManifestAddressMustBeHttps) {
    publish({EXE});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/client/manifest.json";
    auto run = check_at(url);
    EXPECT_EQ(run.error(), fmt::format("requesting {}: the manifest address must use https", url));
    EXPECT_EQ(server.connection_count(), 0);
}

// A loopback port that takes connections (the kernel completes them) but
// never answers, so a TLS handshake waits for ever.
class SilentListener {
public:
    SilentListener() {
        m_socket = test::tcp_socket();
        if (m_socket == test::NO_SOCKET || (m_port = test::listen_on_loopback(m_socket)) == 0)
            throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
    }
    ~SilentListener() { test::close_socket(m_socket); }
    std::string url(std::string_view path) const {
        return fmt::format("https://{}:{}{}", test::LOOPBACK_HOST, m_port, path);
    }

private:
    test::Socket m_socket = test::NO_SOCKET;
    std::uint16_t m_port = 0;
};

// Cancel while the run waits on the network: it ends at once with
// "cancelled" rather than with the time-out it would otherwise reach.
enum class Wait { Connection, ResponseHead, Body };

struct WaitRow {
    const char* name;
    Wait wait;
    const char* error; // {url} is the manifest address
};

class CancelWhileWaiting : public test::PatchBench, public testing::WithParamInterface<WaitRow> {
protected:
    CancelWhileWaiting() {
        settings.connect_timeout = settings.response_timeout = settings.read_timeout = std::chrono::seconds(20);
    }
    SilentListener silent;
};

TEST_P(CancelWhileWaiting, EndsTheRunWithCancelled) {
    const WaitRow& row = GetParam();
    std::string url = manifest_url();
    const std::string content = pattern(5000);
    switch (row.wait) {
    case Wait::Connection: url = silent.url("/client/manifest.json"); break;
    case Wait::ResponseHead:
        publish({EXE});
        fault("manifest.json", [](const Request&) { return Response{.no_head = true}; });
        break;
    case Wait::Body:
        publish({EXE, {"system/a.dll", content}});
        place(EXE);
        fault("system/a.dll", [&](const Request&) { return Response{.body = content, .stall_after = 3000}; });
        break;
    }
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    auto run = check_at(url);
    EXPECT_EQ(run.error(), fmt::format(fmt::runtime(row.error), fmt::arg("url", url)));
    if (row.wait == Wait::Body) {
        EXPECT_EQ(read_file(part(content)), content.substr(0, 3000)); // kept for the next run
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CancelWhileWaiting,
                         testing::Values(WaitRow{"Connection", Wait::Connection, "requesting {url}: requesting {url}: cancelled"},
                                         WaitRow{"ResponseHead", Wait::ResponseHead,
                                                 "requesting {url}: requesting {url}: cancelled"},
                                         WaitRow{"Body", Wait::Body, "updating system/a.dll: cancelled"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KindRow {
    const char* name;
    CheckKind kind;
    std::vector<std::string> downloaded;
};

class CheckKinds : public test::PatchBench, public testing::WithParamInterface<KindRow> {};

TEST_P(CheckKinds, SelectTheirEntriesInManifestOrder) {
    const KindRow& row = GetParam();
    const std::vector<Published> files = {{"SYSTEM\\VEXA.EXE", pattern(700, 9)},
                                          {"data/c.pak", "c"},
                                          {"system/a.dll", "a"},
                                          {"systemic.txt", "not under system"},
                                          {"System/sub/b.dll", "b"}};
    publish(files);

    auto run = check(row.kind);
    ASSERT_TRUE(run.result) << run.error();
    const std::uint64_t n = row.downloaded.size();
    std::uint64_t bytes = 0;
    for (const auto& file : files)
        if (std::find(row.downloaded.begin(), row.downloaded.end(), file.path) != row.downloaded.end())
            bytes += file.content.size();
    EXPECT_EQ(*run.result, (PatchSummary{n, n, bytes}));

    // Every comparison is reported before the first download.
    auto head = checking_events(n, n);
    ASSERT_GE(run.events.size(), head.size());
    EXPECT_EQ(std::vector(run.events.begin(), run.events.begin() + head.size()), head);
    // One Updating event per installed file; transfers run side by side, so
    // they finish in any order.
    std::multiset<std::string> updated, expected(row.downloaded.begin(), row.downloaded.end());
    for (const auto& update : run.updates())
        updated.insert(update.path);
    EXPECT_EQ(updated, expected);
    EXPECT_EQ(run.events.size(), head.size() + n);

    for (const auto& file : files) {
        bool selected = std::find(row.downloaded.begin(), row.downloaded.end(), file.path) != row.downloaded.end();
        std::string path = file.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_EQ(fs::exists(game / path), selected) << file.path;
    }
    EXPECT_NE(fs::status(game / "SYSTEM/VEXA.EXE").permissions() & fs::perms::owner_exec, fs::perms::none);
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckKinds,
                         testing::Values(KindRow{"System",
                                                 CheckKind::System,
                                                 {"SYSTEM\\VEXA.EXE", "system/a.dll", "System/sub/b.dll"}},
                                         KindRow{"Full",
                                                 CheckKind::Full,
                                                 {"SYSTEM\\VEXA.EXE", "data/c.pak", "system/a.dll", "systemic.txt",
                                                  "System/sub/b.dll"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PatchCheck, CurrentClientIsLeftAsItIs) {
    const std::vector<Published> files = {EXE, {"system/a.dll", pattern(5000, 1)}, {"data/c.pak", "new"}};
    publish(files);
    place(files[0]);
    place(files[1]);
    place("data/c.pak", "old"); // stale, but a System check does not select it
    place("system/mine.cfg", "local settings");

    auto run = check(CheckKind::System);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*run.result, (PatchSummary{2, 0, 0}));
    EXPECT_EQ(run.events, checking_events(2, 2));
    EXPECT_TRUE(file_requests().empty());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(read_file(game / "data/c.pak"), "old");
    EXPECT_EQ(read_file(game / "system/mine.cfg"), "local settings");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               fmt::format("INFO launcher::patch: manifest {}: version Some(\"1.0\"), 3 files",
                                           manifest_url()),
                               "INFO launcher::patch: client matches the manifest; 0 downloads"}));
}

// A file is read only when its length matches the entry. /proc/self/mem
// has length 0 and fails every read at offset 0, even for root, so a link to
// it shows whether the check tried to hash.
TEST_F(PatchCheck, HashesOnlyFilesOfTheRightSize) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a link to /proc/self/mem";
#endif
    const std::vector<Published> files = {
        EXE, {"system/empty.dat", ""}, {"system/big.dat", pattern(5000, 1)}, {"system/same.dat", pattern(300, 2)}};
    publish(files);
    place(EXE);
    fs::create_symlink("/proc/self/mem", game / "system/empty.dat"); // right size: hashed, fails
    fs::create_symlink("/proc/self/mem", game / "system/big.dat");   // wrong size: not read
    place("system/same.dat", pattern(300, 3));                       // right size, other content

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*run.result, (PatchSummary{4, 3, 5300}));
    std::vector<std::string> warnings;
    for (const auto& line : log_lines())
        if (line.starts_with("WARN"))
            warnings.push_back(line);
    EXPECT_EQ(warnings, (std::vector<std::string>{fmt::format("WARN launcher::patch: cannot hash {}: {}",
                                                              (game / "system/empty.dat").string(), platform::os_error(EIO))}));
    for (const auto& file : files) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game / file.path))) << file.path;
        EXPECT_EQ(read_file(game / file.path), file.content) << file.path;
    }
}

TEST_F(PatchCheck, CancelTakesEffectBeforeTheNextEntry) {
    std::vector<Published> files = {EXE};
    for (int i = 1; i <= 9; ++i)
        files.push_back({fmt::format("system/f{}.dat", i), pattern(100, i)});
    publish(files);
    for (int i = 0; i < 5; ++i)
        place(files[i]); // the rest is missing and would be downloaded

    auto run = check(CheckKind::System, [&](const PatchEvent& event) {
        if (event == PatchEvent(PatchEvent::Checking{5, 10}))
            cancel->store(true);
    });
    EXPECT_EQ(run.error(), "cancelled");
    EXPECT_EQ(run.events, checking_events(5, 10));
    EXPECT_TRUE(file_requests().empty());
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(PatchCheck, RedirectedManifestIsReadAndFilesComeFromItsAddress) {
    const std::vector<Published> files = {EXE, {"system/a.dll", "a"}};
    publish(files);
    dir.write("www/moved/manifest.json", test::manifest_json(files, std::nullopt));
    fault("manifest.json", [&](const Request&) { return Response::redirect("/moved/manifest.json", 301); });

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / "system/a.dll"), "a");
    EXPECT_TRUE(logged(fmt::format("INFO launcher::patch: manifest {}: version None, 2 files", manifest_url())));
    auto requests = file_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/moved/manifest.json");
    EXPECT_EQ(requests[1].target, "/client/system/vexa.exe");
    EXPECT_EQ(requests[2].target, "/client/system/a.dll");
}

// Two runs on one game folder would share its staging files. The second
// one fails before it compares anything, without waiting, and the first one
// goes on undisturbed.
TEST_F(PatchCheck, SecondCheckOfTheSameFolderFailsAtOnceWhileTheFirstGoesOn) {
    const std::string content = pattern(2 * MiB, 1);
    publish({EXE, {"system/a.dll", content}});
    place(EXE);
    // The first run waits in the middle of a.dll for as long as the second
    // one takes.
    settings.read_timeout = std::chrono::seconds(30);
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    fault("system/a.dll", [content, released](const Request&) {
        return Response{.body_generator =
                            [content, released](std::uint64_t sent) {
                                if (sent == MiB)
                                    released.wait_for(std::chrono::seconds(30));
                                return sent < content.size() ? content.substr(sent, MiB) : std::string();
                            },
                        .content_length = content.size()};
    });

    test::CheckRun first;
    std::thread first_thread([&] { first = check(); });
    auto staged = [&] {
        std::error_code ec;
        auto size = fs::file_size(part(content), ec);
        return ec ? 0 : size;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (staged() < MiB && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Everything the second run may affect is read before the first one is
    // let go: had the second run waited for the lock, it would still be here.
    const bool halfway = staged() == MiB;
    test::CheckRun second = halfway ? check() : test::CheckRun{};
    const std::string staged_after_second = read_file(part(content));
    const std::string exe_after_second = read_file(game / EXE.path);
    go.set_value();
    first_thread.join();

    ASSERT_TRUE(halfway) << "the first run never reached the middle of a.dll: " << first.error();
    EXPECT_EQ(second.error(), fmt::format("another check of {} is running", game.string()));
    EXPECT_EQ(second.events, (std::vector<PatchEvent>{PatchEvent::Connecting{}}));
    EXPECT_TRUE(staged_after_second == content.substr(0, MiB));
    EXPECT_TRUE(exe_after_second == EXE.content);

    ASSERT_TRUE(first.result) << first.error();
    EXPECT_EQ(*first.result, (PatchSummary{2, 1, 2 * MiB}));
    EXPECT_TRUE(read_file(game / "system/a.dll") == content);
    // Two manifests, one a.dll: the second run asked for nothing else.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(file_requests().size(), 1u);
    // The lock leaves nothing behind.
    EXPECT_EQ(tree(game), (std::vector<std::string>{"system", "system/a.dll", "system/vexa.exe"}));
}

TEST_F(PatchCheck, EveryEndOfARunReleasesTheFolder) {
    publish({EXE, {"system/a.dll", "a"}});
    // In place already: whether a file in flight beside the failing one is
    // installed depends on which answer comes first.
    place(EXE);
    fault("system/a.dll", [](const Request&) { return Response{.status = 404}; });
    auto failed = check();
    EXPECT_EQ(failed.error(),
              fmt::format("updating system/a.dll: bad status from {}: HTTP status 404", file_url("system/a.dll")));

    serve();
    auto cancelled = check(CheckKind::Full, [&](const PatchEvent& event) {
        if (event.is<PatchEvent::Checking>())
            cancel->store(true);
    });
    EXPECT_EQ(cancelled.error(), "cancelled");

    cancel->store(false);
    auto next = check();
    ASSERT_TRUE(next.result) << next.error();
    EXPECT_EQ(*next.result, (PatchSummary{2, 1, 1}));
    auto lock = platform::FolderLock::try_acquire(game);
    ASSERT_TRUE(lock) << lock.error().full();
    EXPECT_TRUE(*lock) << "a successful run still holds the folder";
}

// The lock needs the folder, so the run makes a missing one, but only once
// the manifest was accepted: a run that ends before touches nothing.
TEST_F(PatchCheck, MissingGameFolderIsMadeOnceTheManifestIsAccepted) {
    publish({EXE});
    game = dir / "games/new/korvane";
    fault("manifest.json", [](const Request&) { return Response{.status = 404}; });
    EXPECT_FALSE(check().result);
    publish_manifest(test::manifest_json({{"system/a.dll", "a"}}));
    serve();
    EXPECT_EQ(check().error(), "manifest does not publish system/vexa.exe");
    EXPECT_FALSE(fs::exists(dir / "games"));

    publish({EXE});
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(tree(game), (std::vector<std::string>{"system", "system/vexa.exe"}));

    // A file where the folder should be.
    game = dir.write("games/file", "x") / "korvane";
    EXPECT_EQ(check().error(), fmt::format("cannot create {}: {:#}", game.string(),
                                           platform::os_error(test::os_code(ENOTDIR, test::win::DIRECTORY))));
}

} // namespace
} // namespace launcher
