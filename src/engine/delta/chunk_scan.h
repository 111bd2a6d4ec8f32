#pragma once

// Reading a file once for a delta update: its SHA-256 and its chunks, cut
// as the manifest's chunking says (engine/manifest/chunker.h), each with the
// SHA-256 of its bytes. A launcher scans the old file at a destination while it
// compares it with the manifest, so that the chunks it already holds are
// known without a second read; a publisher scans each client file to cut
// it.
//
// A large file is read a buffer ahead on a thread of its own, and its whole
// digest, its cuts and its chunks' digests are taken on three threads, each
// a buffer behind the one before: scanning then takes about as long as
// hashing the file alone. Memory stays bounded by a few read buffers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "engine/manifest/chunker.h"

namespace launcher {

// One chunk of a scanned file: where it lies and the SHA-256 of its bytes.
struct FileChunk {
    std::string sha256;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

struct ScannedFile {
    // The whole file's SHA-256, when asked for.
    std::optional<std::string> sha256;
    // The bytes read: the file's length at the time of the read.
    std::uint64_t size = 0;
    // Its chunks in order; they cover the file from start to end (none for
    // an empty file).
    std::vector<FileChunk> chunks;
};

enum class WholeDigest : std::uint8_t {
    Skip, // only the chunks: the file is known to differ
    Take, // the whole file's digest too
};

// Reads the file at `path` once, cutting it with `limits` (which must be
// valid_chunk_limits). Stops with "cancelled" once `cancel` is set (looked
// at before every read). Errors are the OS error of the open or read that
// failed, without context: callers add the path.
Result<ScannedFile> scan_file(const std::filesystem::path& path, const ChunkLimits& limits, WholeDigest whole,
                              const CancelFlag& cancel = {});

} // namespace launcher
