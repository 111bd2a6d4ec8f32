// Content-defined groups of chunks and their identities.

#include "engine/delta/delta_grouping.h"

#include <array>

namespace launcher {

// `avg` must be at least 1 because ends_group divides by it; it may lie below `min`.
bool valid_group_limits(const GroupLimits& limits) {
    return limits.min >= 1 && limits.min <= limits.max && limits.max <= MAX_GROUP_CHUNKS && limits.avg >= 1 &&
           limits.avg <= limits.max;
}

// `count` includes `chunk` itself. Only the digest and the count decide, so the same run of chunks
// from a group's start is cut alike in any list.
bool ends_group(const Sha256Digest& chunk, std::uint32_t count, const GroupLimits& limits) {
    if (count >= limits.max)
        return true;
    if (count < limits.min)
        return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::uint64_t{chunk[i]} << (8 * i);
    // True for about one digest in `avg`: a first byte of 12 and seven zeros give v = 12, which
    // ends a group at avg 4, while 13 does not.
    return v % limits.avg == 0;
}

void GroupIdentity::add(const Sha256Digest& chunk, std::uint64_t size) {
    // 32 digest bytes, then the size in little-endian order: 258 is stored as 2, 1 and six zeros.
    std::array<std::byte, 40> record;
    for (std::size_t i = 0; i < chunk.size(); ++i)
        record[i] = std::byte{chunk[i]};
    for (std::size_t i = 0; i < 8; ++i)
        record[32 + i] = static_cast<std::byte>(size >> (8 * i));
    m_hasher.update(record);
}

Sha256Digest GroupIdentity::finish() {
    const std::string hex = m_hasher.finish_hex();
    m_hasher = Sha256();
    return *digest_from_hex(hex);
}

GroupCut ChunkGrouper::take() {
    // Finishing also resets the hasher, so the next group starts afresh along with the counters
    // below.
    GroupCut cut{m_identity.finish(), m_chunks, m_bytes};
    m_chunks = 0;
    m_bytes = 0;
    return cut;
}

std::optional<GroupCut> ChunkGrouper::add(const Sha256Digest& chunk, std::uint64_t size) {
    m_identity.add(chunk, size);
    ++m_chunks;
    m_bytes += size;
    if (!ends_group(chunk, m_chunks, m_limits))
        return std::nullopt;
    return take();
}

// The leftover group may hold fewer than `min` chunks.
std::optional<GroupCut> ChunkGrouper::finish() {
    if (m_chunks == 0)
        return std::nullopt;
    return take();
}

} // namespace launcher
