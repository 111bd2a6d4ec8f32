// The delta site's per-file objects: varints, chunk lists and groups as
// bytes, and opening them from their stored, compressed form.

#include "engine/delta/delta_objects.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/manifest/manifest.h"
#include "support/table_rows.h"

namespace launcher {
namespace {

using test::PrintTo;

// 4/16/64 KiB chunks, 16/64/256 chunks a group.
const DeltaLimits LIMITS{{4096, 16384, 65536}, {16, 64, 256}};

// The same byte throughout, so a digest can be told from another by its number alone.
Sha256Digest digest(std::uint8_t n) {
    Sha256Digest d{};
    d.fill(n);
    return d;
}

// Takes ints because std::byte does not convert from a number by itself; the cast here saves one
// at each literal in the tables.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

TEST(Varint, ReadsTheOneFormOfEachValue) {
    struct Row {
        const char* name;
        std::vector<std::byte> encoded;
        std::uint64_t value;
    };
    // Seven bits a byte, lowest first, with the top bit set while more follow. 65536 is 0x80 0x80
    // 0x04: two groups of zeros, then 4 << 14. In 2^64-1 nine bytes carry 63 bits, and the tenth
    // adds the last one.
    const Row rows[] = {
        {"zero", bytes({0x00}), 0},
        {"one byte", bytes({0x7f}), 127},
        {"two bytes", bytes({0x80, 0x01}), 128},
        {"65536", bytes({0x80, 0x80, 0x04}), 65536},
        {"2^64-1 in ten bytes", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), UINT64_MAX},
    };
    for (const Row& row : rows) {
        std::vector<std::byte> written;
        // Written and read against the same fixed bytes, not against each other, so an error made
        // alike on both sides would still show.
        wire::put_varint(written, row.value);
        EXPECT_EQ(written, row.encoded) << row.name;
        wire::Reader in(row.encoded);
        std::uint64_t value = 0;
        ASSERT_TRUE(in.varint(value)) << row.name;
        EXPECT_EQ(value, row.value) << row.name;
        // Nothing may be left over: a reader that stopped a byte early or late would throw off the
        // field after this one.
        EXPECT_EQ(in.left(), 0u) << row.name;
    }
}

TEST(Varint, RefusesOverLongOverflowingAndCutOffForms) {
    struct Row {
        const char* name;
        std::vector<std::byte> encoded;
        std::string message;
    };
    // Each row starts with 0x07, a whole varint of its own, so the bad one begins at byte 1 and
    // the message has to name that place and not 0. A final 0x00 adds no bits, which makes the
    // form over-long. In the 2^64 row the tenth byte is 2, and 2 << 63 no longer fits. In the last
    // row the bytes run out while the top bit still promises more.
    const Row rows[] = {
        {"zero in two bytes", bytes({0x07, 0x80, 0x00}), "size at byte 1 is an over-long varint"},
        {"127 in two bytes", bytes({0x07, 0xff, 0x00}), "size at byte 1 is an over-long varint"},
        {"2^64", bytes({0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
         "size at byte 1 is a varint beyond 64 bits"},
        {"eleven bytes", bytes({0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00}),
         "size at byte 1 is a varint beyond 64 bits"},
        {"cut off", bytes({0x07, 0x80, 0x80}), "size is cut off: the object ends at byte 3"},
    };
    for (const Row& row : rows) {
        wire::Reader in(row.encoded);
        std::uint64_t value = 0;
        ASSERT_TRUE(in.varint(value)) << row.name; // the first field
        // The second read fails, and the reader remembers why and where; error() then adds the
        // field's name.
        ASSERT_FALSE(in.varint(value)) << row.name;
        EXPECT_EQ(in.error("size").full(), row.message) << row.name;
    }
}

TEST(Digest, ReadsAndWritesLowercaseHex) {
    // 64 digits. The second byte is ff, which lets the check below catch digits read in the wrong
    // order.
    const std::string hex = "00ff0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
    auto d = digest_from_hex(hex);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[1], 0xff);
    EXPECT_EQ(digest_hex(*d), hex);
    // One digit short, then capitals for the same value, then the right length with a letter that
    // is no hex digit. Capitals are refused so that a digest has one spelling.
    for (std::string bad : {hex.substr(1), std::string("00FF") + hex.substr(4), hex.substr(0, 63) + "g"})
        EXPECT_FALSE(digest_from_hex(bad)) << bad;
}

// A file of 100,000 bytes: 8 chunks in two groups, the first of 16 chunks
// to meet the grouping's min. (The sizes need only add up.)
ChunkList sample_list() {
    ChunkList list;
    // 65536 + 25000 + 100 = 90636 bytes, the figure the messages below quote, in 16 + 6 = 22
    // chunks. That size allows 2 to 23 chunks.
    list.file_size = 16 * 4096 + 5 * 5000 + 100;
    list.chunks = 22;
    // The first group is an inner one and stands at the lowest values allowed: 16 chunks of 4096
    // bytes each. One chunk or one byte less is refused. The last group may have fewer chunks, and
    // its final chunk may be smaller than the min.
    list.groups = {{digest(1), {digest(2), 700}, 16, 16 * 4096}, {digest(3), {digest(4), 300}, 6, 5 * 5000 + 100}};
    return list;
}

ChunkGroup sample_group() {
    ChunkGroup group;
    group.packs = {{digest(7), 1000000}, {digest(8), 5000}};
    // Three chunks in the first pack, 100000 bytes apart, so a group's frames need not lie next to
    // each other.
    for (std::uint8_t c = 0; c < 3; ++c)
        group.chunks.push_back({digest(static_cast<std::uint8_t>(10 + c)), 5000, 0, 100000u * c, 4000});
    // Ends exactly at its pack's end, 4900 + 100 = 5000, so one byte more of offset is too much.
    // It is also the one chunk in the second pack, which a row below relies on.
    group.chunks.push_back({digest(20), 100, 1, 4900, 100});
    return group;
}

TEST(ChunkList, ReadsWhatItWrote) {
    const ChunkList list = sample_list();
    const auto raw = encode_chunk_list(list);
    auto read = parse_chunk_list(raw, LIMITS);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, list);
    // The bound has to hold for a real list, as a size limit that was too low would refuse valid
    // ones.
    EXPECT_LE(raw.size(), max_chunk_list_size(list.chunks, LIMITS.grouping));
}

TEST(ChunkList, RefusesEveryCutOffAndAnyByteMore) {
    const auto raw = encode_chunk_list(sample_list());
    // Prefixes of the raw bytes with no hash in the way, so the parser itself has to notice each
    // cut, down to the empty object.
    for (std::size_t n = 0; n < raw.size(); ++n)
        EXPECT_FALSE(parse_chunk_list(std::span(raw).first(n), LIMITS)) << "cut at " << n;
    auto longer = raw;
    longer.push_back(std::byte{0});
    auto read = parse_chunk_list(longer, LIMITS);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full(), fmt::format("1 bytes follow the end of the chunk list at byte {}", raw.size()));
}

TEST(ChunkList, RefusesCountsThatDoNotAddUp) {
    struct Row {
        const char* name;
        std::function<void(ChunkList&)> spoil;
        std::string message;
    };
    // Each row breaks one rule. The sums are compared after the groups have been checked one by
    // one, so the last two rows need groups that are valid by themselves: 5 chunks can hold 25100
    // bytes, but 16 + 5 is 21 and not 22. In the last group of 6 chunks, 5 have at least 4096
    // bytes and the final one at least 1, which gives the lower bound of 20481.
    const Row rows[] = {
        {"more chunks than a file may have", [](ChunkList& l) { l.chunks = MAX_FILE_CHUNKS + 1; },
         "the list holds 1048577 chunks, more than 1048576"},
        {"too few chunks for the size", [](ChunkList& l) { l.chunks = 1; },
         "1 chunks cannot make a file of 90636 bytes within the chunking limits 4096/16384/65536"},
        {"too many chunks for the size", [](ChunkList& l) { l.chunks = 24; },
         "24 chunks cannot make a file of 90636 bytes within the chunking limits 4096/16384/65536"},
        {"no group", [](ChunkList& l) { l.groups.clear(); }, "groups 0 is not from 1 to the list's 22 chunks"},
        {"an inner group below the grouping's min", [](ChunkList& l) { l.groups[0].chunks = 15; },
         "groups[0].chunks 15 is not from 16 to 256"},
        {"a group above the grouping's max",
         [](ChunkList& l) {
             l.groups[1].chunks = 257;
             // Raised along with the count, so that 257 chunks could hold these bytes and the
             // count is the one thing wrong.
             l.groups[1].bytes = 257 * 4096;
         },
         "groups[1].chunks 257 is not from 1 to 256"},
        {"an inner group's bytes below its chunks' min", [](ChunkList& l) { l.groups[0].bytes = 16 * 4096 - 1; },
         "groups[0].bytes 65535 is not what 16 chunks hold: 65536 to 1048576"},
        {"a group's bytes above its chunks' max", [](ChunkList& l) { l.groups[1].bytes = 6 * 65536 + 1; },
         "groups[1].bytes 393217 is not what 6 chunks hold: 20481 to 393216"},
        {"a stored size of 0", [](ChunkList& l) { l.groups[0].object.size = 0; },
         "groups[0].storedSize 0 is not from 1 to 1918"},
        {"a stored size above a group's bound", [](ChunkList& l) { l.groups[1].object.size = 1000000; },
         "groups[1].storedSize 1000000 is not from 1 to 773"},
        {"group chunks that do not add up", [](ChunkList& l) { l.groups[1].chunks = 5; },
         "groups add up to 21 chunks, not the list's 22"},
        {"group bytes that do not add up", [](ChunkList& l) { l.groups[1].bytes += 1; },
         "groups add up to 90637 bytes, not the file's 90636"},
    };
    for (const Row& row : rows) {
        ChunkList list = sample_list();
        row.spoil(list);
        // The encoder writes down the spoilt list as it is given, and the refusal comes from the
        // parser.
        auto read = parse_chunk_list(encode_chunk_list(list), LIMITS);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().full(), row.message) << row.name;
    }
}

TEST(ChunkList, RefusesAHugeCountBeforeAllocating) {
    // A few bytes that claim 2^20 groups: the count is held to the bytes
    // left, not reserved.
    std::vector<std::byte> raw;
    wire::put_bytes(raw, "KVL1");
    // 2^36 bytes in 2^20 chunks is 65536 bytes a chunk, just the chunking's max. The first two
    // counts are therefore acceptable, and the parser gets as far as the groups.
    wire::put_varint(raw, std::uint64_t{1} << 36); // a 64 GiB file
    wire::put_varint(raw, MAX_FILE_CHUNKS);
    wire::put_varint(raw, MAX_FILE_CHUNKS);
    auto read = parse_chunk_list(raw, LIMITS);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full(), "1048576 groups cannot fit in the 0 bytes left");
}

TEST(ChunkList, RefusesAnotherMagicOrVersion) {
    auto raw = encode_chunk_list(sample_list());
    // The fourth byte is the version. A known object in another version gets a message of its own,
    // apart from that for a foreign object.
    raw[3] = std::byte{'2'};
    EXPECT_EQ(parse_chunk_list(raw, LIMITS).error().full(), "chunk list version \"2\" is not one this launcher reads");
    // The version is still '2' here, so this also shows that the kind of object is judged before
    // its version.
    raw[0] = std::byte{'X'};
    EXPECT_EQ(parse_chunk_list(raw, LIMITS).error().full(), "the object is not a chunk list");
    // A list given to the group parser is refused by its magic, KVL against KVG, before its counts
    // could be taken for a group's.
    EXPECT_EQ(parse_group(encode_chunk_list(sample_list()), LIMITS).error().full(), "the object is not a group");
}

TEST(Group, ReadsWhatItWrote) {
    const ChunkGroup group = sample_group();
    const auto raw = encode_group(group);
    // The last chunk has 100 bytes, below the chunking's min, and is still accepted. parse_group
    // is not told where in the file the group stands; open_group is, and holds chunks to the min.
    auto read = parse_group(raw, LIMITS);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, group);
    EXPECT_LE(raw.size(), max_group_size(group.chunks.size()));
}

TEST(Group, RefusesEveryCutOffAndAnyByteMore) {
    const auto raw = encode_group(sample_group());
    for (std::size_t n = 0; n < raw.size(); ++n)
        EXPECT_FALSE(parse_group(std::span(raw).first(n), LIMITS)) << "cut at " << n;
    auto longer = raw;
    longer.push_back(std::byte{0});
    EXPECT_FALSE(parse_group(longer, LIMITS));
}

TEST(Group, RefusesChunksOutsideTheirLimitsAndPacks) {
    struct Row {
        const char* name;
        std::function<void(ChunkGroup&)> spoil;
        std::string message;
    };
    // Sizes, pack indexes and frames are held to what the group itself says. zstd's bound for 5000
    // bytes is 5000 + 19 + 61 = 5080, so a frame of 5081 is refused. Moving the fourth chunk to
    // the first pack leaves it a valid place there, but the second pack is then named for nothing,
    // which is refused as well.
    const Row rows[] = {
        {"no pack", [](ChunkGroup& g) { g.packs.clear(); }, "packs 0 is not from 1 to 4096"},
        {"an empty pack", [](ChunkGroup& g) { g.packs[1].size = 0; }, "packs[1].size 0 is not from 1 to 4294967296"},
        {"a pack above the largest", [](ChunkGroup& g) { g.packs[0].size = MAX_PACK_SIZE + 1; },
         "packs[0].size 4294967297 is not from 1 to 4294967296"},
        {"no chunk", [](ChunkGroup& g) { g.chunks.clear(); }, "chunks 0 is not from 1 to 256"},
        {"more chunks than a group holds", [](ChunkGroup& g) { g.chunks.resize(257, g.chunks[0]); },
         "chunks 257 is not from 1 to 256"},
        {"an empty chunk", [](ChunkGroup& g) { g.chunks[2].size = 0; }, "chunks[2].size 0 is not from 1 to 65536"},
        {"a chunk above the chunking's max", [](ChunkGroup& g) { g.chunks[0].size = 65537; },
         "chunks[0].size 65537 is not from 1 to 65536"},
        {"a pack index past the packs", [](ChunkGroup& g) { g.chunks[3].pack = 2; },
         "chunks[3].pack 2 is past the group's 2 packs"},
        {"a frame of 0 bytes", [](ChunkGroup& g) { g.chunks[1].compressed_size = 0; },
         "chunks[1].compressedSize 0 is not from 1 to 5080, zstd's bound for 5000 bytes"},
        {"a frame above zstd's bound", [](ChunkGroup& g) { g.chunks[1].compressed_size = 5081; },
         "chunks[1].compressedSize 5081 is not from 1 to 5080, zstd's bound for 5000 bytes"},
        {"a frame past its pack's end", [](ChunkGroup& g) { g.chunks[3].offset = 4901; },
         "chunks[3].offset 4901 and its 100 bytes run past the 5000 bytes of packs[1]"},
        {"an offset past 2^64 with its length",
         [](ChunkGroup& g) { g.chunks[3].offset = UINT64_MAX - 50; },
         "chunks[3].offset 18446744073709551565 and its 100 bytes run past the 5000 bytes of packs[1]"},
        {"a pack no chunk lies in", [](ChunkGroup& g) { g.chunks[3].pack = 0; },
         "packs[1] holds none of the group's chunks"},
    };
    for (const Row& row : rows) {
        ChunkGroup group = sample_group();
        row.spoil(group);
        auto read = parse_group(encode_group(group), LIMITS);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().full(), row.message) << row.name;
    }
}

TEST(Group, RefusesAHugeCountBeforeAllocating) {
    std::vector<std::byte> raw;
    wire::put_bytes(raw, "KVG1");
    // The first count in a group is that of its packs. 4096 is the most allowed, so the range
    // check lets it through and the missing bytes are what refuse it.
    wire::put_varint(raw, MAX_GROUP_CHUNKS);
    auto read = parse_group(raw, LIMITS);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full(), "4096 packs cannot fit in the 0 bytes left");
}

// A stored object as the site holds it, and the reference naming it.
struct Stored {
    std::vector<std::byte> bytes;
    ObjectRef ref;
};

Stored store(const std::vector<std::byte>& raw) {
    // Compressed at the default level, unlike a test that asks for one. The reference is taken
    // from the result, so it fits whatever bytes the compressor gives.
    auto compressed = compress_object(raw);
    EXPECT_TRUE(compressed);
    return {*compressed, {sha256_of(*compressed), compressed->size()}};
}

// A group of real chunks, and the list entry that names it.
struct GroupSample {
    ChunkGroup group;
    ListGroup entry;
};

GroupSample group_sample() {
    GroupSample s;
    s.group.packs = {{digest(7), 1000000}};
    GroupIdentity identity;
    for (std::uint8_t c = 0; c < 20; ++c) {
        // 20 chunks of 5000 bytes, one after another, 100000 in all and within the pack. The frame
        // size of 5000 is below zstd's bound of 5080.
        s.group.chunks.push_back({digest(c), 5000, 0, 5000u * c, 5000});
        // The identity is built from digest and size of each chunk, added in the group's order.
        identity.add(digest(c), 5000);
    }
    // The object reference stays empty here. It names the compressed group, so it can be filled in
    // only after a test has finished spoiling and storing it.
    s.entry = {identity.finish(), {}, 20, 100000};
    return s;
}

TEST(OpenObjects, ChecksTheNameBeforeReading) {
    const ChunkList list = sample_list();
    Stored stored = store(encode_chunk_list(list));
    const ListRef ref{stored.ref, list.chunks};
    auto opened = open_chunk_list(stored.bytes, ref, list.file_size, LIMITS);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(*opened, list);

    // The stored object is intact in these two checks. It is refused because it is not the list
    // the caller asked for, by file size and then by chunk count.
    EXPECT_EQ(open_chunk_list(stored.bytes, ref, list.file_size + 1, LIMITS).error().full(),
              "the list is for a file of 90636 bytes, not 90637");
    EXPECT_EQ(open_chunk_list(stored.bytes, {stored.ref, 21}, list.file_size, LIMITS).error().full(),
              "the list holds 22 chunks, not the 21 its reference names");

    auto spoilt = stored.bytes;
    // One bit in the last byte, with the length unchanged, so the hash has to find it.
    spoilt.back() ^= std::byte{1};
    auto refused = open_chunk_list(spoilt, ref, list.file_size, LIMITS);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unverified);
    EXPECT_TRUE(refused.error().full().starts_with("the object's SHA-256 is ")) << refused.error().full();
    // A wrong length is reported as such and not as a differing hash.
    auto cut = std::span(stored.bytes).first(stored.bytes.size() - 1);
    EXPECT_EQ(open_chunk_list(cut, ref, list.file_size, LIMITS).error().full(),
              fmt::format("the object holds {} bytes, not {}", cut.size(), stored.bytes.size()));
}

TEST(OpenObjects, HoldsAGroupToItsListEntry) {
    struct Row {
        const char* name;
        std::function<void(GroupSample&)> spoil;
        std::string message; // empty: opened
    };
    // The entry names 20 chunks and 100000 bytes, and a row changes one side of the pair. Swapping
    // one digest leaves count and bytes as they were, so that is left for the identity to catch.
    const Row rows[] = {
        {"as named", [](GroupSample&) {}, ""},
        {"another chunk count", [](GroupSample& s) { s.entry.chunks = 19; },
         "the group holds 20 chunks, not the 19 its list names"},
        {"other bytes", [](GroupSample& s) { s.entry.bytes = 99999; },
         "the group holds 100000 bytes, not the 99999 its list names"},
        {"other chunks of the same sizes", [](GroupSample& s) { s.group.chunks[5].sha256 = digest(99); },
         "the group's chunks are not the ones its list names: their identity differs"},
        {"an inner chunk below the min",
         [](GroupSample& s) {
             // Size and frame drop together to 4095, and the entry's bytes by 905, so the sums
             // still agree. The entry's identity is left as it was, and the expected message shows
             // that the min is checked ahead of it.
             s.group.chunks[3].size = 4095;
             s.group.chunks[3].compressed_size = 4095;
             s.entry.bytes -= 5000 - 4095;
         },
         "chunks[3].size 4095 is below the chunking's min 4096"},
    };
    for (const Row& row : rows) {
        GroupSample s = group_sample();
        row.spoil(s);
        // Stored after spoiling, so the reference fits the changed group. The object then passes
        // its hash check and is compared with the entry.
        Stored stored = store(encode_group(s.group));
        s.entry.object = stored.ref;
        auto opened = open_group(stored.bytes, s.entry, GroupPlace::Inner, LIMITS);
        if (row.message.empty()) {
            ASSERT_TRUE(opened) << row.name << ": " << opened.error().full();
            EXPECT_EQ(*opened, s.group) << row.name;
        } else {
            ASSERT_FALSE(opened) << row.name;
            EXPECT_EQ(opened.error().full(), row.message) << row.name;
        }
    }
}

TEST(OpenObjects, TakesASmallLastChunkInTheLastGroupOnly) {
    GroupSample s = group_sample();
    // 10 bytes, as the tail of a file may be. A chunk ends early only where the file does, so this
    // is valid in the last group and nowhere before it.
    s.group.chunks.back().size = 10;
    s.group.chunks.back().compressed_size = 10;
    // Worked out again because a chunk's size is part of the identity; the one from group_sample()
    // no longer fits.
    GroupIdentity identity;
    for (const GroupChunk& chunk : s.group.chunks)
        identity.add(chunk.sha256, chunk.size);
    s.entry.identity = identity.finish();
    // 19 whole chunks and the small one, 95010 bytes. With identity, bytes and reference all
    // brought in line, the group's place is what decides between the two calls below.
    s.entry.bytes = 19 * 5000 + 10;
    Stored stored = store(encode_group(s.group));
    s.entry.object = stored.ref;
    EXPECT_TRUE(open_group(stored.bytes, s.entry, GroupPlace::Last, LIMITS));
    // More of the file follows an inner group, so even its final chunk has to reach the min of
    // 4096.
    EXPECT_EQ(open_group(stored.bytes, s.entry, GroupPlace::Inner, LIMITS).error().full(),
              "chunks[19].size 10 is below the chunking's min 4096");
}

} // namespace
} // namespace launcher
