#pragma once

// Content-defined chunking: cuts a byte stream at places its content
// chooses, so that an insertion or a deletion moves the cuts near it and no
// others, and the chunks after it are found again in the old file.
//
// The cut rule is part of the published format: a publisher and every
// launcher must cut the same file into the same chunks. It is FastCDC's
// (Xia et al., USENIX ATC 2016) with normalised chunking at level 2:
//
//   - A chunk starts with hash = 0. Its first `min` bytes are taken without
//     looking at them.
//   - For each further byte b: hash = (hash << 1) + GEAR[b] (mod 2^64).
//     After adding the byte that makes the chunk n bytes long, the chunk
//     ends there when (hash & mask) == 0, where mask is the top
//     bits(avg) + 2 bits of the 64 while n <= avg, and the top
//     bits(avg) - 2 bits from then on; bits(avg) is the base-2 logarithm
//     of avg (a power of two).
//   - A chunk that reaches `max` bytes ends there; the last chunk ends with
//     the stream.
//
// The top bits of the hash depend on the last 64 bytes, the window that
// decides a cut. GEAR is 256 numbers from SplitMix64 started at 0: for
// i = 0..255, state += 0x9E3779B97F4A7C15; z = state;
// z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9; z = (z ^ (z >> 27)) *
// 0x94D049BB133111EB; GEAR[i] = z ^ (z >> 31).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace launcher {

struct ChunkLimits {
    std::uint32_t min = 0;
    std::uint32_t avg = 0;
    std::uint32_t max = 0;

    bool operator==(const ChunkLimits&) const = default;
};

// The limits a publisher cuts with unless told otherwise, from
// bench/chunk_bench.sh on six 1 GiB pack-like pairs (half noise, half data
// zstd -19 shrinks 3.6 times; eight 64 KiB overwrites, a 100 KiB insertion,
// a 1 MiB deletion). Each change costs its own bytes and about two average
// chunks, so the chunks an update fetches grow with avg (compressed, means
// of the six: 32K 0.95 MiB, 64K 1.6, 128K 2.1, 256K 3.5; rsync's literal
// data 0.91), while the chunk lists every check fetches in the manifest
// shrink with it (82 bytes a chunk: 2.2, 1.1, 0.57, 0.28 MiB per GiB of
// client). Lists counted, 64K and 128K cost a 1 GiB update the same (2.6
// MiB); 128K halves a 20 GiB client's manifest (11 MiB, well inside the
// 64 MiB limit) and its chunk files (144,000), and compressed one by one its
// chunks come to 1.038 times zstd -19 of the whole file on a first install
// (64K 1.048, 32K 1.059). min = avg / 4 and max = avg * 4: a larger min
// finds the old cuts later (64K/128K/256K: 12 % more bytes), a smaller one
// cuts 11 % slower for 4 % fewer, and a smaller max cuts by size rather than
// by content (1.3 % of the chunks at 256K).
inline constexpr ChunkLimits DEFAULT_CHUNK_LIMITS{32 * 1024, 128 * 1024, 512 * 1024};

// Limits a publisher may use: 64 <= min <= avg <= max <= 64 MiB, and avg a
// power of two of at least 256.
bool valid_chunk_limits(const ChunkLimits& limits);

extern const std::array<std::uint64_t, 256> CHUNK_GEAR;

// Finds the cuts of one stream, fed in pieces of any size. Not thread-safe.
class Chunker {
public:
    explicit Chunker(const ChunkLimits& limits);

    // Takes bytes of the stream, up to the next cut. Returns how many of
    // `data` end the current chunk when a cut falls among them (the next
    // chunk then starts with the byte after), or nothing when all of
    // `data` went into the current chunk.
    std::optional<std::size_t> next_cut(std::span<const std::byte> data);

    // Bytes taken into the chunk not yet cut: at the end of the stream,
    // the length of its last chunk.
    std::uint64_t pending() const { return m_length; }

    // Forgets the chunk in progress, for a new stream.
    void reset() {
        m_length = 0;
        m_hash = 0;
    }

private:
    ChunkLimits m_limits;
    std::uint64_t m_mask_small = 0; // before avg: cuts are rarer
    std::uint64_t m_mask_large = 0; // from avg on: cuts are likelier
    std::uint64_t m_length = 0;
    std::uint64_t m_hash = 0;
};

} // namespace launcher
