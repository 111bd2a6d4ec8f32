// Content-defined cuts with a gear hash; the rule is in the header.

#include "engine/manifest/chunker.h"

#include <algorithm>
#include <bit>

namespace launcher {

namespace {

// Every value here is part of the cut rule: changing a constant or shift gives other hashes, so
// the same file would no longer cut into the chunks a publisher listed.
constexpr std::array<std::uint64_t, 256> make_gear() {
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = 0;
    for (auto& g : gear) {
        state += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        g = z ^ (z >> 31);
    }
    return gear;
}

// The test for n <= 0 is needed because shifting a 64-bit value by 64 is undefined. A zero mask
// matches any hash, so it would cut at the first byte looked at.
constexpr std::uint64_t top_bits(int n) { return n <= 0 ? 0 : ~std::uint64_t{0} << (64 - n); }

constexpr std::uint32_t LARGEST_CHUNK = 64u << 20;

} // namespace

const std::array<std::uint64_t, 256> CHUNK_GEAR = make_gear();

bool valid_chunk_limits(const ChunkLimits& l) {
    return l.min >= 64 && l.min <= l.avg && l.avg <= l.max && l.max <= LARGEST_CHUNK && l.avg >= 256 &&
           std::has_single_bit(l.avg);
}

Chunker::Chunker(const ChunkLimits& limits) : m_limits(limits) {
    // For an avg of 131072 the bit width is 18, so bits is 17 and the masks take the top 19 and 15
    // bits. The max with 1 keeps an avg of 0 from making bits negative.
    const int bits = std::bit_width(std::max<std::uint32_t>(limits.avg, 1)) - 1;
    m_mask_small = top_bits(bits + 2);
    m_mask_large = top_bits(bits - 2);
}

std::optional<std::size_t> Chunker::next_cut(std::span<const std::byte> data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::uint64_t size = data.size();
    std::uint64_t i = 0;
    std::uint64_t length = m_length;
    std::uint64_t hash = m_hash;
    // Clearing the members here makes the next call start a new chunk, so the caller must pass the
    // bytes after the cut again.
    auto cut_at = [&](std::uint64_t end) {
        m_length = 0;
        m_hash = 0;
        return std::optional<std::size_t>(static_cast<std::size_t>(end));
    };

    // The first min bytes are taken unseen.
    if (length < m_limits.min) {
        // The count of skipped bytes carries over between calls, so a min of 32768 fed in pieces
        // of 20000 skips 20000, then 12768.
        const std::uint64_t skip = std::min<std::uint64_t>(m_limits.min - length, size);
        i += skip;
        length += skip;
    }
    // Up to avg with the stricter mask, then up to max with the looser.
    const std::uint64_t phases[2][2] = {{m_limits.avg, m_mask_small}, {m_limits.max, m_mask_large}};
    for (const auto& [limit, mask] : phases) {
        // A call that resumes a chunk already past avg goes straight to the looser mask. The test
        // also keeps the unsigned subtraction below from wrapping.
        if (length >= limit)
            continue;
        const std::uint64_t stop = i + std::min<std::uint64_t>(limit - length, size - i);
        const std::uint64_t start = i;
        for (; i < stop; ++i) {
            hash = (hash << 1) + CHUNK_GEAR[bytes[i]];
            // Byte i belongs to the chunk it ends, hence i + 1.
            if ((hash & mask) == 0)
                return cut_at(i + 1);
        }
        length += i - start;
        // A chunk that reaches max exactly where the data ends is not saved as pending but falls
        // through to the cut below.
        if (i == size && length < m_limits.max) {
            m_length = length;
            m_hash = hash;
            return std::nullopt;
        }
    }
    if (length >= m_limits.max)
        return cut_at(i);
    m_length = length;
    m_hash = hash;
    return std::nullopt;
}

} // namespace launcher
