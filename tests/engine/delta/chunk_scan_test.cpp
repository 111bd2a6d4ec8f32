// One read of a file for its digest and its chunks: the same chunks and
// digests as cutting and hashing it in memory, on both the caller's thread
// (small files) and the threads of a large file's scan; errors and cancel.

#include "engine/delta/chunk_scan.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/delta/chunk_codec.h"
#include "engine/manifest/sha256.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

std::string sha256_of(std::span<const std::byte> bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

// Random bytes with runs of a repeated record, as pack files mix
// compressed media with tables.
std::string pack_like(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        if (random() % 2) {
            for (std::size_t i = random() % 40000; i > 0; --i)
                out.push_back(static_cast<char>(random()));
        } else {
            const std::string record = "item=" + std::to_string(random() % 1000) + ";weight=0.5;";
            for (std::size_t i = random() % 2000; i > 0; --i)
                out += record;
        }
    }
    out.resize(size);
    return out;
}

// What a scan must give: the chunks of cutting the bytes in one piece.
std::vector<FileChunk> expected_chunks(std::string_view text, const ChunkLimits& limits) {
    auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    Chunker chunker(limits);
    std::vector<FileChunk> chunks;
    std::uint64_t start = 0;
    while (start < bytes.size()) {
        auto rest = bytes.subspan(start);
        auto cut = chunker.next_cut(rest);
        std::uint64_t size = cut.value_or(rest.size());
        chunks.push_back({sha256_of(rest.first(size)), start, size});
        start += size;
    }
    return chunks;
}

TEST(ChunkScan, GivesTheChunksAndDigestOfCuttingInMemory) {
    const ChunkLimits small{64, 256, 1024};
    const ChunkLimits large{16 * 1024, 64 * 1024, 256 * 1024};
    struct Row {
        const char* name;
        std::size_t size;
        ChunkLimits limits;
    };
    const Row rows[] = {
        {"empty", 0, small},
        {"shorter than the smallest chunk", 40, small},
        {"one read, many chunks", 300000, small},
        {"several reads on this thread", 5 * 1024 * 1024 + 7, large},
        {"large, on threads", 20 * 1024 * 1024 + 12345, large},
        {"large, a buffer to a chunk", 12 * 1024 * 1024, ChunkLimits{1 << 20, 1 << 20, 1 << 20}},
    };
    test::TempDir dir;
    for (const Row& row : rows) {
        const std::string content = pack_like(row.size, static_cast<unsigned>(row.size));
        const auto path = test::write_file(dir / "file.pak", content);
        const auto expected = expected_chunks(content, row.limits);
        for (WholeDigest whole : {WholeDigest::Take, WholeDigest::Skip}) {
            auto scanned = scan_file(path, row.limits, whole);
            ASSERT_TRUE(scanned) << row.name << ": " << fmt::format("{:#}", scanned.error());
            EXPECT_EQ(scanned->size, row.size) << row.name;
            EXPECT_EQ(scanned->chunks, expected) << row.name;
            if (whole == WholeDigest::Take)
                EXPECT_EQ(scanned->sha256, sha256_of(std::as_bytes(std::span(content.data(), content.size()))))
                    << row.name;
            else
                EXPECT_FALSE(scanned->sha256) << row.name;
        }
    }
}

TEST(ChunkScan, StopsWhenCancelledAndNamesAFileThatCannotBeRead) {
    test::TempDir dir;
    const ChunkLimits limits{16 * 1024, 64 * 1024, 256 * 1024};
    const auto large = test::write_file(dir / "large.pak", pack_like(16 * 1024 * 1024, 1));
    const auto small = test::write_file(dir / "small.pak", pack_like(100000, 2));
    CancelFlag cancel = make_cancel_flag();
    cancel->store(true);
    for (const auto& path : {large, small}) {
        auto scanned = scan_file(path, limits, WholeDigest::Take, cancel);
        ASSERT_FALSE(scanned);
        EXPECT_EQ(fmt::format("{:#}", scanned.error()), "cancelled");
    }
    auto missing = scan_file(dir / "missing.pak", limits, WholeDigest::Take);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().os_code(), 0);
}

TEST(ChunkCodec, GivesBackExactlyTheChunkAndRefusesAnyOtherSize) {
    const std::string text = pack_like(200000, 3);
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    auto packed = compress_chunk(bytes, 3);
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), bytes.size());

    std::vector<std::byte> out(bytes.size());
    ASSERT_TRUE(decompress_chunk(*packed, out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));

    // Two frames one after the other: more than the chunk, though each
    // frame alone fits.
    std::vector<std::byte> twice = *packed;
    twice.insert(twice.end(), packed->begin(), packed->end());
    std::vector<std::byte> room(bytes.size() + 1);
    struct Row {
        const char* name;
        std::span<const std::byte> compressed;
        std::size_t size;
        std::string error;
    };
    const std::vector<std::byte> garbage(100, std::byte{0x42});
    const Row rows[] = {
        {"a frame promising more", *packed, bytes.size() - 1, "the chunk holds more than 199999 bytes"},
        {"frames giving more", twice, bytes.size() + 1, "the chunk holds more than 200001 bytes"},
        {"a frame giving less", *packed, bytes.size() + 1, "the chunk holds 200000 of 200001 bytes"},
        {"a cut frame", std::span(*packed).first(packed->size() / 2), bytes.size(),
         "the chunk is not a zstd frame: Src size is incorrect"},
        {"not zstd", garbage, 10, "the chunk is not a zstd frame: Unknown frame descriptor"},
    };
    for (const Row& row : rows) {
        std::vector<std::byte> target(row.size);
        auto result = decompress_chunk(row.compressed, target);
        ASSERT_FALSE(result) << row.name;
        EXPECT_EQ(fmt::format("{:#}", result.error()), row.error) << row.name;
    }
}

} // namespace
} // namespace launcher
