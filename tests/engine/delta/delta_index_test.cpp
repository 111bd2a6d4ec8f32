// The delta site's index: written whole, read a record at a time from its
// stored frame, every record held to the manifest's path rules.

#include "engine/delta/delta_index.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Chunks of 4, 16 and 64 KiB, and groups of 16, 64 and 256 chunks. Many expected messages below
// are worked out from these numbers, so changing one here changes texts as well: a packed file
// ends at 4095 bytes because the chunking's min is 4096.
const DeltaLimits LIMITS{{4096, 16384, 65536}, {16, 64, 256}};

// One byte repeated over the whole digest. It is the hash of nothing here; records only need
// digests that differ when `n` differs.
Sha256Digest digest(std::uint8_t n) {
    Sha256Digest d{};
    d.fill(n);
    return d;
}

// Header and records side by side, as encode_index takes them. Nothing ties the two together, so a
// test can spoil one and leave the other as it was.
struct Sample {
    IndexHeader header;
    std::vector<IndexRecord> records;
};

// One record of each kind, in the index's order.
Sample sample() {
    Sample s;
    // One pack of 1000 bytes. The frame of data/b.txt takes bytes 100 to 299 of it, so a row below
    // can push the frame past the end by moving its offset alone.
    s.header.packs = {{digest(9), 1000}};
    // The '%' in data/d%20.bin passes because that record carries its own address; without one the
    // path is refused, as a row below shows. The list of data/a.pak names 7 chunks, within the 2
    // to 25 that can make 100000 bytes.
    s.records = {
        {"data/a.pak", 100000, digest(1), ListRef{{digest(11), 150}, 7}},
        {"data/b.txt", 300, digest(2), std::nullopt, PackedFile{0, 100, 200}},
        {"data/c.bin", 0, digest(3)},
        {"data/d%20.bin", 5000, digest(4), std::nullopt, std::nullopt, "https://cdn.example/d%20.bin"},
        {"system/vexa.exe", 70000, digest(5), ListRef{{digest(12), 120}, 5}},
    };
    // The reader compares these totals with what it has read, so they are taken from the records:
    // 5 files and 100000 + 300 + 0 + 5000 + 70000 = 175300 bytes. A test that changes a size
    // afterwards has to adjust `bytes` itself to keep them in step.
    s.header.files = s.records.size();
    for (const IndexRecord& r : s.records)
        s.header.bytes += r.size;
    return s;
}

// Every record, or the first failure.
Result<std::vector<IndexRecord>> read_all(Result<IndexReader> opened) {
    // A bad header or stored object fails here, a bad record in next() below. Both come out as the
    // same kind of result, so a caller need not know which step refused.
    if (!opened)
        return std::move(opened).error();
    std::vector<IndexRecord> records;
    for (;;) {
        // next() has three outcomes: an error, false at the end of the index, or true with a
        // record ready in record(). The error has to be looked at first, since there is no bool to
        // read when it failed.
        auto more = opened->next();
        if (!more)
            return std::move(more).error();
        if (!*more)
            return records;
        records.push_back(opened->record());
    }
}

// Reads the index as plain bytes, with no hash or compression in between, so a failure comes from
// the index format itself.
Result<std::vector<IndexRecord>> read_raw(const std::vector<std::byte>& raw) {
    return read_all(IndexReader::open_raw(raw, LIMITS));
}

// What the site would hold, and the reference naming it: hash and size of the compressed bytes,
// then the size they unpack to.
struct Stored {
    std::vector<std::byte> bytes;
    IndexRef ref;
};

// Level 1: these tests are about reading, not about the ratio.
Stored store(const std::vector<std::byte>& raw) {
    auto compressed = compress_object(raw, 1);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return from the function without a
    // value and so do not compile in one that returns something.
    EXPECT_TRUE(compressed);
    // The reference is made from the bytes just compressed, so even a damaged index passes the
    // hash and size checks. What is refused afterwards is refused for its contents.
    return {*compressed, {{sha256_of(*compressed), compressed->size()}, raw.size()}};
}

TEST(Index, ReadsWhatItWrote) {
    const Sample s = sample();
    const auto raw = encode_index(s.header, s.records);
    // This reader is opened for its header alone. The records are read below through a second one,
    // from the start.
    auto opened = IndexReader::open_raw(raw, LIMITS);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(opened->header(), s.header);
    auto records = read_raw(raw);
    ASSERT_TRUE(records) << records.error().full();
    EXPECT_EQ(*records, s.records);

    // The same index again through compression, which has to give the same records as the plain
    // bytes did.
    const Stored stored = store(raw);
    auto from_store = read_all(IndexReader::open(stored.bytes, stored.ref, LIMITS));
    ASSERT_TRUE(from_store) << from_store.error().full();
    EXPECT_EQ(*from_store, s.records);
}

TEST(Index, StreamsAnIndexLargerThanItsWindow) {
    // 30,000 records, over 2 MiB decompressed: records straddle every
    // refill of the reader's window.
    Sample s;
    for (int i = 0; i < 30000; ++i) {
        // 251 keeps the digest's byte below 256 and, being prime, out of step with the 100 files
        // of a folder. The size differs in each record, so a record taken twice or skipped would
        // show in the comparison.
        IndexRecord r{fmt::format("data/pack{:03}/file{:05}.bin", i / 100, i), 5000u + i, digest(i % 251)};
        // A third of the records get an address whose filler runs from 0 to 199 characters.
        // Records of uneven length keep their ends from falling at a regular distance from the
        // window's.
        if (i % 3 == 0)
            r.url = fmt::format("https://cdn.example/{}/{}", std::string(i % 200, 'u'), i);
        s.records.push_back(std::move(r));
        s.header.bytes += 5000u + i;
    }
    // The reader refuses a path that sorts before the one ahead of it. Zero-padded numbers already
    // come out in order here; sorting keeps the test right if the names above change.
    sort_index_records(s.records);
    s.header.files = s.records.size();
    const auto raw = encode_index(s.header, s.records);
    // Guards the test itself: should the encoding shrink below 2 MiB, the index might no longer
    // outgrow the window by much, and this fails instead of passing while proving less.
    ASSERT_GT(raw.size(), 2u << 20);
    const Stored stored = store(raw);
    auto records = read_all(IndexReader::open(stored.bytes, stored.ref, LIMITS));
    ASSERT_TRUE(records) << records.error().full();
    EXPECT_EQ(*records, s.records);
}

TEST(Index, RefusesEveryCutOffAndAnyByteMore) {
    const Sample s = sample();
    const auto raw = encode_index(s.header, s.records);
    // Each length from 0 to one byte short of the whole. A cut that falls exactly between two
    // records is refused too, since the header still promises 5 files.
    for (std::size_t n = 0; n < raw.size(); ++n) {
        const std::vector<std::byte> cut(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(read_raw(cut)) << "cut at " << n;
        // And the same through a stream of exactly those bytes.
        const Stored stored = store(cut);
        EXPECT_FALSE(read_all(IndexReader::open(stored.bytes, stored.ref, LIMITS))) << "stored, cut at " << n;
    }
    auto longer = raw;
    longer.push_back(std::byte{0});
    // The position in the message is where the index should have ended, which is the length of the
    // unspoilt one.
    EXPECT_EQ(read_raw(longer).error().full(), fmt::format("1 bytes follow the end of the index at byte {}", raw.size()));
    const Stored stored = store(longer);
    EXPECT_EQ(read_all(IndexReader::open(stored.bytes, stored.ref, LIMITS)).error().full(),
              fmt::format("1 bytes follow the end of the index at byte {}", raw.size()));
}

TEST(Index, HoldsPathsToTheManifestsRules) {
    // `spoil` changes a good sample in one way and `message` is the whole expected text. An empty
    // message means that the index has to be read without error.
    struct Row {
        const char* name;
        std::function<void(Sample&)> spoil;
        std::string message;
    };
    // Makes a `spoil` that replaces the path of record `i`. Both values are captured by copy, as
    // the returned lambda is called long after this one has ended.
    auto path = [](std::size_t i, std::string p) { return [i, p](Sample& s) { s.records[i].path = p; }; };
    // A row changes paths and leaves sizes alone, so the header's totals stay right. In the row
    // that must be read, 'B' is byte 0x42 and sorts before 'a' at 0x61, yet "data/B.txt" may
    // follow "data/a.pak" because its case key starts with "data/b". The longest path is 7 + 4090
    // = 4097 bytes, one too many.
    const Row rows[] = {
        {"outside the root", path(0, "../a.pak"), R"(records[0].path "../a.pak" escapes the client root)"},
        {"a control character", path(1, "data/b\x01.txt"), R"(records[1].path "data/b\u{1}.txt" holds a control character)"},
        {"in the staging folder", path(0, ".launcher-patch/a"),
         R"(records[0].path ".launcher-patch/a" lies in the staging folder .launcher-patch)"},
        {"a name Windows keeps for a device", path(2, "data/con.bin"),
         R"(records[2].path "data/con.bin" cannot be created on Windows: "con" is a reserved device name)"},
        {"'%' in an address made from the path", path(2, "data/c%41.bin"),
         R"(records[2].path "data/c%41.bin" cannot be fetched by its address: a name holds '%')"},
        {"not UTF-8", path(2, "data/c\xff.bin"), "records[2].path is not UTF-8"},
        {"a doubled slash", path(1, "data//b.txt"),
         R"(records[1].path "data//b.txt" is not in its plain form, components joined by '/')"},
        {"a backslash", path(1, "data\\b.txt"),
         R"(records[1].path "data\\b.txt" is not in its plain form, components joined by '/')"},
        {"a leading dot segment", path(0, "./data/a.pak"),
         R"(records[0].path "./data/a.pak" is not in its plain form, components joined by '/')"},
        {"one name twice, in ASCII case", path(1, "data/A.pak"),
         R"(records[1].path "data/A.pak" duplicates a client destination)"},
        {"one name twice, in other case",
         [](Sample& s) {
             // U+00E9 and U+00C9 in UTF-8, the small and capital form of one letter. Folding ASCII
             // alone would take them for two names, but Windows would put both in one file.
             s.records[1].path = "data/\xc3\xa9";
             s.records[2].path = "data/\xc3\x89";
         },
         "records[2].path \"data/\xc3\x89\" cannot be created on Windows: it names the file of records[1].path "
         "\"data/\xc3\xa9\" in another letter case"},
        {"out of order", [](Sample& s) { std::swap(s.records[0], s.records[1]); },
         R"(records[1].path "data/a.pak" is out of order: it sorts before records[0].path "data/b.txt")"},
        {"order by case key, not bytes", path(1, "data/B.txt"), ""},
        {"longer than the longest", path(4, "system/" + std::string(4090, 'x')),
         "records[4].path of 4097 bytes is longer than 4096"},
    };
    for (const Row& row : rows) {
        // A fresh sample for each row, so that one row's damage does not reach the next.
        Sample s = sample();
        row.spoil(s);
        auto read = read_raw(encode_index(s.header, s.records));
        // The row for a valid index stops here; the checks below expect an error to be there.
        if (row.message.empty()) {
            EXPECT_TRUE(read) << row.name << ": " << read.error().full();
            continue;
        }
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().full(), row.message) << row.name;
    }
}

TEST(Index, HoldsRecordsToTheirSizesAndPacks) {
    struct Row {
        const char* name;
        std::function<void(Sample&)> spoil;
        std::string message;
    };
    // Limits are tried one step outside. For 100000 bytes, 1 chunk holds at most 65536, and 26
    // need at least 25 * 4096 + 1 = 102401. A frame of 200 bytes at offset 801 ends at 1001 in a
    // pack of 1000. zstd's bound for 300 bytes is 300 + 1 + 63 = 364, so 365 is refused.
    const Row rows[] = {
        {"a list for a file below the min",
         [](Sample& s) {
             // The size falls from 5000 to 4095, one below the chunking's min, and the total falls
             // by the same 905. That leaves the list as the one thing wrong.
             s.records[3].list = ListRef{{digest(13), 100}, 1};
             s.records[3].size = 4095;
             s.header.bytes -= 905;
         },
         "records[3] has a chunk list for 4095 bytes, less than the chunking's min 4096"},
        {"too few chunks", [](Sample& s) { s.records[0].list->chunks = 1; },
         "records[0].list.chunks 1 cannot make a file of 100000 bytes within the chunking limits 4096/16384/65536"},
        {"too many chunks", [](Sample& s) { s.records[0].list->chunks = 26; },
         "records[0].list.chunks 26 cannot make a file of 100000 bytes within the chunking limits 4096/16384/65536"},
        {"an empty list", [](Sample& s) { s.records[0].list->object.size = 0; },
         "records[0].list.size 0 is not from 1 to 191"},
        {"a list above the bound for its chunks", [](Sample& s) { s.records[0].list->object.size = 192; },
         "records[0].list.size 192 is not from 1 to 191"},
        {"a packed file of the min",
         [](Sample& s) {
             // A packed file has to be smaller than the chunking's min, so 4096 is the first size
             // refused. The total grows by the same 3796 bytes.
             s.records[1].size = 4096;
             s.header.bytes += 4096 - 300;
         },
         "records[1] is packed with 4096 bytes: only files of 1 to 4095 bytes are"},
        {"a packed empty file",
         [](Sample& s) {
             // An empty file has no bytes to unpack, so a frame for it is refused even though this
             // one lies inside its pack.
             s.records[2].packed = PackedFile{0, 0, 1};
         },
         "records[2] is packed with 0 bytes: only files of 1 to 4095 bytes are"},
        {"past the pack table", [](Sample& s) { s.records[1].packed->pack = 1; },
         "records[1].packed.pack 1 is past the index's 1 packs"},
        {"past its pack's end", [](Sample& s) { s.records[1].packed->offset = 801; },
         "records[1].packed.offset 801 and its 200 bytes run past the 1000 bytes of its pack"},
        {"above zstd's bound", [](Sample& s) { s.records[1].packed->compressed_size = 365; },
         "records[1].packed.size 365 is not from 1 to 364, zstd's bound for 300 bytes"},
        {"an empty address", [](Sample& s) { s.records[3].url = ""; }, "records[3].url of 0 bytes is not from 1 to 8192"},
        {"an address with a space", [](Sample& s) { s.records[3].url = "https://cdn.example/d 1"; },
         "records[3].url is not UTF-8 without spaces or control characters"},
        {"an address above the longest", [](Sample& s) { s.records[3].url = std::string(8193, 'u'); },
         "records[3].url of 8193 bytes is not from 1 to 8192"},
        {"sizes that do not add up", [](Sample& s) { s.header.bytes += 1; },
         "records add up to 175300 bytes, not the index's 175301"},
        {"an empty pack", [](Sample& s) { s.header.packs[0].size = 0; }, "packs[0].size 0 is not from 1 to 4294967296"},
        {"more records than the header says", [](Sample& s) { --s.header.files; },
         "records add up to 105300 bytes, not the index's 175300"},
        {"fewer records than the header says", [](Sample& s) { s.records.pop_back(); },
         "records[4].shared is cut off: the object ends at byte 287"},
        {"more files than an index holds", [](Sample& s) { s.header.files = MAX_INDEX_FILES + 1; },
         "the index holds 4194305 files, more than 4194304"},
        {"more packs than an index names",
         [](Sample& s) { s.header.packs.resize(MAX_INDEX_PACKS + 1, s.header.packs[0]); },
         "the index names 65537 packs, more than 65536"},
    };
    for (const Row& row : rows) {
        Sample s = sample();
        row.spoil(s);
        auto read = read_raw(encode_index(s.header, s.records));
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().full(), row.message) << row.name;
    }
}

// An index of no pack and the records `write` puts down by hand.
std::vector<std::byte> by_hand(std::uint64_t files, std::uint64_t bytes,
                               const std::function<void(std::vector<std::byte>&)>& write) {
    // Puts down the header field by field: magic, files, bytes, and 0 packs. encode_index takes
    // whole paths, so a wrong shared length can only be written this way.
    std::vector<std::byte> out;
    wire::put_bytes(out, "KVX1");
    wire::put_varint(out, files);
    wire::put_varint(out, bytes);
    wire::put_varint(out, 0);
    write(out);
    return out;
}

// A record of 1 byte under no flag, but those given.
void put_record(std::vector<std::byte>& out, std::uint64_t shared, std::string_view suffix, std::uint64_t flags = 0) {
    // A path is stored as the count of leading bytes it shares with the path before it, then the
    // rest. After "ab", a shared 1 and the suffix "c" give "ac".
    wire::put_varint(out, shared);
    wire::put_varint(out, suffix.size());
    wire::put_bytes(out, suffix);
    // The size is fixed at 1, so the `bytes` given to by_hand equals the number of records put
    // down.
    wire::put_varint(out, 1);
    wire::put_digest(out, digest(1));
    wire::put_varint(out, flags);
}

TEST(Index, RefusesWhatOnlyBytesCanSay) {
    struct Row {
        const char* name;
        std::vector<std::byte> raw;
        std::string message;
    };
    // The flag rows end right after the flags: 8 is an unknown bit, and 3 sets the bits of list
    // and frame together, so both are refused before anything further is read. The row with
    // MAX_INDEX_FILES is within the limit on files and fails because no bytes follow to hold them.
    const Row rows[] = {
        {"flags this launcher does not know", by_hand(1, 1, [](auto& o) { put_record(o, 0, "a", 8); }),
         "records[0].flags 8 holds bits this launcher does not know"},
        {"a list and a packed frame", by_hand(1, 1, [](auto& o) { put_record(o, 0, "a", 3); }),
         "records[0].flags 3 gives both a chunk list and a packed frame"},
        {"more shared than the path before",
         by_hand(2, 2,
                 [](auto& o) {
                     put_record(o, 0, "ab");
                     // The path before is "ab", 2 bytes long, so there is no third byte to share.
                     put_record(o, 3, "c");
                 }),
         "records[1].shared 3 is longer than the path before it, of 2 bytes"},
        {"less shared than the paths share",
         by_hand(2, 2,
                 [](auto& o) {
                     put_record(o, 0, "ab");
                     // "ab" and "ac" share their first byte, so the one accepted form is a shared
                     // 1 with the suffix "c". Holding to the longest shared start gives each path
                     // a single encoding.
                     put_record(o, 0, "ac");
                 }),
         "records[1].shared 0 is not all of the path before it that this one starts with"},
        {"a huge count in a tiny index", by_hand(MAX_INDEX_FILES, 0, [](auto&) {}),
         "4194304 files and 0 packs cannot fit in the 0 bytes left"},
        {"a path above the longest, before it is read",
         by_hand(1, 1,
                 [](auto& o) {
                     wire::put_varint(o, 0);
                     // A length of 2^40. It has to be held to the limit of 4096 before it is used
                     // to read or allocate.
                     wire::put_varint(o, std::uint64_t{1} << 40);
                     // Room enough for one small record, whose digest alone takes 32 bytes.
                     // Without it the count of files would be refused first and the length never
                     // looked at.
                     o.resize(o.size() + 40);
                 }),
         "records[0].path of 1099511627776 bytes is longer than 4096"},
    };
    for (const Row& row : rows) {
        auto read = read_raw(row.raw);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().full(), row.message) << row.name;
    }
}

TEST(Index, ChecksTheStoredObjectBeforeReadingIt) {
    const Sample s = sample();
    const Stored stored = store(encode_index(s.header, s.records));
    auto spoilt = stored.bytes;
    // One flipped bit in the middle of the compressed bytes. The length is unchanged, so the hash
    // is what tells, and the error is of the kind Unverified.
    spoilt[spoilt.size() / 2] ^= std::byte{4};
    auto refused = IndexReader::open(spoilt, stored.ref, LIMITS);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unverified);

    IndexRef other_size = stored.ref;
    // The hash covers the compressed bytes and still matches. The wrong size shows only when the
    // object is unpacked.
    ++other_size.raw_size;
    EXPECT_EQ(IndexReader::open(stored.bytes, other_size, LIMITS).error().full(),
              fmt::format("the object unpacks to {} bytes, not {}", stored.ref.raw_size, other_size.raw_size));
    IndexRef too_large = stored.ref;
    // One byte above the limit of 2^30. The message speaks of the size the reference claims, not
    // of the far smaller one the object really unpacks to.
    too_large.raw_size = MAX_INDEX_SIZE + 1;
    EXPECT_EQ(IndexReader::open(stored.bytes, too_large, LIMITS).error().full(),
              "the index unpacks to 1073741825 bytes, more than 1073741824");
}

} // namespace
} // namespace launcher
