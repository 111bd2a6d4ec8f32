#pragma once

// The binary form the delta site's objects share (engine/delta/delta_objects.h,
// engine/delta/delta_index.h): raw SHA-256 digests of 32 bytes, and unsigned
// integers as varints (LEB128: seven bits a byte, the lowest first, the top
// bit set on every byte but the last).
//
// A varint has one form only: at most ten bytes, no byte of zeros after
// the first (0x80 0x00 is an over-long 0), nothing above 2^64-1. So an
// object's bytes follow from its content, and the name the site gives it,
// the SHA-256 of those bytes, does too.
//
// wire::Reader walks the bytes of one object in memory and remembers why a
// read failed, so that messages are only formatted for the object that
// fails. No I/O; a reader belongs to one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

// SHA-256 as its 32 bytes.
using Sha256Digest = std::array<std::uint8_t, 32>;

// As 64 lowercase hexadecimal digits, the manifest's form.
std::string digest_hex(const Sha256Digest& digest);

// The digest written as 64 lowercase hexadecimal digits; nothing for
// anything else.
std::optional<Sha256Digest> digest_from_hex(std::string_view hex);

// The SHA-256 of `bytes`.
Sha256Digest sha256_of(std::span<const std::byte> bytes);

namespace wire {

// Longest varint: ten bytes hold 64 bits.
inline constexpr std::size_t MAX_VARINT_BYTES = 10;

void put_varint(std::vector<std::byte>& out, std::uint64_t value);
void put_digest(std::vector<std::byte>& out, const Sha256Digest& digest);
void put_bytes(std::vector<std::byte>& out, std::string_view bytes);

// Reads an object's fields in order. `base` is where `bytes` start in the
// object, for messages about a reader over a window of a larger object.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes, std::uint64_t base = 0) : m_bytes(bytes), m_base(base) {}

    // Each read takes its field and moves on, or fails (false) and leaves
    // the reason for error(); a failed reader is not read again.
    bool varint(std::uint64_t& out);
    bool digest(Sha256Digest& out);
    // `n` bytes, which must be no more than left() allows; callers check
    // their caps first, so that a wrong length never allocates.
    bool bytes(std::size_t n, std::string_view& out);

    // Bytes not yet read.
    std::size_t left() const { return m_bytes.size() - m_at; }
    // Where the next read starts, in the object.
    std::uint64_t offset() const { return m_base + m_at; }

    // The reason the last read of `field` failed:
    // "{field} is cut off: the object ends at byte {n}",
    // "{field} at byte {n} is an over-long varint" (a needless 0x80 … 0x00),
    // "{field} at byte {n} is a varint beyond 64 bits".
    Error error(std::string_view field) const;

private:
    enum class Problem : std::uint8_t { CutOff, OverLong, Overflow };

    bool fail(Problem problem, std::size_t at);

    std::span<const std::byte> m_bytes;
    std::uint64_t m_base = 0;
    std::size_t m_at = 0;
    Problem m_problem = Problem::CutOff;
    std::size_t m_problem_at = 0;
};

// Reads an object's four-byte magic, three letters naming its kind and a
// version digit, as `magic` ("KVL1") gives them: "the object is not a
// {kind}" for other letters, "{kind} version {v} is not one this launcher
// reads" for another version.
Result<void> read_magic(Reader& in, std::string_view magic, std::string_view kind);

// Refuses bytes after an object's last field: "{n} bytes follow the end of
// the {kind} at byte {offset}".
Result<void> read_end(const Reader& in, std::string_view kind);

} // namespace wire

} // namespace launcher
