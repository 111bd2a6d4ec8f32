#pragma once

// The delta site's index: every file of a release (those under system/
// too) with its size and SHA-256, and for a file that is not fetched whole
// where its content lies: its chunk list (engine/delta/delta_objects.h), or, for
// a file smaller than the smallest chunk, its one zstd frame in a pack.
// One object, one zstd frame named by the SHA-256 of its stored bytes
// (engine/delta/delta_framing.h), fetched only when the top document names
// another index than the one the launcher kept.
//
// "KVX1": magic, varint file count, varint total bytes, varint pack count,
// per pack its 32-byte SHA-256 and varint size; then the records, each:
// varint bytes shared with the path before it, varint suffix length, the
// suffix (UTF-8), varint size, 32-byte SHA-256, varint flags (bit 0: a
// chunk list follows, 32-byte SHA-256, varint stored size, varint chunk
// count; bit 1: packed, varint pack index, varint offset, varint
// compressed size; bit 2: an address of its own, varint length and bytes).
//
// Records come in strictly increasing order of index_order_key, so that
// two paths Windows would take for one file lie side by side, and a reader
// refuses them holding only the path before. A path is written in its
// plain form, components joined by '/'.
//
// IndexReader reads the records one at a time from the stored object,
// decompressing as it goes: it holds one record, the pack table and a
// window of the decompressed bytes, whatever the client's size. No I/O; a
// reader belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/delta/delta_framing.h"
#include "engine/delta/delta_objects.h"
#include "engine/delta/delta_wire.h"

namespace launcher {

// The most records an index may hold: twenty times the largest client
// measured (200,000 files). Each takes at least 36 bytes.
inline constexpr std::uint64_t MAX_INDEX_FILES = std::uint64_t{1} << 22;
// The most bytes an index may decompress to: MAX_INDEX_FILES of about 250
// bytes each. It is read as a stream, never held whole.
inline constexpr std::uint64_t MAX_INDEX_SIZE = std::uint64_t{1} << 30;
// The longest path a record may have, in bytes: Linux's PATH_MAX. It bounds
// a record, so that the reader's window always holds a whole one.
inline constexpr std::size_t MAX_INDEX_PATH_BYTES = 4096;
// The longest address of its own: what common servers take in a request
// line.
inline constexpr std::size_t MAX_INDEX_URL_BYTES = 8192;
// The most packs an index may name: 2 TiB of packs at the publisher's
// 32 MiB.
inline constexpr std::uint64_t MAX_INDEX_PACKS = std::uint64_t{1} << 16;

// Where a file smaller than the smallest chunk lies: one zstd frame in a
// pack of the index's pack table.
struct PackedFile {
    std::uint32_t pack = 0;
    std::uint64_t offset = 0;
    std::uint64_t compressed_size = 0;

    friend bool operator==(const PackedFile&, const PackedFile&) = default;
};

struct IndexRecord {
    std::string path;
    std::uint64_t size = 0;
    Sha256Digest sha256{};
    std::optional<ListRef> list{};
    std::optional<PackedFile> packed{};
    std::optional<std::string> url{};

    friend bool operator==(const IndexRecord&, const IndexRecord&) = default;
};

struct IndexHeader {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0; // the files' sizes added up
    std::vector<ObjectRef> packs;

    friend bool operator==(const IndexHeader&, const IndexHeader&) = default;
};

// The index as the top document names it: the stored object, and the
// size it decompresses to.
struct IndexRef {
    ObjectRef object{};
    std::uint64_t raw_size = 0;

    friend bool operator==(const IndexRef&, const IndexRef&) = default;
};

// Where the content of a file that is not fetched whole lies, as the
// index and the top document give it: a chunk list, or one zstd frame in
// a pack of `pack_size` bytes.
struct PackedRange {
    std::uint64_t pack_size = 0;
    std::uint64_t offset = 0;
    std::uint64_t compressed_size = 0;
};

// The rules both hold such a file to, as the text that follows the
// entry's name ("records[3]", "files[3]"): a list for a file smaller than
// the chunking's min (" has a chunk list for {} bytes, less than the
// chunking's min {}"), a chunk count the limits cannot cut the size into
// (".list.chunks …"), a list's stored size of 0 or above the bound of a
// list of that many chunks (".list.size …"); a packed file of 0 bytes or
// not smaller than the min (" is packed with {} bytes: …"), a compressed
// size of 0 or above zstd's bound (".packed.size …"), a frame not inside
// its pack (".packed.offset …"); both at once. Nothing when it keeps them.
std::optional<std::string> file_source_problem(std::uint64_t size, const std::optional<ListRef>& list,
                                               const std::optional<PackedRange>& packed, const DeltaLimits& limits);

// The fewest bytes an index of `files` records takes: what a rawSize must
// at least be.
std::uint64_t min_index_size(std::uint64_t files);

// The key records are ordered by: the path with ASCII letters lowered and
// every other letter as Windows compares it (windows_case_key), compared
// byte by byte.
std::string index_order_key(std::string_view path);

// Puts records in the index's order.
void sort_index_records(std::vector<IndexRecord>& records);

// The index's bytes (before compression) for `records`, which must be in
// the index's order; nothing is checked (the publisher reads what it wrote
// back with IndexReader).
std::vector<std::byte> encode_index(const IndexHeader& header, std::span<const IndexRecord> records);

class IndexReader {
public:
    // The stored index `ref` names, checked by its name and size first,
    // then read as a stream of exactly ref.raw_size bytes (at most
    // MAX_INDEX_SIZE). `stored` must outlive the reader. `limits`: the top
    // document's. Reads the header.
    static Result<IndexReader> open(std::span<const std::byte> stored, const IndexRef& ref,
                                    const DeltaLimits& limits);
    // An index's bytes as encode_index gives them, which must outlive the
    // reader.
    static Result<IndexReader> open_raw(std::span<const std::byte> raw, const DeltaLimits& limits);

    IndexReader(IndexReader&&) noexcept;
    IndexReader& operator=(IndexReader&&) noexcept;
    ~IndexReader();

    const IndexHeader& header() const { return m_header; }

    // Reads the next record (record() then gives it): false once every
    // record was read and the end checked. Refuses, naming the field as
    // "records[7].size" (and varints as wire::Reader does): a path that is
    // not UTF-8, longer than MAX_INDEX_PATH_BYTES, not in its plain form,
    // out of order, or that breaks manifest_path_problem ("records[{}].path
    // {} escapes the client root"); two paths for one file, as the manifest
    // words it ("duplicates a client destination", "cannot be created on
    // Windows: it names the file of records[{}].path {} in another letter
    // case"); unknown flags; a list with a packed frame; a list for a file
    // smaller than the chunking's min, with a chunk count the limits cannot
    // cut its size into, or a stored size above the bound of such a list; a
    // packed file of 0 bytes or not smaller than the min, past the pack
    // table or its pack, or above zstd's bound; an address of its own that
    // is empty, longer than MAX_INDEX_URL_BYTES, not UTF-8, or holding a
    // control character or a space; records whose sizes do not add up to
    // the header's bytes; bytes after the last record.
    Result<bool> next();
    const IndexRecord& record() const { return m_record; }

private:
    struct Stream;

    IndexReader(std::unique_ptr<Stream> stream, std::span<const std::byte> raw, std::uint64_t raw_size,
                const DeltaLimits& limits);

    Result<void> read_header();
    Result<void> read_record();
    Result<void> check_record() const;
    Result<void> check_path(const std::string& key) const;
    Result<void> fill(std::size_t want);
    wire::Reader window() const;
    void consume(const wire::Reader& in);

    std::unique_ptr<Stream> m_stream; // null: the bytes are all in m_view
    std::vector<std::byte> m_buffer;
    std::span<const std::byte> m_view; // decompressed bytes not yet read
    std::uint64_t m_offset = 0;        // in the index, of m_view's first byte
    std::uint64_t m_raw_size = 0;
    DeltaLimits m_limits;
    IndexHeader m_header;
    std::uint64_t m_read = 0;  // records read
    std::uint64_t m_bytes = 0; // their sizes added up
    IndexRecord m_record;
    std::string m_key;      // index_order_key of m_record.path
    std::string m_previous; // the path before m_record's
};

} // namespace launcher
