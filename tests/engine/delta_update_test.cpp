// Delta updates against the test server: a changed file fetches only the
// chunks it does not have, from the old file or any other file the check
// read; an interrupted update fetches no kept chunk again; every chunk
// fault fails the run naming the chunk and keeps what was verified; and a
// launcher without chunks installs the same site whole.

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/chunk_codec.h"
#include "engine/chunker.h"
#include "engine/manifest.h"
#include "engine/patch_worker.h"
#include "engine/transfer_rate.h"
#include "support/patch_bench.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::Published;
using test::read_file;
using test::Request;
using test::Response;
using test::sha256_hex;

// Small chunks, so that files of a few hundred KiB have many.
constexpr ChunkLimits LIMITS{1024, 4096, 16384};

// Bytes whose cuts fall where the content says (the test pattern repeats
// every 251 bytes, which would cut only at the largest size).
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

// The targets of chunk requests, in arrival order.
std::vector<std::string> chunk_targets(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const Request& request : requests)
        if (request.target.starts_with("/client/chunks/"))
            out.push_back(request.target);
    return out;
}

const Published EXE{"system/vexa.exe", random_bytes(700, 1)};

class DeltaUpdate : public test::PatchBench {
protected:
    // Release 1 installed: the game, a pack and a map.
    void install_release_1() {
        publish_chunked({EXE, pak1, map}, LIMITS);
        auto first = check();
        ASSERT_TRUE(first.result) << first.error();
        ASSERT_EQ(read_file(game / pak1.path), pak1.content);
    }

    // Release 2 of the pack: a few bytes changed in the middle, some
    // inserted near the start, some removed near the end.
    static std::string edited(const std::string& old) {
        std::string s = old;
        for (std::size_t i = 0; i < 100; ++i)
            s[s.size() / 2 + i] ^= 0x5a;
        s.insert(3000, random_bytes(300, 7));
        s.erase(s.size() - 20000, 2000);
        return s;
    }

    // The chunks published for `content` (the manifest's order).
    std::vector<std::string> chunks_of(const std::string& content) const {
        auto manifest = parse_manifest(read_file(www / "client/manifest.json"));
        for (const auto& file : manifest->files)
            if (file.sha256 == sha256_hex(content)) {
                std::vector<std::string> out;
                for (const auto& chunk : file.chunks)
                    out.push_back(chunk.sha256);
                return out;
            }
        return {};
    }

    // The chunks of release 1's pack, cut here.
    std::set<std::string> chunks_of_installed() const {
        std::set<std::string> out;
        Chunker chunker(LIMITS);
        const auto bytes = std::as_bytes(std::span(pak1.content.data(), pak1.content.size()));
        for (std::size_t start = 0; start < bytes.size();) {
            const std::size_t size = chunker.next_cut(bytes.subspan(start)).value_or(bytes.size() - start);
            out.insert(sha256_hex(pak1.content.substr(start, size)));
            start += size;
        }
        return out;
    }

    Published pak1{"data/world.pak", random_bytes(400000, 2)};
    Published map{"data/maps/map1.dat", random_bytes(30000, 3)};
};

TEST_F(DeltaUpdate, AChangedFileFetchesOnlyTheChunksNoFileOnDiskHolds) {
    install_release_1();
    const auto before = chunks_of(pak1.content);
    // Release 2: the pack edited, and a new file made of pieces of the map
    // and of the old pack, which the check read and the update may copy.
    const Published pak2{pak1.path, edited(pak1.content)};
    const Published extra{"data/extra.pak", map.content + pak1.content.substr(100000, 50000)};
    publish_chunked({EXE, pak2, map, extra}, LIMITS);
    const std::size_t requests_before = server.requests().size();

    auto second = check();
    ASSERT_TRUE(second.result) << second.error();
    EXPECT_EQ(read_file(game / pak2.path), pak2.content);
    EXPECT_EQ(read_file(game / extra.path), extra.content);

    // Only chunks that were nowhere: none of the old pack's, none twice,
    // and no whole file.
    auto requests = requests_since(requests_before);
    const auto targets = chunk_targets(requests);
    EXPECT_EQ(targets.size() + 1, requests.size()) << "only the manifest beside the chunks";
    std::set<std::string> had(before.begin(), before.end());
    std::set<std::string> fetched;
    for (const auto& target : targets) {
        const std::string digest = fs::path(target).stem().string();
        EXPECT_FALSE(had.contains(digest)) << target;
        EXPECT_TRUE(fetched.insert(digest).second) << target << " twice";
    }
    EXPECT_GE(targets.size(), 3u);
    EXPECT_LE(targets.size(), 14u) << "a change touches a chunk or two on each side";

    // What crossed the line and what was copied.
    const PatchSummary& summary = *second.result;
    EXPECT_TRUE(summary.used_chunks);
    EXPECT_EQ(summary.files_downloaded, 2u);
    EXPECT_GT(summary.bytes_reused, pak2.content.size() * 9 / 10);
    std::uint64_t sent = 0;
    for (const auto& target : targets)
        sent += fs::file_size(www / fs::path(target).relative_path());
    EXPECT_EQ(summary.bytes_downloaded, sent);
    const auto updates = second.updates();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().total_bytes, sent);
    EXPECT_EQ(updates.back().done_bytes, sent);
    EXPECT_FALSE(fs::exists(staging())) << "nothing is kept after a run that ended well";
}

// Two files trade contents: each is put together from the other's old
// file, so neither may be replaced before both are done, however long the
// second waits for a chunk it fetches first.
TEST_F(DeltaUpdate, FilesThatCopyFromEachOtherAreBothPutTogetherBeforeEitherIsReplaced) {
    const Published a{"data/a.pak", random_bytes(200000, 11)};
    const Published b{"data/b.pak", random_bytes(300000, 12)};
    publish_chunked({EXE, a, b}, LIMITS);
    ASSERT_TRUE(check().result);
    const Published new_b{b.path, random_bytes(20000, 13) + a.content};
    publish_chunked({EXE, {a.path, b.content}, new_b}, LIMITS);
    server.set_handler([base = test::serve_folder(www)](const Request& request) {
        if (request.target.starts_with("/client/chunks/"))
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return base(request);
    });
    auto swapped = check();
    ASSERT_TRUE(swapped.result) << swapped.error();
    EXPECT_EQ(read_file(game / a.path), b.content);
    EXPECT_EQ(read_file(game / b.path), new_b.content);
    EXPECT_GE(swapped.result->bytes_reused, a.content.size() + b.content.size() - LIMITS.max);
    for (const auto& update : swapped.updates())
        EXPECT_FALSE(update.path.empty()) << "every event names a file";
}

// Cancelled part-way, the next run fetches none of the chunks the first
// kept and goes on after the whole chunks its staging file holds.
TEST_F(DeltaUpdate, AnInterruptedUpdateFetchesNoKeptChunkAgain) {
    // A first install, all by chunks: many to fetch.
    const Published big{"data/big.pak", random_bytes(3 * 1024 * 1024, 21)};
    publish_chunked({EXE, big}, LIMITS);
    // Each chunk answer waits a little, so the cancel falls in the middle.
    server.set_handler([base = test::serve_folder(www)](const Request& request) {
        Response response = base(request);
        if (request.target.starts_with("/client/chunks/"))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return response;
    });
    auto first = check(CheckKind::Full, [&](const PatchEvent& event) {
        if (auto updating = event.get<PatchEvent::Updating>(); updating && updating->done_bytes * 2 > updating->total_bytes)
            cancel->store(true);
    });
    ASSERT_FALSE(first.result);
    EXPECT_TRUE(first.error().ends_with("cancelled")) << first.error();
    std::set<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(staging() / "chunks"))
        if (entry.path().extension() == ".zst")
            kept.insert(entry.path().stem().string());
    const std::uint64_t prefix = fs::exists(part(big.content)) ? fs::file_size(part(big.content)) : 0;
    ASSERT_FALSE(kept.empty());

    cancel->store(false);
    const std::size_t requests_before = server.requests().size();
    auto second = check();
    ASSERT_TRUE(second.result) << second.error();
    EXPECT_EQ(read_file(game / big.path), big.content);
    auto requests = requests_since(requests_before);
    const auto chunks = chunks_of(big.content);
    for (const auto& target : chunk_targets(requests))
        EXPECT_FALSE(kept.contains(fs::path(target).stem().string())) << target << " was kept";
    EXPECT_EQ(chunk_targets(requests).size() + kept.size(), chunks.size());
    // The staging file went on after the last whole chunk it held.
    if (prefix > 0) {
        std::uint64_t end = 0;
        auto manifest = parse_manifest(read_file(www / "client/manifest.json"));
        for (const auto& chunk : manifest->files.back().chunks) {
            if (end + chunk.size > prefix)
                break;
            end += chunk.size;
        }
        if (end > 0)
            EXPECT_TRUE(logged(fmt::format("INFO launcher::patch: resuming data/big.pak at {} bytes", end)));
    }
}

// Each fault of a chunk fails the run with a message naming the chunk and
// the file, of the kind the player is told; what was verified stays, and
// once the server is mended the next run fetches only the rest.
TEST_F(DeltaUpdate, AChunkThatFailsEndsTheRunNamingItAndKeepsTheVerifiedOnes) {
    install_release_1();
    const Published pak2{pak1.path, edited(pak1.content)};
    publish_chunked({EXE, pak2, map}, LIMITS);
    // The last new chunk of the pack is the faulty one; the others arrive.
    std::vector<std::string> fresh;
    auto manifest = parse_manifest(read_file(www / "client/manifest.json"));
    const ManifestFile* entry = nullptr;
    for (const auto& file : manifest->files)
        if (file.path == pak2.path)
            entry = &file;
    ASSERT_TRUE(entry);
    // Chunks of release 2 not in the installed file.
    const std::set<std::string> installed = chunks_of_installed();
    const ManifestChunk* bad = nullptr;
    std::uint64_t bad_offset = 0, offset = 0;
    for (const auto& chunk : entry->chunks) {
        if (!installed.contains(chunk.sha256)) {
            fresh.push_back(chunk.sha256);
            bad = &chunk;
            bad_offset = offset;
        }
        offset += chunk.size;
    }
    ASSERT_GE(fresh.size(), 2u);
    const std::string bad_path = chunk_path(bad->sha256);
    const std::string good_body = read_file(www / "client" / bad_path);
    // Another chunk's bytes packed to the same length: a frame that
    // decompresses well into bytes of the wrong digest.
    const std::string other = random_bytes(static_cast<std::size_t>(bad->size), 99);
    auto packed = compress_chunk(std::as_bytes(std::span(other.data(), other.size())), 3);
    ASSERT_EQ(packed->size(), good_body.size()) << "random bytes pack to one length";
    const std::string wrong(reinterpret_cast<const char*>(packed->data()), packed->size());
    const std::string url = file_url(bad_path);
    const std::string prefix = fmt::format("updating data/world.pak: chunk {} at byte {}: ", bad->sha256, bad_offset);
    struct Row {
        const char* name;
        Response response;
        std::string error;
        ErrorKind kind;
    };
    const Row rows[] = {
        {"missing", {.status = 404}, fmt::format("bad status from {}: HTTP status 404", url), ErrorKind::ServerStatus},
        {"other bytes", {.body = wrong}, fmt::format("sha256 mismatch: got {}, expected {}", sha256_hex(other), bad->sha256),
         ErrorKind::Unverified},
        {"not zstd", {.body = std::string(good_body.size(), 'z')},
         "the chunk is not a zstd frame: Unknown frame descriptor", ErrorKind::Unverified},
        {"one byte too many", {.body = good_body + "!"}, fmt::format("got more than {} bytes", good_body.size()),
         ErrorKind::Unverified},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fault(bad_path, [&](const Request&) { return row.response; });
        auto failed = check();
        ASSERT_FALSE(failed.result);
        EXPECT_EQ(failed.error(), prefix + row.error);
        EXPECT_EQ(failed.result.error().kind(), row.kind);
        EXPECT_EQ(read_file(game / pak1.path), pak1.content) << "the old file stays";
        EXPECT_FALSE(fs::exists(staging() / "chunks" / (bad->sha256 + ".zst")));
    }
    // Every other new chunk was verified and kept, and is not fetched again.
    serve();
    const std::size_t requests_before = server.requests().size();
    auto mended = check();
    ASSERT_TRUE(mended.result) << mended.error();
    EXPECT_EQ(read_file(game / pak2.path), pak2.content);
    auto requests = requests_since(requests_before);
    EXPECT_EQ(chunk_targets(requests), std::vector<std::string>{"/client/" + bad_path});
}

// A chunk an earlier run kept that is spoilt since (a power cut before it
// reached the disk) is fetched again without a word to the player.
TEST_F(DeltaUpdate, ASpoiltKeptChunkIsFetchedAgain) {
    install_release_1();
    const Published pak2{pak1.path, edited(pak1.content)};
    publish_chunked({EXE, pak2, map}, LIMITS);
    // Keep every new chunk of release 2 as an earlier run would, one of
    // them spoilt.
    const auto old_chunks = chunks_of_installed();
    std::vector<std::string> fresh;
    for (const auto& digest : chunks_of(pak2.content))
        if (!old_chunks.contains(digest))
            fresh.push_back(digest);
    ASSERT_GE(fresh.size(), 2u);
    const std::string spoilt = fresh[fresh.size() / 2];
    for (const auto& digest : fresh) {
        std::string body = read_file(www / "client" / chunk_path(digest));
        if (digest == spoilt)
            body.assign(body.size(), '\0');
        dir.write(fs::relative(staging() / "chunks" / (digest + ".zst"), dir.path()).string(), body);
    }
    const std::size_t requests_before = server.requests().size();
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / pak2.path), pak2.content);
    auto requests = requests_since(requests_before);
    EXPECT_EQ(chunk_targets(requests), std::vector<std::string>{"/client/" + chunk_path(spoilt)});
}

// A launcher without chunks (here the switch that takes its path) installs
// the same site from the whole files.
TEST_F(DeltaUpdate, WithoutChunksTheSameSiteInstallsWholeFiles) {
    install_release_1();
    const Published pak2{pak1.path, edited(pak1.content)};
    publish_chunked({EXE, pak2, map}, LIMITS);
    delta = DeltaUpdates::Off;
    const std::size_t requests_before = server.requests().size();
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / pak2.path), pak2.content);
    auto requests = requests_since(requests_before);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/client/data/world.pak");
    EXPECT_FALSE(run.result->used_chunks);
}

// The run's last log line and its progress say what crossed the line and
// what the old files gave.
TEST_F(DeltaUpdate, TheLogAndTheProgressSayWhatWasFetchedAndWhatWasReused) {
    install_release_1();
    const Published pak2{pak1.path, edited(pak1.content)};
    publish_chunked({EXE, pak2, map}, LIMITS);
    auto [sender, receiver] = make_channel<PatchEvent>();
    run_worker(ProgressReporter(std::move(sender)), PatchJob{manifest_url(), game, cancel, CheckKind::Full}, settings);
    std::vector<PatchEvent> events;
    for (PatchEvent event; receiver.try_recv(event) == RecvStatus::Value;)
        events.push_back(event);
    ASSERT_TRUE(!events.empty() && events.back().is<PatchEvent::Ready>());
    const PatchEvent::Updating* last = nullptr;
    for (const auto& event : events)
        if (auto* updating = event.get<PatchEvent::Updating>())
            last = updating;
    ASSERT_TRUE(last);
    EXPECT_GT(last->reused_bytes, 0u);
    EXPECT_EQ(last->done_bytes, last->total_bytes);
    EXPECT_TRUE(logged(fmt::format("INFO launcher::patch: patch complete: 3 files checked, 1 updated, {} downloaded, "
                                   "{} reused",
                                   format_bytes(last->total_bytes), format_bytes(last->reused_bytes))))
        << fmt::format("{}", fmt::join(log_lines(), "\n"));
}

} // namespace
} // namespace launcher
