// Pack-like test data for the delta-update benchmarks: a game's pack file
// and a second release of it.
//
// A release 1 is a run of assets, each behind a 32-byte entry header, each
// either
//   - noise: uniformly random bytes, as compressed textures and audio are
//     (zstd cannot shrink them), or
//   - structured data, one of three kinds at random: text (words of a fixed
//     4,096-word vocabulary, frequent words far more often than rare ones),
//     tables (64-byte records: rising ids, small numbers, names from the
//     vocabulary) and meshes (vertex arrays of slowly moving quantised
//     floats, then 16-bit triangle indices). zstd -19 shrinks them about
//     3.6, 4.2 and 3.2 times; structured data as a whole about 3.6 times.
// An asset is noise while the noise so far is at most NOISE_PERCENT of the
// bytes (default 50: half and half; 0 makes a compressible client). Asset
// sizes are spread evenly over the powers of two from 4 KiB to 2 MiB. With
// the default, zstd -19 makes a 1 GiB release 1 about 0.65 of its size;
// with 0, about 0.29.
//
// A release 2 is made from a release 1 by eight overwrites of 64 KiB, one in
// the middle half of each eighth of the file; an insertion of 100 KiB 1 to
// 4 MiB from the start; and a deletion of 1 MiB in the sixth eighth, clear of
// the overwrites. The new bytes are pack-like too: half noise, in assets of
// 2 to 16 KiB. Offsets are in release 1's coordinates and are printed.
//
// Both are deterministic: the same arguments give the same bytes on every
// machine (integer arithmetic only, no library randomness).
//
// Usage:
//   pack_data release1 SIZE SEED OUT [NOISE_PERCENT]   SIZE in bytes, or with K, M or G (binary)
//   pack_data release2 IN SEED OUT                     IN at least 64 MiB
//
// 1 GiB takes a few seconds; memory stays under 16 MiB.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"

using namespace launcher;
using platform::File;
using platform::OpenMode;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// xoshiro256**, seeded through SplitMix64.
class Rng {
public:
    explicit Rng(std::uint64_t seed) {
        for (auto& s : m_s) {
            seed += 0x9E3779B97F4A7C15u;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            s = z ^ (z >> 31);
        }
    }

    std::uint64_t next() {
        const std::uint64_t result = std::rotl(m_s[1] * 5, 7) * 9;
        const std::uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = std::rotl(m_s[3], 45);
        return result;
    }

    // Uniform in [0, n), n > 0 (Lemire's multiply; the tiny bias is harmless here).
    std::uint64_t below(std::uint64_t n) { return static_cast<std::uint64_t>((__uint128_t{next()} * n) >> 64); }

    // Roughly log-uniform in [1, 2^bits): small values far more often.
    std::uint64_t skewed(unsigned bits) {
        const unsigned b = static_cast<unsigned>(below(bits));
        return (std::uint64_t{1} << b) + below(std::uint64_t{1} << b);
    }

private:
    std::array<std::uint64_t, 4> m_s;
};

// The words every text and table draws from, the same for every seed, so
// that a release 2's new bytes read like release 1's.
class Vocabulary {
public:
    Vocabulary() {
        Rng rng(0x766f636162756c61u);
        static constexpr std::string_view CONSONANTS = "bcdfghklmnprstvwz";
        static constexpr std::string_view VOWELS = "aeiouy";
        m_words.resize(4096);
        for (auto& word : m_words) {
            const auto syllables = 1 + rng.below(4);
            for (std::uint64_t s = 0; s < syllables; ++s) {
                word += CONSONANTS[rng.below(CONSONANTS.size())];
                word += VOWELS[rng.below(VOWELS.size())];
                if (rng.below(3) == 0)
                    word += CONSONANTS[rng.below(CONSONANTS.size())];
            }
        }
    }

    // A word, the first ones much more often than the last (about Zipf's law).
    std::string_view pick(Rng& rng) const { return m_words[rng.skewed(12) - 1]; }

private:
    std::vector<std::string> m_words;
};

const Vocabulary& vocabulary() {
    static const Vocabulary words;
    return words;
}

enum class Kind : std::uint32_t { Noise, Text, Table, Mesh };

// Appends little-endian values and raw bytes to an asset.
class Writer {
public:
    explicit Writer(std::vector<std::byte>& out) : m_out(out) {}

    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::byte*>(p);
        m_out.insert(m_out.end(), b, b + n);
    }
    void text(std::string_view s) { bytes(s.data(), s.size()); }
    void u16(std::uint16_t v) { bytes(&v, 2); } // x86-64 and ARM64: little-endian already
    void u32(std::uint32_t v) { bytes(&v, 4); }
    void f32(float v) { bytes(&v, 4); }
    std::size_t size() const { return m_out.size(); }

private:
    std::vector<std::byte>& m_out;
};

void noise(std::vector<std::byte>& out, std::size_t n, Rng& rng) {
    const std::size_t start = out.size();
    out.resize(start + n);
    std::byte* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng.next();
        std::memcpy(p + i, &v, 8);
    }
    const std::uint64_t v = rng.next();
    std::memcpy(p + i, &v, n - i);
}

// Dialogue, quest texts, scripts: lines of sentences.
void text(std::vector<std::byte>& out, std::size_t n, Rng& rng) {
    const std::size_t end = out.size() + n;
    Writer w(out);
    const auto& words = vocabulary();
    while (w.size() < end) {
        w.text(fmt::format("{}_{}=", words.pick(rng), rng.below(1000)));
        const auto sentences = 1 + rng.below(3);
        for (std::uint64_t s = 0; s < sentences; ++s) {
            const auto count = 3 + rng.below(12);
            for (std::uint64_t k = 0; k < count; ++k) {
                std::string word(words.pick(rng));
                if (k == 0)
                    word[0] = static_cast<char>(word[0] - 'a' + 'A');
                w.text(word);
                w.text(k + 1 == count ? (rng.below(4) == 0 ? "! " : ". ") : (rng.below(8) == 0 ? ", " : " "));
            }
        }
        w.text("\n");
    }
    out.resize(end);
}

// Item and monster tables: fixed records with rising ids.
void table(std::vector<std::byte>& out, std::size_t n, Rng& rng) {
    const std::size_t end = out.size() + n;
    Writer w(out);
    const auto& words = vocabulary();
    auto id = static_cast<std::uint32_t>(rng.below(1u << 20));
    const auto category = static_cast<std::uint32_t>(rng.below(16));
    while (w.size() < end) {
        w.u32(id++);
        w.u32(category << 8 | static_cast<std::uint32_t>(rng.below(6)));
        std::array<char, 24> name{};
        const auto label = fmt::format("{}_{:02}", words.pick(rng), rng.below(100));
        std::memcpy(name.data(), label.data(), std::min(label.size(), name.size() - 1));
        w.bytes(name.data(), name.size());
        w.u32(static_cast<std::uint32_t>(1 + rng.below(100)));      // level
        w.u32(static_cast<std::uint32_t>(5 * rng.skewed(10)));       // price
        w.u32(static_cast<std::uint32_t>(rng.below(4) * 25));        // stack size
        w.u32(rng.below(8) == 0 ? static_cast<std::uint32_t>(rng.next()) : 0); // flags
        w.f32(static_cast<float>(rng.below(64)) * 0.25f);           // weight
        w.f32(static_cast<float>(rng.below(20)) * 0.5f);            // cooldown
        w.u32(id - 1 - static_cast<std::uint32_t>(rng.below(64)));   // reference
        w.u32(0);
    }
    out.resize(end);
}

// Models: vertices (position, normal, texture coordinates) moving a little
// from one to the next, then the triangles' indices.
void mesh(std::vector<std::byte>& out, std::size_t n, Rng& rng) {
    const std::size_t end = out.size() + n;
    Writer w(out);
    const std::size_t vertex_end = end - n / 3; // two thirds vertices, one third indices
    std::array<std::int32_t, 3> pos{};
    std::uint32_t vertices = 0;
    while (w.size() + 32 <= vertex_end) {
        for (auto& p : pos) {
            p += static_cast<std::int32_t>(rng.below(33)) - 16;
            w.f32(static_cast<float>(p) / 256.0f);
        }
        for (int k = 0; k < 3; ++k)
            w.f32(static_cast<float>(static_cast<std::int32_t>(rng.below(255)) - 127) / 128.0f);
        w.f32(static_cast<float>(vertices % 1024) / 1024.0f);
        w.f32(static_cast<float>(vertices / 1024 % 1024) / 1024.0f);
        ++vertices;
    }
    std::uint32_t base = 0;
    while (w.size() < end) {
        if (rng.below(16) == 0 && vertices > 0)
            base = static_cast<std::uint32_t>(rng.below(vertices));
        const std::uint32_t step = static_cast<std::uint32_t>(rng.below(3));
        w.u16(static_cast<std::uint16_t>(base));
        w.u16(static_cast<std::uint16_t>(base + 1 + step));
        w.u16(static_cast<std::uint16_t>(base + 2));
        base += 1;
    }
    out.resize(end);
}

// Assets behind entry headers, of sizes in [2^lo_bits, 2^(hi_bits+1)), each
// noise while the noise so far is at most `noise_percent` of the bytes so
// far, else structured.
struct PackStream {
    Rng rng;
    unsigned lo_bits;
    unsigned hi_bits;
    unsigned noise_percent;
    std::uint32_t next_id = 1;
    std::uint64_t noise_bytes = 0;
    std::uint64_t structured_bytes = 0;

    PackStream(std::uint64_t seed, unsigned lo, unsigned hi, unsigned noise)
        : rng(seed), lo_bits(lo), hi_bits(hi), noise_percent(noise) {}

    // Appends one asset (at least one byte, at most 2^(hi_bits+1) + 32).
    void asset(std::vector<std::byte>& out) {
        const unsigned bits = lo_bits + static_cast<unsigned>(rng.below(hi_bits - lo_bits + 1));
        const std::size_t size = (std::size_t{1} << bits) + rng.below(std::size_t{1} << bits);
        const bool is_noise =
            noise_percent > 0 && noise_bytes * 100 <= noise_percent * (noise_bytes + structured_bytes);
        const Kind kind = is_noise ? Kind::Noise : static_cast<Kind>(1 + rng.below(3));

        Writer w(out);
        w.text("KVA1");
        w.u32(static_cast<std::uint32_t>(kind));
        w.u32(static_cast<std::uint32_t>(size));
        w.u32(next_id++);
        noise(out, 16, rng); // the asset's digest
        switch (kind) {
        case Kind::Noise: noise(out, size, rng); break;
        case Kind::Text: text(out, size, rng); break;
        case Kind::Table: table(out, size, rng); break;
        case Kind::Mesh: mesh(out, size, rng); break;
        }
        (kind == Kind::Noise ? noise_bytes : structured_bytes) += size;
    }

    // Exactly n bytes of assets (the last one cut short).
    std::vector<std::byte> take(std::size_t n) {
        std::vector<std::byte> out;
        out.reserve(n + (std::size_t{2} << hi_bits) + 64);
        while (out.size() < n)
            asset(out);
        out.resize(n);
        return out;
    }
};

std::optional<std::uint64_t> parse_size(std::string_view s) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{})
        return std::nullopt;
    std::string_view unit(end, s.data() + s.size());
    if (unit.empty())
        return value;
    if (unit == "K" || unit == "k")
        return value * KiB;
    if (unit == "M")
        return value * MiB;
    if (unit == "G")
        return value * 1024 * MiB;
    return std::nullopt;
}

int fail(const Error& e, std::string_view what) {
    fmt::print(stderr, "pack_data: {}: {:#}\n", what, e);
    return 1;
}

int release1(std::uint64_t size, std::uint64_t seed, unsigned noise_percent, const std::filesystem::path& out_path) {
    auto out = File::open(out_path, OpenMode::WriteTruncate);
    if (!out)
        return fail(out.error(), out_path.string());
    PackStream pack(seed, 12, 20, noise_percent); // 4 KiB to 2 MiB
    constexpr std::size_t FLUSH = 8 * MiB;
    std::vector<std::byte> buffer;
    buffer.reserve(FLUSH + 4 * MiB);
    std::uint64_t written = 0;
    while (written < size) {
        while (buffer.size() < FLUSH)
            pack.asset(buffer);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - written));
        if (auto r = out->write_all(std::span(buffer).first(n)); !r)
            return fail(r.error(), out_path.string());
        written += n;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (auto r = out->close(); !r)
        return fail(r.error(), out_path.string());
    const double total = static_cast<double>(pack.noise_bytes + pack.structured_bytes);
    fmt::print(stderr, "release 1: {} bytes, seed {}: {} assets, {:.1f} % noise, {:.1f} % structured\n", size, seed,
               pack.next_id - 1, 100.0 * static_cast<double>(pack.noise_bytes) / total,
               100.0 * static_cast<double>(pack.structured_bytes) / total);
    return 0;
}

// A piece of release 2: bytes of release 1 or new bytes.
struct Piece {
    std::uint64_t offset = 0; // in release 1, when copied
    std::uint64_t length = 0;
    std::vector<std::byte> fresh; // new bytes, when not empty
};

int release2(const std::filesystem::path& in_path, std::uint64_t seed, const std::filesystem::path& out_path) {
    auto in = File::open(in_path, OpenMode::Read);
    if (!in)
        return fail(in.error(), in_path.string());
    auto in_size = in->size();
    if (!in_size)
        return fail(in_size.error(), in_path.string());
    const std::uint64_t size = *in_size;
    if (size < 64 * MiB) {
        fmt::print(stderr, "pack_data: {} has {} bytes; release 2 needs at least 64 MiB\n", in_path.string(), size);
        return 1;
    }

    Rng place(seed);
    PackStream fresh(seed ^ 0x6e65772062797465u, 11, 13, 50); // 2 to 16 KiB
    const std::uint64_t eighth = size / 8;
    constexpr std::uint64_t EDIT = 64 * KiB;
    constexpr std::uint64_t INSERT = 100 * KiB;
    constexpr std::uint64_t DELETE = 1 * MiB;

    // Changes in release 1's order: (offset, bytes replaced, new bytes).
    struct Change {
        std::uint64_t offset;
        std::uint64_t removed;
        std::uint64_t added;
        const char* what;
    };
    std::vector<Change> changes;
    changes.push_back({1 * MiB + place.below(3 * MiB), 0, INSERT, "insertion"});
    for (std::uint64_t r = 0; r < 8; ++r)
        changes.push_back({r * eighth + eighth / 4 + place.below(eighth / 2 - EDIT), EDIT, EDIT, "overwrite"});
    changes.push_back({5 * eighth + eighth * 3 / 4 + place.below(eighth / 4 - DELETE), DELETE, 0, "deletion"});
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.offset < b.offset; });

    std::vector<Piece> pieces;
    std::uint64_t at = 0;
    for (const auto& c : changes) {
        pieces.push_back({at, c.offset - at, {}});
        if (c.added > 0)
            pieces.push_back({0, c.added, fresh.take(c.added)});
        at = c.offset + c.removed;
        fmt::print(stderr, "  {} at {} ({} bytes)\n", c.what, c.offset, c.removed > 0 ? c.removed : c.added);
    }
    pieces.push_back({at, size - at, {}});

    auto out = File::open(out_path, OpenMode::WriteTruncate);
    if (!out)
        return fail(out.error(), out_path.string());
    std::vector<std::byte> buffer(8 * MiB);
    std::uint64_t written = 0;
    for (const auto& piece : pieces) {
        if (!piece.fresh.empty()) {
            if (auto r = out->write_all(piece.fresh); !r)
                return fail(r.error(), out_path.string());
            written += piece.fresh.size();
            continue;
        }
        if (auto r = in->seek(piece.offset); !r)
            return fail(r.error(), in_path.string());
        for (std::uint64_t left = piece.length; left > 0;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            auto n = in->read(std::span(buffer).first(want));
            if (!n)
                return fail(n.error(), in_path.string());
            if (*n == 0) {
                fmt::print(stderr, "pack_data: {} ended early\n", in_path.string());
                return 1;
            }
            if (auto r = out->write_all(std::span(buffer).first(*n)); !r)
                return fail(r.error(), out_path.string());
            left -= *n;
            written += *n;
        }
    }
    if (auto r = out->close(); !r)
        return fail(r.error(), out_path.string());
    fmt::print(stderr, "release 2: {} bytes, seed {}: {} bytes new\n", written, seed, 8 * EDIT + INSERT);
    return 0;
}

int usage() {
    fmt::print(stderr, "usage: pack_data release1 SIZE SEED OUT [NOISE_PERCENT]\n"
                       "       pack_data release2 IN SEED OUT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc != 5 && !(mode == "release1" && argc == 6))
        return usage();
    const auto seed = parse_size(argv[3]);
    if (!seed)
        return usage();
    if (mode == "release1") {
        const auto size = parse_size(argv[2]);
        const auto noise = argc == 6 ? parse_size(argv[5]) : std::optional<std::uint64_t>(50);
        if (!size || !noise || *noise > 100)
            return usage();
        return release1(*size, *seed, static_cast<unsigned>(*noise), argv[4]);
    }
    if (mode == "release2")
        return release2(argv[2], *seed, argv[4]);
    return usage();
}
