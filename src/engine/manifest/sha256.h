#pragma once

// SHA-256 as FIPS 180-4 defines it, for identifying client files.
//
// `Sha256` is a streaming hasher: feed bytes with `update` in pieces of any
// size, then take the digest once with `finish_hex`. `hash_file` and
// `hash_files` are the file operations on top of it. Whole 64-byte blocks
// are compressed straight from the caller's memory; only a partial block is
// copied.
//
// The compression function comes in two implementations: portable C++ and
// one using the x86 SHA extensions. `Sha256Impl::Auto` picks the fastest one
// the CPU offers, decided once per process; the others exist so tests and
// benchmarks can exercise each. A hasher belongs to one thread at a time;
// different hashers may run on different threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace launcher {

enum class Sha256Impl {
    Auto,          // the SHA extensions when the CPU has them, else portable
    Portable,      // plain C++, any CPU
    ShaExtensions, // x86 SHA extensions; only when sha256_extensions_available()
};

// Whether this CPU has the x86 SHA extensions (with SSSE3 and SSE4.1), so
// that `Sha256Impl::ShaExtensions` may be used. Always false off x86-64.
bool sha256_extensions_available();

class Sha256 {
public:
    // A hasher in the initial state of FIPS 180-4. Asking for
    // `ShaExtensions` on a CPU without them is a programmer mistake.
    explicit Sha256(Sha256Impl impl = Sha256Impl::Auto);

    // Feeds any number of bytes, including none.
    void update(std::span<const std::byte> data);
    void update(std::string_view text);

    // a.update(data_a) and b.update(data_b), where both hashers use one
    // implementation. With the SHA extensions, whole blocks that line up
    // in the two messages are compressed side by side, about 1.5 times as
    // fast on one core as one message after the other: each round waits for
    // the one before it, and the other message's rounds fill the wait.
    static void update_pair(Sha256& a, std::span<const std::byte> data_a, Sha256& b,
                            std::span<const std::byte> data_b);

    // a.update(data) and b.update(data), where both hashers use one
    // implementation: each is brought to a block boundary on its own, then
    // the rest goes through update_pair, so that two digests of one stream
    // (a file and a piece of it) cost about two thirds of hashing it twice.
    static void update_both(Sha256& a, Sha256& b, std::span<const std::byte> data);

    // Pads the message and returns the digest as 64 lowercase hexadecimal
    // digits. The hasher is used up: neither update nor finish_hex may follow.
    std::string finish_hex();

private:
    // Compresses `nblocks` consecutive 64-byte blocks into `state`.
    using CompressFn = void (*)(std::uint32_t* state, const std::byte* blocks, std::size_t nblocks);

    CompressFn m_compress;
    std::array<std::uint32_t, 8> m_state;
    std::array<std::byte, 64> m_block;
    std::size_t m_buffered = 0; // bytes of m_block in use, 0 to 63 between calls
    std::uint64_t m_length = 0; // message bytes fed so far
};

// The SHA-256 digest of a file's whole contents as 64 lowercase hexadecimal
// digits, read in 1 MiB pieces into a page-aligned buffer that each thread
// keeps for all the files it hashes. A file of 8 MiB or more is read a piece
// ahead on a thread of its own, so that reading and hashing overlap. Errors
// are the OS error of the open or read that failed, without context:
// callers add the path.
Result<std::string> hash_file(const std::filesystem::path& path, Sha256Impl impl = Sha256Impl::Auto);

// Feeds the first `length` bytes of a file to `hasher`, as hash_file reads
// them (stopping with "cancelled" likewise). A file shorter than `length`
// fails with "unexpected end of file".
Result<void> hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, Sha256& hasher,
                              const CancelFlag& cancel);

// The same, stopping with the error "cancelled" when `cancel` is set: it is
// looked at before every piece, so a large file stops within one read.
Result<std::string> hash_file(const std::filesystem::path& path, const CancelFlag& cancel,
                              Sha256Impl impl = Sha256Impl::Auto);

// One file for hash_files: a number of the caller's and its path, which
// must stay valid until the file is done.
struct FileToHash {
    std::size_t id;
    const std::filesystem::path* path;
};

// Hashes the files `next` hands out (until it returns nothing) on this
// thread, two at a time, so that their blocks are compressed side by side
// (Sha256::update_pair). `done` is called once for each file, in any order,
// with its digest or the error of the open or read that failed, or
// "cancelled" once `cancel` is set, which is looked at before every read.
// Each file is read in hash_file's 1 MiB pieces, on this thread, which
// holds two buffers.
void hash_files(const std::function<std::optional<FileToHash>()>& next,
                const std::function<void(std::size_t id, Result<std::string> digest)>& done, const CancelFlag& cancel);

// A digest and the number of bytes it was taken over.
struct FileDigest {
    std::string sha256;
    std::uint64_t size = 0;
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// hash_file that also counts the bytes it hashed, for publishing: the size
// belongs to the same read as the digest, even when the file grows, shrinks
// or is rewritten meanwhile, or its reported length is not its content
// (files under /proc report 0). Errors as hash_file's.
Result<FileDigest> hash_file_with_size(const std::filesystem::path& path, Sha256Impl impl = Sha256Impl::Auto);
Result<FileDigest> hash_file_with_size(const std::filesystem::path& path, const CancelFlag& cancel,
                                       Sha256Impl impl = Sha256Impl::Auto);

} // namespace launcher
