// Content-defined cuts: the published vectors, any feeding gives the same
// cuts, the limits hold, and the chunks after an edit are found again.

#include "engine/manifest/chunker.h"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// The bytes of SplitMix64's outputs from state 1, little-endian: the input
// of the vectors.
std::vector<std::byte> vector_input(std::size_t size) {
    std::vector<std::byte> out;
    out.reserve(size + 8);
    std::uint64_t state = 1;
    while (out.size() < size) {
        state += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<std::byte>(z >> (8 * i)));
    }
    out.resize(size);
    return out;
}

// The end offsets of the chunks, feeding `piece` bytes at a time.
std::vector<std::uint64_t> cut_ends(std::span<const std::byte> data, const ChunkLimits& limits,
                                    std::size_t piece = SIZE_MAX) {
    Chunker chunker(limits);
    std::vector<std::uint64_t> ends;
    std::uint64_t offset = 0;
    while (offset < data.size()) {
        auto rest = data.subspan(offset, std::min<std::size_t>(piece, data.size() - offset));
        while (!rest.empty()) {
            auto cut = chunker.next_cut(rest);
            if (!cut) {
                offset += rest.size();
                break;
            }
            offset += *cut;
            ends.push_back(offset);
            rest = rest.subspan(*cut);
        }
    }
    if (chunker.pending() > 0)
        ends.push_back(offset);
    return ends;
}

TEST(Chunker, GearAndCutsMatchThePublishedVectors) {
    EXPECT_EQ(CHUNK_GEAR[0], 0xe220a8397b1dcdafu);
    EXPECT_EQ(CHUNK_GEAR[1], 0x6e789e6aa1b965f4u);
    EXPECT_EQ(CHUNK_GEAR[2], 0x06c45d188009454fu);
    EXPECT_EQ(CHUNK_GEAR[255], 0x5a5832bb47bcf19eu);

    struct Vector {
        std::size_t input;
        ChunkLimits limits;
        std::size_t count;
        std::vector<std::uint64_t> first_ends;
    };
    const Vector vectors[] = {
        {1 << 20, {2048, 8192, 65536}, 120,
         {14042, 24358, 32703, 41717, 51142, 60266, 67499, 70950, 79370, 88087, 97863, 107341}},
        {200000, {64, 256, 1024}, 674, {300, 824, 922, 1227, 1324, 1465, 1742, 2004, 2395, 2536, 2860, 3132}},
    };
    for (const auto& v : vectors) {
        const auto data = vector_input(v.input);
        const auto ends = cut_ends(data, v.limits);
        ASSERT_EQ(ends.size(), v.count) << "avg " << v.limits.avg;
        EXPECT_TRUE(std::equal(v.first_ends.begin(), v.first_ends.end(), ends.begin())) << "avg " << v.limits.avg;
        EXPECT_EQ(ends.back(), v.input);
    }
}

TEST(Chunker, CutsDoNotDependOnHowTheStreamIsFed) {
    const auto data = vector_input(300000);
    const ChunkLimits limits{1024, 4096, 16384};
    const auto whole = cut_ends(data, limits);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1023}, std::size_t{4096}, std::size_t{65537}})
        EXPECT_EQ(cut_ends(data, limits, piece), whole) << "pieces of " << piece;
}

TEST(Chunker, ChunksKeepWithinTheirLimits) {
    const ChunkLimits limits{1024, 4096, 16384};
    // Random bytes, a long run of one byte (no content to cut at) and a
    // stream shorter than the minimum.
    std::vector<std::byte> mixed = vector_input(200000);
    mixed.insert(mixed.begin() + 50000, 100000, std::byte{0});
    for (const auto& data : {mixed, vector_input(500)}) {
        const auto ends = cut_ends(data, limits);
        ASSERT_FALSE(ends.empty());
        EXPECT_EQ(ends.back(), data.size());
        std::uint64_t start = 0;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const std::uint64_t length = ends[i] - start;
            EXPECT_LE(length, limits.max);
            if (i + 1 < ends.size()) {
                EXPECT_GE(length, limits.min);
            }
            start = ends[i];
        }
    }
}

// The point of it: after an insertion and a deletion, every chunk away
// from the edits is found again.
TEST(Chunker, ChunksAfterAnEditAreFoundAgain) {
    const ChunkLimits limits{2048, 8192, 65536};
    const auto old_data = vector_input(2 << 20);
    auto new_data = old_data;
    new_data.insert(new_data.begin() + 10000, 100000, std::byte{0x5a});
    new_data.erase(new_data.begin() + 1000000, new_data.begin() + 1100000);

    auto chunks = [&](const std::vector<std::byte>& data) {
        std::set<std::vector<std::byte>> out;
        std::uint64_t start = 0;
        for (auto end : cut_ends(data, limits)) {
            out.emplace(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(end));
            start = end;
        }
        return out;
    };
    const auto old_chunks = chunks(old_data);
    std::uint64_t missing = 0;
    for (const auto& chunk : chunks(new_data))
        if (!old_chunks.contains(chunk))
            missing += chunk.size();
    // The inserted bytes, and about a chunk around each edit.
    EXPECT_LT(missing, 100000 + 4 * limits.max) << missing;
}

TEST(Chunker, LimitsAPublisherMayUse) {
    EXPECT_TRUE(valid_chunk_limits({64, 256, 1024}));
    EXPECT_TRUE(valid_chunk_limits({16384, 65536, 262144}));
    EXPECT_FALSE(valid_chunk_limits({0, 256, 1024}));          // min too small
    EXPECT_FALSE(valid_chunk_limits({512, 256, 1024}));        // min above avg
    EXPECT_FALSE(valid_chunk_limits({64, 1000, 4096}));        // avg not a power of two
    EXPECT_FALSE(valid_chunk_limits({64, 256, 128}));          // max below avg
    EXPECT_FALSE(valid_chunk_limits({64, 256, 128u << 20}));   // max too large
}

} // namespace
} // namespace launcher
