// The manifest's mirrors: read from the object form, https only, and every
// address of a file and of a chunk in the order a run tries them.

#include "engine/manifest.h"

#include <string>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Has the form of a SHA-256 in hex, 64 digits. Its first two, "aa", reappear as the folder name in
// the chunk addresses below.
const std::string A(64, 'a');

TEST(ManifestMirrors, AreReadCheckedAndGiveEveryAddressInOrder) {
    // The bases are written both with and without a trailing slash, and must give exactly one
    // slash before the file's path either way.
    const std::string body = R"({"baseUrl": "https://cdn1/c/", "mirrors": ["https://cdn2/c", "https://cdn3/c/"],
      "chunkMirrors": ["https://cdn2/c/chunks"],
      "chunking": {"algorithm": "fastcdc-gear64-v1", "min": 1024, "avg": 4096, "max": 16384},
      "files": [{"path": "data/a.pak", "size": 1, "sha256": ")" + A + R"("},
                {"path": "data/b.pak", "size": 1, "sha256": ")" + A + R"(", "url": "https://own/b",
                 "mirrors": ["https://own2/b"]}]})";
    auto manifest = parse_manifest(body);
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_TRUE(validate_manifest(*manifest));
    // baseUrl comes first, then the mirrors in their listed order. As there is a baseUrl, the
    // manifest's own address is not among them.
    EXPECT_EQ(download_urls(*manifest, "https://h/m.json", manifest->files[0]).value(),
              (std::vector<std::string>{"https://cdn1/c/data/a.pak", "https://cdn2/c/data/a.pak",
                                        "https://cdn3/c/data/a.pak"}));
    // A file with its own url uses that and its own mirrors only; the manifest's base and mirrors
    // are not added.
    EXPECT_EQ(download_urls(*manifest, "https://h/m.json", manifest->files[1]).value(),
              (std::vector<std::string>{"https://own/b", "https://own2/b"}));
    const ManifestChunk chunk{A, 1, 1};
    // Chunks do not follow baseUrl or the files' mirrors: the first address lies beside the
    // manifest, the next comes from chunkMirrors.
    EXPECT_EQ(chunk_urls(*manifest, "https://h/m.json", chunk).value(),
              (std::vector<std::string>{"https://h/chunks/aa/" + A + ".zst", "https://cdn2/c/chunks/aa/" + A + ".zst"}));

    // Only https: whoever can change the manifest names them.
    struct Row {
        const char* name;
        std::string body;
        std::string error;
    };
    const std::string file = R"({"path": "a", "size": 1, "sha256": ")" + A + R"("})";
    // Indexes in the messages count from 0, so the second mirror of the first row is mirrors[1].
    const Row rows[] = {
        {"a plain-http mirror", R"({"mirrors": ["https://ok", "http://plain"], "files": [)" + file + "]}",
         R"(mirrors[1] "http://plain" must use https)"},
        {"a relative chunk mirror", R"({"chunkMirrors": ["cdn/chunks"], "files": [)" + file + "]}",
         R"(chunkMirrors[0] "cdn/chunks" must use https)"},
        {"a file's own mirror", R"({"files": [{"path": "a", "size": 1, "sha256": ")" + A +
                                    R"(", "url": "https://x/a", "mirrors": ["ftp://y/a"]}]})",
         R"(files[0].mirrors[0] "ftp://y/a" must use https)"},
    };
    for (const Row& row : rows) {
        auto parsed = parse_manifest(row.body);
        // Parsing has to accept these manifests, since the https rule is enforced by
        // validate_manifest alone; a caller that skips it gets the addresses unchecked.
        ASSERT_TRUE(parsed) << row.name << ": " << parsed.error().message();
        auto valid = validate_manifest(*parsed);
        ASSERT_FALSE(valid) << row.name;
        EXPECT_EQ(valid.error().message(), row.error) << row.name;
    }
}

} // namespace
} // namespace launcher
