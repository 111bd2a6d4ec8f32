// Metadata objects as zstd frames: checked by name and size, decompressed
// within a cap whether or not the frame names its size.

#include "engine/delta/delta_framing.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_bytes.h"

namespace launcher {
namespace {

std::vector<std::byte> as_bytes(std::string_view text) {
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

// zstd frames written by hand (RFC 8878), as a writer that never learnt
// the size leaves them: a header without the content size (window
// descriptor 0x58, a 2 MiB window), then blocks.
std::vector<std::byte> unsized_frame_head() { return as_bytes(std::string("\x28\xb5\x2f\xfd\x00\x58", 6)); }

// A block's 3-byte header: last, type (0 raw, 1 RLE), size.
void put_block_header(std::vector<std::byte>& out, bool last, int type, std::size_t size) {
    const std::uint32_t header = (last ? 1u : 0u) | static_cast<std::uint32_t>(type) << 1 |
                                 static_cast<std::uint32_t>(size) << 3;
    for (int i = 0; i < 3; ++i)
        out.push_back(static_cast<std::byte>(header >> (8 * i)));
}

// `raw` in raw blocks of at most 128 KiB.
std::vector<std::byte> frame_without_size(const std::vector<std::byte>& raw) {
    constexpr std::size_t BLOCK = 128 * 1024;
    std::vector<std::byte> out = unsized_frame_head();
    for (std::size_t at = 0; at < raw.size() || at == 0; at += BLOCK) {
        const std::size_t n = std::min(BLOCK, raw.size() - at);
        put_block_header(out, at + n == raw.size(), 0, n);
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

// `blocks` RLE blocks of 128 KiB of zeros: 4 bytes each.
std::vector<std::byte> zeros_without_size(std::size_t blocks) {
    std::vector<std::byte> out = unsized_frame_head();
    for (std::size_t b = 0; b < blocks; ++b) {
        put_block_header(out, b + 1 == blocks, 1, 128 * 1024);
        out.push_back(std::byte{0});
    }
    return out;
}

TEST(ObjectFrame, DecompressesWhatItCompressed) {
    const auto raw = as_bytes(test::random_bytes(300000, 1) + std::string(300000, 'x'));
    auto stored = compress_object(raw);
    ASSERT_TRUE(stored);
    EXPECT_LT(stored->size(), 320000u);
    auto back = decompress_object(*stored, raw.size());
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, raw);
    auto without_size = decompress_object(frame_without_size(raw), raw.size());
    ASSERT_TRUE(without_size) << without_size.error().full();
    EXPECT_EQ(*without_size, raw);
}

TEST(ObjectFrame, RefusesMoreThanTheCapBeforeHoldingIt) {
    // A 16-byte frame that names 2^40 bytes: one empty raw block.
    std::vector<std::byte> huge = as_bytes(std::string("\x28\xb5\x2f\xfd\xe0", 5));
    for (int i = 0; i < 8; ++i)
        huge.push_back(static_cast<std::byte>((std::uint64_t{1} << 40) >> (8 * i)));
    for (int b : {0x01, 0x00, 0x00})
        huge.push_back(static_cast<std::byte>(b));
    EXPECT_EQ(decompress_object(huge, 1 << 20).error().full(),
              "the object unpacks to 1099511627776 bytes, more than 1048576");

    // 64 MiB of zeros in a frame of 2 KiB that does not say so: stopped
    // once past the cap.
    const auto bomb = zeros_without_size(512);
    auto whole = decompress_object(bomb, 64 << 20);
    ASSERT_TRUE(whole) << whole.error().full();
    EXPECT_EQ(whole->size(), 64u << 20);
    EXPECT_EQ(decompress_object(bomb, 1 << 20).error().full(), "the object unpacks to more than 1048576 bytes");
    EXPECT_EQ(ObjectStream::open(huge, 100).error().full(), "the object unpacks to 1099511627776 bytes, not 100");
}

TEST(ObjectFrame, TakesOneFrameAndNothingElse) {
    const auto raw = as_bytes("a chunk list, say");
    const auto stored = *compress_object(raw);
    struct Row {
        const char* name;
        std::vector<std::byte> bytes;
        std::string message;
    };
    auto followed = stored;
    followed.push_back(std::byte{0});
    auto two_frames = stored;
    two_frames.insert(two_frames.end(), stored.begin(), stored.end());
    auto cut = stored;
    cut.pop_back();
    // A skippable frame (magic 0x184D2A50) of 4 bytes.
    const auto skippable = as_bytes(std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00" "abcd", 12));
    const Row rows[] = {
        {"a byte after the frame", followed, "1 bytes follow the object's zstd frame"},
        {"a second frame", two_frames, fmt::format("{} bytes follow the object's zstd frame", stored.size())},
        {"a frame cut short", cut, "the object is not a zstd frame: Src size is incorrect"},
        {"a skippable frame", skippable, "the object is not a zstd frame"},
        {"no frame", as_bytes("KVL1"), "the object is not a zstd frame"},
        {"nothing", {}, "the object is not a zstd frame"},
    };
    for (const Row& row : rows) {
        auto read = decompress_object(row.bytes, 1 << 20);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().full(), row.message) << row.name;
        EXPECT_EQ(ObjectStream::open(row.bytes, raw.size()).error().full(), row.message) << row.name;
    }
}

TEST(ObjectFrame, ChecksTheLengthBeforeTheDigest) {
    const auto stored = *compress_object(as_bytes("an index"));
    const ObjectRef ref{sha256_of(stored), stored.size()};
    EXPECT_TRUE(verify_object(stored, ref));
    auto longer = verify_object(stored, {ref.sha256, ref.size + 1});
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().full(), fmt::format("the object holds {} bytes, not {}", stored.size(), stored.size() + 1));
    EXPECT_EQ(longer.error().kind(), ErrorKind::Unverified);
    auto spoilt = stored;
    spoilt[5] ^= std::byte{0x40};
    auto wrong = open_object(spoilt, ref, 100);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().full(), fmt::format("the object's SHA-256 is {}, not {}", digest_hex(sha256_of(spoilt)),
                                                digest_hex(ref.sha256)));
    EXPECT_EQ(wrong.error().kind(), ErrorKind::Unverified);
}

// Reads a whole stream a few bytes at a time.
Result<std::vector<std::byte>> read_all(ObjectStream& stream, std::size_t piece) {
    std::vector<std::byte> out;
    std::vector<std::byte> buffer(piece);
    for (;;) {
        auto n = stream.read(buffer);
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

TEST(ObjectStream, GivesExactlyTheSizeNamed) {
    const auto raw = as_bytes(test::random_bytes(200000, 2));
    for (const auto& stored : {*compress_object(raw), frame_without_size(raw)}) {
        auto stream = ObjectStream::open(stored, raw.size());
        ASSERT_TRUE(stream) << stream.error().full();
        auto all = read_all(*stream, 777);
        ASSERT_TRUE(all) << all.error().full();
        EXPECT_EQ(*all, raw);
    }
    // A frame that does not name its size is held to the one expected as
    // it gives its bytes.
    const auto unnamed = frame_without_size(raw);
    auto fewer = ObjectStream::open(unnamed, raw.size() - 1);
    ASSERT_TRUE(fewer);
    EXPECT_EQ(read_all(*fewer, 4096).error().full(), "the object unpacks to more than 199999 bytes");
    auto more = ObjectStream::open(unnamed, raw.size() + 1);
    ASSERT_TRUE(more);
    EXPECT_EQ(read_all(*more, 4096).error().full(), "the object unpacks to 200000 bytes, not 200001");
}

} // namespace
} // namespace launcher
