#pragma once

// The delta site's top document: the one signed document of a release,
// small whatever the client's size. It holds what the manifest's top level
// holds (version, baseUrl, mirrors, launcher, chunking, and in a signed
// one serial and expires), the entries under system/ in full, so that a
// System check needs nothing else, and a reference to the index
// (engine/delta/delta_index.h), which lists every file. Every other object of
// the site is named by its SHA-256 from here down, so the signature of
// this document covers them all.
//
// The document is JSON, read by the manifest's own parser for the keys
// it shares with the manifest ("files" holding the system entries, which
// validate_manifest checks as it checks a manifest's), and here for the
// rest:
//
//   {"format": "korvane-delta-2", "serial": 7, "version": "1.4",
//    "chunking": {"algorithm": "fastcdc-gear64-v1", "min": 4096, "avg": 16384, "max": 65536},
//    "grouping": {"algorithm": "cdg-sha-v1", "min": 16, "avg": 64, "max": 256},
//    "fileCount": 20000, "bytes": 2147483648,
//    "index": {"sha256": "…", "size": 612345, "rawSize": 1834567},
//    "files": [{"path": "system/a.dll", "size": 90000, "sha256": "…",
//               "list": {"sha256": "…", "size": 400, "chunks": 6}},
//              {"path": "system/b.ini", "size": 300, "sha256": "…",
//               "packed": {"pack": "…", "packSize": 33554432, "offset": 1024, "size": 180}}]}
//
// No I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/delta/delta_index.h"
#include "engine/delta/delta_objects.h"
#include "engine/manifest/manifest.h"

namespace launcher {

// The format this launcher reads: a document naming another is not read.
inline constexpr std::string_view TOP_FORMAT = "korvane-delta-2";

// The longest top document read: a few hundred system entries take tens
// of KiB, and a check fetches it every time.
inline constexpr std::size_t MAX_TOP_DOCUMENT_BYTES = 1 << 20;

// A small file's one zstd frame in a pack.
struct PackedObject {
    ObjectRef pack{};
    std::uint64_t offset = 0;
    std::uint64_t size = 0; // compressed

    friend bool operator==(const PackedObject&, const PackedObject&) = default;
};

// A system entry with where its content lies when it is not fetched
// whole.
struct TopEntry {
    ManifestFile file;
    std::optional<ListRef> list{};
    std::optional<PackedObject> packed{};

    friend bool operator==(const TopEntry&, const TopEntry&) = default;
};

struct TopGrouping {
    std::string algorithm;
    std::uint64_t min = 0;
    std::uint64_t avg = 0;
    std::uint64_t max = 0;

    friend bool operator==(const TopGrouping&, const TopGrouping&) = default;
};

struct TopDocument {
    // The keys shared with the manifest, its `files` left empty: the
    // system entries are in `system`.
    Manifest shared;
    std::vector<TopEntry> system;
    TopGrouping grouping;
    // Where objects/ lies (by default beside the document), and other
    // bases that serve the same objects.
    std::optional<std::string> objectBaseUrl{};
    std::vector<std::string> objectMirrors{};
    std::uint64_t fileCount = 0;
    std::uint64_t bytes = 0;
    IndexRef index{};

    friend bool operator==(const TopDocument&, const TopDocument&) = default;
};

// Reads a top document: a JSON object (the array form is the manifest's
// alone) of at most MAX_TOP_DOCUMENT_BYTES, whose "format" is TOP_FORMAT
// ("format {} is not one this launcher reads" otherwise, before anything
// else is read: a launcher then falls back to the manifest). The shared
// keys and the system entries go through parse_manifest with `serial`;
// the others are read here, with the JSON reader's messages, and digests
// written other than as 64 lowercase hex digits are refused as
// "{field}.sha256 must be 64 lowercase hex characters".
Result<TopDocument> parse_top_document(std::string_view text, SerialField serial = SerialField::Skip);

// Checks a parsed top document: its shared keys and system entries with
// validate_manifest (so its messages name "files[{}]"), then what is its
// own: the manifest's chunk keys refused ("files[{}].chunks",
// "chunkBaseUrl", "chunkMirrors" "have no place in the top document"); a
// chunking and a grouping this launcher knows, with valid limits; every
// entry under system/ and its source as file_source_problem wants it (a
// pack size also from 1 to MAX_PACK_SIZE); fileCount and bytes no fewer
// than the system entries', fileCount at most MAX_INDEX_FILES; an index
// of 1 to zstd_bound(rawSize) bytes whose rawSize, at most MAX_INDEX_SIZE,
// can hold fileCount records; objectMirrors as the manifest's mirrors.
Result<void> validate_top_document(const TopDocument& top);

// The limits of a validated document.
DeltaLimits delta_limits(const TopDocument& top);

// The document as JSON, one system entry a line, keys in a fixed order.
std::string top_document_text(const TopDocument& top);

// The folder beside the top document that holds the objects, unless
// objectBaseUrl names another base.
inline constexpr std::string_view OBJECTS_DIR = "objects";

// The kinds of object a delta site holds.
enum class ObjectKind : std::uint8_t { Index, List, Group, Pack, File };

// An object's place under the object base: "list/9f/9f3c…" (its kind, the
// digest's first two digits, the digest).
std::string object_path(ObjectKind kind, const Sha256Digest& sha256);

} // namespace launcher
