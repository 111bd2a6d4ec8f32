// Chunk lists and groups: their binary form, read with every count checked.

#include "engine/delta/delta_objects.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/manifest/manifest.h"

namespace launcher {

namespace {

// Writes chunk lists and groups as bytes and parses them back under the limits it is given. The
// parsers hold each count against a cap and the bytes left before allocating, then check fields
// against each other and against totals. open_chunk_list and open_group add the outer steps:
// unpack the stored object under a size bound, parse it, and compare it with the entry that named
// it. A list's entries are what open_group later takes, so trust runs from the reference to the
// list and from there to its groups.
constexpr std::string_view LIST_MAGIC = "KVL1";
constexpr std::string_view GROUP_MAGIC = "KVG1";

// Bounds of the encoded records, for checking a count against the bytes
// left before allocating, and for the most an object may decompress to.
constexpr std::uint64_t LIST_HEADER_MAX = 4 + 3 * wire::MAX_VARINT_BYTES;
// Two digests and three varints of at least one byte each, 67 bytes. It has to stay a true
// minimum, or parse_chunk_list would refuse lists that are valid.
constexpr std::uint64_t LIST_ENTRY_MIN = 32 + 32 + 3;
constexpr std::uint64_t LIST_ENTRY_MAX = 32 + 32 + 3 * wire::MAX_VARINT_BYTES;
constexpr std::uint64_t GROUP_HEADER_MAX = 4 + 2 * wire::MAX_VARINT_BYTES;
constexpr std::uint64_t PACK_ENTRY_MIN = 32 + 1;
constexpr std::uint64_t PACK_ENTRY_MAX = 32 + wire::MAX_VARINT_BYTES;
// A digest and four varints: size, pack, offset and compressed size.
constexpr std::uint64_t CHUNK_ENTRY_MIN = 32 + 4;
constexpr std::uint64_t CHUNK_ENTRY_MAX = 32 + 4 * wire::MAX_VARINT_BYTES;

// `last` relaxes two minimums, because the file may end before its final group or its final chunk
// is full. The sums over all groups are left to parse_chunk_list.
Result<void> read_list_group(wire::Reader& in, std::size_t g, bool last, const DeltaLimits& limits,
                             ListGroup& group) {
    auto field = [g](std::string_view name) { return fmt::format("groups[{}].{}", g, name); };
    std::uint64_t stored = 0, chunks = 0;
    if (!in.digest(group.identity))
        return in.error(field("identity"));
    if (!in.digest(group.object.sha256))
        return in.error(field("object"));
    if (!in.varint(stored))
        return in.error(field("storedSize"));
    if (!in.varint(chunks))
        return in.error(field("chunks"));
    if (!in.varint(group.bytes))
        return in.error(field("bytes"));
    const GroupLimits& grouping = limits.grouping;
    // The file's end can cut the last group short, but it still holds a chunk, which also keeps
    // chunks - 1 below from wrapping.
    const std::uint64_t least = last ? 1 : grouping.min;
    if (chunks < least || chunks > grouping.max)
        return Error::msg(fmt::format("{} {} is not from {} to {}", field("chunks"), chunks, least, grouping.max));
    const ChunkLimits& chunking = limits.chunking;
    // Only the file's final chunk may be under the minimum, and it has at least 1 byte. With a min
    // of 4096, 3 chunks hold at least 12288 bytes, or 2 * 4096 + 1 = 8193 in the last group.
    const std::uint64_t fewest = last ? (chunks - 1) * chunking.min + 1 : chunks * chunking.min;
    const std::uint64_t most = chunks * chunking.max;
    if (group.bytes < fewest || group.bytes > most)
        return Error::msg(fmt::format("{} {} is not what {} chunks hold: {} to {}", field("bytes"), group.bytes,
                                      chunks, fewest, most));
    // `stored` is the compressed size, so it is held to zstd's bound for the largest encoding a
    // group of this many chunks can have.
    const std::uint64_t bound = zstd_bound(max_group_size(chunks));
    if (stored == 0 || stored > bound)
        return Error::msg(fmt::format("{} {} is not from 1 to {}", field("storedSize"), stored, bound));
    group.object.size = stored;
    // Lossless, as the count was found to be at most grouping.max, itself 32 bits wide.
    group.chunks = static_cast<std::uint32_t>(chunks);
    return {};
}

// Needs group.packs to be read already, as the chunk names its pack by position there.
Result<void> read_group_chunk(wire::Reader& in, std::size_t c, const ChunkGroup& group, const DeltaLimits& limits,
                              GroupChunk& chunk) {
    auto field = [c](std::string_view name) { return fmt::format("chunks[{}].{}", c, name); };
    std::uint64_t pack = 0;
    if (!in.digest(chunk.sha256))
        return in.error(field("sha256"));
    if (!in.varint(chunk.size))
        return in.error(field("size"));
    if (!in.varint(pack))
        return in.error(field("pack"));
    if (!in.varint(chunk.offset))
        return in.error(field("offset"));
    if (!in.varint(chunk.compressed_size))
        return in.error(field("compressedSize"));
    // Accepts a size below the chunking's min, because a group read alone does not show whether it
    // ends the file; open_group, which is told its place, applies that rule.
    if (chunk.size == 0 || chunk.size > limits.chunking.max)
        return Error::msg(fmt::format("{} {} is not from 1 to {}", field("size"), chunk.size, limits.chunking.max));
    // Must stand before the lookup of the pack's size below, which would otherwise read past the
    // table.
    if (pack >= group.packs.size())
        return Error::msg(fmt::format("{} {} is past the group's {} packs", field("pack"), pack, group.packs.size()));
    const std::uint64_t bound = zstd_bound(chunk.size);
    if (chunk.compressed_size == 0 || chunk.compressed_size > bound)
        return Error::msg(fmt::format("{} {} is not from 1 to {}, zstd's bound for {} bytes",
                                      field("compressedSize"), chunk.compressed_size, bound, chunk.size));
    const std::uint64_t pack_size = group.packs[pack].size;
    // Testing the offset first keeps the subtraction from wrapping. A chunk may end exactly at the
    // end of its pack: offset 60 with 40 bytes fits a pack of 100.
    if (chunk.offset > pack_size || chunk.compressed_size > pack_size - chunk.offset)
        return Error::msg(fmt::format("{} {} and its {} bytes run past the {} bytes of packs[{}]", field("offset"),
                                      chunk.offset, chunk.compressed_size, pack_size, pack));
    chunk.pack = static_cast<std::uint32_t>(pack);
    return {};
}

Result<void> read_group_packs(wire::Reader& in, ChunkGroup& group) {
    std::uint64_t count = 0;
    if (!in.varint(count))
        return in.error("packs");
    // A group never needs more packs than chunks, since parse_group refuses a pack that no chunk
    // uses.
    if (count == 0 || count > MAX_GROUP_CHUNKS)
        return Error::msg(fmt::format("packs {} is not from 1 to {}", count, MAX_GROUP_CHUNKS));
    // Divides the bytes left where multiplying the count could overflow for larger caps, and does
    // so before the resize: 100 bytes left have room for 100 / 33 = 3 packs.
    if (count > in.left() / PACK_ENTRY_MIN)
        return Error::msg(fmt::format("{} packs cannot fit in the {} bytes left", count, in.left()));
    group.packs.resize(static_cast<std::size_t>(count));
    for (std::size_t p = 0; p < group.packs.size(); ++p) {
        ObjectRef& pack = group.packs[p];
        if (!in.digest(pack.sha256))
            return in.error(fmt::format("packs[{}].sha256", p));
        if (!in.varint(pack.size))
            return in.error(fmt::format("packs[{}].size", p));
        if (pack.size == 0 || pack.size > MAX_PACK_SIZE)
            return Error::msg(fmt::format("packs[{}].size {} is not from 1 to {}", p, pack.size, MAX_PACK_SIZE));
    }
    return {};
}

} // namespace

// Asks whether `size` can be cut into this many chunks, all but the last holding min to max bytes
// and the last 1 to max. With min 4 and max 16, 40 bytes take 3 to 10 chunks: 2 hold only 32, and
// 11 would need more than 10 * 4 = 40. A size of 0 fits no count.
bool chunk_count_fits(std::uint64_t chunks, std::uint64_t size, const ChunkLimits& limits) {
    // Refusing 0 keeps chunks - 1 from wrapping, and the cap bounds the products below.
    if (chunks == 0 || chunks > MAX_FILE_CHUNKS)
        return false;
    return size <= chunks * limits.max && (chunks - 1) * limits.min < size;
}

std::uint64_t max_chunk_list_size(std::uint64_t chunks, const GroupLimits& grouping) {
    chunks = std::min<std::uint64_t>(chunks, MAX_FILE_CHUNKS);
    // Every group but the last holds at least grouping.min chunks, so 100 chunks at a min of 16
    // make at most 100 / 16 + 1 = 7 groups. The outer min covers small cases, as 5 chunks at a min
    // of 1 make 5 groups and not 6; the inner max avoids dividing by 0.
    const std::uint64_t groups = std::min<std::uint64_t>(chunks, chunks / std::max<std::uint32_t>(grouping.min, 1) + 1);
    return LIST_HEADER_MAX + groups * LIST_ENTRY_MAX;
}

std::uint64_t max_group_size(std::uint64_t chunks) {
    chunks = std::min<std::uint64_t>(chunks, MAX_GROUP_CHUNKS);
    // The worst case gives each chunk a pack of its own, hence one pack entry for every chunk
    // entry.
    return GROUP_HEADER_MAX + chunks * (PACK_ENTRY_MAX + CHUNK_ENTRY_MAX);
}

// Checks nothing: list.chunks and list.file_size must already be the sums over the groups, or
// parse_chunk_list refuses the result. The order of the fields here must match the order it reads
// them in.
std::vector<std::byte> encode_chunk_list(const ChunkList& list) {
    std::vector<std::byte> out;
    out.reserve(LIST_HEADER_MAX + list.groups.size() * LIST_ENTRY_MAX);
    wire::put_bytes(out, LIST_MAGIC);
    wire::put_varint(out, list.file_size);
    wire::put_varint(out, list.chunks);
    wire::put_varint(out, list.groups.size());
    for (const ListGroup& group : list.groups) {
        wire::put_digest(out, group.identity);
        wire::put_digest(out, group.object.sha256);
        wire::put_varint(out, group.object.size);
        wire::put_varint(out, group.chunks);
        wire::put_varint(out, group.bytes);
    }
    return out;
}

// Packs go before chunks because the parser checks each chunk's position against the pack table. A
// chunk's `pack` is an index into group.packs, so reordering the packs means renumbering the
// chunks.
std::vector<std::byte> encode_group(const ChunkGroup& group) {
    std::vector<std::byte> out;
    out.reserve(GROUP_HEADER_MAX + group.packs.size() * PACK_ENTRY_MAX + group.chunks.size() * CHUNK_ENTRY_MAX);
    wire::put_bytes(out, GROUP_MAGIC);
    wire::put_varint(out, group.packs.size());
    for (const ObjectRef& pack : group.packs) {
        wire::put_digest(out, pack.sha256);
        wire::put_varint(out, pack.size);
    }
    wire::put_varint(out, group.chunks.size());
    for (const GroupChunk& chunk : group.chunks) {
        wire::put_digest(out, chunk.sha256);
        wire::put_varint(out, chunk.size);
        wire::put_varint(out, chunk.pack);
        wire::put_varint(out, chunk.offset);
        wire::put_varint(out, chunk.compressed_size);
    }
    return out;
}

// Judges the list by itself and by `limits`; whether it is the list of the file in question is for
// open_chunk_list to say.
Result<ChunkList> parse_chunk_list(std::span<const std::byte> raw, const DeltaLimits& limits) {
    wire::Reader in(raw);
    if (auto magic = wire::read_magic(in, LIST_MAGIC, "chunk list"); !magic)
        return std::move(magic).error();
    ChunkList list;
    std::uint64_t count = 0;
    if (!in.varint(list.file_size))
        return in.error("fileSize");
    if (!in.varint(list.chunks))
        return in.error("chunks");
    if (!in.varint(count))
        return in.error("groups");
    if (list.chunks > MAX_FILE_CHUNKS)
        return Error::msg(fmt::format("the list holds {} chunks, more than {}", list.chunks, MAX_FILE_CHUNKS));
    const ChunkLimits& chunking = limits.chunking;
    // Rules out a list of 0 chunks too, so the range for the group count below is never empty.
    if (!chunk_count_fits(list.chunks, list.file_size, chunking))
        return Error::msg(fmt::format("{} chunks cannot make a file of {} bytes within the chunking limits {}/{}/{}",
                                      list.chunks, list.file_size, chunking.min, chunking.avg, chunking.max));
    // Each group holds at least one chunk, so there cannot be more groups than chunks.
    if (count == 0 || count > list.chunks)
        return Error::msg(fmt::format("groups {} is not from 1 to the list's {} chunks", count, list.chunks));
    if (count > in.left() / LIST_ENTRY_MIN)
        return Error::msg(fmt::format("{} groups cannot fit in the {} bytes left", count, in.left()));
    list.groups.resize(static_cast<std::size_t>(count));
    std::uint64_t chunks = 0, bytes = 0;
    for (std::size_t g = 0; g < list.groups.size(); ++g) {
        // Only the entry at the end of the list gets the looser minimums of a last group.
        if (auto read = read_list_group(in, g, g + 1 == list.groups.size(), limits, list.groups[g]); !read)
            return std::move(read).error();
        chunks += list.groups[g].chunks;
        bytes += list.groups[g].bytes;
    }
    // Each entry was within its own limits, but only the sums show that the groups together make
    // up exactly this file.
    if (chunks != list.chunks)
        return Error::msg(fmt::format("groups add up to {} chunks, not the list's {}", chunks, list.chunks));
    if (bytes != list.file_size)
        return Error::msg(fmt::format("groups add up to {} bytes, not the file's {}", bytes, list.file_size));
    if (auto end = wire::read_end(in, "chunk list"); !end)
        return std::move(end).error();
    return list;
}

Result<ChunkGroup> parse_group(std::span<const std::byte> raw, const DeltaLimits& limits) {
    wire::Reader in(raw);
    if (auto magic = wire::read_magic(in, GROUP_MAGIC, "group"); !magic)
        return std::move(magic).error();
    ChunkGroup group;
    if (auto packs = read_group_packs(in, group); !packs)
        return std::move(packs).error();
    std::uint64_t count = 0;
    if (!in.varint(count))
        return in.error("chunks");
    // No check against grouping.min here: the last group of a file may be shorter, and open_group
    // compares the count with the list's entry instead.
    if (count == 0 || count > limits.grouping.max)
        return Error::msg(fmt::format("chunks {} is not from 1 to {}", count, limits.grouping.max));
    if (count > in.left() / CHUNK_ENTRY_MIN)
        return Error::msg(fmt::format("{} chunks cannot fit in the {} bytes left", count, in.left()));
    group.chunks.resize(static_cast<std::size_t>(count));
    std::vector<bool> used(group.packs.size());
    for (std::size_t c = 0; c < group.chunks.size(); ++c) {
        if (auto read = read_group_chunk(in, c, group, limits, group.chunks[c]); !read)
            return std::move(read).error();
        // Within range, because read_group_chunk has refused any position past the pack table.
        used[group.chunks[c].pack] = true;
    }
    // With 3 packs and chunks that use only packs 0 and 2, this reports packs[1].
    if (auto unused = std::find(used.begin(), used.end(), false); unused != used.end())
        return Error::msg(fmt::format("packs[{}] holds none of the group's chunks", unused - used.begin()));
    if (auto end = wire::read_end(in, "group"); !end)
        return std::move(end).error();
    return group;
}

// Ties a list to the file it is wanted for. A well-formed list of another file would pass
// parse_chunk_list, so the size and chunk count are compared with what the caller knows.
Result<ChunkList> open_chunk_list(std::span<const std::byte> stored, const ListRef& ref, std::uint64_t file_size,
                                  const DeltaLimits& limits) {
    // The cap on the unpacked size comes from the chunk count in the reference, since the list's
    // own count is not readable yet.
    auto raw = open_object(stored, ref.object, max_chunk_list_size(ref.chunks, limits.grouping));
    if (!raw)
        return std::move(raw).error();
    auto list = parse_chunk_list(*raw, limits);
    if (!list)
        return std::move(list).error();
    if (list->file_size != file_size)
        return Error::msg(fmt::format("the list is for a file of {} bytes, not {}", list->file_size, file_size));
    if (list->chunks != ref.chunks)
        return Error::msg(
            fmt::format("the list holds {} chunks, not the {} its reference names", list->chunks, ref.chunks));
    return list;
}

// `place` must be Last only for the final group of a file, as it alone lets a chunk be smaller
// than the minimum. The entry comes from a parsed list, and the group must match its count, bytes
// and identity.
Result<ChunkGroup> open_group(std::span<const std::byte> stored, const ListGroup& entry, GroupPlace place,
                              const DeltaLimits& limits) {
    auto raw = open_object(stored, entry.object, max_group_size(entry.chunks));
    if (!raw)
        return std::move(raw).error();
    auto group = parse_group(*raw, limits);
    if (!group)
        return std::move(group).error();
    if (group->chunks.size() != entry.chunks)
        return Error::msg(
            fmt::format("the group holds {} chunks, not the {} its list names", group->chunks.size(), entry.chunks));
    GroupIdentity identity;
    std::uint64_t bytes = 0;
    for (std::size_t c = 0; c < group->chunks.size(); ++c) {
        const GroupChunk& chunk = group->chunks[c];
        // Both must hold: the group ends the file and this is its final chunk. A short chunk
        // earlier in the last group is still refused.
        const bool file_end = place == GroupPlace::Last && c + 1 == group->chunks.size();
        if (!file_end && chunk.size < limits.chunking.min)
            return Error::msg(fmt::format("chunks[{}].size {} is below the chunking's min {}", c, chunk.size,
                                          limits.chunking.min));
        // Fed in the group's own order, because the identity is a running hash: the same chunks in
        // another order give another digest.
        identity.add(chunk.sha256, chunk.size);
        bytes += chunk.size;
    }
    if (bytes != entry.bytes)
        return Error::msg(fmt::format("the group holds {} bytes, not the {} its list names", bytes, entry.bytes));
    // The object's digest covers how the group is stored, packs and offsets included, while the
    // identity covers only its chunks' digests and sizes. Without this test a list could pair an
    // identity with a group of other chunks of equal count and total size.
    if (identity.finish() != entry.identity)
        return Error::msg("the group's chunks are not the ones its list names: their identity differs");
    return group;
}

} // namespace launcher
