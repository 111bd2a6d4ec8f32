// The delta site's top document: read with the manifest's parser where the
// two agree, and checked for what is its own.

#include "engine/delta/delta_top.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/quote.h"
#include "engine/manifest/safe_path.h"
#include "engine/manifest/url.h"

namespace launcher {

namespace {

using json::Field;
using json::Presence;

// Just the one key, so a document of another format is refused by its format name and not for a
// key of this format that it lacks.
constexpr Field FORMAT_FIELDS[] = {{"format", Presence::Required}};
// A row's position is the number the switch in read_own_keys gets: grouping is 0, objectMirrors is
// 5, and files, the last, falls to the default. A row added or moved without its case would put a
// value into the wrong member. The smaller tables below pair with their readers in the same way.
constexpr Field TOP_FIELDS[] = {
    {"grouping", Presence::Required},       {"fileCount", Presence::Required},
    {"bytes", Presence::Required},          {"index", Presence::Required},
    {"objectBaseUrl", Presence::Optional},  {"objectMirrors", Presence::Optional},
    {"files", Presence::Required},
};
// Of a system entry, what the manifest's reader skips.
constexpr Field ENTRY_FIELDS[] = {{"list", Presence::Optional}, {"packed", Presence::Optional}};
constexpr Field GROUPING_FIELDS[] = {
    {"algorithm", Presence::Required},
    {"min", Presence::Required},
    {"avg", Presence::Required},
    {"max", Presence::Required},
};
constexpr Field INDEX_FIELDS[] = {
    {"sha256", Presence::Required},
    {"size", Presence::Required},
    {"rawSize", Presence::Required},
};
constexpr Field LIST_FIELDS[] = {
    {"sha256", Presence::Required},
    {"size", Presence::Required},
    {"chunks", Presence::Required},
};
constexpr Field PACKED_FIELDS[] = {
    {"pack", Presence::Required},
    {"packSize", Presence::Required},
    {"offset", Presence::Required},
    {"size", Presence::Required},
};

// A digest in the manifest's form, read into its bytes.
Result<void> read_digest(json::Reader& in, Sha256Digest& out, const std::function<std::string()>& name) {
    std::string hex;
    if (auto read = in.read(hex); !read)
        return read;
    auto digest = digest_from_hex(hex);
    // The name is a callable, run only on this path, so the readers of entries format a prefix
    // such as "files[3].list" only when a digest is bad.
    if (!digest)
        return Error::msg(fmt::format("{}.sha256 must be 64 lowercase hex characters", name()));
    out = *digest;
    return {};
}

// Takes the numbers as the document gives them. validate_top_document checks that they fit 32 bits
// and make valid limits before anything relies on them.
Result<void> read_grouping(json::Reader& in, TopGrouping& grouping) {
    return in.read_record("Grouping", GROUPING_FIELDS, [&](std::size_t field) {
        switch (field) {
        case 0: return in.read(grouping.algorithm);
        case 1: return in.read(grouping.min);
        case 2: return in.read(grouping.avg);
        default: return in.read(grouping.max);
        }
    });
}

// Neither size is judged here: validate_counts holds both to their bounds, since the lower bound
// of rawSize depends on fileCount, which may come later in the text.
Result<void> read_index(json::Reader& in, IndexRef& index) {
    return in.read_record("IndexRef", INDEX_FIELDS, [&](std::size_t field) {
        switch (field) {
        case 0: return read_digest(in, index.object.sha256, [] { return std::string("index"); });
        case 1: return in.read(index.object.size);
        default: return in.read(index.raw_size);
        }
    });
}

// Fills only list and packed of an entry already placed in top.system. Its path, size and the
// other manifest keys stay empty until parse_top_document moves them in from the manifest parser's
// result; i serves the error messages.
Result<void> read_entry(json::Reader& in, std::size_t i, TopEntry& entry) {
    if (in.next_is_array())
        return Error::msg(fmt::format("files[{}] must be an object in the top document", i));
    return in.read_record("TopEntry", ENTRY_FIELDS, [&](std::size_t field) -> Result<void> {
        if (field == 0) {
            // The optional is engaged before its fields are read, so a failed read can leave a
            // half-filled list behind. That does no harm, because the error ends
            // parse_top_document and the document is dropped.
            ListRef& list = entry.list.emplace();
            return in.read_record("ListRef", LIST_FIELDS, [&](std::size_t f) {
                switch (f) {
                case 0: return read_digest(in, list.object.sha256, [i] { return fmt::format("files[{}].list", i); });
                case 1: return in.read(list.object.size);
                default: return in.read(list.chunks);
                }
            });
        }
        PackedObject& packed = entry.packed.emplace();
        return in.read_record("PackedObject", PACKED_FIELDS, [&](std::size_t f) {
            switch (f) {
            case 0: return read_digest(in, packed.pack.sha256, [i] { return fmt::format("files[{}].packed.pack", i); });
            // packSize is the size of the whole pack and goes into the pack's reference; size, in
            // the last case, belongs with offset to this entry's part of the pack.
            case 1: return in.read(packed.pack.size);
            case 2: return in.read(packed.offset);
            default: return in.read(packed.size);
            }
        });
    });
}

// The keys the manifest's reader does not know.
Result<void> read_own_keys(std::string_view text, TopDocument& top) {
    // A reader of its own over the full text: parse_manifest later walks the same text from the
    // start, so neither pass depends on where the other stopped.
    json::Reader in(text);
    auto read = in.read_record("TopDocument", TOP_FIELDS, [&](std::size_t field) -> Result<void> {
        switch (field) {
        case 0: return read_grouping(in, top.grouping);
        case 1: return in.read(top.fileCount);
        case 2: return in.read(top.bytes);
        case 3: return read_index(in, top.index);
        case 4: return in.read(top.objectBaseUrl);
        case 5:
            // An explicit null counts as an absent key: it is consumed and objectMirrors stays
            // empty.
            if (in.next_is_null())
                return in.skip();
            return in.read_list([&] { return in.read(top.objectMirrors.emplace_back()); });
        default:
            return in.read_list([&] {
                // Taken before emplace_back grows the list, so it is the new entry's own index:
                // with two entries read, i is 2 and the third lands at system[2].
                const std::size_t i = top.system.size();
                return read_entry(in, i, top.system.emplace_back());
            });
        }
    });
    if (!read)
        return read;
    return in.finish();
}

// Whether the document is one this launcher reads, before anything else
// of it is looked at.
Result<void> check_format(std::string_view text) {
    // The length is checked before any parsing, so an oversized text costs no more than this
    // comparison. A text of exactly the maximum passes.
    if (text.size() > MAX_TOP_DOCUMENT_BYTES)
        return Error::msg(
            fmt::format("the top document holds {} bytes, more than {}", text.size(), MAX_TOP_DOCUMENT_BYTES));
    json::Reader in(text);
    if (in.next_is_array())
        return Error::msg("the top document must be a JSON object");
    std::string format;
    auto read = in.read_record("TopDocument", FORMAT_FIELDS, [&](std::size_t) { return in.read(format); });
    if (!read)
        return read;
    if (format != TOP_FORMAT)
        return Error::msg(fmt::format("format {} is not one this launcher reads", debug_quoted(format)));
    return {};
}

// What the entries may not hold, and what they must.
Result<void> validate_entries(const TopDocument& top, const DeltaLimits& limits) {
    for (std::size_t i = 0; i < top.system.size(); ++i) {
        const TopEntry& entry = top.system[i];
        if (!is_system_path(entry.file.path))
            return Error::msg(fmt::format("files[{}].path {} is not under system/: the index lists the other files",
                                          i, quote_path(entry.file.path)));
        // Stays empty for an entry that is not packed, so file_source_problem can tell which of
        // list and range the entry has and judge them together against the file's size.
        std::optional<PackedRange> range;
        if (entry.packed) {
            // The pack's size is bounded first, as the range is measured against it. The upper end
            // is inclusive: 4294967296 bytes, 2^32, is still accepted.
            const std::uint64_t pack_size = entry.packed->pack.size;
            if (pack_size == 0 || pack_size > MAX_PACK_SIZE)
                return Error::msg(
                    fmt::format("files[{}].packed.packSize {} is not from 1 to {}", i, pack_size, MAX_PACK_SIZE));
            range = PackedRange{pack_size, entry.packed->offset, entry.packed->size};
        }
        // The returned text is joined straight to "files[2]" with nothing between, so it has to
        // bring its own separator.
        if (auto problem = file_source_problem(entry.file.size, entry.list, range, limits))
            return Error::msg(fmt::format("files[{}]{}", i, *problem));
    }
    return {};
}

Result<void> validate_counts(const TopDocument& top) {
    std::uint64_t system_bytes = 0;
    for (const TopEntry& entry : top.system) {
        // Compared by subtraction because the sum itself could wrap. With 2^64-10 bytes so far, 9
        // more are left: a file of 9 bytes passes and one of 10 is refused.
        if (entry.file.size > UINT64_MAX - system_bytes)
            return Error::msg("the system entries hold more than 2^64-1 bytes");
        system_bytes += entry.file.size;
    }
    // fileCount covers the system entries and the files in the index, so it cannot be below the
    // former. Its cap also bounds what min_index_size is given further down.
    if (top.fileCount < top.system.size() || top.fileCount > MAX_INDEX_FILES)
        return Error::msg(fmt::format("fileCount {} is not from the {} system entries to {}", top.fileCount,
                                      top.system.size(), MAX_INDEX_FILES));
    if (top.bytes < system_bytes)
        return Error::msg(fmt::format("bytes {} is less than the system entries' {}", top.bytes, system_bytes));
    const IndexRef& index = top.index;
    // The order matters: rawSize is capped here, then held to the least that fileCount files need,
    // and only then used as the base of zstd's bound for the stored size.
    if (index.raw_size > MAX_INDEX_SIZE)
        return Error::msg(fmt::format("index.rawSize {} is more than {}", index.raw_size, MAX_INDEX_SIZE));
    if (index.raw_size < min_index_size(top.fileCount))
        return Error::msg(fmt::format("index.rawSize {} cannot hold {} files", index.raw_size, top.fileCount));
    if (index.object.size == 0 || index.object.size > zstd_bound(index.raw_size))
        return Error::msg(fmt::format("index.size {} is not from 1 to {}, zstd's bound for {} bytes",
                                      index.object.size, zstd_bound(index.raw_size), index.raw_size));
    return {};
}

} // namespace

// Makes three passes over the text: the format alone, the keys of this document, then the
// manifest's keys. It checks form only; the limits, counts and addresses are judged by
// validate_top_document, which the caller has to run on the result.
Result<TopDocument> parse_top_document(std::string_view text, SerialField serial) {
    if (auto format = check_format(text); !format)
        return std::move(format).error();
    TopDocument top;
    if (auto own = read_own_keys(text, top); !own)
        return std::move(own).error();
    auto shared = parse_manifest(text, serial);
    if (!shared)
        return std::move(shared).error();
    // Both readers walked the same list.
    for (std::size_t i = 0; i < top.system.size(); ++i)
        top.system[i].file = std::move(shared->files[i]);
    // The files were moved into top.system, so what is left here are emptied shells. Clearing them
    // leaves top.system as the one place that holds the entries.
    shared->files.clear();
    top.shared = std::move(*shared);
    return top;
}

// Needs shared.chunking to be set, as it is dereferenced unchecked, and grouping numbers that fit
// 32 bits, as the casts drop the upper half: 4294967297 would become 1. validate_top_document
// makes sure of both before it calls this.
DeltaLimits delta_limits(const TopDocument& top) {
    const TopGrouping& g = top.grouping;
    return {chunk_limits(*top.shared.chunking),
            {static_cast<std::uint32_t>(g.min), static_cast<std::uint32_t>(g.avg), static_cast<std::uint32_t>(g.max)}};
}

Result<void> validate_top_document(const TopDocument& top) {
    // A copy with the system entries put back as its files, so that the manifest's own rules apply
    // to them without changing top.
    Manifest whole = top.shared;
    whole.files.clear();
    for (const TopEntry& entry : top.system)
        whole.files.push_back(entry.file);
    if (auto valid = validate_manifest(whole); !valid)
        return valid;
    for (std::size_t i = 0; i < whole.files.size(); ++i)
        if (!whole.files[i].chunks.empty())
            return Error::msg(fmt::format(
                "files[{}].chunks have no place in the top document: a file's chunks are in its chunk list", i));
    if (whole.chunkBaseUrl || !whole.chunkMirrors.empty())
        return Error::msg(fmt::format("{} has no place in the top document: chunks are in packs under the objects",
                                      whole.chunkBaseUrl ? "chunkBaseUrl" : "chunkMirrors"));
    // Has to come before uses_chunks is reported on and before delta_limits runs, since both the
    // message below and delta_limits dereference chunking.
    if (!whole.chunking)
        return Error::msg("the top document names no chunking");
    if (!uses_chunks(whole))
        return Error::msg(fmt::format("chunking algorithm {} is not one this launcher knows",
                                      debug_quoted(whole.chunking->algorithm)));
    const TopGrouping& g = top.grouping;
    if (g.algorithm != GROUP_ALGORITHM)
        return Error::msg(fmt::format("grouping algorithm {} is not one this launcher knows", debug_quoted(g.algorithm)));
    auto fits = [](std::uint64_t n) { return n <= UINT32_MAX; };
    // The fits tests stand first and the || stops at the first failure, so delta_limits narrows
    // only numbers that survive the cast unchanged.
    if (!fits(g.min) || !fits(g.avg) || !fits(g.max) || !valid_group_limits(delta_limits(top).grouping))
        return Error::msg(fmt::format("grouping limits {}/{}/{} are not valid", g.min, g.avg, g.max));
    if (auto entries = validate_entries(top, delta_limits(top)); !entries)
        return entries;
    if (auto counts = validate_counts(top); !counts)
        return counts;
    if (top.objectMirrors.size() > MAX_MIRRORS)
        return Error::msg(
            fmt::format("objectMirrors holds {} addresses, more than {}", top.objectMirrors.size(), MAX_MIRRORS));
    for (std::size_t m = 0; m < top.objectMirrors.size(); ++m)
        if (!is_https_address(top.objectMirrors[m]))
            return Error::msg(
                fmt::format("objectMirrors[{}] {} must use https", m, debug_quoted(top.objectMirrors[m])));
    return {};
}

namespace {

// Yields the text with its surrounding quotes and JSON escapes, so callers add none. dump throws
// nlohmann's type_error when the text is not valid UTF-8.
std::string json_quoted(std::string_view text) { return nlohmann::json(text).dump(); }

std::string address_list(const std::vector<std::string>& urls) {
    std::string out = "[";
    for (std::size_t i = 0; i < urls.size(); ++i)
        out += fmt::format("{}{}", i ? ", " : "", json_quoted(urls[i]));
    return out + "]";
}

// Strings go through json_quoted; the digests kept as bytes are written as plain hex, which needs
// no escaping. The file's chunks are not written, and validate_top_document refuses an entry that
// has some.
std::string entry_text(const TopEntry& entry) {
    const ManifestFile& file = entry.file;
    std::string out = fmt::format("{{\"path\": {}, \"size\": {}, \"sha256\": {}", json_quoted(file.path), file.size,
                                  json_quoted(file.sha256));
    if (file.url)
        out += fmt::format(", \"url\": {}", json_quoted(*file.url));
    if (!file.mirrors.empty())
        out += fmt::format(", \"mirrors\": {}", address_list(file.mirrors));
    if (entry.list)
        out += fmt::format(", \"list\": {{\"sha256\": \"{}\", \"size\": {}, \"chunks\": {}}}",
                           digest_hex(entry.list->object.sha256), entry.list->object.size, entry.list->chunks);
    if (entry.packed)
        out += fmt::format(", \"packed\": {{\"pack\": \"{}\", \"packSize\": {}, \"offset\": {}, \"size\": {}}}",
                           digest_hex(entry.packed->pack.sha256), entry.packed->pack.size, entry.packed->offset,
                           entry.packed->size);
    return out + "}";
}

} // namespace

// Each optional line ends with its own comma. That is valid JSON because grouping, fileCount,
// bytes, index and files are written unconditionally after them, and files closes the object
// without one.
std::string top_document_text(const TopDocument& top) {
    const Manifest& m = top.shared;
    std::string out = fmt::format("{{\n  \"format\": {},\n", json_quoted(TOP_FORMAT));
    if (m.version)
        out += fmt::format("  \"version\": {},\n", json_quoted(*m.version));
    if (m.serial)
        out += fmt::format("  \"serial\": {},\n", *m.serial);
    if (m.expires)
        out += fmt::format("  \"expires\": {},\n", json_quoted(*m.expires));
    if (m.baseUrl)
        out += fmt::format("  \"baseUrl\": {},\n", json_quoted(*m.baseUrl));
    if (top.objectBaseUrl)
        out += fmt::format("  \"objectBaseUrl\": {},\n", json_quoted(*top.objectBaseUrl));
    if (!m.mirrors.empty())
        out += fmt::format("  \"mirrors\": {},\n", address_list(m.mirrors));
    if (!top.objectMirrors.empty())
        out += fmt::format("  \"objectMirrors\": {},\n", address_list(top.objectMirrors));
    if (!m.launcher.empty()) {
        out += "  \"launcher\": {";
        for (std::size_t i = 0; i < m.launcher.size(); ++i) {
            const LauncherRelease& r = m.launcher[i];
            // The comma goes before each release but the first, so the last one has none after it.
            // The platform is the key of the object, not a field inside it.
            out += fmt::format("{}\n    {}: {{\"version\": {}, \"size\": {}, \"sha256\": {}", i ? "," : "",
                               json_quoted(r.platform), json_quoted(r.version), r.size, json_quoted(r.sha256));
            if (r.url)
                out += fmt::format(", \"url\": {}", json_quoted(*r.url));
            out += "}";
        }
        out += "\n  },\n";
    }
    if (m.chunking)
        out += fmt::format("  \"chunking\": {{\"algorithm\": {}, \"min\": {}, \"avg\": {}, \"max\": {}}},\n",
                           json_quoted(m.chunking->algorithm), m.chunking->min, m.chunking->avg, m.chunking->max);
    const TopGrouping& g = top.grouping;
    out += fmt::format("  \"grouping\": {{\"algorithm\": {}, \"min\": {}, \"avg\": {}, \"max\": {}}},\n",
                       json_quoted(g.algorithm), g.min, g.avg, g.max);
    out += fmt::format("  \"fileCount\": {},\n  \"bytes\": {},\n", top.fileCount, top.bytes);
    out += fmt::format("  \"index\": {{\"sha256\": \"{}\", \"size\": {}, \"rawSize\": {}}},\n",
                       digest_hex(top.index.object.sha256), top.index.object.size, top.index.raw_size);
    out += "  \"files\": [";
    for (std::size_t i = 0; i < top.system.size(); ++i)
        out += fmt::format("{}\n    {}", i ? "," : "", entry_text(top.system[i]));
    // With no entries the bracket closes on the same line, giving "files": [].
    out += top.system.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

// The enum's value indexes KINDS, so the names must stay in the order of ObjectKind. A digest
// beginning ab12 with kind value 3 gives "pack/ab/ab12..."; the two-digit level spreads a kind's
// objects over at most 256 directories.
std::string object_path(ObjectKind kind, const Sha256Digest& sha256) {
    static constexpr std::string_view KINDS[] = {"index", "list", "group", "pack", "file"};
    const std::string hex = digest_hex(sha256);
    return fmt::format("{}/{}/{}", KINDS[static_cast<std::size_t>(kind)], std::string_view(hex).substr(0, 2), hex);
}

} // namespace launcher
