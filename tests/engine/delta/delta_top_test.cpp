// The delta site's top document: written and read back, the shared keys
// through the manifest's parser, and checked for what is its own.

#include "engine/delta/delta_top.h"

#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Checks the top document's writer, reader and validator against one valid sample. The first test
// validates the sample, writes it as text and reads it back. The reader's table then damages that
// text and passes it to the parser alone, while the validator's table alters the struct in memory
// and never goes through text. Both tables compare exact messages, so a reworded error or a
// changed number in the sample has to be carried into the rows. The last test covers object paths
// on their own.
const std::string HEX_A(64, 'a');

// Fills every byte with n, so digest(1) is written in hex as 01 repeated 32 times. Different
// values of n give texts that can be searched for separately, which the reader's table uses to
// spoil one digest at a time.
Sha256Digest digest(std::uint8_t n) {
    Sha256Digest d{};
    d.fill(n);
    return d;
}

// A release of 20,000 files, three of them under system/: one chunked,
// one packed, one fetched whole from an address of its own.
TopDocument sample() {
    TopDocument top;
    Manifest& m = top.shared;
    m.version = "1.4";
    m.serial = 7;
    m.expires = "2027-02-03T00:00:00Z";
    m.baseUrl = "https://cdn.example/client/";
    m.mirrors = {"https://mirror.example/client/"};
    m.launcher = {{"windows-x86_64", "1.2.0", 5000000, HEX_A, std::nullopt}};
    // The min of 4096 also bounds packed files: one of 4095 bytes may be packed, one of 4096 may
    // not.
    m.chunking = ManifestChunking{std::string(CHUNK_ALGORITHM), 4096, 16384, 65536};
    top.grouping = {std::string(GROUP_ALGORITHM), 16, 64, 256};
    top.objectBaseUrl = "https://cdn.example/client/objects/";
    top.objectMirrors = {"https://mirror.example/client/objects/"};
    // The numbers must agree with the limits above. 90000 bytes need at least two chunks of up to
    // 65536, so 6 is possible and 1 is not. The packed frame covers bytes 1024 to 1203 of its
    // pack. The three sizes add up to 7090300, the lowest total the validator accepts for bytes.
    top.system = {
        {ManifestFile{"system/a.dll", 90000, HEX_A, std::nullopt}, ListRef{{digest(1), 150}, 6}},
        {ManifestFile{"system/b.ini", 300, std::string(64, 'b'), std::nullopt}, std::nullopt,
         PackedObject{{digest(2), 33554432}, 1024, 180}},
        {ManifestFile{"system/vexa.exe", 7000000, std::string(64, 'c'), "https://dl.example/vexa.exe",
                      {}, {"https://dl2.example/vexa.exe"}}},
    };
    top.fileCount = 20000;
    // Widened before the shift, because 2 << 30 is 2147483648, one more than a 32-bit int can
    // hold.
    top.bytes = std::uint64_t{2} << 30;
    // The stored size comes first, then the raw size. 1800000 raw bytes give 90 for each of the
    // 20000 files; the validator's table shows 36 for each being refused.
    top.index = {{digest(3), 600000}, 1800000};
    return top;
}

// A reader error's problem, without the position that ends it.
std::string problem_of(const Error& error) {
    // Static, so the pattern is compiled once for all rows. The greedy first group means only the
    // last position is cut off.
    static const std::regex POSITION(R"(^(.*) at line [1-9][0-9]* column [0-9]+$)");
    std::smatch match;
    // The match keeps iterators into this string, so it needs a name and must outlive the use of
    // match[1].
    const std::string& message = error.message();
    // The whole message has to match; one that ends in no position comes back unchanged.
    return std::regex_match(message, match, POSITION) ? std::string(match[1]) : message;
}

TEST(TopDocument, ReadsWhatItWrote) {
    const TopDocument top = sample();
    // Checked before the round trip because the validator's table relies on it: a spoilt copy
    // proves something only if the unspoilt sample passes.
    ASSERT_TRUE(validate_top_document(top)) << validate_top_document(top).error().full();
    const std::string text = top_document_text(top);
    // The serial and expiry must be read here, or they would come back empty and the comparison
    // with the sample would fail.
    auto read = parse_top_document(text, SerialField::Read);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, top);
    // Small: a check reads it every time.
    EXPECT_LT(text.size(), 2000u);

    // Without the publisher's key, the serial and expiry are skipped as the
    // manifest's are.
    auto unsigned_read = parse_top_document(text);
    ASSERT_TRUE(unsigned_read);
    EXPECT_EQ(unsigned_read->shared.serial, std::nullopt);
    EXPECT_EQ(unsigned_read->shared.expires, std::nullopt);
    EXPECT_EQ(unsigned_read->system, top.system);
}

TEST(TopDocument, ReadsOnlyItsOwnFormat) {
    const std::string text = top_document_text(sample());
    // Replaces the first occurrence in a copy, leaving the shared text as written. The searched
    // text must be present: otherwise find gives npos and replace throws.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string out = text;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // The text with the line holding `needle` (an entry's, one a line)
    // replaced, its comma kept.
    auto with_line = [&](std::string_view needle, std::string_view line) {
        // With no newline before the needle, rfind gives npos and adding 1 wraps to 0, the start
        // of the text.
        const std::size_t start = text.rfind('\n', text.find(needle)) + 1;
        std::size_t end = text.find('\n', start);
        // Leaves the comma outside the replaced range, so the entry that follows is still
        // separated and the row fails for its own reason, not for broken JSON.
        if (text[end - 1] == ',')
            --end;
        std::string out = text;
        // The lambda's deduced return type is a plain string, so the reference that replace
        // returns is copied before the local goes away.
        return out.replace(start, end - start, line);
    };
    struct Row {
        const char* name;
        std::string text;
        std::string problem;
    };
    // Each text is meant to fail for one reason. The oversized one is padded with spaces, which
    // JSON allows after the value, so only its length can be refused. Renaming the grouping key,
    // instead of cutting it, keeps the JSON well formed.
    const Row rows[] = {
        {"another format", with("korvane-delta-2", "korvane-delta-3"),
         R"(format "korvane-delta-3" is not one this launcher reads)"},
        {"no format", with(R"("format": "korvane-delta-2",)", ""), "missing field `format`"},
        // A manifest is not a top document: its format is what tells them apart.
        {"a manifest", R"({"files": []})", "missing field `format`"},
        {"the array form", R"(["korvane-delta-2"])", "the top document must be a JSON object"},
        {"too large", text + std::string(MAX_TOP_DOCUMENT_BYTES, ' '),
         fmt::format("the top document holds {} bytes, more than 1048576", text.size() + MAX_TOP_DOCUMENT_BYTES)},
        {"a digest in capitals", with(digest_hex(digest(1)), std::string(64, 'A')),
         "files[0].list.sha256 must be 64 lowercase hex characters"},
        {"a pack digest too short", with(digest_hex(digest(2)), "22"),
         "files[1].packed.pack.sha256 must be 64 lowercase hex characters"},
        {"an index digest not hex", with(digest_hex(digest(3)), std::string(64, 'x')),
         "index.sha256 must be 64 lowercase hex characters"},
        {"an entry in the array form", with_line("system/b.ini", R"(["system/b.ini", 300, ")" + std::string(64, 'b') + R"("])"),
         "files[1] must be an object in the top document"},
        {"no grouping", with(R"("grouping")", R"("groupings")"), "missing field `grouping`"},
        {"a list without its chunk count", with(R"(, "chunks": 6)", ""), "missing field `chunks`"},
        {"the shared keys as the manifest reads them", with(R"("version": "1.4")", R"("version": 1.4)"),
         "invalid type: floating point `1.4`, expected a string"},
        {"trailing text", text + "x", "trailing characters"},
    };
    for (const Row& row : rows) {
        auto read = parse_top_document(row.text, SerialField::Read);
        // Ends the test at the first row that is wrongly accepted, since there is no error to
        // read; a wrong message below lets the remaining rows run.
        ASSERT_FALSE(read) << row.name;
        // Compared without the position, so the rows don't depend on how the writer lays out its
        // lines.
        EXPECT_EQ(problem_of(read.error()), row.problem) << row.name;
    }
}

TEST(TopDocument, ChecksWhatIsItsOwnAfterTheManifestsRules) {
    struct Row {
        const char* name;
        // Changes the sample in place; the message must then be the first one the validator
        // reports.
        std::function<void(TopDocument&)> spoil;
        std::string message;
    };
    // Many rows sit just past a limit. A frame of 180 bytes at 33554432 - 179 ends one byte beyond
    // its pack, and 7090299 is one byte short of the system entries' sum. The grouping max of 2^32
    // + 256 would become the valid 256 if cut to 32 bits, so it shows that the full value is
    // checked. The chunking average of 10000 lies between min and max, so order alone is not
    // enough. The index bound is 1800000 + 1800000 / 256, rounded down, which is 1807031.
    const Row rows[] = {
        {"an entry the manifest refuses", [](TopDocument& t) { t.system[1].file.sha256 = "b"; },
         "files[1].sha256 must be 64 lowercase hex characters"},
        {"two entries for one file", [](TopDocument& t) { t.system[1].file.path = "System/A.dll"; },
         R"(files[1].path "System/A.dll" duplicates a client destination)"},
        {"a mirror the manifest refuses", [](TopDocument& t) { t.shared.mirrors = {"http://m.example/"}; },
         R"(mirrors[0] "http://m.example/" must use https)"},
        {"inline chunks", [](TopDocument& t) { t.system[0].file.chunks = {{HEX_A, 45000, 100}, {HEX_A, 45000, 100}}; },
         "files[0].chunks have no place in the top document: a file's chunks are in its chunk list"},
        {"a chunk base", [](TopDocument& t) { t.shared.chunkBaseUrl = "https://cdn.example/chunks"; },
         "chunkBaseUrl has no place in the top document: chunks are in packs under the objects"},
        {"no chunking", [](TopDocument& t) { t.shared.chunking.reset(); }, "the top document names no chunking"},
        {"another chunking", [](TopDocument& t) { t.shared.chunking->algorithm = "fastcdc-v9"; },
         R"(chunking algorithm "fastcdc-v9" is not one this launcher knows)"},
        {"chunking limits the chunker refuses", [](TopDocument& t) { t.shared.chunking->avg = 10000; },
         "chunking limits 4096/10000/65536 are not valid"},
        {"another grouping", [](TopDocument& t) { t.grouping.algorithm = "cdg-sha-v2"; },
         R"(grouping algorithm "cdg-sha-v2" is not one this launcher knows)"},
        {"a grouping min above its max", [](TopDocument& t) { t.grouping.min = 300; },
         "grouping limits 300/64/256 are not valid"},
        {"a grouping limit past 32 bits", [](TopDocument& t) { t.grouping.max = (std::uint64_t{1} << 32) + 256; },
         "grouping limits 16/64/4294967552 are not valid"},
        {"an entry outside system/", [](TopDocument& t) { t.system[1].file.path = "data/b.ini"; },
         R"(files[1].path "data/b.ini" is not under system/: the index lists the other files)"},
        {"a list that cannot cut its file", [](TopDocument& t) { t.system[0].list->chunks = 1; },
         "files[0].list.chunks 1 cannot make a file of 90000 bytes within the chunking limits 4096/16384/65536"},
        {"a packed file of the min", [](TopDocument& t) { t.system[1].file.size = 4096; },
         "files[1] is packed with 4096 bytes: only files of 1 to 4095 bytes are"},
        {"a list and a packed frame", [](TopDocument& t) { t.system[0].packed = t.system[1].packed; },
         "files[0] has both a chunk list and a packed frame"},
        {"an empty pack", [](TopDocument& t) { t.system[1].packed->pack.size = 0; },
         "files[1].packed.packSize 0 is not from 1 to 4294967296"},
        {"a frame past its pack", [](TopDocument& t) { t.system[1].packed->offset = 33554432 - 179; },
         "files[1].packed.offset 33554253 and its 180 bytes run past the 33554432 bytes of its pack"},
        {"fewer files than system entries", [](TopDocument& t) { t.fileCount = 2; },
         "fileCount 2 is not from the 3 system entries to 4194304"},
        {"more files than an index holds", [](TopDocument& t) { t.fileCount = MAX_INDEX_FILES + 1; },
         "fileCount 4194305 is not from the 3 system entries to 4194304"},
        {"fewer bytes than the system entries", [](TopDocument& t) { t.bytes = 7090299; },
         "bytes 7090299 is less than the system entries' 7090300"},
        {"an index too small for its files", [](TopDocument& t) { t.index.raw_size = 20000 * 36; },
         "index.rawSize 720000 cannot hold 20000 files"},
        {"an index larger than an index may be", [](TopDocument& t) { t.index.raw_size = MAX_INDEX_SIZE + 1; },
         "index.rawSize 1073741825 is more than 1073741824"},
        {"an index stored larger than zstd makes it", [](TopDocument& t) { t.index.object.size = 1900000; },
         "index.size 1900000 is not from 1 to 1807031, zstd's bound for 1800000 bytes"},
        {"an object mirror over http",
         [](TopDocument& t) { t.objectMirrors.push_back("http://mirror.example/objects/"); },
         R"(objectMirrors[1] "http://mirror.example/objects/" must use https)"},
        {"too many object mirrors", [](TopDocument& t) { t.objectMirrors.resize(17, t.objectMirrors[0]); },
         "objectMirrors holds 17 addresses, more than 16"},
    };
    for (const Row& row : rows) {
        // Built anew for each row, so one row's damage can't reach the next.
        TopDocument top = sample();
        row.spoil(top);
        auto valid = validate_top_document(top);
        ASSERT_FALSE(valid) << row.name;
        EXPECT_EQ(valid.error().full(), row.message) << row.name;
    }
}

TEST(TopDocument, NamesObjectsByKindAndDigest) {
    // Four chosen digits and 60 zeros make the 64 a digest needs, so the result is dereferenced
    // without a check.
    const Sha256Digest d = *digest_from_hex("9f3c" + std::string(60, '0'));
    // The folder under the kind is the digest's first two hex digits, and the file name repeats
    // the whole digest, including those two. The other kinds are compared only up to that folder.
    EXPECT_EQ(object_path(ObjectKind::List, d), "list/9f/9f3c" + std::string(60, '0'));
    EXPECT_EQ(object_path(ObjectKind::Index, d).substr(0, 9), "index/9f/");
    EXPECT_EQ(object_path(ObjectKind::Group, d).substr(0, 9), "group/9f/");
    EXPECT_EQ(object_path(ObjectKind::Pack, d).substr(0, 8), "pack/9f/");
    EXPECT_EQ(object_path(ObjectKind::File, d).substr(0, 8), "file/9f/");
}

} // namespace
} // namespace launcher
