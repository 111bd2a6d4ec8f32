#pragma once

// Content-defined groups of a file's chunks: the unit a launcher fetches a
// chunk list by. A chunk list (engine/delta/delta_objects.h) names each group by
// an identity digest that a launcher can work out from the chunks of its
// own files, so it fetches only the groups it does not already hold. The
// rule that cuts a file's chunk sequence into groups is chosen by the
// chunks' digests, as the chunker's by the bytes: an edit that changes a
// few chunks changes the group or two around them, and the groups after
// it are found again.
//
// The rule ("cdg-sha-v1") is part of the published format: a group ends
// after a chunk whose digest's first 8 bytes, read as a little-endian
// 64-bit number v, give v % avg == 0 once the group holds at least `min`
// chunks, or when it holds `max`; the last group ends with the file.
//
// No I/O. A ChunkGrouper belongs to one thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/delta/delta_wire.h"
#include "engine/manifest/sha256.h"

namespace launcher {

// The one grouping rule this launcher knows.
inline constexpr std::string_view GROUP_ALGORITHM = "cdg-sha-v1";

// The most chunks one group may hold: a group object stays a few hundred
// KiB at most, read whole.
inline constexpr std::uint32_t MAX_GROUP_CHUNKS = 4096;

struct GroupLimits {
    std::uint32_t min = 0;
    std::uint32_t avg = 0;
    std::uint32_t max = 0;

    friend bool operator==(const GroupLimits&, const GroupLimits&) = default;
};

// The limits a publisher groups with. A list entry takes about 70 bytes and
// a group's chunk record about 40, and an edit refetches the group or two
// around it: for a file of N chunks and E edits the bytes are about
// 70 N / g + 1.5 E g 40, least at g = sqrt(70 N / 60 E), 56 for a 1 GiB
// pack at 16 KiB chunks with 24 edits. A group holds min - 1 + avg chunks
// on average, less those cut at max: 77.6 here, 2.3 % cut at max.
inline constexpr GroupLimits DEFAULT_GROUP_LIMITS{16, 64, 256};

// 1 <= min <= max <= MAX_GROUP_CHUNKS and 1 <= avg <= max.
bool valid_group_limits(const GroupLimits& limits);

// Whether the group ends after a chunk with digest `chunk` that makes it
// `count` chunks long.
bool ends_group(const Sha256Digest& chunk, std::uint32_t count, const GroupLimits& limits);

// A group's identity: SHA-256 over each of its chunks in order, as its
// 32-byte digest followed by its size as 8 bytes little-endian.
class GroupIdentity {
public:
    void add(const Sha256Digest& chunk, std::uint64_t size);
    // The digest; the hasher starts again for the next group.
    Sha256Digest finish();

private:
    Sha256 m_hasher;
};

// One group as the rule cut it.
struct GroupCut {
    Sha256Digest identity{};
    std::uint32_t chunks = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const GroupCut&, const GroupCut&) = default;
};

// Cuts a chunk sequence into groups as it is fed, one chunk at a time,
// holding nothing of a group but its running digest and counts.
class ChunkGrouper {
public:
    // `limits` must be valid.
    explicit ChunkGrouper(const GroupLimits& limits) : m_limits(limits) {}

    // Takes the next chunk: the group it ends, if it ends one.
    std::optional<GroupCut> add(const Sha256Digest& chunk, std::uint64_t size);

    // The end of the sequence: the last group, when any chunk is left in
    // it. The grouper then starts a new sequence.
    std::optional<GroupCut> finish();

private:
    GroupCut take();

    GroupLimits m_limits;
    GroupIdentity m_identity;
    std::uint32_t m_chunks = 0;
    std::uint64_t m_bytes = 0;
};

} // namespace launcher
