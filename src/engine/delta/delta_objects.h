#pragma once

// The delta site's per-file objects: a chunked file's chunk list, and the
// groups it is cut into (engine/delta/delta_grouping.h), each an object of its
// own, one zstd frame named by the SHA-256 of its stored bytes
// (engine/delta/delta_framing.h). A launcher fetches the list of a file that
// differs, compares each group's identity with the groups of its own
// files, and fetches only the group objects it lacks; a group names where
// each of its chunks lies in the site's packs.
//
// Chunk list ("KVL1"): magic, varint file size, varint chunk count, varint
// group count, then per group its 32-byte identity, the 32-byte SHA-256 of
// the group object, varint its stored size, varint chunk count, varint
// byte length.
//
// Group ("KVG1"): magic, varint pack count, per pack its 32-byte SHA-256
// and varint size, varint chunk count, per chunk its 32-byte SHA-256,
// varint size, varint pack (index into the group's packs), varint offset
// in the pack, varint compressed size (one zstd frame).
//
// Encoding takes plain records and checks nothing (the publisher reads
// what it wrote back through the parser); parsing checks everything, caps
// before allocating. No I/O.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/manifest/chunker.h"
#include "engine/delta/delta_framing.h"
#include "engine/delta/delta_grouping.h"
#include "engine/delta/delta_wire.h"

namespace launcher {

// Limits of a site, from its top document (engine/delta/delta_top.h): how its
// files were cut and their chunks grouped. Both valid.
struct DeltaLimits {
    ChunkLimits chunking;
    GroupLimits grouping;
};

// The most bytes a pack may hold: a publisher writes about 32 MiB, and
// offsets and lengths in packs stay well inside 64 bits.
inline constexpr std::uint64_t MAX_PACK_SIZE = std::uint64_t{1} << 32;

// A chunked file's chunk list as the index or the top document names it.
struct ListRef {
    ObjectRef object{};
    std::uint64_t chunks = 0;

    friend bool operator==(const ListRef&, const ListRef&) = default;
};

// One group of a chunk list.
struct ListGroup {
    Sha256Digest identity{}; // GroupIdentity over its chunks
    ObjectRef object{};      // the group object
    std::uint32_t chunks = 0;
    std::uint64_t bytes = 0; // the file bytes its chunks hold

    friend bool operator==(const ListGroup&, const ListGroup&) = default;
};

struct ChunkList {
    std::uint64_t file_size = 0;
    std::uint64_t chunks = 0;
    std::vector<ListGroup> groups;

    friend bool operator==(const ChunkList&, const ChunkList&) = default;
};

// One chunk of a group: its digest and size, and where its one zstd frame
// lies in a pack.
struct GroupChunk {
    Sha256Digest sha256{};
    std::uint64_t size = 0;
    std::uint32_t pack = 0; // index into ChunkGroup::packs
    std::uint64_t offset = 0;
    std::uint64_t compressed_size = 0;

    friend bool operator==(const GroupChunk&, const GroupChunk&) = default;
};

struct ChunkGroup {
    std::vector<ObjectRef> packs; // each pack's digest and size
    std::vector<GroupChunk> chunks;

    friend bool operator==(const ChunkGroup&, const ChunkGroup&) = default;
};

std::vector<std::byte> encode_chunk_list(const ChunkList& list);
std::vector<std::byte> encode_group(const ChunkGroup& group);

// Reads a chunk list's bytes (decompressed). Besides the varints'
// (wire::Reader), refuses, naming the field as "groups[3].bytes": a magic
// other than KVL1 ("the object is not a chunk list", "chunk list version
// {} is not one this launcher reads"); a chunk count above MAX_FILE_CHUNKS
// or one that the chunking limits cannot cut the file's size into; more
// groups than chunks or than the bytes left can hold (before allocating);
// a group of 0 chunks or more than the grouping's max, or fewer than its
// min but for the last; a group's bytes outside what its chunks can hold;
// a stored size of 0 or above the bound of a group of its chunks; groups
// that do not add up to the list's chunks or the file's bytes; bytes after
// the last group.
Result<ChunkList> parse_chunk_list(std::span<const std::byte> raw, const DeltaLimits& limits);

// Reads a group's bytes (decompressed): a magic other than KVG1; no pack,
// more than MAX_GROUP_CHUNKS or than the bytes left hold; a pack size of 0
// or above MAX_PACK_SIZE; no chunk, more than the grouping's max or than
// the bytes left hold; a chunk size of 0 or above the chunking's max; a
// pack index past the packs; a compressed size of 0 or above zstd's bound
// for the chunk; a frame that does not lie inside its pack; a pack no
// chunk lies in; bytes after the last chunk.
Result<ChunkGroup> parse_group(std::span<const std::byte> raw, const DeltaLimits& limits);

// Whether `chunks` chunks within `limits` can make a file of `size` bytes:
// each at most max, all but the last at least min.
bool chunk_count_fits(std::uint64_t chunks, std::uint64_t size, const ChunkLimits& limits);

// The most bytes the list of a file of `chunks` chunks may decompress to.
std::uint64_t max_chunk_list_size(std::uint64_t chunks, const GroupLimits& grouping);
// The most bytes a group of `chunks` chunks may decompress to.
std::uint64_t max_group_size(std::uint64_t chunks);

// The stored list `ref` names, for a file of `file_size` bytes: checked by
// its name, decompressed within max_chunk_list_size, parsed, and refused
// when it is "for a file of {} bytes, not {}" or "holds {} chunks, not the
// {} its reference names".
Result<ChunkList> open_chunk_list(std::span<const std::byte> stored, const ListRef& ref, std::uint64_t file_size,
                                  const DeltaLimits& limits);

// Whether the group is the last of its file's list: only there may the
// last chunk be smaller than the chunking's min.
enum class GroupPlace : std::uint8_t { Inner, Last };

// The stored group `entry` names, checked by its name, decompressed within
// max_group_size, parsed, and held to the entry: its chunk count, its
// bytes, its identity; each chunk at least the chunking's min, but the
// file's last.
Result<ChunkGroup> open_group(std::span<const std::byte> stored, const ListGroup& entry, GroupPlace place,
                              const DeltaLimits& limits);

} // namespace launcher
