// The index of a delta site, written whole and read a record at a time.

#include "engine/delta/delta_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "base/windows_case.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/safe_path.h"

namespace launcher {

namespace {

// Encodes a delta index into one run of bytes and reads such bytes back, refusing what breaks the
// format's rules. Writing goes through sort_index_records and then encode_index, which stores a
// path as the part that differs from the one before. Reading starts with open or open_raw, which
// take in the header and pack table; next() then parses a record, checks it and only then counts
// it. The parsers share one window of bytes: fill() tops it up, window() gives a cursor over it
// and consume() drops what the cursor passed, in that order.
constexpr std::string_view INDEX_MAGIC = "KVX1";

constexpr std::uint64_t FLAG_LIST = 1;
constexpr std::uint64_t FLAG_PACKED = 2;
constexpr std::uint64_t FLAG_URL = 4;
// A new flag has to join this mask, RECORD_MAX, and the matching places in encode_index and
// read_record, or the reader refuses the record or loses its place in the bytes.
constexpr std::uint64_t KNOWN_FLAGS = FLAG_LIST | FLAG_PACKED | FLAG_URL;

constexpr std::size_t V = wire::MAX_VARINT_BYTES;
// The magic and the three varints after it: files, bytes and pack count.
constexpr std::size_t HEADER_MAX = 4 + 3 * V;
constexpr std::size_t PACK_ENTRY_MIN = 32 + 1;
constexpr std::size_t PACK_ENTRY_MAX = 32 + V;
// A record: shared and suffix lengths, size, digest, flags.
constexpr std::size_t RECORD_MIN = 1 + 1 + 1 + 32 + 1;
// Counts the list and the packed frame both, though a record may carry only one, so it is an upper
// bound and not an exact maximum. The terms follow the order of the fields in encode_index.
constexpr std::size_t RECORD_MAX =
    2 * V + MAX_INDEX_PATH_BYTES + V + 32 + V + (32 + 2 * V) + 3 * V + V + MAX_INDEX_URL_BYTES;

// Decompressed bytes the reader holds: many records a refill.
constexpr std::size_t WINDOW = 256 * 1024;
// fill() is asked for up to RECORD_MAX bytes and can hold no more than the buffer; with a smaller
// window its loop would run out of room before a long record was whole.
static_assert(WINDOW >= RECORD_MAX);

// Counts equal leading bytes and stops at the end of the shorter string: "data/a.bin" and
// "data/b.bin" share 5. The cut may fall inside a UTF-8 character, which is why the reader checks
// the rebuilt path for UTF-8 and not the suffix.
std::size_t shared_prefix(std::string_view a, std::string_view b) {
    const auto [at, _] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(at - a.begin());
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there, compare below
// 0x20, and every non-ASCII address would be refused.
bool fit_for_address(std::string_view url) {
    return is_valid_utf8(url) &&
           std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

} // namespace

// Works on plain values, so the caller looks up the pack's size beforehand. A file with neither a
// list nor a frame passes whatever its size. The first broken rule is the one reported.
std::optional<std::string> file_source_problem(std::uint64_t size, const std::optional<ListRef>& list,
                                               const std::optional<PackedRange>& packed, const DeltaLimits& limits) {
    const ChunkLimits& chunking = limits.chunking;
    if (list && packed)
        return " has both a chunk list and a packed frame";
    if (list) {
        if (size < chunking.min)
            return fmt::format(" has a chunk list for {} bytes, less than the chunking's min {}", size, chunking.min);
        // Comes before the bound below, which is worked out from the chunk count and so means
        // something only for a count that fits the file.
        if (!chunk_count_fits(list->chunks, size, chunking))
            return fmt::format(".list.chunks {} cannot make a file of {} bytes within the chunking limits {}/{}/{}",
                               list->chunks, size, chunking.min, chunking.avg, chunking.max);
        const std::uint64_t bound = zstd_bound(max_chunk_list_size(list->chunks, limits.grouping));
        if (list->object.size == 0 || list->object.size > bound)
            return fmt::format(".list.size {} is not from 1 to {}", list->object.size, bound);
    }
    if (packed) {
        // Only files below the smallest chunk are packed whole, so a packed
        // frame never decompresses to more than the min.
        if (size == 0 || size >= chunking.min)
            return fmt::format(" is packed with {} bytes: only files of 1 to {} bytes are", size, chunking.min - 1);
        const std::uint64_t bound = zstd_bound(size);
        if (packed->compressed_size == 0 || packed->compressed_size > bound)
            return fmt::format(".packed.size {} is not from 1 to {}, zstd's bound for {} bytes",
                               packed->compressed_size, bound, size);
        // The offset is compared first so that the subtraction cannot wrap. With a pack of 100
        // bytes, offset 90 and a frame of 20, only 10 bytes are left and the frame is refused.
        if (packed->offset > packed->pack_size || packed->compressed_size > packed->pack_size - packed->offset)
            return fmt::format(".packed.offset {} and its {} bytes run past the {} bytes of its pack", packed->offset,
                               packed->compressed_size, packed->pack_size);
    }
    return std::nullopt;
}

// Magic, three one-byte varints and 36 bytes a record: 2 files need at least 4 + 3 + 72 = 79
// bytes. Capping the count keeps the product from overflowing for an absurd number of files.
std::uint64_t min_index_size(std::uint64_t files) {
    return INDEX_MAGIC.size() + 3 + std::min(files, MAX_INDEX_FILES) * RECORD_MIN;
}

std::string index_order_key(std::string_view path) { return windows_case_key(path); }

// Works out each key once, sorts positions by key and then moves the records into place; an order
// of {2, 0, 1} puts the third record first. Records with equal keys end up in no set order, and
// the reader refuses such a pair anyway.
void sort_index_records(std::vector<IndexRecord>& records) {
    std::vector<std::string> keys;
    keys.reserve(records.size());
    for (const IndexRecord& record : records)
        keys.push_back(index_order_key(record.path));
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<IndexRecord> sorted;
    sorted.reserve(records.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(records[i]));
    records = std::move(sorted);
}

// Writes the header's counts as given, so header.files and header.bytes must already agree with
// the records: next() stops by the one and compares its sum with the other.
std::vector<std::byte> encode_index(const IndexHeader& header, std::span<const IndexRecord> records) {
    std::vector<std::byte> out;
    wire::put_bytes(out, INDEX_MAGIC);
    wire::put_varint(out, header.files);
    wire::put_varint(out, header.bytes);
    wire::put_varint(out, header.packs.size());
    for (const ObjectRef& pack : header.packs) {
        wire::put_digest(out, pack.sha256);
        wire::put_varint(out, pack.size);
    }
    // Empty for the first record, which therefore shares 0 bytes and is written in full. Later it
    // views a path inside `records`, which stays put during the loop.
    std::string_view previous;
    for (const IndexRecord& record : records) {
        const std::size_t shared = shared_prefix(previous, record.path);
        wire::put_varint(out, shared);
        wire::put_varint(out, record.path.size() - shared);
        wire::put_bytes(out, std::string_view(record.path).substr(shared));
        wire::put_varint(out, record.size);
        wire::put_digest(out, record.sha256);
        // The flags go before the optional parts because the reader learns from them which parts
        // follow. Those parts come as list, packed, url, the order read_record takes them in.
        wire::put_varint(out, (record.list ? FLAG_LIST : 0) | (record.packed ? FLAG_PACKED : 0) |
                                  (record.url ? FLAG_URL : 0));
        if (record.list) {
            wire::put_digest(out, record.list->object.sha256);
            wire::put_varint(out, record.list->object.size);
            wire::put_varint(out, record.list->chunks);
        }
        if (record.packed) {
            wire::put_varint(out, record.packed->pack);
            wire::put_varint(out, record.packed->offset);
            wire::put_varint(out, record.packed->compressed_size);
        }
        if (record.url) {
            wire::put_varint(out, record.url->size());
            wire::put_bytes(out, *record.url);
        }
        previous = record.path;
    }
    return out;
}

struct IndexReader::Stream {
    ObjectStream object;
};

IndexReader::IndexReader(std::unique_ptr<Stream> stream, std::span<const std::byte> raw, std::uint64_t raw_size,
                         const DeltaLimits& limits)
    : m_stream(std::move(stream)), m_view(raw), m_raw_size(raw_size), m_limits(limits) {
    // Sized once and never grown, so m_view can point into it. For raw bytes it stays empty and
    // m_view covers the caller's memory.
    if (m_stream)
        m_buffer.resize(WINDOW);
}

// Defaulted here, where Stream is complete, since unique_ptr needs the whole type to delete it. A
// move keeps m_view valid: the vector hands over its heap block, and the view points into that
// block and not into the reader.
IndexReader::IndexReader(IndexReader&&) noexcept = default;
IndexReader& IndexReader::operator=(IndexReader&&) noexcept = default;
IndexReader::~IndexReader() = default;

Result<IndexReader> IndexReader::open(std::span<const std::byte> stored, const IndexRef& ref,
                                      const DeltaLimits& limits) {
    // The stored bytes are matched with their reference before any of them is decompressed or
    // parsed.
    if (auto verified = verify_object(stored, ref.object); !verified)
        return std::move(verified).error();
    if (ref.raw_size > MAX_INDEX_SIZE)
        return Error::msg(fmt::format("the index unpacks to {} bytes, more than {}", ref.raw_size, MAX_INDEX_SIZE));
    auto object = ObjectStream::open(stored, ref.raw_size);
    if (!object)
        return std::move(object).error();
    IndexReader reader(std::make_unique<Stream>(Stream{std::move(*object)}), {}, ref.raw_size, limits);
    if (auto header = reader.read_header(); !header)
        return std::move(header).error();
    return reader;
}

Result<IndexReader> IndexReader::open_raw(std::span<const std::byte> raw, const DeltaLimits& limits) {
    if (raw.size() > MAX_INDEX_SIZE)
        return Error::msg(fmt::format("the index unpacks to {} bytes, more than {}", raw.size(), MAX_INDEX_SIZE));
    IndexReader reader(nullptr, raw, raw.size(), limits);
    if (auto header = reader.read_header(); !header)
        return std::move(header).error();
    return reader;
}

// Makes at least `want` bytes visible, or all that is left of the index if that is less. It may
// move the buffer's contents, so text viewed in an earlier window must be copied before the next
// call.
Result<void> IndexReader::fill(std::size_t want) {
    if (!m_stream)
        return {}; // every byte is in view already
    // m_offset is where the view begins, so the difference counts the unread bytes, those in view
    // included. With 1000 bytes in all, offset 950 and 30 in view, a wish for 100 becomes 50 and
    // at least 20 more are read.
    const std::uint64_t target = std::min<std::uint64_t>(want, m_raw_size - m_offset);
    if (m_view.size() >= target)
        return {};
    std::size_t have = m_view.size();
    // The unread tail lies in this same buffer and may overlap its new place at the front, which
    // memcpy does not allow.
    if (have > 0)
        std::memmove(m_buffer.data(), m_view.data(), have);
    while (have < target) {
        // Offers all the free room and not just what is missing, so that one refill can serve many
        // records.
        auto n = m_stream->object.read(std::span(m_buffer).subspan(have));
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            break; // the stream checked its size; the reader's checks say what is missing
        have += *n;
    }
    m_view = std::span<const std::byte>(m_buffer).first(have);
    return {};
}

// The cursor starts at m_offset, so its offsets count from the start of the index and not of the
// window.
wire::Reader IndexReader::window() const { return wire::Reader(m_view, m_offset); }

// Takes a cursor from window() made since the last fill() or consume(). With m_offset 1000 and the
// cursor at 1036, 36 bytes leave the view and m_offset becomes 1036.
void IndexReader::consume(const wire::Reader& in) {
    const auto n = static_cast<std::size_t>(in.offset() - m_offset);
    m_view = m_view.subspan(n);
    m_offset += n;
}

Result<void> IndexReader::read_header() {
    if (auto filled = fill(HEADER_MAX); !filled)
        return filled;
    wire::Reader in = window();
    if (auto magic = wire::read_magic(in, INDEX_MAGIC, "index"); !magic)
        return magic;
    std::uint64_t packs = 0;
    if (!in.varint(m_header.files))
        return in.error("files");
    if (!in.varint(m_header.bytes))
        return in.error("bytes");
    if (!in.varint(packs))
        return in.error("packs");
    // Both counts are capped before they are multiplied below; at their limits the sum is near 153
    // million, far from overflowing.
    if (m_header.files > MAX_INDEX_FILES)
        return Error::msg(fmt::format("the index holds {} files, more than {}", m_header.files, MAX_INDEX_FILES));
    if (packs > MAX_INDEX_PACKS)
        return Error::msg(fmt::format("the index names {} packs, more than {}", packs, MAX_INDEX_PACKS));
    const std::uint64_t left = m_raw_size - in.offset();
    // Compares the counts with the bytes that could hold them before the pack table is allocated:
    // 3 files and 1 pack need at least 3 * 36 + 33 = 141 bytes.
    if (m_header.files * RECORD_MIN + packs * PACK_ENTRY_MIN > left)
        return Error::msg(fmt::format("{} files and {} packs cannot fit in the {} bytes left", m_header.files, packs,
                                      left));
    // The fixed part has to leave the view before the loop, since each fill() and window() there
    // starts at the view's first byte.
    consume(in);
    m_header.packs.resize(static_cast<std::size_t>(packs));
    for (std::size_t p = 0; p < m_header.packs.size(); ++p) {
        // Asked for on each entry because a long pack table may outgrow the window; while enough
        // bytes are in view the call returns at once.
        if (auto filled = fill(PACK_ENTRY_MAX); !filled)
            return filled;
        wire::Reader entry = window();
        ObjectRef& pack = m_header.packs[p];
        if (!entry.digest(pack.sha256))
            return entry.error(fmt::format("packs[{}].sha256", p));
        if (!entry.varint(pack.size))
            return entry.error(fmt::format("packs[{}].size", p));
        if (pack.size == 0 || pack.size > MAX_PACK_SIZE)
            return Error::msg(fmt::format("packs[{}].size {} is not from 1 to {}", p, pack.size, MAX_PACK_SIZE));
        consume(entry);
    }
    return {};
}

// Parses into m_record, which still holds the record before and supplies the shared part of the
// path. After an error m_record may be a mix of the two, so record() should not be used then. Only
// what is needed to parse is checked here; check_path and check_record judge the rest.
Result<void> IndexReader::read_record() {
    if (auto filled = fill(RECORD_MAX); !filled)
        return filled;
    wire::Reader in = window();
    const std::uint64_t i = m_read;
    auto field = [i](std::string_view name) { return fmt::format("records[{}].{}", i, name); };
    IndexRecord& r = m_record;
    std::uint64_t shared = 0, suffix_size = 0, flags = 0;
    if (!in.varint(shared))
        return in.error(field("shared"));
    if (!in.varint(suffix_size))
        return in.error(field("suffix"));
    // Saved before r.path is cut and extended below; check_path compares with it too. For the
    // first record it is empty, so any shared length but 0 is refused.
    m_previous = r.path;
    if (shared > m_previous.size())
        return Error::msg(fmt::format("{} {} is longer than the path before it, of {} bytes", field("shared"),
                                      shared, m_previous.size()));
    // `shared` is at most the length of an accepted path, so it never exceeds the maximum and the
    // subtraction cannot wrap.
    if (suffix_size > MAX_INDEX_PATH_BYTES - shared)
        return Error::msg(fmt::format("{} of {} bytes is longer than {}", field("path"), shared + suffix_size,
                                      MAX_INDEX_PATH_BYTES));
    std::string_view suffix;
    if (!in.bytes(static_cast<std::size_t>(suffix_size), suffix))
        return in.error(field("suffix"));
    // One encoding for one index: the prefix shared is all there is.
    if (shared < m_previous.size() && !suffix.empty() && suffix.front() == m_previous[shared])
        return Error::msg(fmt::format("{} {} is not all of the path before it that this one starts with",
                                      field("shared"), shared));
    // After "data/a.bin", a shared length of 5 and the suffix "b.bin" give "data/b.bin".
    r.path.resize(static_cast<std::size_t>(shared));
    r.path += suffix;
    if (!in.varint(r.size))
        return in.error(field("size"));
    if (!in.digest(r.sha256))
        return in.error(field("sha256"));
    if (!in.varint(flags))
        return in.error(field("flags"));
    // An unknown bit could announce fields that this code would then take for the start of the
    // next record.
    if ((flags & ~KNOWN_FLAGS) != 0)
        return Error::msg(fmt::format("{} {} holds bits this launcher does not know", field("flags"), flags));
    if ((flags & FLAG_LIST) && (flags & FLAG_PACKED))
        return Error::msg(fmt::format("{} {} gives both a chunk list and a packed frame", field("flags"), flags));
    // m_record is reused, so without these a plain file would keep the list, frame or address of
    // the record before it.
    r.list.reset();
    r.packed.reset();
    r.url.reset();
    if (flags & FLAG_LIST) {
        ListRef& list = r.list.emplace();
        if (!in.digest(list.object.sha256))
            return in.error(field("list.sha256"));
        if (!in.varint(list.object.size))
            return in.error(field("list.size"));
        if (!in.varint(list.chunks))
            return in.error(field("list.chunks"));
    }
    if (flags & FLAG_PACKED) {
        std::uint64_t pack = 0;
        PackedFile& packed = r.packed.emplace();
        if (!in.varint(pack))
            return in.error(field("packed.pack"));
        if (!in.varint(packed.offset))
            return in.error(field("packed.offset"));
        if (!in.varint(packed.compressed_size))
            return in.error(field("packed.size"));
        // check_record uses this index on the pack table without looking again. It also makes the
        // narrowing below lossless, as the table has at most 65536 entries.
        if (pack >= m_header.packs.size())
            return Error::msg(
                fmt::format("{} {} is past the index's {} packs", field("packed.pack"), pack, m_header.packs.size()));
        packed.pack = static_cast<std::uint32_t>(pack);
    }
    if (flags & FLAG_URL) {
        std::uint64_t size = 0;
        std::string_view url;
        if (!in.varint(size))
            return in.error(field("url"));
        if (size == 0 || size > MAX_INDEX_URL_BYTES)
            return Error::msg(fmt::format("{} of {} bytes is not from 1 to {}", field("url"), size, MAX_INDEX_URL_BYTES));
        if (!in.bytes(static_cast<std::size_t>(size), url))
            return in.error(field("url"));
        if (!fit_for_address(url))
            return Error::msg(fmt::format("{} is not UTF-8 without spaces or control characters", field("url")));
        r.url.emplace(url);
    }
    // Reached only once the whole record has parsed; the suffix and address have been copied out
    // of the window by now.
    consume(in);
    return {};
}

// `key` belongs to the new record while m_key still belongs to the one before. As keys must
// strictly rise, comparing neighbours is enough to find a repeated path anywhere in the index.
Result<void> IndexReader::check_path(const std::string& key) const {
    const std::uint64_t i = m_read;
    const std::string& path = m_record.path;
    if (!is_valid_utf8(path))
        return Error::msg(fmt::format("records[{}].path is not UTF-8", i));
    // Which address rule the path is held to depends on whether the record brings a url, so
    // read_record must have set that first.
    if (auto problem = manifest_path_problem(path, m_record.url ? PathAddress::Own : PathAddress::Derived))
        return Error::msg(fmt::format("records[{}].path {} {}", i, quote_path(path), *problem));
    const std::string lower = ascii_lower(path);
    if (destination_key(path) != lower)
        return Error::msg(
            fmt::format("records[{}].path {} is not in its plain form, components joined by '/'", i, quote_path(path)));
    if (i == 0)
        return {};
    // Paths alike but for ASCII case have equal keys as well, so this test must precede the key
    // comparison to give them their own message: "A.txt" after "a.txt" ends here.
    if (lower == ascii_lower(m_previous))
        return Error::msg(fmt::format("records[{}].path {} duplicates a client destination", i, quote_path(path)));
    // Compares bytes as unsigned values, just as the < in sort_index_records does, so writer and
    // reader agree on the order of non-ASCII paths.
    const int order = key.compare(m_key);
    if (order == 0)
        return Error::msg(fmt::format("records[{}].path {} cannot be created on Windows: it names the file of "
                                      "records[{}].path {} in another letter case",
                                      i, quote_path(path), i - 1, quote_path(m_previous)));
    if (order < 0)
        return Error::msg(fmt::format("records[{}].path {} is out of order: it sorts before records[{}].path {}", i,
                                      quote_path(path), i - 1, quote_path(m_previous)));
    return {};
}

Result<void> IndexReader::check_record() const {
    const IndexRecord& r = m_record;
    std::optional<PackedRange> range;
    if (r.packed)
        range = PackedRange{m_header.packs[r.packed->pack].size, r.packed->offset, r.packed->compressed_size};
    if (auto problem = file_source_problem(r.size, r.list, range, m_limits))
        return Error::msg(fmt::format("records[{}]{}", m_read, *problem));
    // Tested before next() adds the size. If the sum wrapped, it could come to match the header's
    // total by accident.
    if (r.size > UINT64_MAX - m_bytes)
        return Error::msg(fmt::format("records[{}].size {} takes the files past 2^64-1 bytes", m_read, r.size));
    return {};
}

// Checks the end once as many records were read as the header says, and otherwise reads one more.
// The counters move on only when a record has passed every check.
Result<bool> IndexReader::next() {
    if (m_read == m_header.files) {
        if (m_bytes != m_header.bytes)
            return Error::msg(fmt::format("records add up to {} bytes, not the index's {}", m_bytes, m_header.bytes));
        // Every record was consumed, so m_offset is where the index ought to end.
        if (m_offset < m_raw_size)
            return Error::msg(fmt::format("{} bytes follow the end of the index at byte {}", m_raw_size - m_offset,
                                          m_offset));
        if (m_stream) {
            // The frame must end here too: the stream checks it gives no more.
            std::array<std::byte, 1> probe;
            auto more = m_stream->object.read(probe);
            if (!more)
                return std::move(more).error();
        }
        return false;
    }
    if (auto read = read_record(); !read)
        return std::move(read).error();
    std::string key = index_order_key(m_record.path);
    if (auto path = check_path(key); !path)
        return std::move(path).error();
    if (auto record = check_record(); !record)
        return std::move(record).error();
    // Replaced only now because check_path needed the key of the record before.
    m_key = std::move(key);
    m_bytes += m_record.size;
    ++m_read;
    return true;
}

} // namespace launcher
