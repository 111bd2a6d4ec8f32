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

#include "engine/delta/chunk_codec.h"
#include "engine/manifest/chunker.h"
#include "engine/manifest/manifest.h"
#include "engine/patch_worker.h"
#include "engine/progress/transfer_rate.h"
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
        if (end > 0) {
            EXPECT_TRUE(logged(fmt::format("INFO launcher::patch: resuming data/big.pak at {} bytes", end)));
        }
    }
}

// Release 2 of the pack published over release 1 installed, and the last of
// its chunks the installed file lacks, to be spoilt on the server: its
// digest, where it starts, its published body and bodies that fail each
// check a chunk passes.
struct BadChunk {
    std::string sha256;
    std::uint64_t offset = 0;
    std::string path; // chunk_path
    std::string good_body;
    std::string other_bytes; // another chunk's bytes packed to the same length
    std::string other_digest;
    std::vector<std::string> fresh; // every chunk the installed file lacks
};

class SpoiltChunks : public DeltaUpdate {
protected:
    BadChunk publish_release_2() {
        const Published pak2{pak1.path, edited(pak1.content)};
        publish_chunked({EXE, pak2, map}, LIMITS);
        auto manifest = parse_manifest(read_file(www / "client/manifest.json"));
        BadChunk bad;
        const std::set<std::string> installed = chunks_of_installed();
        std::uint64_t offset = 0, size = 0;
        for (const auto& file : manifest->files)
            if (file.path == pak2.path)
                for (const auto& chunk : file.chunks) {
                    if (!installed.contains(chunk.sha256)) {
                        bad.fresh.push_back(chunk.sha256);
                        bad.sha256 = chunk.sha256;
                        bad.offset = offset;
                        size = chunk.size;
                    }
                    offset += chunk.size;
                }
        EXPECT_GE(bad.fresh.size(), 2u);
        bad.path = chunk_path(bad.sha256);
        bad.good_body = read_file(www / "client" / bad.path);
        const std::string other = random_bytes(static_cast<std::size_t>(size), 99);
        auto packed = compress_chunk(std::as_bytes(std::span(other.data(), other.size())), 3);
        EXPECT_EQ(packed->size(), bad.good_body.size()) << "random bytes pack to one length";
        bad.other_bytes.assign(reinterpret_cast<const char*>(packed->data()), packed->size());
        bad.other_digest = sha256_hex(other);
        pak2_content = pak2.content;
        return bad;
    }

    // The manifest as published, with `mirror` as its one chunk mirror.
    void add_chunk_mirror(const test::HttpsServer& mirror) {
        std::string manifest = read_file(www / "client/manifest.json");
        manifest.insert(1, fmt::format("\"chunkMirrors\": [\"{}\"], ", mirror.url("/client/chunks")));
        publish_manifest(manifest);
    }

    std::string pak2_content;
};

// A chunk missing on the only chunk base fails the run with a message
// naming the chunk and the file; what was verified stays, and once the
// server is mended the next run fetches only the rest.
TEST_F(SpoiltChunks, AMissingChunkEndsTheRunNamingItAndKeepsTheVerifiedOnes) {
    install_release_1();
    const BadChunk bad = publish_release_2();
    fault(bad.path, [&](const Request&) { return Response{.status = 404}; });
    auto failed = check();
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.error(), fmt::format("updating data/world.pak: chunk {} at byte {}: bad status from {}: HTTP "
                                          "status 404",
                                          bad.sha256, bad.offset, file_url(bad.path)));
    EXPECT_EQ(failed.result.error().kind(), ErrorKind::ServerStatus);
    EXPECT_EQ(read_file(game / pak1.path), pak1.content) << "the old file stays";
    EXPECT_FALSE(fs::exists(staging() / "chunks" / (bad.sha256 + ".zst")));
    // The new chunks that arrived before the failure ended the run were
    // verified and kept, and are not fetched again.
    std::set<std::string> rest;
    for (const auto& digest : bad.fresh)
        if (!fs::exists(staging() / "chunks" / (digest + ".zst")))
            rest.insert("/client/" + chunk_path(digest));
    serve();
    const std::size_t requests_before = server.requests().size();
    auto mended = check();
    ASSERT_TRUE(mended.result) << mended.error();
    EXPECT_EQ(read_file(game / pak1.path), pak2_content);
    const auto fetched = chunk_targets(requests_since(requests_before));
    EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), rest);
    EXPECT_EQ(fetched.size(), rest.size());
    EXPECT_TRUE(rest.contains("/client/" + bad.path));
}

// A chunk the server holds spoilt (cut short, other bytes, not zstd, one
// byte too many) or lacks comes from the next chunk mirror at once; with no
// chunk base left that has it right, the file is fetched whole, as it is
// published beside its chunks, with a warning naming the chunk.
TEST_F(SpoiltChunks, AreFetchedFromTheNextChunkMirrorAndThenTheFileWhole) {
    install_release_1();
    const BadChunk bad = publish_release_2();
    const std::string prefix = fmt::format("updating data/world.pak: chunk {} at byte {}: ", bad.sha256, bad.offset);
    struct Row {
        const char* name;
        Response response;
        std::string error; // after the prefix; none: not spoilt, missing
    };
    const Row rows[] = {
        {"missing", {.status = 404}, ""},
        {"cut short", {.body = bad.good_body.substr(0, bad.good_body.size() / 2)},
         fmt::format("got {} of {} bytes", bad.good_body.size() / 2, bad.good_body.size())},
        {"other bytes", {.body = bad.other_bytes},
         fmt::format("sha256 mismatch: got {}, expected {}", bad.other_digest, bad.sha256)},
        {"not zstd", {.body = std::string(bad.good_body.size(), 'z')},
         "the chunk is not a zstd frame: Unknown frame descriptor"},
        {"one byte too many", {.body = bad.good_body + "!"}, fmt::format("got more than {} bytes", bad.good_body.size())},
    };
    test::HttpsServer mirror(test::serve_folder(www));
    const std::string first_base = server.url("/client/chunks");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool mirrored : {true, false}) {
            SCOPED_TRACE(mirrored ? "with a chunk mirror" : "without");
            if (row.error.empty() && !mirrored)
                continue; // AMissingChunkEndsTheRunNamingItAndKeepsTheVerifiedOnes
            fs::remove_all(staging());
            place(pak1);
            publish_release_2();
            if (mirrored)
                add_chunk_mirror(mirror);
            fault(bad.path, [&](const Request&) { return row.response; });
            const std::size_t requests_before = server.requests().size();
            const std::size_t mirror_before = mirror.requests().size();
            const std::size_t lines_before = log_lines().size();
            auto run = check();
            ASSERT_TRUE(run.result) << run.error();
            EXPECT_EQ(read_file(game / pak1.path), pak2_content);
            auto lines = log_lines();
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
            auto said = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
            const auto requests = requests_since(requests_before);
            const bool whole = std::any_of(requests.begin(), requests.end(),
                                           [&](const Request& r) { return r.target == "/client/" + pak1.path; });
            if (mirrored) {
                std::vector<std::string> from_mirror;
                for (const auto& request : mirror.requests())
                    from_mirror.push_back(request.target);
                from_mirror.erase(from_mirror.begin(), from_mirror.begin() + static_cast<std::ptrdiff_t>(mirror_before));
                EXPECT_EQ(from_mirror, std::vector<std::string>{"/client/" + bad.path});
                EXPECT_FALSE(whole);
                if (!row.error.empty()) {
                    EXPECT_TRUE(said(fmt::format("WARN launcher::patch: chunk {} from {} is spoilt, fetching it from "
                                                 "{}: {}{}",
                                                 bad.sha256, first_base, mirror.url("/client/chunks"), prefix, row.error)))
                        << fmt::format("{}", fmt::join(lines, "\n"));
                }
            } else {
                EXPECT_TRUE(whole);
                EXPECT_TRUE(said(fmt::format("WARN launcher::patch: chunk {} is spoilt on every chunk base, fetching "
                                             "the files that need it whole: {}{}",
                                             bad.sha256, prefix, row.error)))
                    << fmt::format("{}", fmt::join(lines, "\n"));
                EXPECT_TRUE(said("WARN launcher::patch: fetching data/world.pak whole"));
            }
        }
    }
}

// The first chunk base refuses every chunk (it hangs up): it is rested
// after three failures in a row for every chunk of the run, as for whole
// files, and the chunks come from the mirror, each once.
TEST_F(DeltaUpdate, AChunkBaseThatIsDownIsRestedForEveryChunk) {
    const Published big{"data/big.pak", random_bytes(1024 * 1024, 31)};
    publish_chunked({EXE, big}, LIMITS);
    test::HttpsServer mirror(test::serve_folder(www));
    std::string manifest = read_file(www / "client/manifest.json");
    manifest.insert(1, fmt::format("\"chunkMirrors\": [\"{}\"], ", mirror.url("/client/chunks")));
    publish_manifest(manifest);
    server.set_handler([base = test::serve_folder(www)](const Request& request) {
        return request.target.starts_with("/client/chunks/") ? Response{.hang_up = true} : base(request);
    });
    settings.retry = {.tries = 5, .first_wait = std::chrono::milliseconds(20)};
    auto run = check();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(read_file(game / big.path), big.content);
    const auto chunks = chunks_of(big.content);
    ASSERT_GE(chunks.size(), 150u);
    EXPECT_EQ(chunk_targets(mirror.requests()).size(), std::set<std::string>(chunks.begin(), chunks.end()).size());
    // The requests that went out before the base was rested, at most.
    EXPECT_LT(chunk_targets(server.requests()).size(), 40u);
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
