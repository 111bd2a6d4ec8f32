// Digests and varints of the delta site's binary objects.

#include "engine/delta/delta_wire.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"
#include "engine/manifest/sha256.h"

namespace launcher {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Uppercase A to F end up here too, so a digest has a single accepted spelling.
    return -1;
}

} // namespace

std::string digest_hex(const Sha256Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // The high half of a byte comes first: 0x9f is written as "9f".
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 0xf];
    }
    return hex;
}

std::optional<Sha256Digest> digest_from_hex(std::string_view hex) {
    if (hex.size() != 64)
        return std::nullopt;
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        // hex_value gives -1 for a bad character, which must be caught before the two halves are
        // shifted and joined into a byte.
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

// The hasher finishes in hex, so the digest is parsed back to bytes; the dereference relies on
// finish_hex giving exactly 64 lowercase digits.
Sha256Digest sha256_of(std::span<const std::byte> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return *digest_from_hex(hasher.finish_hex());
}

namespace wire {

void put_varint(std::vector<std::byte>& out, std::uint64_t value) {
    // Seven bits go out per round, lowest first, and the cast drops everything above the low byte.
    // For 300, the loop writes 0xac and leaves 2, which the last push writes as 0x02. Zero skips
    // the loop and still takes one byte.
    while (value >= 0x80) {
        out.push_back(static_cast<std::byte>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::byte>(value));
}

void put_digest(std::vector<std::byte>& out, const Sha256Digest& digest) {
    for (std::uint8_t b : digest)
        out.push_back(static_cast<std::byte>(b));
}

void put_bytes(std::vector<std::byte>& out, std::string_view bytes) {
    for (char c : bytes)
        out.push_back(static_cast<std::byte>(c));
}

bool Reader::fail(Problem problem, std::size_t at) {
    m_problem = problem;
    m_problem_at = at;
    return false;
}

bool Reader::varint(std::uint64_t& out) {
    // Kept because m_at moves with each byte, while an over-long or overflowing varint is reported
    // at its first byte.
    const std::size_t start = m_at;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < MAX_VARINT_BYTES; ++i) {
        if (m_at == m_bytes.size())
            return fail(Problem::CutOff, start);
        const auto b = std::to_integer<std::uint8_t>(m_bytes[m_at++]);
        // The tenth byte holds bit 63 alone.
        if (i == MAX_VARINT_BYTES - 1 && b > 1)
            return fail(Problem::Overflow, start);
        // At the tenth byte the shift is 63 and b is at most 1, so no bit is lost.
        value |= std::uint64_t{b & 0x7fu} << (7 * i);
        if ((b & 0x80) == 0) {
            // A last byte of zero adds nothing to the value, so a shorter form exists. A lone 0x00
            // passes, being the one form of 0.
            if (b == 0 && i > 0)
                return fail(Problem::OverLong, start);
            out = value;
            return true;
        }
    }
    return fail(Problem::Overflow, start);
}

bool Reader::digest(Sha256Digest& out) {
    if (left() < out.size())
        return fail(Problem::CutOff, m_at);
    std::memcpy(out.data(), m_bytes.data() + m_at, out.size());
    m_at += out.size();
    return true;
}

bool Reader::bytes(std::size_t n, std::string_view& out) {
    if (left() < n)
        return fail(Problem::CutOff, m_at);
    // A view into the reader's own bytes, not a copy: it must not outlive the buffer the reader
    // was given.
    out = std::string_view(reinterpret_cast<const char*>(m_bytes.data()) + m_at, n);
    m_at += n;
    return true;
}

Error Reader::error(std::string_view field) const {
    switch (m_problem) {
    case Problem::CutOff:
        // Names where the bytes end, not where the field began, unlike the other two messages.
        return Error::msg(fmt::format("{} is cut off: the object ends at byte {}", field, m_base + m_bytes.size()));
    case Problem::OverLong:
        return Error::msg(fmt::format("{} at byte {} is an over-long varint", field, m_base + m_problem_at));
    default: return Error::msg(fmt::format("{} at byte {} is a varint beyond 64 bits", field, m_base + m_problem_at));
    }
}

Result<void> read_magic(Reader& in, std::string_view magic, std::string_view kind) {
    std::string_view head;
    // Asking for no more than is left makes an object shorter than the magic fail as the wrong
    // kind, not as cut off. Only the three letters are compared here, so "KVL2" read against
    // "KVL1" goes on to the version message below.
    if (!in.bytes(std::min(in.left(), magic.size()), head) || head.size() < magic.size() ||
        !head.starts_with(magic.substr(0, 3)))
        return Error::msg(fmt::format("the object is not a {}", kind));
    if (head != magic)
        return Error::msg(fmt::format("{} version {} is not one this launcher reads", kind, debug_quoted(head.substr(3))));
    return {};
}

Result<void> read_end(const Reader& in, std::string_view kind) {
    if (in.left() == 0)
        return {};
    return Error::msg(fmt::format("{} bytes follow the end of the {} at byte {}", in.left(), kind, in.offset()));
}

} // namespace wire

} // namespace launcher
