// synthetic_site: a published site and an installed game folder for a
// client too large for the disk, for the "Check" figures of
// bench/delta_compare.sh.
//
// The site's system/ entries are real: copied as they are from the manifest
// of a site the publisher wrote (SAMPLE_SITE), whose whole files the new
// site and the game folder share by hard links, so a check of system/ reads
// real files of the right size and digest. Every other entry is made up:
// FILES small files of 4 to 256 KiB (data/assets/dNNN/fNNNNN.dat, sizes as
// bench/pack_data's "files" spreads them) and packs of 1 GiB
// (data/packs/packNNN.pak, the last one shorter) up to GIB gibibytes in all,
// each with a random digest and, when not smaller than the smallest chunk,
// chunks of the sizes the chunker cuts at DEFAULT_CHUNK_LIMITS (from the
// first 256 MiB of the file given with --chunks-from, or of random bytes;
// taken in turn from a random place for each file) with random digests and
// compressed sizes between 0.3 and 1 of their size. In
// the game folder each of them is a sparse file of its size: present, of
// the right length, holding no data and no disk space. What a check of
// system/ reads is therefore real, and what it only parses is of the size
// and shape the publisher would write.
//
// This is the one part of the benchmark that knows the site's form: it
// writes the manifest with the publisher's own text (site_manifest_text),
// so it follows the publisher until the form changes.
//
// Usage: synthetic_site [--sign KEY.pem] [--serial N] [--chunks-from FILE] SAMPLE_SITE GIB FILES SEED SITE GAME
//   SITE and GAME are made anew (removed first). Prints what it made.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/manifest/chunker.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/manifest_signature.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "tools/manifest/site.h"

using namespace launcher;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

// xoshiro256**, seeded through SplitMix64 (as bench/pack_data.cpp).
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
    std::uint64_t below(std::uint64_t n) { return static_cast<std::uint64_t>((__uint128_t{next()} * n) >> 64); }

    std::string hex_digest() {
        std::string out;
        out.reserve(64);
        for (int i = 0; i < 4; ++i)
            out += fmt::format("{:016x}", next());
        return out;
    }

private:
    std::array<std::uint64_t, 4> m_s;
};

// The chunk sizes the chunker cuts the first 256 MiB of `file` into, or as
// many random bytes.
Result<std::vector<std::uint32_t>> sample_chunk_sizes(const ChunkLimits& limits, const std::optional<fs::path>& file) {
    Rng rng(0x73616d706c65u);
    std::optional<platform::File> in;
    if (file) {
        auto opened = platform::File::open(*file, platform::OpenMode::Read);
        if (!opened)
            return std::move(opened).error().context(file->string());
        in.emplace(std::move(*opened));
    }
    Chunker chunker(limits);
    std::vector<std::uint32_t> sizes;
    std::vector<std::byte> block(4 * MiB);
    std::uint64_t length = 0;
    for (std::uint64_t done = 0; done < 256 * MiB; done += block.size()) {
        std::size_t filled = block.size();
        if (in) {
            auto n = in->read(block);
            if (!n)
                return std::move(n).error().context(file->string());
            filled = *n;
        } else {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const std::uint64_t v = rng.next();
                std::memcpy(block.data() + i, &v, 8);
            }
        }
        if (filled == 0)
            break;
        std::span<const std::byte> rest = std::span<const std::byte>(block).first(filled);
        while (!rest.empty()) {
            auto cut = chunker.next_cut(rest);
            const std::size_t taken = cut.value_or(rest.size());
            length += taken;
            rest = rest.subspan(taken);
            if (cut) {
                sizes.push_back(static_cast<std::uint32_t>(length));
                length = 0;
            }
        }
    }
    if (sizes.empty())
        return Error::msg("too short to cut a chunk from");
    return sizes;
}

// A made-up entry of `size` bytes with chunks as the chunker would cut.
ManifestFile made_up_entry(std::string path, std::uint64_t size, const ChunkLimits& limits,
                           const std::vector<std::uint32_t>& sample, Rng& rng) {
    ManifestFile file;
    file.path = std::move(path);
    file.size = size;
    file.sha256 = rng.hex_digest();
    if (size < limits.min)
        return file;
    std::size_t at = rng.below(sample.size());
    for (std::uint64_t left = size; left > 0; at = (at + 1) % sample.size()) {
        const std::uint64_t chunk = std::min<std::uint64_t>(sample[at], left);
        left -= chunk;
        const std::uint64_t compressed = std::min(zstd_bound(chunk), chunk * (30 + rng.below(71)) / 100 + 1);
        file.chunks.push_back({rng.hex_digest(), chunk, compressed});
    }
    return file;
}

// A small file's size, as bench/pack_data's "files" draws them.
std::uint64_t small_file_size(Rng& rng) {
    const unsigned bits = 12 + static_cast<unsigned>(rng.below(6));
    return (std::uint64_t{1} << bits) + rng.below(std::uint64_t{1} << bits);
}

std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

int fail(std::string_view what, const Error& e) {
    fmt::print(stderr, "synthetic_site: {}: {:#}\n", what, e);
    return 1;
}

int usage() {
    fmt::print(stderr, "usage: synthetic_site [--sign KEY.pem] [--serial N] [--chunks-from FILE] SAMPLE_SITE GIB FILES "
                       "SEED SITE GAME\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> sign_key, chunks_from;
    std::uint64_t serial = 1;
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--sign" && i + 1 < argc) {
            sign_key = argv[++i];
        } else if (arg == "--chunks-from" && i + 1 < argc) {
            chunks_from = argv[++i];
        } else if (arg == "--serial" && i + 1 < argc) {
            auto n = number(argv[++i]);
            if (!n)
                return usage();
            serial = *n;
        } else {
            args.push_back(arg);
        }
    }
    if (args.size() != 6)
        return usage();
    const fs::path sample_site(args[0]);
    const auto gib = number(args[1]);
    const auto small_files = number(args[2]);
    const auto seed = number(args[3]);
    const fs::path site(args[4]), game(args[5]);
    if (!gib || !small_files || !seed)
        return usage();

    auto sample_text = platform::read_file_text(sample_site / "manifest.json");
    if (!sample_text)
        return fail((sample_site / "manifest.json").string(), sample_text.error());
    auto sample = parse_manifest(*sample_text);
    if (!sample)
        return fail((sample_site / "manifest.json").string(), sample.error());
    const ChunkLimits limits = DEFAULT_CHUNK_LIMITS;

    Manifest manifest;
    manifest.version = "synthetic";
    manifest.serial = serial;
    manifest.chunking = ManifestChunking{std::string(CHUNK_ALGORITHM), limits.min, limits.avg, limits.max};
    std::vector<const ManifestFile*> system;
    for (const auto& file : sample->files)
        if (file.path.starts_with("system/")) {
            manifest.files.push_back(file);
            system.push_back(&file);
        }

    Rng rng(*seed);
    const auto sampled = sample_chunk_sizes(limits, chunks_from);
    if (!sampled)
        return fail("sampling chunk sizes", sampled.error());
    const auto& chunk_sizes = *sampled;
    std::uint64_t small_bytes = 0;
    for (std::uint64_t i = 0; i < *small_files; ++i) {
        const std::uint64_t size = small_file_size(rng);
        manifest.files.push_back(
            made_up_entry(fmt::format("data/assets/d{:03}/f{:05}.dat", i / 100, i), size, limits, chunk_sizes, rng));
        small_bytes += size;
    }
    std::uint64_t pack_bytes = *gib * GiB > small_bytes ? *gib * GiB - small_bytes : 0;
    std::uint64_t packs = 0;
    for (; pack_bytes > 0; ++packs) {
        const std::uint64_t size = std::min(pack_bytes, GiB);
        manifest.files.push_back(
            made_up_entry(fmt::format("data/packs/pack{:03}.pak", packs), size, limits, chunk_sizes, rng));
        pack_bytes -= size;
    }
    std::sort(manifest.files.begin(), manifest.files.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });

    std::error_code ec;
    fs::remove_all(site, ec);
    fs::remove_all(game, ec);
    for (const auto& dir : {site, game})
        if (auto made = platform::create_folders(dir); !made)
            return fail(dir.string(), made.error());

    std::uint64_t total = 0, chunks = 0;
    for (const auto& file : manifest.files) {
        total += file.size;
        chunks += file.chunks.size();
        const fs::path in_game = game / fs::path(file.path);
        if (auto made = platform::create_folders(in_game.parent_path()); !made)
            return fail(in_game.string(), made.error());
        if (file.path.starts_with("system/")) {
            const fs::path real = sample_site / fs::path(file.path);
            const fs::path in_site = site / fs::path(file.path);
            if (auto made = platform::create_folders(in_site.parent_path()); !made)
                return fail(in_site.string(), made.error());
            for (const auto& to : {in_site, in_game})
                if (auto linked = platform::link_or_copy_file(real, to); !linked)
                    return fail(to.string(), linked.error());
            continue;
        }
        auto out = platform::File::open(in_game, platform::OpenMode::WriteTruncate);
        if (!out)
            return fail(in_game.string(), out.error());
        if (auto sized = out->truncate(file.size); !sized)
            return fail(in_game.string(), sized.error());
        if (auto closed = out->close(); !closed)
            return fail(in_game.string(), closed.error());
    }
    // The sample's chunks, for a check that finds a system file to repair.
    fs::create_directory_symlink(fs::absolute(sample_site / "chunks"), site / "chunks", ec);

    const std::string text = tools::site_manifest_text(manifest);
    if (sign_key) {
        auto pem = platform::read_file_text(*sign_key);
        if (!pem)
            return fail(sign_key->string(), pem.error());
        auto key = SigningKey::parse(*pem);
        if (!key)
            return fail(sign_key->string(), key.error());
        if (auto saved = platform::write_file_atomic(site / "manifest.json.sig", key->sign(text)); !saved)
            return fail("manifest.json.sig", saved.error());
    }
    if (auto saved = platform::write_file_atomic(site / "manifest.json", text); !saved)
        return fail("manifest.json", saved.error());
    fmt::print("synthetic site: {} files, {} bytes ({:.1f} GiB): {} real system files, {} small files of {} bytes, "
               "{} packs; {} chunks; manifest {} bytes\n",
               manifest.files.size(), total, static_cast<double>(total) / GiB, system.size(), *small_files,
               small_bytes, packs, chunks, text.size());
    return 0;
}
