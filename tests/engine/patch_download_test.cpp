#include "engine/patch_download.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/install/download_phase.h"
#include "engine/manifest/manifest.h"
#include "engine/progress/transfer_rate.h"
#include "platform/disk_space.h"
#include "platform/os_error.h"
#include "support/nginx_server.h"
#include "support/os_errors.h"
#include "support/patch_bench.h"
#include "support/table_rows.h"

// curl's words for a body the server cut short. Over Schannel the cut
// shows as a failed TLS read before curl compares lengths.
#ifdef _WIN32
#define CUT_SHORT(text) "Failure when receiving data from the peer"
#else
#define CUT_SHORT(text) text
#endif

namespace launcher {
namespace {

using test::PrintTo; // table rows print by name

namespace fs = std::filesystem;
using test::Published;
using test::Request;
using test::Response;
using test::read_file;
using test::pattern;
using test::sha256_hex;

constexpr std::uint64_t MiB = 1024 * 1024;

// The game executable every manifest must list; most tests keep a current
// copy in the game folder so that only the file under test is planned.
const Published EXE{"system/vexa.exe", pattern(700, 9)};

using PatchDownload = test::PatchBench;

std::vector<std::uint64_t> done_bytes(const test::CheckRun& run) {
    std::vector<std::uint64_t> out;
    for (const auto& update : run.updates())
        out.push_back(update.done_bytes);
    return out;
}

// Writes `files` and their manifest into `client`, for a server of its own.
void publish_in(const test::TempDir& client, const std::vector<Published>& files) {
    for (const auto& file : files)
        client.write(file.path, file.content);
    client.write("manifest.json", test::manifest_json(files));
}

// What must hold of the Updating events of a run that fetched several files
// at once: `count` events, `done_bytes` never going down and ending at
// `total`, each naming one of `paths`.
void expect_progress(const test::CheckRun& run, std::uint64_t total, std::size_t count,
                     const std::set<std::string>& paths) {
    auto updates = run.updates();
    ASSERT_EQ(updates.size(), count);
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].total_bytes, total);
        EXPECT_TRUE(paths.contains(updates[i].path)) << updates[i].path;
        if (i > 0) {
            EXPECT_GE(updates[i].done_bytes, updates[i - 1].done_bytes) << i;
        }
    }
    EXPECT_EQ(updates.back().done_bytes, total);
}

TEST_F(PatchDownload, FreshInstallFetchesEveryFileVerbatim) {
    const std::string shared = pattern(3000, 1);
    const std::vector<Published> files = {
        EXE, {"system/a.dll", shared}, {"system/b.dll", shared}, {"data/maps/x y.pak", pattern(4000, 2)}};
    publish(files);
    place("data/notes.txt", "mine"); // not in the manifest

    auto run = check(CheckKind::Full);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*run.result, (PatchSummary{4, 4, 700 + 3000 + 3000 + 4000}));

    for (const auto& file : files)
        EXPECT_EQ(read_file(game / file.path), file.content) << file.path;
    EXPECT_EQ(read_file(game / "data/notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(staging()));

    // One plain request per content: the two entries with one digest share
    // a staging file, so their content is fetched once and installed twice.
    // Transfers run side by side over at most six HTTP/1.1 connections.
    auto requests = server.requests();
    std::multiset<std::string> targets;
    for (const auto& request : requests) {
        targets.insert(request.target);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("user-agent"), "korvane-launcher/0.1.0");
        EXPECT_FALSE(request.header("accept-encoding")) << request.target;
        EXPECT_FALSE(request.header("range")) << request.target;
    }
    EXPECT_EQ(targets, (std::multiset<std::string>{"/client/manifest.json", "/client/system/vexa.exe",
                                                   "/client/system/a.dll", "/client/data/maps/x%20y.pak"}));
    EXPECT_LE(server.connection_count(), 6);
    EXPECT_TRUE(logged(fmt::format("INFO launcher::patch: downloading system/a.dll (3000 bytes) from {}",
                                   file_url("system/a.dll"))));

    // Only the game executable is made runnable.
    EXPECT_NE(fs::status(game / "system/vexa.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(game / "system/a.dll").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// What a staging file left by an earlier run does to the next download of a
// file a little over 1 MiB, so that the first Updating event shows whether
// the staged bytes were counted before the first read.
struct StagedRow {
    const char* name;
    std::function<std::optional<std::string>(const std::string& content)> staged;
    test::RangeSupport ranges;
    bool requested;
    std::optional<std::string> range; // of that request
    bool resumed;
    std::vector<std::uint64_t> done; // done_bytes of the Updating events
};

constexpr std::uint64_t STAGED_SIZE = MiB + 5000;

class StagedFile : public test::PatchBench, public testing::WithParamInterface<StagedRow> {};

TEST_P(StagedFile, DecidesWhereTheTransferStarts) {
    const StagedRow& row = GetParam();
    const std::string content = pattern(STAGED_SIZE);
    publish({EXE, {"system/a.dll", content}});
    place(EXE);
    place("system/a.dll", "old version");
    if (auto staged = row.staged(content))
        stage(content, *staged);
    serve(row.ranges);

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*run.result, (PatchSummary{2, 1, STAGED_SIZE}));
    auto requests = file_requests();
    ASSERT_EQ(requests.size(), row.requested ? 1u : 0u);
    if (row.requested) {
        EXPECT_EQ(requests[0].header("range"), row.range);
    }
    EXPECT_EQ(logged("INFO launcher::patch: resuming system/a.dll at 1000 bytes"), row.resumed);
    EXPECT_EQ(done_bytes(run), row.done);
    for (const auto& update : run.updates()) {
        EXPECT_EQ(update.path, "system/a.dll");
        EXPECT_EQ(update.total_bytes, STAGED_SIZE);
    }
    EXPECT_TRUE(read_file(game / "system/a.dll") == content);
    EXPECT_FALSE(fs::exists(staging()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StagedFile,
    testing::Values(
        StagedRow{"None", [](auto&) { return std::nullopt; }, test::RangeSupport::Honour, true, std::nullopt, false,
                  {MiB, STAGED_SIZE}},
        StagedRow{"ShortResumed", [](auto& c) { return c.substr(0, 1000); }, test::RangeSupport::Honour, true,
                  "bytes=1000-", true, {1000 + MiB, STAGED_SIZE}},
        // The server sends the whole file with 200: the staged bytes are
        // dropped and not counted.
        StagedRow{"ShortButServerSendsAll", [](auto& c) { return c.substr(0, 1000); }, test::RangeSupport::Ignore,
                  true, "bytes=1000-", false, {MiB, STAGED_SIZE}},
        StagedRow{"LongerThanEntry", [](auto&) { return pattern(STAGED_SIZE + 1000, 3); },
                  test::RangeSupport::Honour, true, std::nullopt, false, {MiB, STAGED_SIZE}},
        StagedRow{"CompleteWithWrongDigest", [](auto&) { return pattern(STAGED_SIZE, 1); },
                  test::RangeSupport::Honour, true, std::nullopt, false, {MiB, STAGED_SIZE}},
        // Installed without a request and without an event of its own.
        StagedRow{"CompleteAndVerified", [](auto& c) { return c; }, test::RangeSupport::Honour, false, std::nullopt,
                  false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A transfer that fails, then the next run against a sound server.
struct FailedRow {
    const char* name;
    std::function<Response(const std::string& content)> fault;
    // The {:#} chain; {url} is the file's address, {got} and {expected} the
    // digests of what was sent and of the entry.
    const char* error;
    // The staging file after the failure, or nothing when there is none.
    std::function<std::optional<std::string>(const std::string& content)> staged;
    std::optional<std::string> next_range;
};

// Straight to the server, or through an https proxy (CONNECT), where the
// proxy's own answer comes before the server's and must not be taken for it.
enum class Route { Direct, Proxy };

class FailedTransfer : public test::PatchBench, public testing::WithParamInterface<std::tuple<FailedRow, Route>> {
protected:
    FailedTransfer() { settings.response_timeout = std::chrono::milliseconds(1000); } // files here are small
};

TEST_P(FailedTransfer, KeepsTheDestinationAndTheNextRunGoesOn) {
    const auto& [row, route] = GetParam();
    if (route == Route::Proxy)
        go_through_proxy();
    const std::string content = pattern(5000);
    publish({EXE, {"system/a.dll", content}});
    place(EXE);
    place("system/a.dll", "old version");
    fault("system/a.dll", [&](const Request&) { return row.fault(content); });

    auto failed = check();
    EXPECT_EQ(failed.error(), fmt::format(fmt::runtime(row.error), fmt::arg("url", file_url("system/a.dll")),
                                          fmt::arg("got", sha256_hex(pattern(5000, 1))),
                                          fmt::arg("expected", sha256_hex(content))));
    EXPECT_TRUE(failed.updates().empty());
    EXPECT_EQ(read_file(game / "system/a.dll"), "old version");
    auto staged = row.staged(content);
    EXPECT_EQ(fs::exists(part(content)), staged.has_value());
    if (staged) {
        EXPECT_TRUE(read_file(part(content)) == *staged) << "staging file of " << fs::file_size(part(content));
    }

    serve();
    auto next = check();
    ASSERT_TRUE(next.result) << next.error();
    auto requests = file_requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().header("range"), row.next_range);
    EXPECT_TRUE(read_file(game / "system/a.dll") == content);
    EXPECT_FALSE(fs::exists(staging()));
    if (proxy) {
        EXPECT_EQ(proxy->tunnels(), server.connection_count()); // every request went through it
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailedTransfer,
    testing::Combine(testing::Values(
        FailedRow{"BodyEndsEarly", [](auto& c) { return Response{.body = c.substr(0, 4999)}; },
                  "updating system/a.dll: got 4999 of 5000 bytes", [](auto& c) { return c.substr(0, 4999); },
                  "bytes=4999-"},
        FailedRow{"WrongContent", [](auto&) { return Response{.body = pattern(5000, 1)}; },
                  "updating system/a.dll: sha256 mismatch: got {got}, expected {expected}",
                  [](auto&) { return std::nullopt; }, std::nullopt},
        // Fails as soon as more than the entry's size arrived, so a server
        // cannot fill the disk; the over-long staging file is ignored later.
        FailedRow{"EndlessBody", [](auto&) { return Response::endless(); },
                  "updating system/a.dll: got 5001 of 5000 bytes", [](auto&) { return std::string(5001, 'x'); },
                  std::nullopt},
        FailedRow{"LongerBody", [](auto& c) { return Response{.body = c + "tail"}; },
                  "updating system/a.dll: got 5001 of 5000 bytes", [](auto& c) { return c + "t"; }, std::nullopt},
        FailedRow{"StallMidBody", [](auto& c) { return Response{.body = c, .stall_after = 3000}; },
                  "updating system/a.dll: connection dropped: operation timed out: no data received for 1000 ms",
                  [](auto& c) { return c.substr(0, 3000); }, "bytes=3000-"},
        FailedRow{"CutMidBody", [](auto& c) { return Response{.body = c, .close_after = 3000}; },
                  "updating system/a.dll: connection dropped: " CUT_SHORT("transfer closed with 2000 bytes remaining to read"),
                  [](auto& c) { return c.substr(0, 3000); }, "bytes=3000-"},
        FailedRow{"NoResponseHead", [](auto&) { return Response{.no_head = true}; },
                  "updating system/a.dll: requesting {url}: operation timed out: no response within 1000 ms",
                  [](auto&) { return std::nullopt; }, std::nullopt},
        FailedRow{"NotFound", [](auto&) { return Response{.status = 404}; },
                  "updating system/a.dll: bad status from {url}: HTTP status 404", [](auto&) { return std::nullopt; },
                  std::nullopt},
        FailedRow{"ServerError", [](auto&) { return Response{.status = 500, .body = "oops"}; },
                  "updating system/a.dll: bad status from {url}: HTTP status 500", [](auto&) { return std::nullopt; },
                  std::nullopt}),
                     testing::Values(Route::Direct, Route::Proxy)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Route::Proxy ? "ViaProxy" : "");
    });

// The largest size a manifest may give: no disk takes it, and the sum of
// what the plan needs must not wrap round to a figure that would let the
// transfer start.
TEST_F(PatchDownload, EntryOfTheLargestSizeFailsTheSpaceCheckWithoutARequest) {
    const std::string content = pattern(10);
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    publish({EXE, {"system/huge.bin", content, largest, sha256_hex("elsewhere")}});
    place(EXE);
    const auto space = platform::disk_space(game);
    ASSERT_TRUE(space);

    auto run = check();
    // Other programs may write to the disk meanwhile: the free figure is
    // read again by the run.
    const std::string said = run.error();
    const std::string expected = fmt::format("not enough space in {}: {} more needed, ", game.string(),
                                             format_bytes(largest - space->available));
    EXPECT_EQ(said.substr(0, expected.size()), expected);
    EXPECT_TRUE(said.ends_with(" free")) << said;
    EXPECT_TRUE(file_requests().empty());
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(PatchDownload, UpdatingAfterEachMiBAndAfterEachFile) {
    const std::string big = pattern(3 * MiB, 1);
    const std::string small = pattern(100 * 1024, 2);
    publish({EXE, {"data/big.pak", big}, {"data/small.pak", small}});
    place(EXE);

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    // Both files are in flight together: three events for the three whole
    // MiB received in all, one for each installed file, in an order that
    // depends on timing.
    expect_progress(run, big.size() + small.size(), 3 + 2, {"data/big.pak", "data/small.pak"});
}

// The title names the file the bytes go to now: the large file among small
// ones, not the small file installed last; two large files arriving
// together are counted instead.
TEST_F(PatchDownload, UpdatingNamesTheFileReceivingMostOfTheBytes) {
    const std::string world = pattern(6 * MiB, 1);
    std::vector<Published> files = {EXE, {"data/world.pak", world}};
    for (int i = 0; i < 6; ++i)
        files.push_back({fmt::format("data/maps/map{}.dat", i), pattern(20 * 1024, 10 + i)});
    publish(files);
    place(EXE);
    // The large file trickles, so that the small ones are long done while it
    // still arrives.
    fault("data/world.pak", [&](const Request&) {
        return Response{.body = world, .trickle_bytes = 256 * 1024, .trickle_delay = std::chrono::milliseconds(5)};
    });
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    const auto updates = run.updates();
    std::size_t late = 0;
    for (const auto& update : updates) {
        if (update.done_bytes < 2 * MiB)
            continue;
        ++late;
        EXPECT_EQ(update.path, "data/world.pak") << update.done_bytes;
        EXPECT_EQ(update.files, 1u) << update.done_bytes;
    }
    EXPECT_GE(late, 4u);
}

// The rule itself, fed piece by piece as the network thread feeds it: two
// files sharing the line are counted, whichever arrives in longer runs; a
// file that takes nearly all of the bytes is named.
TEST(DownloadTitle, NamesTheFileWithTwoThirdsAndCountsFilesSharingTheLine) {
    auto entry = [](std::string path, std::uint64_t size) {
        ManifestFile file;
        file.path = std::move(path);
        file.size = size;
        return file;
    };
    const ManifestFile a_entry = entry("data/a.pak", 64 * MiB), b_entry = entry("data/b.pak", 64 * MiB),
                       c_entry = entry("data/c.dat", MiB);
    const DownloadItem a_item{&a_entry, {}}, b_item{&b_entry, {}}, c_item{&c_entry, {}};
    const download::Content a{0, {&a_item}}, b{1, {&b_item}}, c{2, {&c_item}};
    struct Row {
        const char* name;
        std::vector<std::pair<const download::Content*, std::uint64_t>> pieces; // repeated until 16 MiB
        std::string path;
        std::uint32_t files;
    };
    const Row rows[] = {
        {"one file", {{&a, 256 * 1024}}, "data/a.pak", 1},
        {"a large file and a trickle", {{&a, 256 * 1024}, {&a, 256 * 1024}, {&a, 256 * 1024}, {&c, 16 * 1024}},
         "data/a.pak", 1},
        {"two files in small turns", {{&a, 64 * 1024}, {&b, 64 * 1024}}, "", 2},
        {"two files in runs of a MiB", {{&a, MiB}, {&b, MiB}}, "", 2},
        {"two large and a small one", {{&a, 512 * 1024}, {&b, 512 * 1024}, {&c, 256 * 1024}}, "", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto [sender, receiver] = make_channel<PatchEvent>();
        ProgressReporter reporter(std::move(sender));
        CancelFlag cancel = make_cancel_flag();
        download::Phase phase{cancel, "staging", reporter};
        phase.total_bytes = 200 * MiB;
        phase.earliest_in_flight = [] { return std::string("data/a.pak"); };
        for (std::uint64_t fed = 0; fed < 16 * MiB;)
            for (const auto& [content, bytes] : row.pieces) {
                phase.received(*content, bytes, bytes);
                fed += bytes;
            }
        std::vector<PatchEvent::Updating> events;
        PatchEvent event;
        while (receiver.try_recv(event) == RecvStatus::Value)
            events.push_back(*event.get<PatchEvent::Updating>());
        ASSERT_GE(events.size(), 12u);
        // After the first few MiB every event says the same.
        for (std::size_t i = 4; i < events.size(); ++i) {
            EXPECT_EQ(events[i].files, row.files) << i;
            if (row.files == 1) {
                EXPECT_EQ(events[i].path, row.path) << i;
            }
        }
    }
}

// A large file is hashed a buffer at a time on another thread: one wrong
// byte anywhere in it, in a whole buffer or in the partial last one, or in
// the bytes staged by an earlier run, still fails its digest.
TEST_F(PatchDownload, OneWrongByteOfALargeFileFailsItsDigest) {
    const std::string content = pattern(3 * MiB + 100, 1);
    struct Row {
        const char* name;
        std::size_t wrong_at;
        std::size_t staged; // bytes kept from an earlier run
    };
    for (const Row row : {Row{"first byte", 0, 0}, Row{"within a buffer", MiB + 12345, 0},
                          Row{"last byte", content.size() - 1, 0}, Row{"a staged byte", 1000, 2 * MiB},
                          Row{"after the staged bytes", 2 * MiB + 1, 2 * MiB}}) {
        SCOPED_TRACE(row.name);
        std::string sent = content;
        sent[row.wrong_at] = static_cast<char>(sent[row.wrong_at] ^ 0x20);
        publish({EXE, {"data/big.pak", content}});
        place(EXE);
        fs::remove_all(staging());
        if (row.staged > 0)
            stage(content, sent.substr(0, row.staged));
        fault("data/big.pak", [&](const Request& request) {
            if (!request.header("range"))
                return Response{.body = sent};
            return Response{.status = 206,
                            .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", row.staged, sent.size() - 1,
                                                                      sent.size())}},
                            .body = sent.substr(row.staged)};
        });

        auto failed = check();
        EXPECT_EQ(failed.error(), fmt::format("updating data/big.pak: sha256 mismatch: got {}, expected {}",
                                              sha256_hex(sent), sha256_hex(content)));
        EXPECT_EQ(file_requests().back().header("range").has_value(), row.staged > 0);
        EXPECT_FALSE(fs::exists(part(content)));
        EXPECT_FALSE(fs::exists(game / "data/big.pak"));
    }
}

// Whole buffers of a large file bypass the file cache, which needs them at
// aligned offsets; a resumed file's first new bytes reach the next aligned
// offset through the cache. From any staged length, the installed file is
// the published one.
TEST_F(PatchDownload, LargeFileResumedAtAnyLengthIsInstalledWhole) {
    const std::string content = pattern(3 * MiB + 100, 2);
    for (const std::size_t staged : {std::size_t{0}, std::size_t{1000}, MiB + 1000, 2 * MiB, 3 * MiB + 99}) {
        SCOPED_TRACE(staged);
        publish({EXE, {"data/big.pak", content}});
        place(EXE);
        fs::remove_all(game / "data");
        fs::remove_all(staging());
        if (staged > 0)
            stage(content, content.substr(0, staged));
        serve(test::RangeSupport::Honour);

        auto run = check();
        ASSERT_TRUE(run.result) << run.error();
        EXPECT_EQ(file_requests().back().header("range"),
                  staged > 0 ? std::optional(fmt::format("bytes={}-", staged)) : std::nullopt);
        EXPECT_EQ(read_file(game / "data/big.pak"), content);
        EXPECT_FALSE(fs::exists(part(content)));
    }
}

// The read time-out bounds each silence, not the whole body.
TEST_F(PatchDownload, SlowBodyIsNotATimeOut) {
    const std::string content = pattern(6000);
    publish({EXE, {"system/a.dll", content}});
    place(EXE);
    fault("system/a.dll", [&](const Request&) {
        return Response{.body = content, .trickle_bytes = 500, .trickle_delay = std::chrono::milliseconds(120)};
    });

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / "system/a.dll"), content);
}

TEST_F(PatchDownload, VerifiedStagingFileCountsIntoTheNextItemsFirstUpdate) {
    const std::string a = pattern(5000, 1);
    const std::string b = pattern(6000, 2);
    publish({EXE, {"system/a.dll", a}, {"system/b.dll", b}});
    place(EXE);
    stage(a, a);

    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*run.result, (PatchSummary{3, 2, 11000}));
    auto requests = file_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/client/system/b.dll");
    EXPECT_EQ(run.updates(), (std::vector<PatchEvent::Updating>{{"system/b.dll", 11000, 11000}}));
    EXPECT_EQ(read_file(game / "system/a.dll"), a);
    EXPECT_EQ(read_file(game / "system/b.dll"), b);
}

TEST_F(PatchDownload, RefusedReplaceKeepsTheVerifiedStagingFile) {
    const std::string content = pattern(5000);
    publish({EXE, {"system/a.dll", content}});
    place(EXE);
    // A folder under the file's name cannot be replaced by a rename, for
    // root too (unlike a read-only folder).
    place("system/a.dll/held.txt", "x");

    auto failed = check();
    EXPECT_EQ(failed.error(), fmt::format("updating system/a.dll: cannot replace {}: {:#}",
                                          (game / "system/a.dll").make_preferred().string(),
                                          platform::os_error(test::os_code(EISDIR, test::win::ACCESS_DENIED))));
    EXPECT_EQ(read_file(part(content)), content);

    fs::remove_all(game / "system/a.dll");
    auto next = check();
    ASSERT_TRUE(next.result) << next.error();
    EXPECT_EQ(file_requests().size(), 1u); // only the first run's
    EXPECT_EQ(read_file(game / "system/a.dll"), content);
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(PatchDownload, StagingFolderThatCannotBeCreatedEndsTheRun) {
    publish({EXE, {"system/a.dll", "a"}});
    place(EXE);
    place(".launcher-patch", "a file in the way");

    auto run = check();
#ifdef _WIN32
    // There the folder's lock is a file inside the staging folder.
    EXPECT_EQ(run.error(), fmt::format("cannot lock {}: {}", game.string(), platform::os_error(test::win::DIRECTORY)));
#else
    EXPECT_EQ(run.error(), fmt::format("cannot create {}: {}", staging().string(), platform::os_error(ENOTDIR)));
#endif
    EXPECT_TRUE(file_requests().empty());
    EXPECT_FALSE(fs::exists(game / "system/a.dll"));
}

// What the plan still has to write, against what the disk has: each row
// gives the figure the check must arrive at, then the check is run with
// exactly that much free (it fits) and a byte less (it does not).
TEST_F(PatchDownload, SpaceCheckCountsWhatThePlanStillHasToWrite) {
    constexpr std::uint64_t KiB = 1024;
    const std::string small = pattern(10'000, 1), big = pattern(3 * MiB, 2);
    const ManifestFile small_entry{"data/small.bin", small.size(), sha256_hex(small), {}};
    const ManifestFile big_entry{"data/big.pak", big.size(), sha256_hex(big), {}};
    const ManifestFile big_copy{"data/copy/big.pak", big.size(), sha256_hex(big), {}};
    struct Row {
        const char* name;
        std::vector<const ManifestFile*> plan;
        std::optional<std::uint64_t> staged; // bytes of `big` in its staging file
        std::uint64_t block;
        std::uint64_t needed; // besides SPACE_MARGIN and SPACE_MARGIN_PER_FILE a file
    };
    const Row rows[] = {
        {"a file takes whole blocks", {&small_entry}, std::nullopt, 4 * KiB, 12 * KiB},
        {"larger blocks, more room", {&small_entry}, std::nullopt, 64 * KiB, 64 * KiB},
        {"two files", {&small_entry, &big_entry}, std::nullopt, 4 * KiB, 12 * KiB + 3 * MiB},
        {"staged bytes are kept", {&big_entry}, 2 * MiB + 100, 4 * KiB, 1 * MiB - 4 * KiB},
        {"a complete staging file needs nothing more", {&big_entry}, 3 * MiB, 4 * KiB, 0},
        {"an over-long staging file is written over", {&big_entry}, 3 * MiB + 1, 4 * KiB, 3 * MiB},
        {"a shared content is copied for its second destination", {&big_entry, &big_copy}, 1 * MiB, 4 * KiB,
         2 * MiB + 3 * MiB},
    };
    for (const auto& row : rows) {
        fs::remove_all(staging());
        if (row.staged)
            stage(big, big.substr(0, *row.staged) +
                           std::string(*row.staged > big.size() ? *row.staged - big.size() : 0, 'x'));
        std::vector<DownloadItem> plan;
        for (const ManifestFile* entry : row.plan)
            plan.push_back({entry, game / entry->path});
        const std::uint64_t needed = row.needed + SPACE_MARGIN + SPACE_MARGIN_PER_FILE * plan.size();

        EXPECT_TRUE(check_space(game, plan, {needed, row.block})) << row.name;
        auto short_by_one = check_space(game, plan, {needed - 1, row.block});
        ASSERT_FALSE(short_by_one) << row.name;
        EXPECT_EQ(fmt::format("{:#}", short_by_one.error()),
                  fmt::format("not enough space in {}: 1 B more needed, {} free", game.string(),
                              format_bytes(needed - 1)))
            << row.name;
    }
}

// A run that ends well keeps in the staging folder only what entries it
// did not find current could still use. A System check knows nothing of
// the files outside system/: what their entries' digests and chunks name
// stays. A Full Check leaves nothing. Either way the rest goes: a staging
// file of a release the player never finished, chunks no entry lists,
// copies and a launcher no longer published.
TEST_F(PatchDownload, ARunThatEndsWellKeepsOnlyWhatEntriesNotCurrentCanUse) {
    const Published dll{"system/a.dll", pattern(5000, 1)};
    const Published pak{"data/d.pak", test::random_bytes(200000, 2)};
    publish_chunked({EXE, dll, pak}, ChunkLimits{1024, 4096, 16384});
    auto manifest = parse_manifest(read_file(www / "client/manifest.json"));
    ASSERT_TRUE(manifest);
    ASSERT_GE(manifest->files.at(2).chunks.size(), 2u);
    const std::string pak_chunk = manifest->files.at(2).chunks[1].sha256 + ".zst";
    const std::string pak_part = sha256_hex(pak.content) + ".part";

    struct Row {
        const char* name;
        CheckKind kind;
        std::vector<std::string> left;
    };
    const Row rows[] = {
        {"System check", CheckKind::System, {pak_part, "chunks/" + pak_chunk}}, // sorted
        {"Full Check", CheckKind::Full, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(game);
        place(EXE);
        stage(pak.content, pak.content.substr(0, 1000));
        dir.write("game/.launcher-patch/" + sha256_hex("an older release") + ".part", std::string(30000, 'o'));
        dir.write("game/.launcher-patch/chunks/" + pak_chunk,
                  read_file(www / "client" / chunk_path(manifest->files.at(2).chunks[1].sha256)));
        dir.write("game/.launcher-patch/chunks/" + sha256_hex("no entry's chunk") + ".zst", "old");
        dir.write("game/.launcher-patch/chunks/" + sha256_hex("being written") + ".zst.tmp", "half");
        dir.write("game/.launcher-patch/" + sha256_hex(dll.content) + ".1.copy", dll.content);
        dir.write("game/.launcher-patch/launcher-" + sha256_hex("launcher 0.9") + "-korvane-launcher", "0.9");

        auto run = check(row.kind);
        ASSERT_TRUE(run.result) << run.error();
        EXPECT_EQ(read_file(game / dll.path), dll.content);
        std::vector<std::string> left;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(staging(), ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file())
                left.push_back(it->path().lexically_relative(staging()).generic_string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, row.left);
        EXPECT_EQ(fs::exists(staging()), !row.left.empty());
        if (row.kind == CheckKind::Full) {
            EXPECT_EQ(read_file(game / pak.path), pak.content);
        }
    }
}

TEST_F(PatchDownload, CancelStopsBeforeTheNextReadAndKeepsTheBytes) {
    const std::string big = pattern(3 * MiB, 1);
    publish({EXE, {"data/big.pak", big}});
    place(EXE);

    auto cancelled = check(CheckKind::Full, [&](const PatchEvent& event) {
        if (event.is<PatchEvent::Updating>())
            cancel->store(true);
    });
    EXPECT_EQ(cancelled.error(), "updating data/big.pak: cancelled");
    EXPECT_EQ(done_bytes(cancelled), (std::vector<std::uint64_t>{MiB}));
    EXPECT_TRUE(read_file(part(big)) == big.substr(0, MiB));
    EXPECT_FALSE(fs::exists(game / "data/big.pak"));

    cancel = make_cancel_flag();
    auto next = check();
    ASSERT_TRUE(next.result) << next.error();
    EXPECT_EQ(file_requests().back().header("range"), "bytes=1048576-");
    EXPECT_TRUE(read_file(game / "data/big.pak") == big);
}

// The same engine against nginx, which negotiates HTTP/2.
TEST_F(PatchDownload, ResumesAndReportsOverHttp2) {
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    const std::string big = pattern(2 * MiB + 5000, 1);
    const std::vector<Published> files = {EXE, {"data/big.pak", big}, {"data/small.pak", "small"}};
    test::TempDir client;
    publish_in(client, files);
    test::NginxServer nginx(client.path());
    place(EXE);
    stage(big, big.substr(0, 1000));

    auto run = check_at(nginx.manifest_url());
    ASSERT_TRUE(run.result) << run.error();
    // 2 MiB + 4005 bytes received: two MiB events and one per installed file;
    // the staged 1000 bytes count from the start.
    expect_progress(run, big.size() + 5, 2 + 2, {"data/big.pak", "data/small.pak"});
    EXPECT_GE(run.updates().front().done_bytes, 1000 + MiB);
    EXPECT_TRUE(read_file(game / "data/big.pak") == big);
    EXPECT_EQ(read_file(game / "data/small.pak"), "small");
    EXPECT_TRUE(logged("INFO launcher::patch: resuming data/big.pak at 1000 bytes"));

    auto log = nginx.access_log(3);
    ASSERT_EQ(log.size(), 3u);
    const std::string ranges[] = {"", "bytes=1000-", ""};
    const int statuses[] = {200, 206, 200};
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].protocol, "HTTP/2.0") << i;
        EXPECT_EQ(log[i].range, ranges[i]) << i;
        EXPECT_EQ(log[i].status, statuses[i]) << i;
        EXPECT_EQ(log[i].user_agent, "korvane-launcher/0.1.0") << i;
        EXPECT_EQ(log[i].accept_encoding, "") << i;
        EXPECT_EQ(log[i].connection, log[0].connection) << i;
    }
}

// A file of 64 MiB or more comes over HTTP/1.1 on a connection of its own,
// resumed like any other, while the small ones share the HTTP/2 connection.
TEST_F(PatchDownload, LargeFileComesOverAConnectionOfItsOwn) {
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    const std::string huge = pattern(64 * MiB, 2);
    const std::vector<Published> files = {EXE, {"data/huge.pak", huge}, {"data/a.pak", "a"}, {"data/b.pak", "b"}};
    test::TempDir client;
    publish_in(client, files);
    test::NginxServer nginx(client.path());
    place(EXE);
    stage(huge, huge.substr(0, 5000));

    auto run = check_at(nginx.manifest_url());
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_TRUE(read_file(game / "data/huge.pak") == huge);
    EXPECT_EQ(read_file(game / "data/a.pak"), "a");
    EXPECT_EQ(read_file(game / "data/b.pak"), "b");

    auto log = nginx.access_log(4);
    ASSERT_EQ(log.size(), 4u);
    auto entry = [&](std::string_view uri) {
        auto it = std::find_if(log.begin(), log.end(), [&](const auto& e) { return e.uri == uri; });
        return it == log.end() ? test::NginxLogEntry{} : *it;
    };
    const auto large = entry("/client/data/huge.pak");
    EXPECT_EQ(large.protocol, "HTTP/1.1");
    EXPECT_EQ(large.range, "bytes=5000-");
    EXPECT_EQ(large.status, 206);
    for (const char* uri : {"/client/data/a.pak", "/client/data/b.pak"}) {
        const auto small = entry(uri);
        EXPECT_EQ(small.protocol, "HTTP/2.0") << uri;
        EXPECT_NE(small.connection, large.connection) << uri;
    }
}

// Over HTTP/2 the batch keeps as many requests in flight as nginx allows on
// a connection, and never more: nginx refuses a stream beyond its limit
// (and logs "concurrent streams exceeded"), which curl would retry on a
// connection it opens for it. One connection carries the streams, unless
// the server allows few while requests wait: then more do, up to six. With
// answers slowed down, nginx's log shows how many ran at once.
struct StreamLimitRow {
    const char* name;
    const char* directives; // for nginx's http block
    int files;
    std::size_t size;
    std::size_t min_connections, max_connections;
    std::size_t per_connection; // most requests at once on one connection, when answers are slow; 0: not checked
    std::size_t at_once;        // most at once over all
};

class StreamLimits : public test::PatchBench, public testing::WithParamInterface<StreamLimitRow> {};

TEST_P(StreamLimits, AreReachedAndNeverExceeded) {
    const StreamLimitRow& row = GetParam();
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    std::vector<Published> files = {EXE};
    for (int i = 0; i < row.files; ++i)
        files.push_back({fmt::format("data/f{:03}.pak", i), pattern(row.size - 3, 1) + fmt::format("{:03}", i)});
    test::TempDir client;
    publish_in(client, files);
    test::NginxServer nginx(client.path(), test::test_ca(), row.directives);
    place(EXE);
    // nginx's rate counts whole seconds: a slowed answer may pause for one.
    settings.read_timeout = std::chrono::seconds(5);

    auto run = check_at(nginx.manifest_url());
    ASSERT_TRUE(run.result) << run.error();
    for (const auto& file : files)
        EXPECT_TRUE(read_file(game / file.path) == file.content) << file.path;
    auto log = nginx.access_log(files.size());
    ASSERT_EQ(log.size(), files.size()); // the manifest and each file but the current EXE, once
    std::set<std::uint64_t> connections;
    for (const auto& entry : log) {
        EXPECT_EQ(entry.protocol, "HTTP/2.0") << entry.uri;
        EXPECT_EQ(entry.status, 200) << entry.uri;
        connections.insert(entry.connection);
    }
    EXPECT_GE(connections.size(), row.min_connections);
    EXPECT_LE(connections.size(), row.max_connections);
    EXPECT_EQ(nginx.error_log().find("concurrent streams exceeded"), std::string::npos) << nginx.error_log();
    if (row.per_connection > 0) {
        EXPECT_EQ(test::most_at_once(log, true), row.per_connection);
        EXPECT_EQ(test::most_at_once(log, false), row.at_once);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamLimits,
    testing::Values(
        // Slow answers: nginx sends a second's worth of each at once, the
        // rest at the rate (within the fixture's read time-out of 1 s).
        StreamLimitRow{"DefaultLimit", "limit_rate 40k;", 150, 48 * 1024, 1, 1, 128, 128},
        StreamLimitRow{"SmallLimit", "http2_max_concurrent_streams 8; limit_rate 64k;", 40, 96 * 1024, 4, 4, 8, 32},
        StreamLimitRow{"SmallLimitFastAnswers", "http2_max_concurrent_streams 8;", 300, 4096, 1, 6, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The file's address answers with a redirect to /hop/N; /hop/N sends on to
// /hop/N-1 and /hop/0 serves the file, with ranges.
struct RedirectRow {
    const char* name;
    int redirects;
    bool plain_http; // the last hop leads to http://
    bool resume;     // a staging file holds the first 1000 bytes
    const char* error; // "" for success; {url} is the file's address
};

class Redirects : public test::PatchBench, public testing::WithParamInterface<RedirectRow> {};

TEST_P(Redirects, AreFollowedUpToTenAndOnlyToHttps) {
    const RedirectRow& row = GetParam();
    const std::string content = pattern(5000);
    publish({EXE, {"system/a.dll", content}});
    place(EXE);
    if (row.resume)
        stage(content, content.substr(0, 1000));
    const std::string http_base = "http://127.0.0.1:" + std::to_string(server.port());
    server.set_handler([&, files = test::serve_folder(www)](const Request& request) -> Response {
        auto hop = [&](int n) {
            std::string target = "/hop/" + std::to_string(n);
            return Response::redirect(row.plain_http && n == 0 ? http_base + target : server.url(target));
        };
        if (request.target == "/client/system/a.dll")
            return hop(row.redirects - 1);
        if (!request.target.starts_with("/hop/"))
            return files(request);
        if (int n = std::stoi(request.target.substr(5)); n > 0)
            return hop(n - 1);
        Request file = request;
        file.target = "/client/system/a.dll";
        return files(file);
    });

    auto run = check();
    EXPECT_EQ(run.error(), fmt::format(fmt::runtime(row.error), fmt::arg("url", file_url("system/a.dll"))));
    EXPECT_EQ(fs::exists(game / "system/a.dll"), !*row.error);
    auto requests = file_requests();
    EXPECT_EQ(requests.size(), row.plain_http ? static_cast<std::size_t>(row.redirects)
                                              : std::min(row.redirects, 10) + 1);
    for (const auto& request : requests)
        EXPECT_EQ(request.header("range"), row.resume ? std::optional<std::string>("bytes=1000-") : std::nullopt);
    EXPECT_EQ(logged("INFO launcher::patch: resuming system/a.dll at 1000 bytes"), row.resume);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Redirects,
    testing::Values(RedirectRow{"One", 1, false, false, ""}, RedirectRow{"Ten", 10, false, false, ""},
                    // The final answer's 206 counts, not the first hop's 302.
                    RedirectRow{"ResumedAfterTwo", 2, false, true, ""},
                    RedirectRow{"Eleven", 11, false, false,
                                "updating system/a.dll: requesting {url}: Maximum (10) redirects followed"},
                    RedirectRow{"ToPlainHttp", 2, true, false,
                                "updating system/a.dll: requesting {url}: Protocol \"http\" not supported or disabled "
                                "in libcurl"}),
    [](const auto& info) { return std::string(info.param.name); });

// Faults while many transfers run side by side. Twenty files trickle in
// while one of them fails; whatever the interleaving, the run ends with that
// file's error, every destination is the old file or a verified new one,
// every staging file holds a prefix of its content, and the next run
// finishes the job, resuming what it can.
struct ManyRow {
    const char* name;
    std::function<Response(const std::string& content)> fault; // for data/f07.pak
    const char* error;
};

class ManyTransfers : public test::PatchBench, public testing::WithParamInterface<ManyRow> {
protected:
    static constexpr int FILES = 20;
    std::vector<Published> files;
    const std::string old_version = "old version";

    void SetUp() override {
        files.push_back(EXE);
        for (int i = 0; i < FILES; ++i)
            files.push_back({fmt::format("data/f{:02}.pak", i), pattern(200 * 1024, static_cast<unsigned>(i + 1))});
        publish(files);
        place(EXE);
        place("data/f03.pak", old_version);
    }

    // Every file trickles, so that many are in flight at once. The last
    // one takes seconds, so that a run still holds it when another file
    // fails, even on a busy machine.
    Response trickled(const Request& request) {
        Response response = test::serve_folder(www)(request);
        response.trickle_bytes = 16 * 1024;
        response.trickle_delay = std::chrono::milliseconds(request.target.ends_with("/f19.pak") ? 200 : 20);
        return response;
    }

    // What must hold after any failed run.
    void expect_sound_state() {
        for (const auto& file : files) {
            fs::path dest = game / file.path;
            if (fs::exists(dest)) {
                std::string now = read_file(dest);
                EXPECT_TRUE(now == file.content || (file.path == "data/f03.pak" && now == old_version)) << file.path;
            }
            if (fs::exists(part(file.content))) {
                // What arrived, up to one byte past the entry.
                std::string staged = read_file(part(file.content));
                EXPECT_LE(staged.size(), file.content.size() + 1) << file.path;
                EXPECT_TRUE(file.content.starts_with(staged.substr(0, file.content.size())))
                    << file.path << " staged " << staged.size();
            }
        }
    }

    void expect_next_run_finishes() {
        serve();
        auto next = check();
        ASSERT_TRUE(next.result) << next.error();
        for (const auto& file : files)
            EXPECT_TRUE(read_file(game / file.path) == file.content) << file.path;
        EXPECT_FALSE(fs::exists(staging()));
    }
};

TEST_P(ManyTransfers, FirstFailureEndsTheRunAndTheNextRunFinishes) {
    const ManyRow& row = GetParam();
    server.set_handler([&, faulty = files[8]](const Request& request) {
        if (request.target == "/client/" + faulty.path)
            return row.fault(faulty.content);
        return request.target == "/client/manifest.json" ? test::serve_folder(www)(request) : trickled(request);
    });

    auto run = check();
    EXPECT_EQ(run.error(), fmt::format(fmt::runtime(row.error), fmt::arg("url", file_url("data/f07.pak"))));
    expect_sound_state();
    EXPECT_FALSE(fs::exists(game / "data/f19.pak")); // stopped, not finished
    expect_next_run_finishes();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ManyTransfers,
    testing::Values(ManyRow{"NotFound", [](auto&) { return Response{.status = 404}; },
                            "updating data/f07.pak: bad status from {url}: HTTP status 404"},
                    ManyRow{"CutMidBody", [](auto& c) { return Response{.body = c, .close_after = 50'000}; },
                            "updating data/f07.pak: connection dropped: " CUT_SHORT(
                                "transfer closed with 154800 bytes remaining to read")},
                    ManyRow{"LongerBody", [](auto& c) { return Response{.body = c + "tail"}; },
                            "updating data/f07.pak: got 204801 of 204800 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManyTransfers, CancelStopsEveryTransferAndKeepsWhatArrived) {
    // Files whose first piece has gone out. A request is counted when it
    // arrives, but on a slow build (ThreadSanitizer, a busy machine) its
    // connection thread may start answering it long after that.
    std::atomic<int> started = 0;
    server.set_handler([&](const Request& request) {
        if (request.target == "/client/manifest.json")
            return test::serve_folder(www)(request);
        Response response = trickled(request);
        auto body = std::make_shared<const std::string>(std::move(response.body));
        response.content_length = body->size();
        response.body_generator = [&started, body, piece = response.trickle_bytes](std::uint64_t sent) {
            if (sent == piece)
                ++started;
            return body->substr(std::min<std::uint64_t>(sent, body->size()), piece);
        };
        return response;
    });
    std::jthread canceller([&] {
        // The manifest and six files: every connection busy; two of those
        // files under way, and time for the client to take in what was sent.
        if (server.wait_for_requests(7)) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        cancel->store(true);
    });
    auto run = check();
    canceller.join();
    EXPECT_TRUE(run.error().ends_with(": cancelled")) << run.error();
    expect_sound_state();
    std::size_t installed = 0;
    for (const auto& file : files)
        installed += fs::exists(game / file.path) && read_file(game / file.path) == file.content;
    EXPECT_LT(installed, files.size());
    std::size_t staged = 0;
    for (const auto& file : files)
        staged += fs::exists(part(file.content)) && fs::file_size(part(file.content)) > 0;
    EXPECT_GT(staged, 1u);

    cancel = make_cancel_flag();
    std::size_t before = server.requests().size();
    expect_next_run_finishes();
    std::size_t resumed = 0;
    auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
        resumed += requests[i].header("range").has_value();
    EXPECT_EQ(resumed, staged);
}

// An HTTP/1.1 server gets no more than the pool's six connections, however
// many files there are, and more than one.
TEST_F(ManyTransfers, Http11ServerGetsAtMostSixConnections) {
    server.set_handler([&](const Request& request) {
        return request.target == "/client/manifest.json" ? test::serve_folder(www)(request) : trickled(request);
    });
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_LE(server.connection_count(), 6);
    EXPECT_GT(server.connection_count(), 1);
}

} // namespace
} // namespace launcher

namespace launcher {
namespace {

// A figure of /proc/self/status in KiB ("VmHWM": the peak resident size),
// or nothing where there is none (Windows).
std::optional<std::uint64_t> status_kib(std::string_view name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1));
    return std::nullopt;
}

// The peak resident size while a delta update of `chunks` chunks, none on
// disk, with `mirrors` chunk mirrors plans its download and fails at its
// first request, above what was resident before; nothing where it cannot
// be measured.
std::optional<std::uint64_t> plan_peak_kib(std::size_t chunks, std::size_t mirrors) {
    test::HttpsServer server([](const Request&) { return Response{.hang_up = true}; });
    Manifest manifest;
    manifest.chunking = ManifestChunking{std::string(CHUNK_ALGORITHM), 1024, 4096, 16384};
    for (std::size_t m = 0; m < mirrors; ++m)
        manifest.chunkMirrors.push_back(server.url(fmt::format("/mirror-{:03}/chunks", m)));
    for (std::size_t f = 0; f < 4; ++f) {
        ManifestFile& file = manifest.files.emplace_back(
            ManifestFile{fmt::format("data/pack{}.pak", f), 0, sha256_hex(fmt::format("file {}", f))});
        for (std::size_t c = f; c < chunks; c += 4)
            file.chunks.push_back({sha256_hex(fmt::format("chunk {}", c)), 4096, 1500});
        file.size = 4096 * file.chunks.size();
    }
    test::TempDir game;
    std::vector<DownloadItem> plan;
    for (const auto& file : manifest.files)
        plan.push_back({&file, game.path() / file.path});
    auto client = PatchClient::create(test::test_settings());
    auto [sender, receiver] = make_channel<PatchEvent>();
    ProgressReporter reporter(std::move(sender));
    if (std::ofstream refs("/proc/self/clear_refs"); refs) // the peak starts again from now
        refs << "5";
    const auto before = status_kib("VmRSS");
    auto ran = download_plan(*client, game.path(), CancelFlag{}, manifest, server.url("/client/manifest.json"), plan,
                             reporter);
    EXPECT_FALSE(ran) << "the chunk base hangs up";
    const auto peak = status_kib("VmHWM");
    if (!before || !peak)
        return std::nullopt;
    return *peak > *before ? *peak - *before : 0;
}

// What a plan of many chunks holds grows with the chunks, not with the
// mirrors: the addresses are made when a request is made, and the chunks
// are planned once.
TEST(DownloadPlanMemory, GrowsWithTheChunksNotWithTheMirrors) {
    if (!status_kib("VmRSS"))
        GTEST_SKIP() << "no /proc/self/status";
    const auto alone = plan_peak_kib(20'000, 0);
    const auto mirrored = plan_peak_kib(20'000, 100);
    if (!alone || !mirrored)
        GTEST_SKIP() << "no /proc/self/status";
    EXPECT_LT(*mirrored, *alone + 16 * 1024) << "KiB with 100 mirrors, against " << *alone << " KiB without";
}

} // namespace
} // namespace launcher
