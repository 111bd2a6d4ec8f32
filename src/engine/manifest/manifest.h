#pragma once

// The client manifest: the JSON document the distribution server publishes
// to list every file of the game client with its size and SHA-256 digest.
//
// This module reads the document, checks it before any local file is looked
// at, and forms each file's download address. It does no I/O: fetching the
// body and acting on the entries belong to the patch modules. Placing an
// entry under a folder is safe_path.h's job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/manifest/chunker.h"
#include "engine/manifest/launcher_release.h"

namespace launcher {

// One piece of a file cut by the manifest's chunking, published as
// chunks/<first two digits>/<sha256>.zst (zstd) beside the manifest.
struct ManifestChunk {
    // SHA-256 of the chunk's bytes as stored in the file (not compressed).
    std::string sha256;
    std::uint64_t size = 0;
    // Length of its published, compressed form.
    std::uint64_t compressedSize = 0;

    friend bool operator==(const ManifestChunk&, const ManifestChunk&) = default;
};

// How the publisher cut its files (engine/manifest/chunker.h): the algorithm's
// name and its limits. A launcher that does not know the algorithm downloads
// whole files.
struct ManifestChunking {
    std::string algorithm;
    std::uint64_t min = 0;
    std::uint64_t avg = 0;
    std::uint64_t max = 0;

    friend bool operator==(const ManifestChunking&, const ManifestChunking&) = default;
};

// The one chunking algorithm this launcher knows.
inline constexpr std::string_view CHUNK_ALGORITHM = "fastcdc-gear64-v1";

// The most chunks one file may have.
inline constexpr std::size_t MAX_FILE_CHUNKS = std::size_t{1} << 20;

// The most addresses one list of mirrors may hold ("mirrors",
// "chunkMirrors", an entry's own "mirrors").
inline constexpr std::size_t MAX_MIRRORS = 16;

// zstd's bound on the compressed size of `size` bytes (its
// ZSTD_COMPRESSBOUND).
std::uint64_t zstd_bound(std::uint64_t size);

struct ManifestFile {
    // Location under the game folder; slashes or backslashes separate
    // segments. Not yet checked: see validate_manifest.
    std::string path;
    // Exact length of the file in bytes.
    std::uint64_t size = 0;
    // SHA-256 of the file as 64 lowercase hexadecimal digits, once validated.
    std::string sha256;
    // Complete download address of this entry, used unchanged.
    std::optional<std::string> url;
    // The file's chunks in order, when the manifest is chunked and the file
    // is not smaller than the smallest chunk; empty otherwise.
    std::vector<ManifestChunk> chunks{};
    // For an entry with its own `url`: complete addresses of the same file
    // elsewhere, tried in turn when a transfer fails for a passing reason.
    std::vector<std::string> mirrors{};

    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Manifest {
    // Release label; only written to the log.
    std::optional<std::string> version;
    // Address prefix for entries that carry no `url`.
    std::optional<std::string> baseUrl;
    // The client's files in document order.
    std::vector<ManifestFile> files;
    // The release counter of a signed manifest, which only ever grows. Read
    // only from manifests whose signature was checked (SerialField::Read):
    // a launcher without the publisher's key skips it as any unknown key.
    std::optional<std::uint64_t> serial{};
    // Delta updates: how the files were cut, and where the chunks are (by
    // default the manifest's folder + "chunks/"). Launchers without them
    // skip both keys and download whole files.
    std::optional<ManifestChunking> chunking{};
    std::optional<std::string> chunkBaseUrl{};
    // Bases that publish the same files (mirrors) and the same chunks
    // (chunkMirrors), tried in turn after the first when a transfer fails
    // for a passing reason (engine/line/retry.h). https only.
    std::vector<std::string> mirrors{};
    std::vector<std::string> chunkMirrors{};
    // The launcher's own releases, one per platform, in document order
    // (engine/manifest/launcher_release.h). Launchers that do not update
    // themselves skip the key.
    std::vector<LauncherRelease> launcher{};
    // When a signed manifest stops being accepted, a UTC time as
    // "2027-02-03T00:00:00Z" (engine/manifest/manifest_expiry.h). Read, as the
    // serial is, only from manifests whose signature was checked, and from the
    // object form only.
    std::optional<std::string> expires{};

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Whether parse_manifest reads the "serial" and "expires" of a signed
// manifest.
enum class SerialField : std::uint8_t {
    Skip, // unknown keys like any other
    Read, // "serial": a fourth, optional field, an integer from 0 to
          // 2^64-1; "expires": an optional string, in the object form only
};

// Reads a manifest document: one JSON value, an object or an array of the
// fields in order (version, baseUrl, files[, serial], chunking, chunkBaseUrl;
// path, size, sha256, url, chunks; a chunk: sha256, size, compressedSize;
// chunking: algorithm, min, avg, max), keys matched exactly, unknown keys skipped, null meaning absent for
// the optional fields. The extensions (chunking, chunkBaseUrl, mirrors,
// chunkMirrors, launcher; a file's chunks and mirrors) are read from the
// object form only. "launcher" is an object with a record per platform key
// (version, size, sha256, url), a key given twice failing with "duplicate
// field `{}`". The error is the JSON reader's message with its line
// and column ("missing field `files` at line 1 column 2"), without context.
Result<Manifest> parse_manifest(std::string_view body, SerialField serial = SerialField::Skip);

// The folder inside the game folder where downloads are staged. No manifest
// path may lie inside it.
inline constexpr std::string_view STAGING_DIR = ".launcher-patch";

// Checks every entry in order and gives the first failure:
// "files[{}].sha256 must be 64 lowercase hex characters",
// "files[{}].path {} escapes the client root",
// "files[{}].path {} duplicates a client destination" (paths naming one
// place, ignoring ASCII case, collide). Only when every entry passes those,
// a second pass refuses the first path that
// "files[{}].path {} holds a control character" (U+0000 to U+001F, U+007F:
// they would break log lines, and Windows cannot create such names) or
// "files[{}].path {} lies in the staging folder .launcher-patch" (its first
// component, ignoring ASCII case; the launcher's own partial files live
// there) or that cannot be created on Windows (windows_name_problem in
// safe_path.h). Then, in order of the entries, a path whose address is
// derived from it ("url" absent) holding '%' or '#':
// "files[{}].path {} cannot be fetched by its address: a name holds '%'",
// and a path Windows takes for an earlier one (windows_case_key in
// base/windows_case.h): "files[{}].path {} cannot be created on Windows: it
// names the file of files[{}].path {} in another letter case". Then the
// chunking, when its algorithm is CHUNK_ALGORITHM:
// "chunking limits {min}/{avg}/{max} are not valid" (chunker.h), and for
// each entry with chunks: more than MAX_FILE_CHUNKS, a chunk's digest as
// for files, a size of 0, above max or below min (all but the last),
// a compressed size of 0 or above zstd_bound of its size, and sizes that
// do not add up to the file's. Chunks with no chunking object are refused
// too. Under another algorithm chunks are not looked at. Then one digest
// with two sizes, among the files or among the chunks: "files[{}].sha256 is
// files[{}]'s too, whose size is {} bytes, not {}" (or
// "files[{}].chunks[{}]"). Then the mirrors: "{list} holds {n} addresses,
// more than 16" (MAX_MIRRORS; list is "mirrors", "chunkMirrors" or
// "files[{}].mirrors"), and https only; and last each launcher record in order, whatever its
// platform:
// "launcher key {} is not a platform name" (is_platform_name),
// "launcher.{}.version {} is not a version of one to four numbers from 0
// to 65535" (parse_launcher_version),
// "launcher.{}.size {} is not from 1 to 268435456 bytes"
// (MAX_LAUNCHER_SIZE), "launcher.{}.sha256 must be 64 lowercase hex
// characters", "launcher.{}.url {} must use https" (whoever can change the
// manifest would decide what runs as the player). Then "expires {} is not
// a UTC time as 2027-02-03T00:00:00Z" (parse_manifest_time).
Result<void> validate_manifest(const Manifest& manifest);

// Whether an entry's address is derived from its path ("url" absent) or
// its own.
enum class PathAddress : std::uint8_t { Derived, Own };

// The rules validate_manifest holds each entry's path to on its own (not
// those between entries: duplicates, letter case), for the documents that
// list files in a form of their own (engine/delta_index.h): why `path`
// breaks one, as the text that follows "path {quoted} " in
// validate_manifest's messages ("escapes the client root", "holds a
// control character", "lies in the staging folder .launcher-patch",
// "cannot be created on Windows: …", and for a derived address "cannot be
// fetched by its address: a name holds '%'"), or nothing.
std::optional<std::string> manifest_path_problem(std::string_view path, PathAddress address);

// The address to download `file` from: its own `url` unchanged; otherwise the
// manifest's `baseUrl`, or the folder of `manifest_url` (folder_url in
// engine/manifest/url.h: up to the last '/' of its path, without query or
// fragment), without trailing slashes, then '/' and the path exactly as written
// (escaping is left to the HTTP client). Fails with "cannot derive a
// download base from {}" when a base is needed and `manifest_url` is not an
// absolute address.
Result<std::string> download_url(const Manifest& manifest, std::string_view manifest_url, const ManifestFile& file);

// Whether the manifest's chunks are to be used: a chunking this launcher
// knows.
bool uses_chunks(const Manifest& manifest);

// The cut rule's limits of a manifest whose chunks are used (uses_chunks,
// and validated).
ChunkLimits chunk_limits(const ManifestChunking& chunking);

// Every address of `file`, the one download_url gives first: then its own
// mirrors, or the manifest's mirrors with its path, in order.
Result<std::vector<std::string>> download_urls(const Manifest& manifest, std::string_view manifest_url,
                                               const ManifestFile& file);

// The address of a chunk: `chunkBaseUrl`, or the folder of `manifest_url`
// + "chunks", then "/<first two digits>/<sha256>.zst".
Result<std::string> chunk_url(const Manifest& manifest, std::string_view manifest_url, const ManifestChunk& chunk);

// Every address of a chunk: chunk_url's, then each of chunkMirrors with the
// same "/<first two digits>/<sha256>.zst".
Result<std::vector<std::string>> chunk_urls(const Manifest& manifest, std::string_view manifest_url,
                                            const ManifestChunk& chunk);

// The bases of chunk_urls, the same for every chunk: chunk_url's base and
// then each of chunkMirrors, without trailing slashes. chunk_address(base,
// chunk) gives each address, so that a run need not keep one per chunk.
Result<std::vector<std::string>> chunk_bases(const Manifest& manifest, std::string_view manifest_url);
std::string chunk_address(std::string_view base, const ManifestChunk& chunk);

} // namespace launcher
