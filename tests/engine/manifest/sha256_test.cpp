/*
 * Checks the SHA-256 hasher and the file hashing built on it against OpenSSL and published
 * digests. The parameterised tests run the same messages through each implementation, whole, in
 * pieces and two at a time, since results must not depend on how the input was cut up. The file
 * tests write random contents to a temporary folder and compare digests, byte counts, errors and
 * cancellation. Generators have fixed seeds, so a failing message comes back on the next run.
 */
#include "engine/manifest/sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/os_error.h"
#include "support/os_errors.h"
#include "support/temp_dir.h"

namespace launcher {

// Names each implementation in test names and failure messages.
static void PrintTo(Sha256Impl impl, std::ostream* out) {
    // GoogleTest finds this by argument-dependent lookup, which would not see it inside the
    // unnamed namespace. The text also becomes part of test names, so it must stay alphanumeric
    // and differ for each value.
    switch (impl) {
    case Sha256Impl::Auto: *out << "Auto"; return;
    case Sha256Impl::Portable: *out << "Portable"; return;
    case Sha256Impl::ShaExtensions: *out << "ShaExtensions"; return;
    }
}

namespace {

// The reference digest, from OpenSSL's libcrypto.
std::string openssl_sha256(std::span<const std::byte> data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // The failure text can equal no hex digest, so the comparison in the calling test fails and
    // shows the reason.
    if (EVP_Digest(data.data(), data.size(), md, &md_len, EVP_sha256(), nullptr) != 1)
        return "EVP_Digest failed";
    std::string hex;
    // Two digits with a leading zero for each byte: 0x0a has to give "0a", or the string would be
    // shorter than the 64 characters the hasher returns.
    for (unsigned int i = 0; i < md_len; ++i)
        hex += fmt::format("{:02x}", md[i]);
    return hex;
}

std::vector<std::byte> random_bytes(std::size_t size, std::mt19937& rng) {
    std::vector<std::byte> out(size);
    // The cast keeps the low 8 bits of each number. The standard fixes the output of mt19937 for a
    // given seed, so messages are the same on every platform, which the library's distributions
    // would not ensure.
    for (auto& b : out)
        b = static_cast<std::byte>(rng());
    return out;
}

// Feeds `message` to a fresh hasher in pieces of the given sizes, repeated
// until the message runs out; the last piece may be shorter.
std::string hash_in_pieces(Sha256Impl impl, std::span<const std::byte> message, std::span<const std::size_t> sizes) {
    Sha256 hasher(impl);
    // For a message that is not empty, `sizes` needs at least one entry other than 0, or the
    // message never shrinks and the loop never ends. An empty message skips the loop, so
    // finish_hex is then called without any update. With sizes {63, 2, 62, 65}, a message of 64
    // bytes is fed as 63 and 1.
    for (std::size_t i = 0; !message.empty(); i = (i + 1) % sizes.size()) {
        std::size_t n = std::min(sizes[i], message.size());
        hasher.update(message.first(n));
        message = message.subspan(n);
    }
    return hasher.finish_hex();
}

// Random piece sizes: some empty, some within a block, some spanning blocks.
std::vector<std::size_t> random_piece_sizes(std::mt19937& rng) {
    // Gives one to eight sizes, which hash_in_pieces then repeats.
    std::vector<std::size_t> sizes(1 + rng() % 8);
    for (auto& size : sizes) {
        // The cases give 0, then 1 to 63, then 64, 128 or 192, then 65 to 264 bytes, so that block
        // boundaries are met exactly as well as crossed.
        switch (rng() % 4) {
        case 0: size = 0; break;
        case 1: size = 1 + rng() % 63; break;
        case 2: size = 64 * (1 + rng() % 3); break;
        default: size = 65 + rng() % 200; break;
        }
    }
    // A list of zeros alone would keep hash_in_pieces looping forever.
    if (std::ranges::all_of(sizes, [](std::size_t s) { return s == 0; }))
        sizes.push_back(1);
    return sizes;
}

// Every test below runs once per implementation; the SHA-extension one is
// skipped on CPUs without them.
class Sha256EachImpl : public testing::TestWithParam<Sha256Impl> {
protected:
    // A skip in SetUp keeps the test body from running, so no hasher is made for instructions the
    // CPU lacks. Auto is not skipped, as it has to work on any CPU.
    void SetUp() override {
        if (GetParam() == Sha256Impl::ShaExtensions && !sha256_extensions_available())
            GTEST_SKIP() << "this CPU lacks the SHA extensions";
    }
};

// The lengths from 55 to 65 probe the padding. SHA-256 adds one marker byte and an 8-byte length:
// 55 + 1 + 8 = 64 just fills a block, while 56 bytes already need a second one.
TEST_P(Sha256EachImpl, KnownAnswers) {
    struct Row {
        const char* name;
        std::string message;
        const char* digest;
    };
    // The first five are the SHA-256 examples NIST publishes for FIPS 180-4
    // (csrc.nist.gov, "Examples with Intermediate Values" and "Additional
    // SHA-256 Examples"). The block-boundary rows, n times 'a', agree with
    // both coreutils sha256sum and `openssl dgst -sha256`.
    const Row rows[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 a: padding fits", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 a: extra block", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 a: one whole block", std::string(64, 'a'),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"65 a", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const auto& row : rows) {
        Sha256 hasher(GetParam());
        hasher.update(row.message);
        EXPECT_EQ(hasher.finish_hex(), row.digest) << row.name;
    }
}

TEST_P(Sha256EachImpl, PiecesOfAnySizeMatchTheWholeMessage) {
    struct Row {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    // Each row leaves a different amount held over between updates. {63, 2, 62, 65} reaches the
    // totals 63, 65, 127 and 192: the second piece crosses a boundary with one byte to spare and
    // the last ends on one. {60, 4, 64} completes a block from held bytes, then brings a whole
    // block when nothing is held.
    const Row rows[] = {
        {"one byte at a time", {1}},
        {"empty pieces between others", {0, 5, 0, 0, 7}},
        {"straddling block boundaries", {63, 2, 62, 65}},
        {"whole blocks after a partial one", {1, 128, 64}},
        {"filling the buffer exactly", {60, 4, 64}},
        {"large pieces with odd tails", {1000, 0, 3}},
    };
    std::mt19937 rng(7);
    for (std::size_t size : {0, 1, 64, 1000, 4099}) {
        auto message = random_bytes(size, rng);
        std::string expected = openssl_sha256(message);
        for (const auto& row : rows)
            EXPECT_EQ(hash_in_pieces(GetParam(), message, row.sizes), expected) << row.name << ", " << size << " bytes";
    }
}

TEST_P(Sha256EachImpl, MatchesOpenSslForEveryLength) {
    std::mt19937 rng(2024);
    // Consecutive lengths up to 3000 meet every remainder modulo 64 at least 46 times, each time
    // with new piece sizes.
    for (std::size_t length = 0; length <= 3000; ++length) {
        auto message = random_bytes(length, rng);
        auto sizes = random_piece_sizes(rng);
        std::string expected = openssl_sha256(message);

        Sha256 whole(GetParam());
        whole.update(message);
        // The whole message goes first: if this passes and the check in pieces fails, the fault
        // lies in how bytes are carried between updates.
        ASSERT_EQ(whole.finish_hex(), expected) << "in one piece, length " << length;
        ASSERT_EQ(hash_in_pieces(GetParam(), message, sizes), expected)
            << "length " << length << ", pieces " << fmt::format("{}", fmt::join(sizes, ","));
    }
}

// Two messages fed side by side give each its own digest, whatever their
// lengths and whatever either hasher held over from earlier pieces.
TEST_P(Sha256EachImpl, UpdatePairMatchesTwoUpdates) {
    struct Row {
        std::size_t held_a, held_b; // bytes fed alone first
        std::size_t size_a, size_b; // then side by side
    };
    // The pairs differ in length and in alignment. In {0, 0, 4096, 100} the second message runs
    // out after one whole block and 36 bytes, while the first has 63 blocks to go. In {5, 0, 640,
    // 640} the first hasher needs 59 bytes to complete a block, while the second starts on a
    // boundary.
    const Row rows[] = {
        {0, 0, 0, 0},      {0, 0, 64, 64},      {0, 0, 4096, 4096}, {0, 0, 4096, 100}, {0, 0, 63, 5000},
        {0, 0, 200, 4099}, {0, 128, 1000, 640}, {5, 0, 640, 640},   {0, 63, 777, 777}, {1, 1, 3000, 64},
    };
    std::mt19937 rng(11);
    for (const Row& row : rows) {
        // Each buffer holds the held part and the paired part in one, so the reference digest is
        // simply that of the whole buffer.
        auto a = random_bytes(row.held_a + row.size_a, rng);
        auto b = random_bytes(row.held_b + row.size_b, rng);
        Sha256 sha_a(GetParam()), sha_b(GetParam());
        sha_a.update(std::span(a).first(row.held_a));
        sha_b.update(std::span(b).first(row.held_b));
        Sha256::update_pair(sha_a, std::span(a).subspan(row.held_a), sha_b, std::span(b).subspan(row.held_b));
        auto trace = fmt::format("held {} and {}, then {} and {}", row.held_a, row.held_b, row.size_a, row.size_b);
        EXPECT_EQ(sha_a.finish_hex(), openssl_sha256(a)) << trace;
        EXPECT_EQ(sha_b.finish_hex(), openssl_sha256(b)) << trace;
    }
}

// With the empty prefix, names read like Sha256EachImpl.KnownAnswers/Portable, the suffix coming
// from PrintTo.
INSTANTIATE_TEST_SUITE_P(, Sha256EachImpl,
                         testing::Values(Sha256Impl::Auto, Sha256Impl::Portable, Sha256Impl::ShaExtensions),
                         testing::PrintToStringParamName());

TEST(Sha256, DetectsShaExtensionsAsTheKernelDoes) {
#if defined(__linux__) && defined(__x86_64__)
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // Stops at the first processor's flags. If the file cannot be opened or has no such line,
    // `line` ends up as something else and the test is skipped.
    while (std::getline(cpuinfo, line) && !line.starts_with("flags")) {
    }
    if (!line.starts_with("flags"))
        GTEST_SKIP() << "no CPU flags in /proc/cpuinfo";
    // The added space lets the last flag on the line match too, as each name is searched for with
    // a space on both sides to rule out parts of longer names.
    line += ' ';
    // The SHA instructions alone are not enough: detection must also require SSSE3 and SSE4.1.
    bool expected = line.find(" sha_ni ") != std::string::npos && line.find(" ssse3 ") != std::string::npos &&
                    line.find(" sse4_1 ") != std::string::npos;
    EXPECT_EQ(sha256_extensions_available(), expected) << line;
#else
    GTEST_SKIP() << "needs Linux on x86-64";
#endif
}

TEST(HashFile, DigestOfWholeContents) {
    struct Row {
        const char* name;
        std::size_t size;
    };
    // The working buffer is 1 MiB: sizes around it and several reads long.
    // From 8 MiB on, the file is read ahead on another thread.
    const Row rows[] = {
        {"empty", 0},
        {"shorter than a block", 5},
        {"exactly 1 MiB", 1 << 20},
        {"1 MiB and a byte", (1 << 20) + 1},
        {"3 MiB and an odd tail", (3 << 20) + 12345},
        {"exactly 8 MiB", 8 << 20},
        {"9 MiB and an odd tail", (9 << 20) + 777},
    };
    test::TempDir dir;
    std::mt19937 rng(99);
    for (const auto& row : rows) {
        auto content = random_bytes(row.size, rng);
        auto path = dir.write(row.name, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
        auto digest = hash_file(path);
        ASSERT_TRUE(digest) << row.name << ": " << fmt::format("{:#}", digest.error());
        EXPECT_EQ(*digest, openssl_sha256(content)) << row.name;
        if (row.size == 0) {
            EXPECT_EQ(*digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        }
        // With value_or an error shows up as a digest mismatch instead of a dereferenced error.
        EXPECT_EQ(hash_file(path, Sha256Impl::Portable).value_or(""), *digest) << row.name;
        auto counted = hash_file_with_size(path);
        ASSERT_TRUE(counted) << row.name << ": " << fmt::format("{:#}", counted.error());
        // The parentheses keep the macro from taking the comma inside the braces as the end of its
        // argument.
        EXPECT_EQ(*counted, (FileDigest{*digest, row.size})) << row.name;
    }
}

// Many files hashed two at a time: each digest is its own file's, however
// the sizes pair up (files ending within a read, at a read's end, several
// reads long), and a file that cannot be read gets its own error while the
// others go on.
TEST(HashFiles, EachFileGetsItsOwnDigestOrError) {
    test::TempDir dir;
    std::mt19937 rng(5);
    const std::size_t MiB = 1 << 20;
    // Neighbours differ widely on purpose: one file of a pair may end in its first read while the
    // other still has megabytes left.
    const std::size_t sizes[] = {3 * MiB + 7, 0, 100, MiB, 64, 20000, 2 * MiB + 64, 1, 63, MiB + 1, 5000, 129};
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> expected;
    for (std::size_t size : sizes) {
        auto content = random_bytes(size, rng);
        paths.push_back(dir.write(fmt::format("f{}", paths.size()),
                                  std::string_view(reinterpret_cast<const char*>(content.data()), content.size())));
        expected.push_back(openssl_sha256(content));
    }
    // These two paths are replaced after their files were written, so that indexes in `sizes`,
    // `expected` and `paths` still line up. On POSIX they fail at different points: the missing
    // file when opened, the folder when read.
    const std::size_t missing = 4, folder = 9;
    paths[missing] = dir / "missing";
    paths[folder] = dir.path();

    std::size_t next = 0;
    // The outer optional tells "not reported yet" from "reported with an error", which is the
    // Result's own state.
    std::vector<std::optional<Result<std::string>>> got(paths.size());
    hash_files(
        [&]() -> std::optional<FileToHash> {
            if (next == paths.size())
                return std::nullopt;
            // Initialisers in braces are evaluated left to right, so the id is read before next++
            // and matches the path. The pointer goes into `paths`, which must not be resized while
            // hash_files runs.
            return FileToHash{next, &paths[next++]};
        },
        [&](std::size_t id, Result<std::string> digest) {
            // Results are filed by id, so the test does not depend on the order they come in. A
            // failed ASSERT leaves only this callback, not the test, but it does prevent a write
            // past the end of `got`.
            ASSERT_LT(id, got.size());
            EXPECT_FALSE(got[id]) << "file " << id << " reported twice";
            got[id] = std::move(digest);
        },
        CancelFlag{});

    for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(got[i]) << "file " << i << " not reported";
        if (i == missing || i == folder) {
            EXPECT_FALSE(*got[i]) << "file " << i;
            continue;
        }
        ASSERT_TRUE(*got[i]) << "file " << i << ": " << fmt::format("{:#}", got[i]->error());
        EXPECT_EQ(**got[i], expected[i]) << "file " << i << ", " << sizes[i] << " bytes";
    }
}

TEST(HashFiles, StopsWhenCancelled) {
    test::TempDir dir;
    const std::vector<std::filesystem::path> paths = {dir.write("a", std::string(3 << 20, 'a')),
                                                      dir.write("b", std::string(3 << 20, 'b'))};
    CancelFlag cancel = make_cancel_flag();
    std::size_t next = 0, reported = 0;
    hash_files(
        [&]() -> std::optional<FileToHash> {
            if (next == paths.size())
                return std::nullopt;
            return FileToHash{next, &paths[next++]};
        },
        [&](std::size_t, Result<std::string> digest) {
            ++reported;
            ASSERT_FALSE(digest);
            EXPECT_EQ(fmt::format("{:#}", digest.error()), "cancelled");
        },
        [&] {
            // This runs while the arguments are being evaluated, so the flag is already up when
            // hash_files starts.
            cancel->store(true);
            return cancel;
        }());
    // Cancelling does not drop files silently: both are still reported, each with the error.
    EXPECT_EQ(reported, paths.size());
}

TEST(HashFile, StopsWhenCancelled) {
    test::TempDir dir;
    // Read here, and read ahead on another thread.
    for (std::size_t size : {(3 << 20) + 5, (9 << 20) + 5}) {
        auto path = dir.write("big", std::string(size, 'k'));
        CancelFlag cancel = make_cancel_flag();
        // A flag that exists but is not raised must not change the digest. Hashing the same file
        // again after raising it shows that the error comes from the flag alone.
        EXPECT_EQ(hash_file(path, cancel).value_or(""), *hash_file(path)) << size;
        cancel->store(true);
        auto digest = hash_file(path, cancel);
        ASSERT_FALSE(digest) << size;
        EXPECT_EQ(fmt::format("{:#}", digest.error()), "cancelled") << size;
    }
}

// The size is what was read, not what the file system reports: a file
// under /proc has length 0 and content all the same.
TEST(HashFile, SizeIsTheNumberOfBytesHashed) {
    const std::filesystem::path path = "/proc/self/cmdline";
    std::error_code ec;
    // file_size returns the largest possible value on failure, so a system without this file is
    // skipped as well as one that reports a real length.
    if (std::filesystem::file_size(path, ec) != 0 || ec)
        GTEST_SKIP() << "needs Linux /proc";
    std::string content = test::read_file(path);
    ASSERT_FALSE(content.empty());
    auto counted = hash_file_with_size(path);
    ASSERT_TRUE(counted) << fmt::format("{:#}", counted.error());
    EXPECT_EQ(counted->size, content.size());
    EXPECT_EQ(counted->sha256, openssl_sha256(std::as_bytes(std::span(content))));
}

TEST(HashFile, ReturnsTheOsErrorUnchanged) {
    test::TempDir dir;
    auto regular = dir.write("regular", "content");
    struct Row {
        const char* name;
        std::filesystem::path path;
        int os_code;
    };
    const Row rows[] = {
        {"missing file", dir / "missing", test::os_code(ENOENT, test::win::FILE_NOT_FOUND)},
        {"missing folder", dir / "no/such/file", test::os_code(ENOENT, test::win::PATH_NOT_FOUND)},
        {"below a file", regular / "child", test::os_code(ENOTDIR, test::win::PATH_NOT_FOUND)},
        // Opening a folder succeeds on POSIX; the read is what fails.
        {"a folder", dir.path(), test::os_code(EISDIR, test::win::ACCESS_DENIED)},
    };
    for (const auto& row : rows) {
        auto digest = hash_file(row.path);
        // The streamed *digest is evaluated only if the assertion fails, which is when there is a
        // digest to read.
        ASSERT_FALSE(digest) << row.name << " gave " << *digest;
        EXPECT_EQ(digest.error().os_code(), row.os_code) << row.name;
        // The system's own text, then the code.
        EXPECT_EQ(fmt::format("{:#}", digest.error()),
                  fmt::format("{} (os error {})", platform::system_error_text(row.os_code), row.os_code))
            << row.name;
        auto counted = hash_file_with_size(row.path);
        ASSERT_FALSE(counted) << row.name;
        // Both entry points must report the same error for the same path.
        EXPECT_EQ(counted.error(), digest.error()) << row.name;
    }
}

} // namespace

} // namespace launcher
