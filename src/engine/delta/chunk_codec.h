#pragma once

// The published form of a chunk: its bytes compressed with zstd, one frame.
// Publishing compresses (compress_chunk); a launcher decompresses what it
// fetched (decompress_chunk) into exactly the chunk's size, never more, so
// a hostile or broken chunk file cannot make it hold or write more than the
// manifest announced.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace launcher {

// zstd level publishing uses by default: its strongest regular level. A
// chunk is compressed once and fetched by every player, so the time spent
// here is paid once.
inline constexpr int CHUNK_LEVEL = 19;

// `bytes` as one zstd frame at `level`, with the content size in its head.
Result<std::vector<std::byte>> compress_chunk(std::span<const std::byte> bytes, int level = CHUNK_LEVEL);

// Decompresses the frame(s) in `compressed` into `out`, which must be the
// chunk's size: fails with "the chunk holds more than {n} bytes" when the
// frames give more output than `out` holds, "the chunk holds {m} of {n}
// bytes" when fewer, and "the chunk is not a zstd frame: {reason}" for
// anything zstd refuses. Needs no window buffer: it decodes straight into
// `out`.
Result<void> decompress_chunk(std::span<const std::byte> compressed, std::span<std::byte> out);

} // namespace launcher
