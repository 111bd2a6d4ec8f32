// korvane-manifest publish end to end: a client folder published as a
// static site, then the next release into the same site.

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/manifest/build_config.h"
#include "engine/delta/chunk_codec.h"
#include "engine/manifest/launcher_release.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/manifest_expiry.h"
#include "engine/manifest/manifest_signature.h"
#include "support/nginx_server.h"
#include "support/program_images.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::run_process;
using test::TempDir;
using test::random_bytes;

// Small limits, so that a client of a few KiB makes many chunks.
constexpr const char* LIMITS = "256/1024/4096";
// Must stay equal to the first number of LIMITS. The site test expects a file shorter than this to
// be listed with no chunks: the 5 bytes of readme.txt, for instance, are served only whole.
constexpr std::uint64_t MIN_CHUNK = 256;

// Every file below `root`: its path relative to it, with forward slashes.
std::set<std::string> tree(const fs::path& root) {
    // Folders are not listed, so an empty one left behind goes unnoticed by every comparison of
    // trees. A root that does not exist makes the iterator throw.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(entry.path().lexically_relative(root).generic_string());
    return files;
}

// Digest "ab12..." gives "chunks/ab/ab12....zst". The folder part is 10 characters long, which the
// test of the next release relies on when it splits such a path.
std::string chunk_path(const std::string& sha256) { return "chunks/" + sha256.substr(0, 2) + "/" + sha256 + ".zst"; }

// The distinct chunks a manifest names, as site paths.
std::set<std::string> chunk_paths(const Manifest& manifest) {
    // The set folds repeats, within a file and across files, so its size is the number of chunk
    // files the site should hold, while summing file.chunks.size() counts every use.
    std::set<std::string> paths;
    for (const auto& file : manifest.files)
        for (const auto& chunk : file.chunks)
            paths.insert(chunk_path(chunk.sha256));
    return paths;
}

// For chunks these are the compressed sizes on disk, the number the tool prints after "new
// written". A name that is not in the folder makes file_size throw.
std::uint64_t total_size(const fs::path& root, const std::set<std::string>& files) {
    std::uint64_t total = 0;
    for (const auto& rel : files)
        total += fs::file_size(root / rel);
    return total;
}

// Gives each test a client folder of four files, a way to publish it and a way to read back the
// resulting manifest. The fixture never creates the site folder itself: the first publish does,
// and the test of refused releases depends on finding none.
class ManifestPublish : public ::testing::Test {
protected:
    // Declared first, because members are initialised in order of declaration and the two paths
    // below are built from it.
    TempDir dir;
    const fs::path client = dir / "client";
    const fs::path site = dir / "site";

    void SetUp() override {
        dir.write("client/system/vexa.exe", "#!/bin/sh\necho game\n");
        // Incompressible bytes around a compressible run, as in a pack.
        std::string pack = random_bytes(24 << 10, 1);
        // Appends lines of 31 or 32 bytes until the pack reaches 40 KiB, passing it by less than a
        // line. The number starts again after 96, so the same text comes round every 97 lines. The
        // pack is then 24 KiB of random bytes, about 16 KiB of text and, from the next step, 8 KiB
        // of random bytes.
        for (int i = 0; pack.size() < (40 << 10); ++i)
            pack += "entry " + std::to_string(i % 97) + ": the same record again\n";
        pack += random_bytes(8 << 10, 2);
        dir.write("client/data/world.pak", pack);
        // Cut into many equal chunks, published once.
        dir.write("client/data/zeros.bin", std::string(12 << 10, '\0'));
        // Only 5 bytes, below the smallest limit: the case of a file that gets no chunks.
        dir.write("client/readme.txt", "hello");
    }

    // Options go before the two folders, and the site comes last. Every run passes the same
    // LIMITS, so unchanged bytes can be cut alike from one release to the next. The exit code is
    // left to the caller, who may also want the output.
    ProcessResult publish(std::vector<std::string> args) {
        std::vector<std::string> argv{KORVANE_MANIFEST_BIN, "publish", "--chunk-limits", LIMITS};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(client.string());
        argv.push_back(site.string());
        return run_process(argv);
    }

    // Uses EXPECT because ASSERT only compiles in functions returning void. Text that does not
    // parse therefore fails the test and yields an empty Manifest; one that parses but is not
    // valid fails the test and is still returned.
    Manifest site_manifest() {
        auto manifest = parse_manifest(test::read_file(site / "manifest.json"), SerialField::Read);
        EXPECT_TRUE(manifest) << manifest.error().full();
        if (!manifest)
            return {};
        auto valid = validate_manifest(*manifest);
        EXPECT_TRUE(valid) << valid.error().full();
        // The manifest lives inside the result object, so a plain return of it would copy every
        // file and chunk record.
        return std::move(*manifest);
    }
};

// --expires DAYS writes the time DAYS days ahead, to the second, in both
// forms, as a launcher with the key reads it; without it there is none.
TEST_F(ManifestPublish, ExpiresIsWrittenDaysAheadInBothForms) {
    using namespace std::chrono;
    // Rounded down because the manifest holds whole seconds. Started at 12:00:00.7, a run may
    // write 12:00:00 thirty days on, which is earlier than the unrounded time plus 30 days and
    // would fail the lower bound.
    const auto before = floor<seconds>(system_clock::now());
    // Without the word publish the tool prints the manifest on standard output and needs no site.
    // The two runs also cover both spellings of the option, "--expires 30" and "--expires=1".
    auto plain = run_process({KORVANE_MANIFEST_BIN, "--serial", "3", "--expires", "30", client.string()});
    auto published = publish({"--expires=1"});
    const auto after = floor<seconds>(system_clock::now());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    ASSERT_EQ(published.exit_code, 0) << published.err;
    // Pairs each manifest text with the days asked for, so that one loop checks both.
    const std::pair<std::string, int> written[] = {{plain.out, 30}, {test::read_file(site / "manifest.json"), 1}};
    for (const auto& [text, ahead] : written) {
        auto manifest = parse_manifest(text, SerialField::Read);
        ASSERT_TRUE(manifest) << manifest.error().full();
        auto valid = validate_manifest(*manifest);
        ASSERT_TRUE(valid) << valid.error().full();
        ASSERT_TRUE(manifest->expires) << text;
        const auto expires = parse_manifest_time(*manifest->expires);
        ASSERT_TRUE(expires) << *manifest->expires;
        // Both runs happened between the two clock readings, so the expiry lies between those
        // readings moved on by the days asked for, however slow the runs were.
        EXPECT_GE(*expires, before + days(ahead)) << *manifest->expires;
        EXPECT_LE(*expires, after + days(ahead)) << *manifest->expires;
    }
    // The control case: the word must be missing from the whole output, so an empty or null field
    // would fail as well.
    auto without = run_process({KORVANE_MANIFEST_BIN, "--serial", "3", client.string()});
    ASSERT_EQ(without.exit_code, 0) << without.err;
    EXPECT_EQ(without.out.find("expires"), std::string::npos) << without.out;
}

// The site serves every launcher: the whole files where the manifest's
// addresses lead, and each chunk once, compressed, under its digest.
TEST_F(ManifestPublish, SiteHoldsTheWholeFilesEachChunkOnceAndTheSignedManifest) {
    // The keys go beside the client and the site, in neither of them, so they are not published
    // and do not disturb the exact comparison of the site's tree.
    auto keygen = run_process({KORVANE_MANIFEST_BIN, "keygen", (dir / "keys").string()});
    ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
    auto result = publish({"--version", "1.0", "--serial", "7", "--base-url", "https://cdn.example/k/", "--sign",
                           (dir / "keys/manifest-key.pem").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const Manifest manifest = site_manifest();
    EXPECT_EQ(manifest.version, "1.0");
    EXPECT_EQ(manifest.serial, 7u);
    EXPECT_EQ(manifest.baseUrl, "https://cdn.example/k/");
    // The base address ends in a slash and the chunk address is joined to it without doubling that
    // slash.
    EXPECT_EQ(manifest.chunkBaseUrl, "https://cdn.example/k/chunks");
    EXPECT_EQ(manifest.chunking, (ManifestChunking{std::string(CHUNK_ALGORITHM), 256, 1024, 4096}));
    std::vector<std::string> paths;
    std::size_t chunk_count = 0;
    for (const auto& file : manifest.files) {
        paths.push_back(file.path);
        chunk_count += file.chunks.size();
        const std::string bytes = test::read_file(client / file.path);
        EXPECT_EQ(file.size, bytes.size()) << file.path;
        EXPECT_EQ(file.sha256, test::sha256_hex(bytes)) << file.path;
        EXPECT_EQ(test::read_file(site / file.path), bytes) << file.path;
        // Compares two truth values, so it fails both ways: when a short file has chunks and when
        // a long one has none. The 20 bytes of vexa.exe and the 5 of readme.txt give true on both
        // sides, the pack and zeros.bin false.
        EXPECT_EQ(file.chunks.empty(), bytes.size() < MIN_CHUNK) << file.path;
        // Each chunk file decompresses to bytes named by their digest, and
        // the chunks in order give the file.
        std::string joined;
        for (const auto& chunk : file.chunks) {
            const std::string packed = test::read_file(site / chunk_path(chunk.sha256));
            EXPECT_EQ(packed.size(), chunk.compressedSize) << chunk.sha256;
            // The buffer gets exactly the size the manifest states, as the decompressor writes
            // into a fixed span. A wrong size would then show as an error or as another digest
            // below.
            std::string plain(chunk.size, '\0');
            auto unpacked = decompress_chunk(std::as_bytes(std::span(packed)), std::as_writable_bytes(std::span(plain)));
            ASSERT_TRUE(unpacked) << chunk.sha256 << ": " << unpacked.error().full();
            EXPECT_EQ(test::sha256_hex(plain), chunk.sha256);
            joined += plain;
        }
        // A file below the smallest limit has no chunks to join, so joined is empty there and
        // could not equal its bytes.
        if (!file.chunks.empty()) {
            EXPECT_EQ(joined, bytes) << file.path;
        }
    }
    // Compared as a list, so the order counts too: files are sorted by path. Other tests rely on
    // this when they take files[0] to be data/world.pak.
    EXPECT_EQ(paths, (std::vector<std::string>{"data/world.pak", "data/zeros.bin", "readme.txt", "system/vexa.exe"}));

    // Nothing else: no temporary left, and the repeated chunks once.
    const std::set<std::string> chunks = chunk_paths(manifest);
    // The equal chunks of zeros.bin make the difference: if no chunk were repeated, both counts
    // would be the same and the check that each is stored once would prove nothing.
    EXPECT_LT(chunks.size(), chunk_count);
    std::set<std::string> expected = chunks;
    expected.insert({"manifest.json", "manifest.json.sig"});
    expected.insert(paths.begin(), paths.end());
    EXPECT_EQ(tree(site), expected);

    // The signature covers the exact bytes of the file, so it is checked against the text as read,
    // not against a manifest written out again from the parsed one.
    const std::string text = test::read_file(site / "manifest.json");
    auto key = parse_manifest_key(test::read_file(dir / "keys/manifest-key.pub.pem"));
    auto signature = parse_signature(test::read_file(site / "manifest.json.sig"));
    ASSERT_TRUE(key && signature);
    EXPECT_TRUE(verify_signature(*key, text, *signature));

    // The leading line break ties the match to the start of a line. The summary is checked in two
    // pieces, leaving the words between the byte count and "; 0 already" free to change.
    EXPECT_NE(result.out.find(fmt::format("\nchunks: {} new written, {} bytes", chunks.size(),
                                          total_size(site, chunks))),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(fmt::format("; 0 already in the site; {} in the release\n", chunks.size())),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("whole files: 4 written, 0 already in the site\n"), std::string::npos) << result.out;
}

// Chunk files never change: the next release writes only the chunks the site
// lacks (also one lost since), keeps every other file as it was, and clears
// away what a killed run left.
TEST_F(ManifestPublish, NextReleaseWritesOnlyTheChunksTheSiteLacks) {
    ASSERT_EQ(publish({"--version", "1"}).exit_code, 0);
    const Manifest first = site_manifest();
    // Every file is set an hour into the past, so anything the next publish writes gets a clearly
    // different time even where the file system keeps coarse timestamps. The value is computed
    // once, before the loop changes the manifest's own time.
    const auto long_ago = fs::last_write_time(site / "manifest.json") - std::chrono::hours(1);
    std::map<std::string, std::string> before;
    for (const auto& rel : tree(site)) {
        fs::last_write_time(site / rel, long_ago);
        before[rel] = test::read_file(site / rel);
    }

    // Release 2: a few bytes changed inside the pack, a file moved.
    std::string pack = test::read_file(client / "data/world.pak");
    // Sixteen bytes replace sixteen, so nothing after them shifts. Offset 30,000 lies in the
    // repeated text, which runs from 24,576 to a little past 40,960.
    pack.replace(30'000, 16, "release two here");
    dir.write("client/data/world.pak", pack);
    // Renaming does not create the missing parent folder. The moved file keeps its bytes, so its
    // chunks are already in the site and only the whole file has to be written at the new path.
    fs::create_directories(client / "data/moved");
    fs::rename(client / "data/zeros.bin", client / "data/moved/zeros.bin");
    // The site lost a chunk both releases hold, and a killed run left a
    // temporary beside another.
    const std::string lost = chunk_path(first.files[0].chunks[0].sha256);
    // This is the first chunk of the pack, at offset 0 and far from the edit at 30,000, so release
    // 2 needs it again. An old chunk must be written anew if its file is gone.
    fs::remove(site / lost);
    const std::string kept = chunk_path(first.files[0].chunks.back().sha256);
    // The first 10 characters are the folder, "chunks/ab/", and the rest is the file name, giving
    // "chunks/ab/.ab12....zst.4242-0-1f.tmp". It is created after the times were set back and is
    // not in the map of earlier contents.
    const fs::path leftover = site / kept.substr(0, 10) / fmt::format(".{}.4242-0-1f.tmp", kept.substr(10));
    test::write_file(leftover, "half a chunk");

    auto result = publish({"--version", "2"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Manifest second = site_manifest();
    EXPECT_EQ(second.version, "2");
    EXPECT_NE(second.files[0].sha256, first.files[0].sha256);

    const std::set<std::string> old_chunks = chunk_paths(first);
    std::set<std::string> written;
    // Works out from the two manifests what the tool should write: chunks new in release 2, plus
    // the lost one. The checks below hold the files and the printed counts against this set.
    for (const auto& rel : chunk_paths(second))
        if (!old_chunks.contains(rel) || rel == lost)
            written.insert(rel);
    ASSERT_TRUE(written.contains(lost));
    // The lost chunk is one of the four, which leaves at most three for the edit.
    EXPECT_LE(written.size(), 4u) << "an edit of 16 bytes changes a chunk or two";
    for (const auto& rel : tree(site)) {
        const bool rewritten = written.contains(rel) || rel == "manifest.json" || rel == "data/world.pak" ||
                               rel == "data/moved/zeros.bin";
        // Both sides are truth values: an untouched file must still carry the old time, and a
        // rewritten one must not. A file that nobody expected fails here too, since its time is
        // new.
        EXPECT_EQ(fs::last_write_time(site / rel) == long_ago, !rewritten) << rel;
        if (!rewritten) {
            EXPECT_EQ(test::read_file(site / rel), before[rel]) << rel;
        }
    }
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(site / "data/zeros.bin")) << "an earlier release's file stays for its launchers";
    EXPECT_EQ(test::read_file(site / "data/moved/zeros.bin"), test::read_file(client / "data/moved/zeros.bin"));

    const std::size_t distinct = chunk_paths(second).size();
    EXPECT_NE(result.out.find(fmt::format("chunks: {} new written, {} bytes", written.size(),
                                          total_size(site, written))),
              std::string::npos)
        << result.out;
    // Chunks of release 2 that needed no writing: with 40 distinct ones and 3 written, the line
    // must say 37 already in the site. Chunks used only by release 1 are not counted.
    EXPECT_NE(result.out.find(fmt::format("; {} already in the site; {} in the release\n", distinct - written.size(),
                                          distinct)),
              std::string::npos)
        << result.out;
    // Written are the edited pack and the moved zeros.bin; readme.txt and vexa.exe are found
    // unchanged.
    EXPECT_NE(result.out.find("whole files: 2 written, 2 already in the site\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("removed 1 temporary files an interrupted run left among the chunks\n"),
              std::string::npos)
        << result.out;
}

// Compressing runs on the CPUs the process may use, not on every CPU of the
// machine.
TEST_F(ManifestPublish, CompressesOnTheCpusTheProcessMayUse) {
#ifdef _WIN32
    GTEST_SKIP() << "taskset is Linux's; AvailableCpus.FollowTheProcessAffinityMask covers Windows";
#endif
    // taskset limits itself to CPUs 0 and 1 and then runs the tool, which inherits the limit;
    // hence the 2 threads expected below, and the need for both CPUs to be available to the test.
    // The command is spelled out because publish() starts the tool directly.
    std::vector<std::string> argv{"taskset", "-c", "0,1", KORVANE_MANIFEST_BIN, "publish", "--chunk-limits", LIMITS,
                                  client.string(), site.string()};
    auto result = run_process(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find(" on 2 threads\n"), std::string::npos) << result.err;
}

// A launcher installs the site served as it is, signed, and then the next
// release published into it.
TEST_F(ManifestPublish, LauncherInstallsEachReleaseFromTheSiteAsServed) {
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    TempDir keys, home, game;
    ASSERT_EQ(run_process({KORVANE_MANIFEST_BIN, "keygen", keys.path().string()}).exit_code, 0);
    // The server starts before the first publish and keeps running through both, so the second
    // release replaces files under a live server.
    test::NginxServer nginx(site);
    // An ASSERT inside a lambda leaves only the lambda: if release 1 fails, the test still goes on
    // to release 2. The serial also labels the failures below.
    auto release = [&](int serial) {
        auto published = publish({"--serial", std::to_string(serial), "--sign", (keys / "manifest-key.pem").string()});
        ASSERT_EQ(published.exit_code, 0) << published.err;
        // HOME and the XDG folders point into a temporary folder, so that the user's own launcher
        // settings neither influence the run nor are changed by it.
        auto patched = run_process({KORVANE_PATCH_BIN, "--full", "--manifest-url", nginx.manifest_url(), "--ca-file",
                                    nginx.ca_file().string(), "--public-key", (keys / "manifest-key.pub.pem").string(),
                                    game.path().string()},
                                   {{"NO_COLOR", "1"},
                                    {"HOME", home.path().string()},
                                    {"XDG_CONFIG_HOME", (home / "cfg").string()},
                                    {"XDG_DATA_HOME", (home / "data").string()}});
        ASSERT_EQ(patched.exit_code, 0) << patched.err;
        // Equal trees mean more than a complete install: the patcher must also leave no working
        // files of its own in the game folder once it has succeeded.
        EXPECT_EQ(tree(game.path()), tree(client)) << serial;
        for (const auto& rel : tree(client))
            EXPECT_EQ(test::read_file(game / rel), test::read_file(client / rel)) << serial << ": " << rel;
    };
    release(1);
    std::string pack = test::read_file(client / "data/world.pak");
    // Inserting near the start shifts every later byte of the pack and changes its length, unlike
    // the replacements in the other tests.
    dir.write("client/data/world.pak", pack.insert(1000, "a few bytes more"));
    dir.write("client/readme.txt", "release two");
    release(2);
}

// A chunk file spoilt in the site (cut short, a byte changed) is found by
// the next publish, which writes it again and says so; a launcher then
// updates through it.
TEST_F(ManifestPublish, SpoiltChunksInTheSiteAreWrittenAgain) {
    if (!test::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    TempDir game, home;
    test::NginxServer nginx(site);
    // Returns the result so that the caller can search its messages, which is why it uses EXPECT.
    // Files are compared by digest, so a mismatch prints two short strings instead of a whole
    // pack.
    auto patch = [&] {
        auto patched = run_process({KORVANE_PATCH_BIN, "--full", "--manifest-url", nginx.manifest_url(), "--ca-file",
                                    nginx.ca_file().string(), game.path().string()},
                                   {{"NO_COLOR", "1"},
                                    {"HOME", home.path().string()},
                                    {"XDG_CONFIG_HOME", (home / "cfg").string()},
                                    {"XDG_DATA_HOME", (home / "data").string()}});
        EXPECT_EQ(patched.exit_code, 0) << patched.err;
        for (const auto& rel : tree(client))
            EXPECT_EQ(test::sha256_hex(test::read_file(game / rel)), test::sha256_hex(test::read_file(client / rel)))
                << rel;
        return patched;
    };
    ASSERT_EQ(publish({}).exit_code, 0);
    patch();
    const Manifest first = site_manifest();

    // Release 2 changes the pack; two of its new chunks are then spoilt.
    std::string pack = test::read_file(client / "data/world.pak");
    dir.write("client/data/world.pak", pack.replace(2000, 24, "release two, new bytes.."));
    ASSERT_EQ(publish({}).exit_code, 0);
    // Collects the chunks release 2 names and release 1 does not, which the installed client
    // therefore does not have yet.
    std::vector<std::string> fresh;
    for (const auto& rel : chunk_paths(site_manifest()))
        if (!chunk_paths(first).contains(rel))
            fresh.push_back(rel);
    ASSERT_GE(fresh.size(), 1u);
    // The chunk to be cut short is new in release 2, so the client must fetch it later; the one to
    // be altered dates from release 1. The two sets are disjoint, so these are always two
    // different files.
    const std::string cut = fresh.front();
    const std::string changed = chunk_paths(first).begin()->c_str(); // one the client holds already
    const std::string whole = test::read_file(site / cut);
    test::write_file(site / cut, whole.substr(0, whole.size() / 2));
    std::string bytes = test::read_file(site / changed);
    // Flips one bit in the middle and keeps the length, so comparing sizes cannot find it; the
    // file cut in half covers the case where the size is wrong.
    bytes[bytes.size() / 2] ^= 0x20;
    test::write_file(site / changed, bytes);

    // Nothing in the client has changed since the last publish, so the only chunks to write are
    // the two spoilt ones. They count both as new written and as spoilt.
    auto again = publish({});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    for (const auto& rel : {cut, changed})
        EXPECT_NE(again.err.find(fmt::format("{} in the site is spoilt (", (site / rel).string())), std::string::npos)
            << rel << ": " << again.err;
    EXPECT_NE(again.out.find("chunks: 2 new written"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("chunks: 2 spoilt in the site, written again\n"), std::string::npos) << again.out;
    // The chunk must come back byte for byte, so compressing the same bytes again has to give the
    // same file; the manifest's compressedSize depends on that as well.
    EXPECT_EQ(test::read_file(site / cut), whole);
    const Manifest second = site_manifest();
    for (const auto& file : second.files)
        for (const auto& chunk : file.chunks)
            EXPECT_EQ(fs::file_size(site / chunk_path(chunk.sha256)), chunk.compressedSize) << chunk.sha256;

    auto updated = patch();
    // An exit code of 0 does not exclude trouble on the way, so the messages must be free of
    // warnings too.
    EXPECT_EQ(updated.err.find("WARN"), std::string::npos) << updated.err;
}

// The launchers of a release lie in the site under their digests, where
// their records' default addresses lead, written before the manifest that
// names them and covered by its signature; the next release writes only a
// launcher the site lacks.
TEST_F(ManifestPublish, LaunchersAreWrittenWhereTheirRecordsLead) {
    ASSERT_EQ(run_process({KORVANE_MANIFEST_BIN, "keygen", (dir / "keys").string()}).exit_code, 0);
    const std::string windows = test::windows_program({{1, 4, 0, 0}});
    const std::string linux_1 = test::linux_program("1.4.0");
    dir.write("programs/korvane-launcher.exe", windows);
    dir.write("programs/linux-1/korvane-launcher", linux_1);
    auto first = publish({"--serial", "1", "--sign", (dir / "keys/manifest-key.pem").string(), "--launcher",
                          "windows-x86_64=" + (dir / "programs/korvane-launcher.exe").string(), "--launcher",
                          "linux-x86_64=" + (dir / "programs/linux-1/korvane-launcher").string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("\nlaunchers: 2 written, 0 already in the site\n"), std::string::npos) << first.out;

    const Manifest manifest = site_manifest();
    EXPECT_EQ(manifest.launcher, (std::vector<LauncherRelease>{
                                     {"windows-x86_64", "1.4.0", windows.size(), test::sha256_hex(windows), std::nullopt},
                                     {"linux-x86_64", "1.4.0", linux_1.size(), test::sha256_hex(linux_1), std::nullopt},
                                 }));
    const std::string site_url = "https://cdn.example/site/";
    std::set<std::string> launcher_files;
    for (const auto& release : manifest.launcher) {
        // The address is worked out from that of the manifest, as a launcher would do it. Cutting
        // off the site's part leaves the path on disk, so this checks that the address leads to
        // the file that was written.
        const std::string url = launcher_url(manifest, site_url + "manifest.json", release).value();
        // Has to stop the test here, as the substr below makes sense only for an address that
        // begins with the site's.
        ASSERT_TRUE(url.starts_with(site_url)) << url;
        const std::string rel = url.substr(site_url.size());
        EXPECT_EQ(test::read_file(site / rel), release.platform == "windows-x86_64" ? windows : linux_1) << rel;
        launcher_files.insert(rel);
    }
    EXPECT_EQ(launcher_files, (std::set<std::string>{
                                  "launcher/windows-x86_64/" + test::sha256_hex(windows) + "/korvane-launcher.exe",
                                  "launcher/linux-x86_64/" + test::sha256_hex(linux_1) + "/korvane-launcher",
                              }));
    auto key = parse_manifest_key(test::read_file(dir / "keys/manifest-key.pub.pem"));
    auto signature = parse_signature(test::read_file(site / "manifest.json.sig"));
    ASSERT_TRUE(key && signature);
    EXPECT_TRUE(verify_signature(*key, test::read_file(site / "manifest.json"), *signature));

    // The next release: a new Linux launcher whose version a flag gives, the
    // same Windows one. The earlier Linux launcher stays for the launchers
    // that fetched the earlier manifest.
    const std::string linux_2 = test::linux_program(std::nullopt) + "release two";
    // The source is called linux-2, yet the site must serve it as korvane-launcher: the name comes
    // from the platform, not from the file given.
    dir.write("programs/linux-2", linux_2);
    auto second = publish({"--launcher", "windows-x86_64=" + (dir / "programs/korvane-launcher.exe").string(),
                           "--launcher", "linux-x86_64=" + (dir / "programs/linux-2").string(), "--launcher-version",
                           "linux-x86_64=1.5"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // The Windows program has the same digest as before and is found in place; only the new Linux
    // one is written.
    EXPECT_NE(second.out.find("\nlaunchers: 1 written, 1 already in the site\n"), std::string::npos) << second.out;
    const Manifest next = site_manifest();
    ASSERT_EQ(next.launcher.size(), 2u);
    EXPECT_EQ(next.launcher[1], (LauncherRelease{"linux-x86_64", "1.5", linux_2.size(), test::sha256_hex(linux_2), std::nullopt}));
    EXPECT_EQ(test::read_file(site / ("launcher/linux-x86_64/" + test::sha256_hex(linux_2) + "/korvane-launcher")), linux_2);
    for (const auto& rel : launcher_files)
        EXPECT_TRUE(fs::exists(site / rel)) << rel;

    // The manifest on standard output names the same records, and says
    // where to serve each file.
    auto listed = run_process({KORVANE_MANIFEST_BIN, "--launcher",
                               "windows-x86_64=" + (dir / "programs/korvane-launcher.exe").string(), client.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    auto parsed = parse_manifest(listed.out);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(parsed->launcher, (std::vector<LauncherRelease>{manifest.launcher[0]}));
    std::string err = listed.err;
    // On Windows the tool's line ends may arrive as CR LF. Without the CRs one expected text
    // serves both systems, and as the whole of standard error is compared, any further message
    // fails.
    std::erase(err, '\r');
    EXPECT_EQ(err, fmt::format("korvane-manifest: serve {} as launcher/windows-x86_64/{}/korvane-launcher.exe where "
                               "the client's files are served\n",
                               (dir / "programs/korvane-launcher.exe").string(), test::sha256_hex(windows)));
}

// Whatever refuses a release refuses it before the first byte is written.
TEST_F(ManifestPublish, RefusedReleaseWritesNothing) {
    // One refused release: how the folders or arguments differ from a good publish, and the error
    // that must follow. Null or empty fields leave the usual setup as it is.
    struct Row {
        const char* name;
        const char* added;      // a client file added for the row
        const char* removed;    // a client file taken away for it
        std::string site;       // the site folder, when not the usual one
        std::vector<std::string> args;
        std::string error;      // the end of the last line of standard error
    };
    auto key = run_process({KORVANE_MANIFEST_BIN, "keygen", (dir / "keys").string()});
    ASSERT_EQ(key.exit_code, 0);
    const std::string public_key = (dir / "keys/manifest-key.pub.pem").string();
    // The programs are written once, outside the client, and shared by the rows, so they are part
    // of every snapshot of the tree and are never themselves published.
    const std::string windows = dir.write("programs/korvane-launcher.exe", test::windows_program({{1, 4, 0, 0}})).string();
    const std::string unversioned = dir.write("programs/plain", test::linux_program(std::nullopt)).string();
    const std::string empty = dir.write("programs/empty", "").string();
    // The indexes in the messages follow the sorted paths. Capitals sort before small letters, so
    // "Chunks/ab/x.zst" and "Launcher/readme.txt" come first as files[0]; "manifest.json.SIG"
    // follows the two files in data and is files[2].
    const Row rows[] = {
        {"no game executable", nullptr, "system/vexa.exe", "", {},
         "the client folder cannot be published: there is no system/vexa.exe, and the launcher refuses a manifest "
         "without it"},
        {"a file where the site keeps its chunks", "Chunks/ab/x.zst", nullptr, "", {},
         R"(the client folder cannot be published: files[0].path "Chunks/ab/x.zst" lies in the folder chunks, )"
         "which the site keeps for its chunks"},
        {"a file where the site keeps its manifest", "manifest.json.SIG", nullptr, "", {},
         R"(files[2].path "manifest.json.SIG" is where the site keeps its manifest)"},
        {"the site inside the client", nullptr, nullptr, (client / "www").string(), {},
         "must lie apart, neither in the other"},
        {"the client inside the site", nullptr, nullptr, dir.path().string(), {},
         "must lie apart, neither in the other"},
        {"a public key to sign with", nullptr, nullptr, "", {"--sign", public_key},
         fmt::format("cannot sign with {}: no PRIVATE KEY block", public_key)},
        {"a file where the site keeps the launchers", "Launcher/readme.txt", nullptr, "",
         {"--launcher", "windows-x86_64=" + windows},
         R"(files[0].path "Launcher/readme.txt" lies in the folder launcher, which the site keeps for the )"
         "launcher's releases"},
        {"a Windows program for Linux", nullptr, nullptr, "", {"--launcher", "linux-x86_64=" + windows},
         fmt::format("{} is a program for windows-x86_64, not linux-x86_64", windows)},
        {"a platform launchers are not built for", nullptr, nullptr, "", {"--launcher", "windows-arm64=" + windows},
         R"(--launcher "windows-arm64": launchers are built for windows-x86_64 and linux-x86_64 only)"},
        {"a platform twice", nullptr, nullptr, "",
         {"--launcher", "windows-x86_64=" + windows, "--launcher", "windows-x86_64=" + windows},
         "--launcher windows-x86_64 is given twice"},
        {"a version for no launcher", nullptr, nullptr, "",
         {"--launcher", "windows-x86_64=" + windows, "--launcher-version", "linux-x86_64=1.4"},
         "--launcher-version linux-x86_64 names no --launcher"},
        {"a version the program contradicts", nullptr, nullptr, "",
         {"--launcher", "windows-x86_64=" + windows, "--launcher-version", "windows-x86_64=1.5"},
         fmt::format("{} says it is version 1.4.0, not 1.5 as --launcher-version says", windows)},
        {"a program without a version", nullptr, nullptr, "", {"--launcher", "linux-x86_64=" + unversioned},
         fmt::format("{} carries no version: give it with --launcher-version linux-x86_64=V", unversioned)},
        {"a version of another form", nullptr, nullptr, "",
         {"--launcher", "linux-x86_64=" + unversioned, "--launcher-version", "linux-x86_64=1.4-rc1"},
         fmt::format(R"(the version "1.4-rc1" of {} is not one to four numbers from 0 to 65535 joined by dots)",
                     unversioned)},
        {"an empty file", nullptr, nullptr, "", {"--launcher", "linux-x86_64=" + empty},
         fmt::format("{} holds 0 bytes; a launcher holds 1 to 268435456", empty)},
        {"not a program", nullptr, nullptr, "", {"--launcher", "linux-x86_64=" + public_key},
         fmt::format("{} is not a launcher for linux-x86_64: not a Windows or Linux program", public_key)},
        {"no file", nullptr, nullptr, "", {"--launcher", "linux-x86_64=" + (dir / "nothing").string()},
         fmt::format("{} is not a file", (dir / "nothing").string())},
    };
    for (const auto& row : rows) {
        // The added names differ from the site's own only in case, such as "Chunks" for chunks.
        // They must be refused all the same, since on a file system that ignores case the two
        // would be one.
        if (row.added)
            dir.write(std::string("client/") + row.added, "x");
        // Moved out of the client, not deleted, so that the end of the loop can put it back. It
        // must happen before the snapshot below, which then includes the file aside.
        if (row.removed)
            fs::rename(client / row.removed, dir / "aside");
        std::vector<std::string> argv{KORVANE_MANIFEST_BIN, "publish", "--chunk-limits", LIMITS};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const fs::path to = row.site.empty() ? site : fs::path(row.site);
        argv.insert(argv.end(), {client.string(), to.string()});
        // Taken after the row's own changes and just before the run, and over the whole temporary
        // folder, so a file written anywhere in it shows, also in the rows where site and client
        // overlap.
        const std::set<std::string> files_before = tree(dir.path());

        auto result = run_process(argv);
        EXPECT_EQ(result.exit_code, 1) << row.name;
        EXPECT_EQ(result.out, "") << row.name;
        std::string err = result.err;
        std::erase(err, '\r');
        // Only the start and the end are fixed; words before the row's text, such as an
        // introduction to the error, may vary.
        EXPECT_TRUE(err.starts_with("korvane-manifest: ") && err.ends_with(row.error + "\n"))
            << row.name << ": " << err;
        EXPECT_EQ(tree(dir.path()), files_before) << row.name;
        // The tree lists files only, so a site folder created and left empty would pass the check
        // above; this one catches it.
        EXPECT_FALSE(fs::exists(site) || fs::exists(client / "www")) << row.name;

        // Removes the topmost part of the added path: the folder Chunks with all below it, or the
        // file itself for manifest.json.SIG. Each row must hand the next one the original client.
        if (row.added)
            fs::remove_all(client / fs::path(row.added).begin()->string());
        if (row.removed)
            fs::rename(dir / "aside", client / row.removed);
    }
}

} // namespace
} // namespace launcher
