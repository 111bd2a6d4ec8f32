// SHA-256: the portable kernel, the dispatcher, and hashing files.

#include "engine/manifest/sha256.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/cpus.h"
#include "platform/file.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace launcher {

namespace detail {

// The round constants of FIPS 180-4. Shared with the kernel in
// sha256_x86.cpp, which loads them four at a time.
alignas(16) extern constexpr std::uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#if defined(__x86_64__)
// Defined in sha256_x86.cpp, the one file compiled for the SHA extensions.
void sha256_compress_x86(std::uint32_t* state, const std::byte* blocks, std::size_t nblocks);
void sha256_compress_x86_pair(std::uint32_t* state_a, const std::byte* blocks_a, std::uint32_t* state_b,
                              const std::byte* blocks_b, std::size_t nblocks);
#endif

} // namespace detail

namespace {

using CompressFn = void (*)(std::uint32_t* state, const std::byte* blocks, std::size_t nblocks);

constexpr std::array<std::uint32_t, 8> INITIAL_STATE = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::size_t FILE_BUFFER_SIZE = 1 << 20;
constexpr std::size_t FILE_BUFFER_ALIGNMENT = 4096;

// The helpers below are forced inline: the compression function is one
// straight run of 64 rounds, with every index a constant, so the working
// variables and the message schedule stay in registers and on the stack.

[[gnu::always_inline]] inline std::uint32_t load_be32(const std::byte* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = std::byteswap(v);
    return v;
}

// The sigma functions with their rotations nested, so each needs one copy of
// x rather than three: Σ0 = ror 2 ^ ror 13 ^ ror 22, Σ1 = ror 6 ^ ror 11 ^
// ror 25, σ0 = ror 7 ^ ror 18 ^ shr 3, σ1 = ror 17 ^ ror 19 ^ shr 10.
[[gnu::always_inline]] inline std::uint32_t big_sigma0(std::uint32_t x) {
    return std::rotr(std::rotr(std::rotr(x, 9) ^ x, 11) ^ x, 2);
}
[[gnu::always_inline]] inline std::uint32_t big_sigma1(std::uint32_t x) {
    return std::rotr(std::rotr(std::rotr(x, 14) ^ x, 5) ^ x, 6);
}
[[gnu::always_inline]] inline std::uint32_t small_sigma0(std::uint32_t x) {
    return std::rotr(std::rotr(x, 11) ^ x, 7) ^ (x >> 3);
}
[[gnu::always_inline]] inline std::uint32_t small_sigma1(std::uint32_t x) {
    return std::rotr(std::rotr(x, 2) ^ x, 17) ^ (x >> 10);
}

// Message word I of the block. The schedule lives in a window of sixteen
// words: word I replaces word I - 16, which no later round needs.
template <int I>
[[gnu::always_inline]] inline std::uint32_t schedule(std::uint32_t (&w)[16], const std::byte* block) {
    if constexpr (I < 16)
        w[I] = load_be32(block + 4 * I);
    else
        w[I % 16] += small_sigma1(w[(I - 2) % 16]) + w[(I - 7) % 16] + small_sigma0(w[(I - 15) % 16]);
    return w[I % 16];
}

// One round. Instead of shifting the eight working variables along, callers
// rename them: the d and h updated here are the next round's e and a.
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next
// round's b ^ c, so it is carried over in `b_xor_c` rather than recomputed.
[[gnu::always_inline]] inline void round(std::uint32_t a, std::uint32_t b, std::uint32_t& d, std::uint32_t e,
                                         std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t& b_xor_c,
                                         std::uint32_t k_plus_w) {
    h += k_plus_w + big_sigma1(e) + (g ^ (e & (f ^ g)));
    d += h;
    std::uint32_t a_xor_b = a ^ b;
    h += big_sigma0(a) + (b ^ (a_xor_b & b_xor_c));
    b_xor_c = a_xor_b;
}

// Rounds I to I + 7; afterwards every variable has its role back.
template <int I>
[[gnu::always_inline]] inline void eight_rounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                                                std::uint32_t& e, std::uint32_t& f, std::uint32_t& g, std::uint32_t& h,
                                                std::uint32_t& b_xor_c, std::uint32_t (&w)[16],
                                                const std::byte* block) {
    using detail::SHA256_K;
    round(a, b, d, e, f, g, h, b_xor_c, SHA256_K[I + 0] + schedule<I + 0>(w, block));
    round(h, a, c, d, e, f, g, b_xor_c, SHA256_K[I + 1] + schedule<I + 1>(w, block));
    round(g, h, b, c, d, e, f, b_xor_c, SHA256_K[I + 2] + schedule<I + 2>(w, block));
    round(f, g, a, b, c, d, e, b_xor_c, SHA256_K[I + 3] + schedule<I + 3>(w, block));
    round(e, f, h, a, b, c, d, b_xor_c, SHA256_K[I + 4] + schedule<I + 4>(w, block));
    round(d, e, g, h, a, b, c, b_xor_c, SHA256_K[I + 5] + schedule<I + 5>(w, block));
    round(c, d, f, g, h, a, b, b_xor_c, SHA256_K[I + 6] + schedule<I + 6>(w, block));
    round(b, c, e, f, g, h, a, b_xor_c, SHA256_K[I + 7] + schedule<I + 7>(w, block));
}

void compress_portable(std::uint32_t* state, const std::byte* blocks, std::size_t nblocks) {
    for (; nblocks > 0; --nblocks, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        std::uint32_t b_xor_c = b ^ c;
        std::uint32_t w[16];
        eight_rounds<0>(a, b, c, d, e, f, g, h, b_xor_c, w, blocks);
        eight_rounds<8>(a, b, c, d, e, f, g, h, b_xor_c, w, blocks);
        eight_rounds<16>(a, b, c, d, e, f, g, h, b_xor_c, w, blocks);
        eight_rounds<24>(a, b, c, d, e, f, g, h, b_xor_c, w, blocks);
        eight_rounds<32>(a, b, c, d, e, f, g, h, b_xor_c, w, blocks);
        eight_rounds<40>(a, b, c, d, e, f, g, h, b_xor_c, w, blocks);
        eight_rounds<48>(a, b, c, d, e, f, g, h, b_xor_c, w, blocks);
        eight_rounds<56>(a, b, c, d, e, f, g, h, b_xor_c, w, blocks);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The kernel for `impl`. Auto looks at the CPU once, on first use, and keeps
// the answer for the life of the process.
CompressFn compress_for(Sha256Impl impl) {
    switch (impl) {
    case Sha256Impl::Auto: {
        static const CompressFn best = sha256_extensions_available() ? compress_for(Sha256Impl::ShaExtensions)
                                                                     : compress_portable;
        return best;
    }
    case Sha256Impl::Portable: return compress_portable;
    case Sha256Impl::ShaExtensions:
        assert(sha256_extensions_available() && "the CPU lacks the SHA extensions");
#if defined(__x86_64__)
        return detail::sha256_compress_x86;
#else
        return compress_portable;
#endif
    }
    return compress_portable;
}

} // namespace

bool sha256_extensions_available() {
#if defined(__x86_64__)
    static const bool available = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
            return false;
        bool vector_ops = (ecx & bit_SSSE3) && (ecx & bit_SSE4_1);
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
            return false;
        return vector_ops && (ebx & bit_SHA);
    }();
    return available;
#else
    return false;
#endif
}

Sha256::Sha256(Sha256Impl impl) : m_compress(compress_for(impl)), m_state(INITIAL_STATE), m_block{} {}

void Sha256::update(std::span<const std::byte> data) {
    m_length += data.size();
    if (m_buffered > 0) {
        std::size_t take = std::min(m_block.size() - m_buffered, data.size());
        std::ranges::copy(data.first(take), m_block.begin() + static_cast<std::ptrdiff_t>(m_buffered));
        m_buffered += take;
        data = data.subspan(take);
        if (m_buffered < m_block.size())
            return;
        m_compress(m_state.data(), m_block.data(), 1);
    }
    if (std::size_t whole = data.size() / 64; whole > 0) {
        m_compress(m_state.data(), data.data(), whole);
        data = data.subspan(whole * 64);
    }
    std::ranges::copy(data, m_block.begin());
    m_buffered = data.size();
}

void Sha256::update_pair(Sha256& a, std::span<const std::byte> data_a, Sha256& b,
                         std::span<const std::byte> data_b) {
#if defined(__x86_64__)
    // Side by side only from block boundaries: bytes held over from an
    // earlier update would have to be joined first.
    if (a.m_compress == detail::sha256_compress_x86 && b.m_compress == detail::sha256_compress_x86 &&
        a.m_buffered == 0 && b.m_buffered == 0) {
        std::size_t whole = std::min(data_a.size(), data_b.size()) / 64;
        if (whole > 0) {
            detail::sha256_compress_x86_pair(a.m_state.data(), data_a.data(), b.m_state.data(), data_b.data(), whole);
            a.m_length += whole * 64;
            b.m_length += whole * 64;
            data_a = data_a.subspan(whole * 64);
            data_b = data_b.subspan(whole * 64);
        }
    }
#endif
    a.update(data_a);
    b.update(data_b);
}

void Sha256::update_both(Sha256& a, Sha256& b, std::span<const std::byte> data) {
    const std::size_t to_a = std::min(data.size(), (64 - a.m_buffered) % 64);
    const std::size_t to_b = std::min(data.size(), (64 - b.m_buffered) % 64);
    a.update(data.first(to_a));
    b.update(data.first(to_b));
    update_pair(a, data.subspan(to_a), b, data.subspan(to_b));
}

void Sha256::update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }

std::string Sha256::finish_hex() {
    std::uint64_t bit_length = m_length * 8;

    // 0x80, then zeros up to 56 bytes into a block; a block already holding
    // 56 or more bytes gets a whole extra one.
    std::array<std::byte, 72> padding{};
    padding[0] = std::byte{0x80};
    update(std::span(padding).first(m_buffered < 56 ? 56 - m_buffered : 120 - m_buffered));

    std::array<std::byte, 8> length_be;
    for (std::size_t i = 0; i < 8; ++i)
        length_be[i] = static_cast<std::byte>(bit_length >> (56 - 8 * i));
    update(length_be);
    assert(m_buffered == 0);

    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (std::size_t i = 0; i < 64; ++i)
        hex[i] = DIGITS[(m_state[i / 8] >> (28 - 4 * (i % 8))) & 0xf];
    return hex;
}

namespace {

std::byte* new_file_buffer() {
    return static_cast<std::byte*>(::operator new(FILE_BUFFER_SIZE, std::align_val_t{FILE_BUFFER_ALIGNMENT}));
}

void delete_file_buffer(std::byte* p) { ::operator delete(p, std::align_val_t{FILE_BUFFER_ALIGNMENT}); }

// Read buffers kept between hashes, so that hashing many small files does
// not allocate and fault in a megabyte for each. At most one a core is
// kept; more are only ever in use while more threads hash at once. (Not a
// buffer per thread in thread-local storage: with MinGW's emulated TLS the
// destructor of such a buffer frees it after its storage is gone.)
class SpareBuffers {
public:
    SpareBuffers(const SpareBuffers&) = delete;
    SpareBuffers& operator=(const SpareBuffers&) = delete;
    ~SpareBuffers() {
        for (std::byte* p : m_spare)
            delete_file_buffer(p);
    }

    static SpareBuffers& instance() {
        static SpareBuffers spares;
        return spares;
    }

    std::byte* take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_spare.empty()) {
                std::byte* p = m_spare.back();
                m_spare.pop_back();
                return p;
            }
        }
        return new_file_buffer();
    }

    void give_back(std::byte* p) {
        {
            std::lock_guard lock(m_mutex);
            if (m_spare.size() < m_limit) {
                m_spare.push_back(p);
                return;
            }
        }
        delete_file_buffer(p);
    }

private:
    SpareBuffers() : m_limit(platform::available_cpus()) {}

    std::mutex m_mutex;
    std::vector<std::byte*> m_spare;
    std::size_t m_limit;
};

// The read buffer of one hash. It starts on a page boundary: the kernel
// copies cached pages into a page-aligned buffer with its fastest copy, and
// into one that starts a few bytes past a boundary (where malloc puts large
// blocks) several times slower on some processors, which was a third of the
// time of hashing a warm file there. Reads are not cleared first: each read
// overwrites what it uses. bench/hash_bench compares layouts and sizes; from
// 256 KiB to 4 MiB they read alike, so the size stays at 1 MiB.
class FileBuffer {
public:
    FileBuffer() : m_data(SpareBuffers::instance().take()) {}
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    ~FileBuffer() { SpareBuffers::instance().give_back(m_data); }

    std::span<std::byte> span() const { return {m_data, FILE_BUFFER_SIZE}; }

private:
    std::byte* m_data;
};

// The next piece of `file` in `buffer`: empty at the end of the file.
Result<std::span<const std::byte>> read_piece(platform::File& file, std::span<std::byte> buffer) {
    auto n = file.read(buffer);
    if (!n)
        return std::move(n.error());
    return std::span<const std::byte>(buffer.first(*n));
}

// Files from this size on are read a buffer ahead of their hashing.
constexpr std::uint64_t READ_AHEAD_MIN = 8 * 1024 * 1024;

// Reads a file on a thread of its own, a buffer ahead of the caller, so
// that reading and hashing a large file overlap: here, reading a warm 1 GiB
// file takes 0.12 s of system time, which one after the other adds to the
// 0.67 s of hashing it.
class ReadAhead {
public:
    ReadAhead(platform::File& file, const CancelFlag& cancel)
        : m_file(file), m_cancel(cancel), m_reader([this] { run(); }) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_reader.join();
    }

    // The next piece of the file, empty at its end, or the error of its
    // read; valid until the next call.
    Result<std::span<const std::byte>> next() {
        std::unique_lock lock(m_mutex);
        if (m_given) {
            m_read[m_turn].reset(); // the caller is done with it: read into it again
            m_turn ^= 1;
            m_changed.notify_all();
        }
        m_changed.wait(lock, [&] { return m_read[m_turn].has_value(); });
        m_given = true;
        const Result<std::size_t>& n = *m_read[m_turn];
        if (!n)
            return n.error();
        return std::span<const std::byte>(m_buffers[m_turn].span().first(*n));
    }

private:
    void run() {
        for (std::size_t turn = 0;; turn ^= 1) {
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopping || !m_read[turn]; });
                if (m_stopping)
                    return;
            }
            Result<std::size_t> n =
                is_cancelled(m_cancel) ? Error::msg("cancelled") : m_file.read(m_buffers[turn].span());
            const bool last = !n || *n == 0;
            {
                std::lock_guard lock(m_mutex);
                m_read[turn] = std::move(n);
            }
            m_changed.notify_all();
            if (last)
                return;
        }
    }

    platform::File& m_file;
    const CancelFlag& m_cancel;
    std::array<FileBuffer, 2> m_buffers;
    std::array<std::optional<Result<std::size_t>>, 2> m_read; // a buffer's read, once done
    std::size_t m_turn = 0; // the buffer the caller gets next
    bool m_given = false;   // the caller holds m_buffers[m_turn]
    bool m_stopping = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_reader; // last: it starts once the rest is made
};

} // namespace

Result<void> hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, Sha256& hasher,
                              const CancelFlag& cancel) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file)
        return std::move(file.error());
    FileBuffer lease;
    std::span<std::byte> buffer = lease.span();
    while (length > 0) {
        if (is_cancelled(cancel))
            return Error::msg("cancelled");
        auto n = file->read(buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()))));
        if (!n)
            return std::move(n.error());
        if (*n == 0)
            return Error::msg("unexpected end of file");
        hasher.update(buffer.first(*n));
        length -= *n;
    }
    return {};
}

void hash_files(const std::function<std::optional<FileToHash>()>& next,
                const std::function<void(std::size_t id, Result<std::string> digest)>& done, const CancelFlag& cancel) {
    struct Slot {
        std::size_t id = 0;
        std::optional<platform::File> file; // none while the slot is free
        Sha256 sha;
        FileBuffer lease;
        std::span<const std::byte> pending; // read and not hashed yet
    };
    bool more = true;
    auto finish = [&](Slot& slot, Result<std::string> digest) {
        slot.file.reset();
        done(slot.id, std::move(digest));
    };
    // Gives the slot bytes to hash: from its file, or from the next one
    // when that ends. It stays empty only when no file is left.
    auto fill = [&](Slot& slot) {
        while (slot.pending.empty()) {
            if (!slot.file) {
                auto task = more ? next() : std::nullopt;
                if (!task) {
                    more = false;
                    return;
                }
                slot.id = task->id;
                auto file = platform::File::open(*task->path, platform::OpenMode::Read);
                if (!file) {
                    done(task->id, std::move(file).error());
                    continue;
                }
                slot.file = std::move(*file);
                slot.sha = Sha256();
            }
            if (is_cancelled(cancel)) {
                finish(slot, Error::msg("cancelled"));
                continue;
            }
            auto n = slot.file->read(slot.lease.span());
            if (!n)
                finish(slot, std::move(n).error());
            else if (*n == 0)
                finish(slot, slot.sha.finish_hex());
            else
                slot.pending = slot.lease.span().first(*n);
        }
    };

    std::array<Slot, 2> slots;
    Slot& a = slots[0];
    Slot& b = slots[1];
    for (;;) {
        fill(a);
        fill(b);
        if (a.pending.empty() && b.pending.empty())
            return;
        if (a.pending.empty() || b.pending.empty()) {
            // One file left.
            Slot& last = a.pending.empty() ? b : a;
            last.sha.update(std::exchange(last.pending, {}));
        } else if (std::size_t n = std::min(a.pending.size(), b.pending.size()) / 64 * 64; n > 0) {
            // Whole blocks of both, side by side.
            Sha256::update_pair(a.sha, a.pending.first(n), b.sha, b.pending.first(n));
            a.pending = a.pending.subspan(n);
            b.pending = b.pending.subspan(n);
        } else {
            // Less than a block, at the end of a file: on its own.
            Slot& shorter = a.pending.size() < b.pending.size() ? a : b;
            shorter.sha.update(std::exchange(shorter.pending, {}));
        }
    }
}

Result<std::string> hash_file(const std::filesystem::path& path, Sha256Impl impl) {
    return hash_file(path, CancelFlag{}, impl);
}

Result<std::string> hash_file(const std::filesystem::path& path, const CancelFlag& cancel, Sha256Impl impl) {
    auto digest = hash_file_with_size(path, cancel, impl);
    if (!digest)
        return std::move(digest).error();
    return std::move(digest->sha256);
}

Result<FileDigest> hash_file_with_size(const std::filesystem::path& path, Sha256Impl impl) {
    return hash_file_with_size(path, CancelFlag{}, impl);
}

Result<FileDigest> hash_file_with_size(const std::filesystem::path& path, const CancelFlag& cancel, Sha256Impl impl) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file)
        return std::move(file.error());

    // A large file is read a buffer ahead on another thread; a small one
    // here, where a thread would cost more than it saves.
    std::optional<ReadAhead> ahead;
    std::optional<FileBuffer> lease;
    if (auto length = file->size(); length && *length >= READ_AHEAD_MIN)
        ahead.emplace(*file, cancel);
    else
        lease.emplace();
    Sha256 hasher(impl);
    std::uint64_t size = 0;
    for (;;) {
        if (is_cancelled(cancel))
            return Error::msg("cancelled");
        auto piece = ahead ? ahead->next() : read_piece(*file, lease->span());
        if (!piece)
            return std::move(piece.error());
        if (piece->empty())
            break;
        hasher.update(*piece);
        size += piece->size();
    }
    return FileDigest{hasher.finish_hex(), size};
}

} // namespace launcher
