#pragma once

// How the delta site stores its metadata objects (the index, chunk lists,
// groups: engine/delta/delta_index.h, engine/delta/delta_objects.h): each one zstd
// frame, named by the SHA-256 of its bytes as stored. A launcher checks the
// stored bytes against the name and size it was given before it
// decompresses anything, and decompresses into no more than a cap the
// caller sets before allocating, so neither a spoilt copy nor a hostile
// frame can make it hold more than the reference to the object allows.
//
// No I/O; every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/delta/delta_wire.h"

namespace launcher {

// zstd level of metadata objects: written once, fetched by every player.
inline constexpr int OBJECT_LEVEL = 19;

// The largest window a frame may ask for, as a base-2 logarithm: 8 MiB,
// what level 19 uses. A frame read as a stream (the index) holds its window
// in memory; the zstd default would let a frame ask for 128 MiB.
inline constexpr int OBJECT_WINDOW_LOG = 23;

// An object as another one names it: the SHA-256 of its stored bytes and
// their length.
struct ObjectRef {
    Sha256Digest sha256{};
    std::uint64_t size = 0;

    friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// `raw` as one zstd frame at `level` that names its content size, with a
// window of at most 2^OBJECT_WINDOW_LOG bytes and no checksum (the name
// checks it).
Result<std::vector<std::byte>> compress_object(std::span<const std::byte> raw, int level = OBJECT_LEVEL);

// Whether `stored` is the object `ref` names, its size first (no hashing
// of a body of the wrong length): "the object holds {n} bytes, not {size}",
// "the object's SHA-256 is {hex}, not {hex}". Both are ErrorKind::Unverified.
Result<void> verify_object(std::span<const std::byte> stored, const ObjectRef& ref);

// The bytes of the one zstd frame `stored` holds, at most `max_raw` of
// them. A frame that names its content size is refused above the cap
// before anything is allocated; one that does not is decoded as a stream
// and stopped past the cap. Refuses "the object is not a zstd frame[: …]"
// (skippable frames too), "{n} bytes follow the object's zstd frame", "the
// object unpacks to {n} bytes, more than {max_raw}" (or "to more than").
Result<std::vector<std::byte>> decompress_object(std::span<const std::byte> stored, std::uint64_t max_raw);

// verify_object, then decompress_object.
Result<std::vector<std::byte>> open_object(std::span<const std::byte> stored, const ObjectRef& ref,
                                           std::uint64_t max_raw);

// A frame read as a stream, for an object too large to hold decompressed
// (the index): exactly `raw_size` bytes come out, or reading fails. The
// stored bytes must outlive the stream. Holds the frame's window (at most
// 2^OBJECT_WINDOW_LOG bytes) and zstd's state. Not thread-safe.
class ObjectStream {
public:
    // Refuses what decompress_object refuses, before any output, and a
    // frame that names a content size other than `raw_size`.
    static Result<ObjectStream> open(std::span<const std::byte> stored, std::uint64_t raw_size);

    ObjectStream(ObjectStream&&) noexcept;
    ObjectStream& operator=(ObjectStream&&) noexcept;
    ~ObjectStream();

    // Fills as much of `out` as the frame gives, at least one byte while
    // any is left: 0 only at the end. Fails with "the object unpacks to
    // more than {raw_size} bytes", "the object unpacks to {n} bytes, not
    // {raw_size}" or zstd's reason.
    Result<std::size_t> read(std::span<std::byte> out);

private:
    struct State;
    explicit ObjectStream(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

} // namespace launcher
