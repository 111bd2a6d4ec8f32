// Delta updates against the test server: a changed file fetches only the
// chunks it does not have, from the old file or any other file the check
// read; an interrupted update fetches no kept chunk again; every chunk
// fault fails the run naming the chunk and keeps what was verified; and a
// launcher without chunks installs the same site whole.

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/manifest.h"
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
    auto requests = server.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(requests_before));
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

} // namespace
} // namespace launcher
