// What a staging file holds whatever the disk or the server does: always a
// prefix of the body, which the next run resumes; and what a run leaves in
// the staging folder and on disk when it ends.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/install/download_phase.h"
#include "engine/manifest/manifest.h"
#include "engine/patch_download.h"
#include "engine/install/staged_transfer.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "support/patch_bench.h"
#include "support/power_cuts.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::pattern;
using test::Published;
using test::read_file;
using test::Request;
using test::Response;
using test::sha256_hex;

constexpr std::uint64_t MiB = 1024 * 1024;
const Published EXE{"system/vexa.exe", pattern(700, 9)};

using PatchStaging = test::PatchBench;

// A disk that fails some writes or flushes: the calls numbered [first,
// first + count) of one kind, counted from 1 since the fault was set, fail
// with `code`. Plain globals: the hook is a function pointer and is called
// from the writing and flushing threads.
std::atomic<int> g_calls{0};
std::atomic<int> g_first{0};
std::atomic<int> g_count{0};
std::atomic<int> g_code{0};
std::atomic<platform::FileOp> g_op{platform::FileOp::Write};

int failing_disk(platform::FileOp op, const fs::path&) {
    if (op != g_op.load())
        return 0;
    const int call = ++g_calls;
    return call >= g_first && call < g_first + g_count ? g_code.load() : 0;
}

class FailingDisk {
public:
    FailingDisk(platform::FileOp op, int first, int count, int code) {
        g_calls = 0;
        g_op = op;
        g_first = first;
        g_count = count;
        g_code = code;
        platform::set_file_fault_hook(&failing_disk);
    }
    ~FailingDisk() { platform::set_file_fault_hook(nullptr); }
    int calls() const { return g_calls; }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;
};

// A write or a flush fails part-way through a body: the run fails with the
// system's text, the staging file holds only bytes of the body at their
// offsets (whatever buffers were queued behind the failure), and the next
// run resumes from it and installs the file without a digest error. Small
// files are written on the network thread, large ones on the body writer's
// threads, where writes bypassing the file cache are flushed as they come.
TEST_F(PatchStaging, AFailedWriteOrFlushLeavesAPrefixThatTheNextRunResumes) {
    struct Row {
        const char* name;
        std::size_t size;
        platform::FileOp op;
        int first; // the first failing call
        int count;
        int code;
        // The staging file's length after the failure, where it is known: a
        // failed flush may have lost any byte written since the last good
        // one, here none.
        std::optional<std::uint64_t> kept{};
    };
    const Row rows[] = {
        {"small file, disk full", 600 * 1024, platform::FileOp::Write, 2, 1, ENOSPC},
        {"large file, disk full", 24 * MiB, platform::FileOp::Write, 4, 3, ENOSPC},
        // A write bypassing the file cache that fails is tried once more
        // through the cache: both fail.
        {"large file, I/O error", 24 * MiB, platform::FileOp::Write, 7, 2, EIO},
        {"large file, failed flush", 24 * MiB, platform::FileOp::Sync, 1, 1, EIO, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Published pak{"data/world.pak", pattern(row.size, 5)};
        publish({EXE, pak});
        place(EXE);
        fs::remove_all(staging());
        fs::remove(game / pak.path);

        std::uint64_t kept = 0;
        {
            FailingDisk disk(row.op, row.first, row.count, row.code);
            auto failed = check();
            if (disk.calls() >= row.first) {
                EXPECT_EQ(failed.error(), fmt::format("updating data/world.pak: {:#}", platform::os_error(row.code)));
            } else {
                // Writes that stay in the file cache are never flushed on
                // the way (Windows): nothing failed.
                EXPECT_TRUE(failed.result) << failed.error();
                continue;
            }
            const std::string staged = read_file(part(pak.content));
            kept = staged.size();
            EXPECT_LT(kept, pak.content.size());
            if (row.kept) {
                EXPECT_EQ(kept, *row.kept);
            }
            EXPECT_TRUE(staged == pak.content.substr(0, kept)) << "the staging file is not a prefix of the body";
        }

        auto next = check();
        ASSERT_TRUE(next.result) << next.error();
        EXPECT_TRUE(read_file(game / pak.path) == pak.content);
        const auto requests = file_requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().header("range"),
                  kept > 0 ? std::optional<std::string>(fmt::format("bytes={}-", kept)) : std::nullopt);
        EXPECT_FALSE(fs::exists(staging()));
    }
}

// What a try leaves the next one after a write or flush failed: the length
// the staging file holds and the digest state of exactly those bytes, never
// the bytes received, which a resume would otherwise go on after (leaving
// a hole of zeros) with a digest of bytes the file never got. A body comes
// in pieces as curl hands them over until a write fails; small bodies are
// buffered and written on this thread, large ones by the body writer. A
// failed flush may have lost bytes already hashed: the next try starts over.
TEST_F(PatchStaging, AFailedWriteLeavesTheNextTryTheBytesTheFileHoldsWithTheirDigest) {
    struct Row {
        const char* name;
        std::size_t size;
        std::size_t received; // at most, before a failure is seen
        platform::FileOp op;
        int first; // the first failing call; every later one fails too
        std::uint64_t kept;
    };
    const Row rows[] = {
        {"small file, buffered bytes", 200'000, 100'000, platform::FileOp::Write, 1, 0},
        {"large file, after the first buffer", 3 * MiB, 5 * MiB / 2, platform::FileOp::Write, 2,
         download::BODY_BUFFER},
        {"large file, failed flush", 12 * MiB, 10 * MiB, platform::FileOp::Sync, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string body = pattern(row.size, 3);
        ManifestFile entry;
        entry.path = "data/small.bin";
        entry.size = body.size();
        entry.sha256 = sha256_hex(body);
        const DownloadItem item{&entry, game / entry.path};
        download::Content content{0, {&item}};
        auto [sender, receiver] = make_channel<PatchEvent>();
        ProgressReporter reporter(std::move(sender));
        download::Phase phase{cancel, staging(), reporter};
        fs::create_directories(staging());

        Result<void> closed;
        std::uint64_t kept = 0;
        std::string kept_digest;
        {
            FailingDisk disk(row.op, row.first, 1'000'000, ENOSPC);
            download::StagedTransfer transfer(phase, content);
            ASSERT_TRUE(transfer.on_head(false));
            for (std::size_t at = 0; at < row.received; at += 16 * 1024)
                if (!transfer.on_body(std::as_bytes(std::span(body).subspan(at, 16 * 1024))))
                    break;
            closed = transfer.close();
            if (disk.calls() < row.first) {
                // Writes that stay in the file cache are never flushed on
                // the way (Windows, a file system without them): nothing failed.
                EXPECT_TRUE(closed);
                continue;
            }
            kept = transfer.kept();
            kept_digest = transfer.kept_digest().finish_hex();
        }
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().full(), platform::os_error(ENOSPC).full());
        EXPECT_EQ(kept, row.kept);
        const std::string staged = fs::exists(content.part(phase)) ? read_file(content.part(phase)) : "";
        EXPECT_GE(staged.size(), kept);
        EXPECT_TRUE(staged.substr(0, kept) == body.substr(0, kept));
        EXPECT_EQ(kept_digest, sha256_hex(body.substr(0, kept)));
    }
}

// An answer that carries no body of the file (or not the part asked for)
// fails the entry and leaves what an earlier run staged, which the next run
// then resumes.
TEST_F(PatchStaging, AnAnswerWithoutTheBodyKeepsTheStagedBytes) {
    const Published pak{"data/world.pak", pattern(40 * 1000, 6)};
    const std::string staged = pak.content.substr(0, 10 * 1000);
    struct Row {
        const char* name;
        Response answer;
        const char* error; // after "updating data/world.pak: "; {url} is the file's address
    };
    const Row rows[] = {
        {"not modified", {.status = 304}, "bad status from {url}: HTTP status 304"},
        {"no content", {.status = 204}, "bad status from {url}: HTTP status 204"},
        {"redirect without an address", {.status = 301, .body = "moved"}, "bad status from {url}: HTTP status 301"},
        {"empty whole body", {.status = 200, .body = ""}, "got 0 of 40000 bytes"},
        {"part from another offset",
         {.status = 206, .headers = {{"Content-Range", "bytes 0-39999/40000"}}, .body = pak.content},
         "requesting {url}: the server sent bytes from 0 where 10000 were asked for"},
        {"part without a range", {.status = 206, .body = pak.content.substr(10 * 1000)},
         "requesting {url}: a partial answer without a Content-Range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        publish({EXE, pak});
        place(EXE);
        fs::remove(game / pak.path);
        stage(pak.content, staged);
        fault(pak.path, [&](const Request&) { return row.answer; });

        auto failed = check();
        EXPECT_EQ(failed.error(), fmt::format("updating data/world.pak: {}",
                                              fmt::format(fmt::runtime(row.error), fmt::arg("url", file_url(pak.path)))));
        EXPECT_TRUE(read_file(part(pak.content)) == staged);

        serve();
        auto next = check();
        ASSERT_TRUE(next.result) << next.error();
        EXPECT_EQ(file_requests().back().header("range"), "bytes=10000-");
        EXPECT_TRUE(read_file(game / pak.path) == pak.content);
    }
}

// The SHA-256 of `zeros` zero bytes and then `tail`, by OpenSSL.
std::string sha256_of_zeros_then(std::uint64_t zeros, std::string_view tail) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const std::string block(MiB, '\0');
    for (std::uint64_t left = zeros; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        EVP_DigestUpdate(ctx, block.data(), n);
        left -= n;
    }
    EVP_DigestUpdate(ctx, tail.data(), tail.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Reads through File once the resumed request reached the server.
std::atomic<bool> g_requested{false};
std::atomic<int> g_reads_after{0};

int count_late_reads(platform::FileOp op, const fs::path&) {
    if (op == platform::FileOp::Read && g_requested)
        ++g_reads_after;
    return 0;
}

// Resuming a file with a large staged prefix: its bytes are all read and
// hashed before its request is sent, not on the network thread once the
// answer has come, where hashing gigabytes held up every transfer in flight
// for seconds. A file that trickles in beside it with a short read
// time-out still arrives. The prefix is a sparse file of zeros, so it takes
// no disk space.
TEST_F(PatchStaging, AStagedPrefixIsHashedBeforeItsRequest) {
    constexpr std::uint64_t PREFIX = 768 * MiB;
    const std::string tail = pattern(MiB, 7);
    const Published small{"data/small.pak", pattern(96 * 1024, 8)};
    const std::string big_sha = sha256_of_zeros_then(PREFIX, tail);
    publish({EXE, small});
    publish_manifest(test::manifest_json({EXE, {"data/big.pak", "", PREFIX + tail.size(), big_sha}, small}));
    place(EXE);
    fs::create_directories(staging());
    {
        std::ofstream(staging() / (big_sha + ".part")).flush();
        fs::resize_file(staging() / (big_sha + ".part"), PREFIX);
    }
    fault(small.path, [&](const Request&) {
        return Response{.body = small.content,
                        .trickle_bytes = 4 * 1024,
                        .trickle_delay = std::chrono::milliseconds(25)};
    });
    fault("data/big.pak", [&](const Request& request) {
        g_requested = true;
        if (request.header("range") != fmt::format("bytes={}-", PREFIX))
            return Response{.status = 416};
        return Response{.status = 206,
                        .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", PREFIX, PREFIX + tail.size() - 1,
                                                                  PREFIX + tail.size())}},
                        .body = tail};
    });
    settings.read_timeout = std::chrono::milliseconds(150);
    g_requested = false;
    g_reads_after = 0;

    platform::set_file_fault_hook(&count_late_reads);
    auto run = check();
    platform::set_file_fault_hook(nullptr);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(g_reads_after, 0) << "the staged bytes were read after the request was sent";
    EXPECT_TRUE(logged(fmt::format("INFO launcher::patch: resuming data/big.pak at {} bytes", PREFIX)));
    EXPECT_TRUE(read_file(game / small.path) == small.content);
    EXPECT_EQ(fs::file_size(game / "data/big.pak"), PREFIX + tail.size());
}

// Copies for a second destination of one content never outlive their run:
// those a crashed run left are removed when the next one starts, and those
// of a group that fails to install go with it.
TEST_F(PatchStaging, CopiesForSharedContentDoNotStayInTheStagingFolder) {
    const std::string shared = pattern(5000, 3);
    const Published first{"data/one.pak", shared};
    const Published second{"data/two.pak", shared};
    publish({EXE, first, second});
    place(EXE);
    // The second destination cannot be replaced: a folder with a file in it.
    place("data/two.pak/blocker", "x");
    // A copy a crashed run left behind, of another content.
    fs::create_directories(staging());
    test::write_file(staging() / (sha256_hex("gone") + ".1.copy"), "gone");

    auto failed = check();
    EXPECT_NE(failed.error(), "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(staging()))
        left.push_back(entry.path().filename().string());
    // The verified file stays, to be installed by the next run.
    EXPECT_EQ(left, std::vector<std::string>{sha256_hex(shared) + ".part"});

    fs::remove_all(game / "data/two.pak");
    auto next = check();
    ASSERT_TRUE(next.result) << next.error();
    EXPECT_TRUE(read_file(game / second.path) == shared);
    EXPECT_FALSE(fs::exists(staging()));
}

// The folders a run flushes, in order: a name is durable only once the
// folder that holds it is flushed.
std::mutex g_flushed_mutex;
std::vector<fs::path> g_flushed;

int record_flushes(platform::FileOp op, const fs::path& path) {
    if (op == platform::FileOp::SyncFolder) {
        std::lock_guard lock(g_flushed_mutex);
        g_flushed.push_back(path.lexically_normal());
    }
    return 0;
}

// Before a run says a file is installed, every folder it created is named
// durably in the folder holding it, and the staging folder, which the
// installed files left, is flushed after they did, so a power cut neither
// loses a new file nor brings a staging file back.
TEST_F(PatchStaging, EveryNameARunMakesOrRemovesIsFlushed) {
    const Published deep{"media/extra/deep/new.pak", pattern(3000, 4)};
    publish({EXE, deep});
    game = dir / "games/korvane"; // not there yet: the run creates it
    {
        std::lock_guard lock(g_flushed_mutex);
        g_flushed.clear();
    }
    platform::set_file_fault_hook(&record_flushes);
    auto run = check();
    platform::set_file_fault_hook(nullptr);
    ASSERT_TRUE(run.result) << run.error();

    std::lock_guard lock(g_flushed_mutex);
    auto last_flush_of = [&](const fs::path& folder) -> std::ptrdiff_t {
        auto it = std::find(g_flushed.rbegin(), g_flushed.rend(), folder.lexically_normal());
        return it == g_flushed.rend() ? -1 : std::distance(it, g_flushed.rend()) - 1;
    };
    for (const fs::path& folder : {dir / "games", game, game / "media", game / "media/extra",
                                   game / "media/extra/deep", game / "system", staging()}) {
        EXPECT_GE(last_flush_of(folder), 0) << folder << " is never flushed";
    }
    // The staging names go first, then the new names arrive (see below).
    EXPECT_LT(last_flush_of(staging()), last_flush_of(game / "media/extra/deep"))
        << "a new name is durable before the staging name it replaces is gone";
    EXPECT_TRUE(read_file(game / deep.path) == deep.content);
}

// Small chunks, so that files of a few hundred KiB have many.
constexpr ChunkLimits LIMITS{1024, 4096, 16384};

// What a power cut leaves in the staging folder: its files, the lock file
// of the running check on Windows aside.
std::vector<std::string> staging_files(const test::Tree& tree) {
    std::vector<std::string> out;
    for (const auto& [key, digest] : tree)
        if (key.starts_with(".launcher-patch/") && digest != "/" && !key.ends_with("/folder.lock"))
            out.push_back(key);
    return out;
}

// Staging files of a content that a power cut leaves installed beside them.
std::vector<std::string> parts_of_installed(const test::Tree& tree) {
    std::set<std::string> installed;
    for (const auto& [key, digest] : tree)
        if (!key.starts_with(".launcher-patch/") && digest != "/")
            installed.insert(digest);
    std::vector<std::string> out;
    for (const std::string& key : staging_files(tree)) {
        const std::string name = fs::path(key).filename().string();
        if (name.ends_with(".part") && installed.contains(name.substr(0, 64)))
            out.push_back(key);
    }
    return out;
}

// A power cut at any moment of a run leaves no staging file beside the
// content it was installed as, and one right after a run that ended well
// leaves the new release and nothing in the staging folder: whole files
// and a delta update alike, resuming staging files an earlier run left,
// with folders made for later files of a group beneath folders that
// already received files of it.
TEST_F(PatchStaging, APowerCutNeverBringsBackAStagingFileOfAnInstalledContent) {
    struct Row {
        const char* name;
        bool chunked;
    };
    for (const Row& row : {Row{"whole files", false}, Row{"chunks", true}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(game);
        const Published pak{"data/a.pak", test::random_bytes(200000, 1)};
        if (row.chunked) {
            // Release 1, then a release that changes the pack.
            publish_chunked({EXE, pak}, LIMITS);
            ASSERT_TRUE(check().result);
        } else {
            publish({EXE});
            ASSERT_TRUE(check().result);
        }
        std::string changed = pak.content;
        changed.insert(5000, test::random_bytes(3000, 2));
        const std::vector<Published> release{EXE,
                                             {pak.path, changed},
                                             {"data/sub/b.pak", test::random_bytes(30000, 3)},
                                             {"media/c.bin", pattern(4000, 4)},
                                             {"media/x/y/d.bin", pattern(5000, 5)}};
        if (row.chunked)
            publish_chunked(release, LIMITS);
        else
            publish(release);
        // An earlier run, stopped, left each staging file in part: their
        // names are on disk before this run starts.
        for (std::size_t i = 1; i < release.size(); ++i)
            stage(release[i].content, release[i].content.substr(0, 1000));

        test::PowerCuts cuts(game);
        auto run = check();
        cuts.stop();
        ASSERT_TRUE(run.result) << run.error();
        const auto survivors = cuts.survivors();
        for (const auto& survivor : survivors)
            EXPECT_EQ(parts_of_installed(survivor.tree), std::vector<std::string>{}) << survivor.label;
        // Right after the run: the journal model's last cut, then the strict one's.
        for (const auto* last : {&survivors[survivors.size() / 2 - 1], &survivors.back()}) {
            EXPECT_EQ(staging_files(last->tree), std::vector<std::string>{}) << last->label;
            for (const Published& file : release)
                EXPECT_EQ(last->tree.contains(file.path) ? last->tree.at(file.path) : "missing",
                          sha256_hex(file.content))
                    << last->label << ": " << file.path;
        }
    }
}

// A run stopped while it removed the chunks it had kept leaves them; the
// next run finds the client current and downloads nothing, and removes
// them all the same, for good: a power cut right after it does not bring
// them back.
TEST_F(PatchStaging, KeptChunksOfAStoppedRunGoWhenTheClientIsCurrent) {
    const Published pak{"data/a.pak", test::random_bytes(200000, 6)};
    publish_chunked({EXE, pak}, LIMITS);
    ASSERT_TRUE(check().result);
    auto manifest = parse_manifest(read_file(www / "client/manifest.json"));
    ASSERT_TRUE(manifest);
    const auto& chunks = manifest->files.at(1).chunks;
    ASSERT_GE(chunks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        test::write_file(staging() / "chunks" / (chunks[i].sha256 + ".zst"),
                         read_file(www / "client" / chunk_path(chunks[i].sha256)));
    test::write_file(staging() / "chunks" / (chunks[3].sha256 + ".zst.tmp"), "half a chunk");

    test::PowerCuts cuts(game);
    const std::size_t requests_before = server.requests().size();
    auto run = check();
    cuts.stop();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->files_downloaded, 0u);
    EXPECT_EQ(requests_since(requests_before).size(), 1u) << "the manifest only";
    EXPECT_FALSE(fs::exists(staging()));
    const auto survivors = cuts.survivors();
    for (const auto* last : {&survivors[survivors.size() / 2 - 1], &survivors.back()})
        EXPECT_EQ(staging_files(last->tree), std::vector<std::string>{}) << last->label;
}

} // namespace
} // namespace launcher
