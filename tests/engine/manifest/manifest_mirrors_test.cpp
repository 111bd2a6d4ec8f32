// The manifest's mirrors: read from the object form, https only, and every
// address of a file and of a chunk in the order a run tries them.

#include "engine/manifest/manifest.h"

#include <string>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Besides being a valid digest, it gives the chunk addresses below their aa/ folder.
const std::string A(64, 'a');

TEST(ManifestMirrors, AreReadCheckedAndGiveEveryAddressInOrder) {
    // The base and the mirrors are written with and without a final slash on purpose. Only the
    // second file has an address of its own.
    const std::string body = R"({"baseUrl": "https://cdn1/c/", "mirrors": ["https://cdn2/c", "https://cdn3/c/"],
      "chunkMirrors": ["https://cdn2/c/chunks"],
      "chunking": {"algorithm": "fastcdc-gear64-v1", "min": 1024, "avg": 4096, "max": 16384},
      "files": [{"path": "data/a.pak", "size": 1, "sha256": ")" + A + R"("},
                {"path": "data/b.pak", "size": 1, "sha256": ")" + A + R"(", "url": "https://own/b",
                 "mirrors": ["https://own2/b"]}]})";
    auto manifest = parse_manifest(body);
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_TRUE(validate_manifest(*manifest));
    EXPECT_EQ(download_urls(*manifest, "https://h/m.json", manifest->files[0]).value(),
              (std::vector<std::string>{"https://cdn1/c/data/a.pak", "https://cdn2/c/data/a.pak",
                                        "https://cdn3/c/data/a.pak"}));
    // A file with its own url is asked for there and at its own mirrors only; the manifest's base
    // and mirrors are not added.
    EXPECT_EQ(download_urls(*manifest, "https://h/m.json", manifest->files[1]).value(),
              (std::vector<std::string>{"https://own/b", "https://own2/b"}));
    const ManifestChunk chunk{A, 1, 1};
    // There is no chunkBaseUrl, so the first address is chunks/ beside the manifest; baseUrl plays
    // no part in it. A chunk mirror is taken as the chunk folder itself, with no further chunks/
    // added.
    EXPECT_EQ(chunk_urls(*manifest, "https://h/m.json", chunk).value(),
              (std::vector<std::string>{"https://h/chunks/aa/" + A + ".zst", "https://cdn2/c/chunks/aa/" + A + ".zst"}));

    // Only https: whoever can change the manifest names them.
    struct Row {
        const char* name;
        std::string body;
        std::string error;
    };
    const std::string file = R"({"path": "a", "size": 1, "sha256": ")" + A + R"("})";
    // Each text parses and is refused only by validation. The first row has a good address before
    // the bad one, so its message must carry index 1 rather than 0.
    const Row rows[] = {
        {"a plain-http mirror", R"({"mirrors": ["https://ok", "http://plain"], "files": [)" + file + "]}",
         R"(mirrors[1] "http://plain" must use https)"},
        {"a relative chunk mirror", R"({"chunkMirrors": ["cdn/chunks"], "files": [)" + file + "]}",
         R"(chunkMirrors[0] "cdn/chunks" must use https)"},
        {"a file's own mirror", R"({"files": [{"path": "a", "size": 1, "sha256": ")" + A +
                                    R"(", "url": "https://x/a", "mirrors": ["ftp://y/a"]}]})",
         R"(files[0].mirrors[0] "ftp://y/a" must use https)"},
    };
    // At most MAX_MIRRORS a list: each may be asked for every chunk.
    auto addresses = [](std::size_t count) {
        std::string list;
        for (std::size_t m = 0; m < count; ++m)
            list += fmt::format("{}\"https://cdn{}/c\"", m ? ", " : "", m);
        return "[" + list + "]";
    };
    // The expected messages spell out 17 and 16, so they must change together with MAX_MIRRORS.
    const std::string seventeen = addresses(MAX_MIRRORS + 1);
    const Row too_many[] = {
        {"17 mirrors", R"({"mirrors": )" + seventeen + R"(, "files": [)" + file + "]}",
         "mirrors holds 17 addresses, more than 16"},
        {"17 chunk mirrors", R"({"chunkMirrors": )" + seventeen + R"(, "files": [)" + file + "]}",
         "chunkMirrors holds 17 addresses, more than 16"},
        {"17 of a file's own", R"({"files": [{"path": "a", "size": 1, "sha256": ")" + A +
                                   R"(", "url": "https://x/a", "mirrors": )" + seventeen + "}]}",
         "files[0].mirrors holds 17 addresses, more than 16"},
    };
    // Parsing has to succeed for a list that is too long, because the limit belongs to
    // validate_manifest.
    for (const Row& row : too_many) {
        auto parsed = parse_manifest(row.body);
        ASSERT_TRUE(parsed) << row.name << ": " << parsed.error().message();
        auto valid = validate_manifest(*parsed);
        ASSERT_FALSE(valid) << row.name;
        EXPECT_EQ(valid.error().message(), row.error) << row.name;
    }
    // Exactly MAX_MIRRORS is still valid, and the limit holds for each list by itself: this
    // manifest carries 32 addresses in two lists.
    const std::string sixteen = addresses(MAX_MIRRORS);
    auto most = parse_manifest(R"({"mirrors": )" + sixteen + R"(, "chunkMirrors": )" + sixteen + R"(, "files": [)" +
                               file + "]}");
    ASSERT_TRUE(most) << most.error().message();
    EXPECT_TRUE(validate_manifest(*most));

    for (const Row& row : rows) {
        auto parsed = parse_manifest(row.body);
        ASSERT_TRUE(parsed) << row.name << ": " << parsed.error().message();
        auto valid = validate_manifest(*parsed);
        ASSERT_FALSE(valid) << row.name;
        EXPECT_EQ(valid.error().message(), row.error) << row.name;
    }
}

} // namespace
} // namespace launcher
