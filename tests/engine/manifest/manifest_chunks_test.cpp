// The manifest's chunks: read in both forms, checked after the file rules,
// skipped by a launcher that does not know the algorithm, and addressed
// under chunks/.

#include "engine/manifest/manifest.h"

#include <string>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Two well-formed digests, each 64 lowercase hex characters, so a row built on them fails only for
// the one thing it changes.
const std::string A(64, 'a');
const std::string B(64, 'b');

// The same numbers as the "chunking" object in the JSON of the first test, which compares the
// parsed value with this one.
ManifestChunking limits() { return {std::string(CHUNK_ALGORITHM), 1024, 4096, 16384}; }

// The size and the chunks are taken independently and nothing is checked here, so a row can make
// them disagree. The file's digest is A whatever the chunks hold.
ManifestFile chunked(std::uint64_t size, std::vector<ManifestChunk> chunks) {
    ManifestFile file{"data/a.pak", size, A, std::nullopt};
    file.chunks = std::move(chunks);
    return file;
}

TEST(ManifestChunks, ReadsTheExtensionInObjectAndArrayForm) {
    // One chunk is an object and the other an array in the order digest, size, compressed size.
    // Their sizes, 4000 + 1000, add up to the file's 5000, which the validation below needs. A
    // null "chunks" reads as an empty list, and the unknown "later" member is passed over.
    const std::string body = R"({"files": [
        {"path": "data/a.pak", "size": 5000, "sha256": ")" + A + R"(",
         "chunks": [{"sha256": ")" + A + R"(", "size": 4000, "compressedSize": 100},
                    [")" + B + R"(", 1000, 900]]},
        {"path": "small", "size": 3, "sha256": ")" + B + R"(", "chunks": null}],
      "chunking": {"algorithm": "fastcdc-gear64-v1", "min": 1024, "avg": 4096, "max": 16384},
      "chunkBaseUrl": "https://cdn.example/chunks/", "later": {"unknown": true}})";
    auto manifest = parse_manifest(body);
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_TRUE(manifest->chunking);
    EXPECT_EQ(*manifest->chunking, limits());
    EXPECT_EQ(manifest->chunkBaseUrl, "https://cdn.example/chunks/");
    ASSERT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[0].chunks, (std::vector<ManifestChunk>{{A, 4000, 100}, {B, 1000, 900}}));
    EXPECT_TRUE(manifest->files[1].chunks.empty());
    EXPECT_TRUE(validate_manifest(*manifest));
    EXPECT_TRUE(uses_chunks(*manifest));

    // A signed manifest read with its serial keeps the extension too.
    auto signed_form = parse_manifest(body.substr(0, body.size() - 1) + R"(, "serial": 7})", SerialField::Read);
    // The text parsed here is the body without its closing brace, then a serial and a new brace,
    // so everything before the serial is identical.
    ASSERT_TRUE(signed_form) << signed_form.error().message();
    EXPECT_EQ(signed_form->serial, 7u);
    EXPECT_EQ(signed_form->chunking, manifest->chunking);
}

TEST(ManifestChunks, ValidationNamesTheFirstBadChunk) {
    struct Row {
        const char* name;
        std::optional<ManifestChunking> chunking;
        ManifestFile file;
        const char* message; // nullptr: valid
    };
    // Under an algorithm other than CHUNK_ALGORITHM, the last row's digest "x" and zero sizes must
    // not be held against the manifest.
    const ManifestChunking other{"another-cut", 1, 2, 3};
    // The minimum of 1024 binds every chunk but the last: 1000 bytes pass at the end of the first
    // row and fail in front of another chunk. A chunk may grow when compressed, as 10 bytes to 20
    // do, up to zstd_bound. A compressed size of 0 is refused with the same message as one too
    // large. The limits 1024/3000/16384 are refused even for a file without chunks.
    const Row rows[] = {
        {"whole file in chunks", limits(), chunked(5000, {{A, 4000, 100}, {B, 1000, 1000}}), nullptr},
        {"one chunk below the minimum", limits(), chunked(10, {{A, 10, 20}}), nullptr},
        {"bad digest", limits(), chunked(5000, {{A, 4000, 100}, {"B", 1000, 10}}),
         "files[0].chunks[1].sha256 must be 64 lowercase hex characters"},
        {"empty chunk", limits(), chunked(4000, {{A, 4000, 100}, {B, 0, 10}}),
         "files[0].chunks[1].size 0 is outside the chunking limits"},
        {"above the maximum", limits(), chunked(16385, {{A, 16385, 100}}),
         "files[0].chunks[0].size 16385 is outside the chunking limits"},
        {"below the minimum, not last", limits(), chunked(5000, {{A, 1000, 100}, {B, 4000, 10}}),
         "files[0].chunks[0].size 1000 is outside the chunking limits"},
        {"compressed beyond zstd's bound", limits(), chunked(4000, {{A, 4000, zstd_bound(4000) + 1}}),
         "files[0].chunks[0].compressedSize 4078 exceeds zstd's bound for 4000 bytes"},
        {"compressed to nothing", limits(), chunked(4000, {{A, 4000, 0}}),
         "files[0].chunks[0].compressedSize 0 exceeds zstd's bound for 4000 bytes"},
        {"sizes short of the file", limits(), chunked(5001, {{A, 4000, 100}, {B, 1000, 10}}),
         "files[0].chunks add up to 5000 bytes, not the file's 5001"},
        {"limits not valid", ManifestChunking{std::string(CHUNK_ALGORITHM), 1024, 3000, 16384},
         chunked(5000, {}), "chunking limits 1024/3000/16384 are not valid"},
        {"chunks without chunking", std::nullopt, chunked(5000, {{A, 5000, 100}}),
         "files[0].chunks given without a chunking object"},
        {"another algorithm: chunks not looked at", other, chunked(5000, {{"x", 0, 0}}), nullptr},
    };
    for (const auto& row : rows) {
        Manifest manifest{std::nullopt, std::nullopt, {row.file}};
        manifest.chunking = row.chunking;
        auto valid = validate_manifest(manifest);
        if (!row.message) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a valid result.
            EXPECT_TRUE(valid) << row.name << ": " << valid.error().message();
            continue;
        }
        ASSERT_FALSE(valid) << row.name;
        EXPECT_EQ(valid.error().message(), row.message) << row.name;
    }
    // Below 128 KiB the bound has an extra margin: 4000 + 4000/256 + (131072 - 4000)/2048 gives
    // 4000 + 15 + 62 = 4077. From 128 KiB on only the 1/256 part is added, 4096 for 1 MiB.
    EXPECT_EQ(zstd_bound(4000), 4077u); // as zstd computes it
    EXPECT_EQ(zstd_bound(1 << 20), (1u << 20) + 4096);
}

TEST(ManifestChunks, FileRulesComeFirstAndTooManyChunksAreRefused) {
    // The first file's chunk is bad in its digest and its sizes, yet the error names the second
    // file's path: the path rules run over all files before a chunk is looked at.
    Manifest manifest{std::nullopt, std::nullopt, {chunked(5000, {{"bad", 0, 0}}), ManifestFile{"../x", 1, A, std::nullopt}}};
    manifest.chunking = limits();
    EXPECT_EQ(validate_manifest(manifest).error().message(), R"(files[1].path "../x" escapes the client root)");

    // These one-byte chunks are also below the minimum and do not add up to the file's size of 0.
    // The message about their number shows that the count is checked before either.
    manifest.files = {chunked(0, std::vector<ManifestChunk>(MAX_FILE_CHUNKS + 1, ManifestChunk{A, 1, 1}))};
    EXPECT_EQ(validate_manifest(manifest).error().message(),
              fmt::format("files[0].chunks holds {} chunks, more than {}", MAX_FILE_CHUNKS + 1, MAX_FILE_CHUNKS));
}

TEST(ManifestChunks, ChunkAddresses) {
    // Without a chunkBaseUrl the address comes from the manifest's own: the file name and its
    // query are dropped and chunks/ takes their place.
    Manifest manifest;
    // The digest's first two characters name the folder, here ab, and the whole digest with .zst
    // names the file in it.
    const ManifestChunk chunk{"ab" + std::string(62, '0'), 1, 1};
    const std::string name = "/ab/ab" + std::string(62, '0') + ".zst";
    EXPECT_EQ(chunk_url(manifest, "https://h/client/manifest.json?v=2", chunk).value(), "https://h/client/chunks" + name);
    manifest.chunkBaseUrl = "https://cdn/c/";
    EXPECT_EQ(chunk_url(manifest, "https://h/client/manifest.json", chunk).value(), "https://cdn/c" + name);
}

} // namespace
} // namespace launcher
