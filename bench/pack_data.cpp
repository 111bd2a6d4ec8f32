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
// The other modes make the update patterns bench/delta_compare.sh measures:
//   - edit: a release 1 changed as given: COUNT overwrites of SIZE bytes,
//     one at a random place in the middle half of each COUNT-th of the file
//     (--overwrite COUNTxSIZE); SIZE new bytes inserted PERCENT % into the
//     file (--insert SIZE@PERCENT); SIZE bytes cut from the end
//     (--truncate SIZE). New bytes as release 2's.
//   - repack: a release 1's assets (header and body, back to back as
//     release1 writes them) in another order, each starting at a multiple
//     of ALIGN with zeros before it, as an archive tool that re-packs and
//     aligns its entries writes them; the last asset, which release1 cut
//     short, stays last.
//   - files: COUNT small files, each one asset (noise while the noise so far
//     is at most half the bytes, else structured), of sizes spread evenly
//     over the powers of two from 4 KiB to 256 KiB, 100 to a folder:
//     DIR/d000/f00000.dat, ...
//   - files-change: in such a folder (every file below DIR, in path order),
//     PERCENT % of the files changed by an overwrite of 4 KiB at a random
//     place, as many removed, and as many added under new names
//     (dNNN/gNNNNN.dat). Changed files are written anew, not in place, so
//     a copy made with hard links keeps the old content. Prints one line
//     for each file it touched: "changed PATH", "removed PATH",
//     "added PATH", PATH relative to DIR.
//
// All are deterministic: the same arguments give the same bytes on every
// machine (integer arithmetic only, no library randomness).
//
// Usage:
//   pack_data release1 SIZE SEED OUT [NOISE_PERCENT]   SIZE in bytes, or with K, M or G (binary)
//   pack_data release2 IN SEED OUT                     IN at least 64 MiB
//   pack_data edit IN SEED OUT [--overwrite COUNTxSIZE] [--insert SIZE@PERCENT] [--truncate SIZE]
//   pack_data repack IN SEED OUT ALIGN
//   pack_data files COUNT SEED DIR
//   pack_data files-change DIR SEED PERCENT
//
// 1 GiB takes a few seconds; memory stays under 16 MiB (repack: its list of
// assets besides).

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
        asset_of(out, (std::size_t{1} << bits) + rng.below(std::size_t{1} << bits));
    }

    // Appends one asset whose body holds `size` bytes.
    void asset_of(std::vector<std::byte>& out, std::size_t size) {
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


// The parts of a change: bytes of the input, or new bytes.
Result<void> write_pieces(File& in, const std::vector<Piece>& pieces, File& out) {
    std::vector<std::byte> buffer(8 * MiB);
    for (const auto& piece : pieces) {
        if (!piece.fresh.empty()) {
            if (auto r = out.write_all(piece.fresh); !r)
                return r;
            continue;
        }
        if (auto r = in.seek(piece.offset); !r)
            return r;
        for (std::uint64_t left = piece.length; left > 0;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            auto n = in.read(std::span(buffer).first(want));
            if (!n)
                return std::move(n).error();
            if (*n == 0)
                return Error::msg("the input ended early");
            if (auto r = out.write_all(std::span(buffer).first(*n)); !r)
                return r;
            left -= *n;
        }
    }
    return out.close();
}

struct EditOptions {
    std::uint64_t overwrites = 0;
    std::uint64_t overwrite_size = 0;
    std::uint64_t insert_size = 0;
    std::uint64_t insert_percent = 0;
    std::uint64_t truncate = 0;
};

int edit(const std::filesystem::path& in_path, std::uint64_t seed, const std::filesystem::path& out_path,
         const EditOptions& options) {
    auto in = File::open(in_path, OpenMode::Read);
    if (!in)
        return fail(in.error(), in_path.string());
    auto in_size = in->size();
    if (!in_size)
        return fail(in_size.error(), in_path.string());
    const std::uint64_t size = *in_size;
    const std::uint64_t slot = options.overwrites > 0 ? size / options.overwrites : 0;
    if (options.truncate >= size || (options.overwrites > 0 && options.overwrite_size * 4 > slot) ||
        options.insert_percent > 100) {
        fmt::print(stderr, "pack_data: {} ({} bytes) is too small for these changes\n", in_path.string(), size);
        return 1;
    }

    Rng place(seed);
    PackStream fresh(seed ^ 0x6e65772062797465u, 11, 13, 50); // 2 to 16 KiB, as release 2's
    struct Change {
        std::uint64_t offset;
        std::uint64_t removed;
        std::uint64_t added;
        const char* what;
    };
    std::vector<Change> changes;
    for (std::uint64_t r = 0; r < options.overwrites; ++r)
        changes.push_back({r * slot + slot / 4 + place.below(slot / 2 - options.overwrite_size), options.overwrite_size,
                           options.overwrite_size, "overwrite"});
    if (options.insert_size > 0) {
        // Between two overwrites, never inside one.
        std::uint64_t at = size / 100 * options.insert_percent;
        for (const auto& c : changes)
            if (at > c.offset && at < c.offset + c.removed)
                at = c.offset + c.removed;
        changes.push_back({at, 0, options.insert_size, "insertion"});
    }
    const std::uint64_t end = size - options.truncate;
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.offset < b.offset; });

    std::vector<Piece> pieces;
    std::uint64_t at = 0, added = 0, removed = 0;
    for (const auto& c : changes) {
        if (c.offset + c.removed > end)
            continue; // in the part cut from the end
        pieces.push_back({at, c.offset - at, {}});
        if (c.added > 0)
            pieces.push_back({0, c.added, fresh.take(c.added)});
        at = c.offset + c.removed;
        added += c.added;
        removed += c.removed;
        fmt::print(stderr, "  {} at {} ({} bytes)\n", c.what, c.offset, c.removed > 0 ? c.removed : c.added);
    }
    pieces.push_back({at, end - at, {}});
    if (options.truncate > 0)
        fmt::print(stderr, "  cut at {} ({} bytes)\n", end, options.truncate);

    auto out = File::open(out_path, OpenMode::WriteTruncate);
    if (!out)
        return fail(out.error(), out_path.string());
    if (auto r = write_pieces(*in, pieces, *out); !r)
        return fail(r.error(), out_path.string());
    fmt::print(stderr, "edited: {} bytes, seed {}: {} bytes new\n", end - removed + added, seed, added);
    return 0;
}

int repack(const std::filesystem::path& in_path, std::uint64_t seed, const std::filesystem::path& out_path,
           std::uint64_t align) {
    auto in = File::open(in_path, OpenMode::Read);
    if (!in)
        return fail(in.error(), in_path.string());
    auto in_size = in->size();
    if (!in_size)
        return fail(in_size.error(), in_path.string());

    // The assets, from their headers: "KVA1", kind, body size, id, digest.
    struct Asset {
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::vector<Asset> assets;
    std::uint64_t at = 0;
    std::array<std::byte, 32> header{};
    while (at + header.size() <= *in_size) {
        if (auto r = in->seek(at); !r)
            return fail(r.error(), in_path.string());
        auto n = in->read(header);
        if (!n)
            return fail(n.error(), in_path.string());
        if (*n != header.size() || std::memcmp(header.data(), "KVA1", 4) != 0) {
            fmt::print(stderr, "pack_data: {}: no asset header at byte {}\n", in_path.string(), at);
            return 1;
        }
        std::uint32_t body = 0;
        std::memcpy(&body, header.data() + 8, 4);
        const std::uint64_t length = header.size() + body;
        if (at + length > *in_size)
            break; // the last one, cut short
        assets.push_back({at, length});
        at += length;
    }
    const Asset tail{at, *in_size - at};

    Rng order(seed);
    for (std::size_t i = assets.size(); i > 1; --i)
        std::swap(assets[i - 1], assets[order.below(i)]);
    std::vector<Piece> pieces;
    std::uint64_t written = 0;
    auto pad = [&] {
        if (const std::uint64_t over = written % align; over != 0) {
            pieces.push_back({0, align - over, std::vector<std::byte>(align - over)});
            written += align - over;
        }
    };
    for (const auto& a : assets) {
        pad();
        pieces.push_back({a.offset, a.length, {}});
        written += a.length;
    }
    if (tail.length > 0) {
        pad();
        pieces.push_back({tail.offset, tail.length, {}});
        written += tail.length;
    }

    auto out = File::open(out_path, OpenMode::WriteTruncate);
    if (!out)
        return fail(out.error(), out_path.string());
    if (auto r = write_pieces(*in, pieces, *out); !r)
        return fail(r.error(), out_path.string());
    fmt::print(stderr, "repacked: {} assets in another order, each at a multiple of {}: {} bytes ({} before)\n",
               assets.size() + (tail.length > 0 ? 1 : 0), align, written, *in_size);
    return 0;
}

// A small file's size: spread evenly over the powers of two from 4 KiB to
// 256 KiB.
std::size_t small_file_size(Rng& rng) {
    const unsigned bits = 12 + static_cast<unsigned>(rng.below(6));
    return (std::size_t{1} << bits) + rng.below(std::size_t{1} << bits);
}

// One asset of exactly `size` bytes (header and body) in a file of its own.
Result<void> write_small_file(const std::filesystem::path& path, std::size_t size, PackStream& pack) {
    std::vector<std::byte> bytes;
    bytes.reserve(size);
    pack.asset_of(bytes, size - 32);
    auto out = File::open(path, OpenMode::WriteTruncate);
    if (!out)
        return std::move(out).error();
    if (auto r = out->write_all(bytes); !r)
        return r;
    return out->close();
}

std::string small_file_name(char prefix, std::uint64_t i) { return fmt::format("d{:03}/{}{:05}.dat", i / 100, prefix, i); }

int files(std::uint64_t count, std::uint64_t seed, const std::filesystem::path& dir) {
    Rng sizes(seed);
    PackStream pack(seed ^ 0x66696c6573u, 12, 12, 50);
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto path = dir / small_file_name('f', i);
        if (i % 100 == 0)
            std::filesystem::create_directories(path.parent_path(), ec);
        const std::size_t size = small_file_size(sizes);
        if (auto r = write_small_file(path, size, pack); !r)
            return fail(r.error(), path.string());
        bytes += size;
    }
    fmt::print(stderr, "files: {} files, {} bytes, seed {}\n", count, bytes, seed);
    return 0;
}

int files_change(const std::filesystem::path& dir, std::uint64_t seed, std::uint64_t percent) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            paths.push_back(it->path().lexically_relative(dir).generic_string());
    if (ec)
        return fail(Error::msg(ec.message()), dir.string());
    std::sort(paths.begin(), paths.end());
    const std::uint64_t n = (paths.size() * percent + 50) / 100;
    if (2 * n > paths.size()) {
        fmt::print(stderr, "pack_data: {} holds {} files, too few to change and remove {} each\n", dir.string(),
                   paths.size(), n);
        return 1;
    }

    Rng pick(seed);
    for (std::size_t i = 0; i < 2 * n; ++i) // the first n to change, the next n to remove
        std::swap(paths[i], paths[i + pick.below(paths.size() - i)]);
    std::sort(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(paths.begin() + static_cast<std::ptrdiff_t>(n), paths.begin() + static_cast<std::ptrdiff_t>(2 * n));

    PackStream fresh(seed ^ 0x6e65772062797465u, 11, 13, 50);
    constexpr std::uint64_t EDIT = 4 * KiB;
    std::vector<std::byte> bytes(256 * KiB + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto path = dir / paths[i];
        auto in = File::open(path, OpenMode::Read);
        if (!in)
            return fail(in.error(), path.string());
        auto size = in->size();
        if (!size)
            return fail(size.error(), path.string());
        if (*size > bytes.size()) {
            fmt::print(stderr, "pack_data: {} is larger than a small file\n", path.string());
            return 1;
        }
        const auto length = static_cast<std::size_t>(*size);
        const std::uint64_t edit = std::min<std::uint64_t>(EDIT, length);
        const std::uint64_t at = pick.below(length - edit + 1);
        std::vector<Piece> pieces{{0, at, {}}, {0, edit, fresh.take(edit)}, {at + edit, length - at - edit, {}}};
        const auto temporary = std::filesystem::path(path.string() + ".new");
        auto out = File::open(temporary, OpenMode::WriteTruncate);
        if (!out)
            return fail(out.error(), temporary.string());
        if (auto r = write_pieces(*in, pieces, *out); !r)
            return fail(r.error(), temporary.string());
        std::filesystem::rename(temporary, path, ec);
        if (ec)
            return fail(Error::msg(ec.message()), path.string());
        fmt::print("changed {}\n", paths[i]);
    }
    for (std::size_t i = n; i < 2 * n; ++i) {
        std::filesystem::remove(dir / paths[i], ec);
        if (ec)
            return fail(Error::msg(ec.message()), (dir / paths[i]).string());
        fmt::print("removed {}\n", paths[i]);
    }
    Rng sizes(seed ^ 0x6164646564u);
    PackStream pack(seed ^ 0x66696c6573u ^ 0x6164646564u, 12, 12, 50);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Spread over the folders, as the files before them are.
        const std::uint64_t number = i * (paths.size() / n);
        const std::string name = small_file_name('g', number);
        const auto path = dir / name;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (auto r = write_small_file(path, small_file_size(sizes), pack); !r)
            return fail(r.error(), path.string());
        fmt::print("added {}\n", name);
    }
    fmt::print(stderr, "files-change: {} of {} files changed, {} removed, {} added\n", n, paths.size(), n, n);
    return 0;
}

int usage() {
    fmt::print(stderr, "usage: pack_data release1 SIZE SEED OUT [NOISE_PERCENT]\n"
                       "       pack_data release2 IN SEED OUT\n"
                       "       pack_data edit IN SEED OUT [--overwrite COUNTxSIZE] [--insert SIZE@PERCENT]"
                       " [--truncate SIZE]\n"
                       "       pack_data repack IN SEED OUT ALIGN\n"
                       "       pack_data files COUNT SEED DIR\n"
                       "       pack_data files-change DIR SEED PERCENT\n");
    return 2;
}

// "COUNTxSIZE" or "SIZE@PERCENT": the two numbers, or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_pair(std::string_view s, char separator) {
    const auto at = s.find(separator);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto first = parse_size(s.substr(0, at));
    auto second = parse_size(s.substr(at + 1));
    if (!first || !second)
        return std::nullopt;
    return std::pair{*first, *second};
}

int edit_main(int argc, char** argv) {
    const auto seed = parse_size(argv[3]);
    if (!seed)
        return usage();
    EditOptions options;
    for (int i = 5; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        const std::string_view flag = argv[i], value = argv[i + 1];
        if (flag == "--overwrite") {
            auto pair = parse_pair(value, 'x');
            if (!pair || pair->second == 0)
                return usage();
            std::tie(options.overwrites, options.overwrite_size) = *pair;
        } else if (flag == "--insert") {
            auto pair = parse_pair(value, '@');
            if (!pair)
                return usage();
            std::tie(options.insert_size, options.insert_percent) = *pair;
        } else if (flag == "--truncate") {
            auto size = parse_size(value);
            if (!size)
                return usage();
            options.truncate = *size;
        } else {
            return usage();
        }
    }
    return edit(argv[2], *seed, argv[4], options);
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "edit" && argc >= 5)
        return edit_main(argc, argv);
    if (mode == "repack" && argc == 6) {
        const auto seed = parse_size(argv[3]);
        const auto align = parse_size(argv[5]);
        if (!seed || !align || *align == 0)
            return usage();
        return repack(argv[2], *seed, argv[4], *align);
    }
    if (mode == "files" && argc == 5) {
        const auto count = parse_size(argv[2]);
        const auto seed = parse_size(argv[3]);
        if (!count || !seed)
            return usage();
        return files(*count, *seed, argv[4]);
    }
    if (mode == "files-change" && argc == 5) {
        const auto seed = parse_size(argv[3]);
        const auto percent = parse_size(argv[4]);
        if (!seed || !percent || *percent > 50)
            return usage();
        return files_change(argv[2], *seed, *percent);
    }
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
