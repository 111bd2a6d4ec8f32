// What the chunk limits of delta updates cost and save, measured on a pair
// of releases of one file (bench/pack_data makes pack-like ones). For each
// set of limits (min / avg / max) it prints:
//
//   update   release 2's chunks, their mean size and the share cut at the
//            maximum rather than by their content; those whose SHA-256 release 1 lacks (each
//            counted once: the requests of an update), their bytes, and
//            their bytes compressed alone at zstd level 19 and at level 3;
//            against rsync's literal data when given, and against the file;
//   manifest the bytes of release 2's chunk list in the manifest's array form
//            (["<64 hex>",size,compressedSize], comma-separated), per chunk,
//            per GiB and zstd-compressed; the update with it; the manifest and
//            the chunk files of a 20 GiB client at the same rate;
//   install  release 1's distinct chunks compressed alone at level 19 (what
//            a first install fetches) against the whole file through the
//            `zstd -19` tool, and at level 3; the CPU time level 19 took;
//   speed    on one thread, in memory, over release 1: finding the cuts;
//            the cuts and each chunk's SHA-256; and, once, the SHA-256 of
//            the whole file (launcher::Sha256), by wall clock and by the
//            thread's CPU time.
//
// Usage: chunk_bench [OPTIONS] RELEASE1 RELEASE2
//   --params MIN:AVG:MAX,...  the sets of limits (K and M for KiB and MiB);
//                             default: avg 16K to 1M with min avg/4 and max
//                             avg*4, and other ratios around 64K to 256K
//   --threads N               threads compressing chunks (default 6)
//   --rsync-literal BYTES     rsync's "Literal data" for the same pair
//   --zstd-size BYTES         the size of `zstd -19` of RELEASE1, instead
//                             of running the tool (which takes minutes)
//   --quick                   no level 19 for release 1's chunks
//   --list-new                the offset and size of each new chunk, on stderr
//
// Both files are read into memory. Level 19 is slow (a few MB/s a core): a
// full run on a 1 GiB pair takes about a minute a set of limits with 6
// threads, and the tool's single-threaded run of several minutes overlaps it.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "engine/manifest/chunker.h"
#include "engine/manifest/sha256.h"
#include "platform/file.h"

using namespace launcher;
using platform::File;
using platform::OpenMode;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
constexpr double GiB = 1024.0 * MiB;

struct Bytes {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
    std::span<const std::byte> span() const { return {data.get(), size}; }
};

std::optional<Bytes> read_whole(const std::filesystem::path& path) {
    auto file = File::open(path, OpenMode::Read);
    if (!file) {
        fmt::print(stderr, "chunk_bench: {}: {:#}\n", path.string(), file.error());
        return std::nullopt;
    }
    auto size = file->size();
    if (!size) {
        fmt::print(stderr, "chunk_bench: {}: {:#}\n", path.string(), size.error());
        return std::nullopt;
    }
    Bytes bytes{std::make_unique_for_overwrite<std::byte[]>(*size), static_cast<std::size_t>(*size)};
    for (std::size_t at = 0; at < bytes.size;) {
        auto n = file->read(std::span(bytes.data.get() + at, std::min<std::size_t>(bytes.size - at, 8 << 20)));
        if (!n || *n == 0) {
            fmt::print(stderr, "chunk_bench: {}: {}\n", path.string(), n ? "ended early" : fmt::format("{:#}", n.error()));
            return std::nullopt;
        }
        at += *n;
    }
    return bytes;
}

// Calls cut(offset, size) for each chunk of `data`, in order.
template <typename F>
void for_each_chunk(std::span<const std::byte> data, const ChunkLimits& limits, F&& cut) {
    Chunker chunker(limits);
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < data.size()) {
        auto n = chunker.next_cut(data.subspan(at));
        if (!n)
            break;
        at += *n;
        cut(start, at - start);
        start = at;
    }
    if (start < data.size())
        cut(start, data.size() - start);
}

struct Chunk {
    std::size_t offset;
    std::size_t size;
    std::string sha256;
};

std::vector<Chunk> chunks_of(std::span<const std::byte> data, const ChunkLimits& limits) {
    std::vector<Chunk> chunks;
    for_each_chunk(data, limits, [&](std::size_t offset, std::size_t size) {
        Sha256 hasher;
        hasher.update(data.subspan(offset, size));
        chunks.push_back({offset, size, hasher.finish_hex()});
    });
    return chunks;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The fastest of `runs` runs of `work`, by wall clock and by this thread's
// CPU time (each the fastest on its own).
struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
};

template <typename F>
Timing fastest(int runs, F&& work) {
    Timing best;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_seconds();
        work();
        best.cpu = std::min(best.cpu, thread_cpu_seconds() - c0);
        best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Compressed sizes of pieces, each alone, at one level, on `threads` threads.
// Returns the sizes and the CPU seconds all threads spent.
std::pair<std::vector<std::size_t>, double> compress_each(const std::vector<std::span<const std::byte>>& pieces,
                                                          int level, int threads) {
    std::vector<std::size_t> sizes(pieces.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> cpu_ns{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            const double c0 = thread_cpu_seconds();
            ZSTD_CCtx* cctx = ZSTD_createCCtx();
            std::vector<std::byte> out;
            for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
                out.resize(ZSTD_compressBound(pieces[i].size()));
                const std::size_t n =
                    ZSTD_compressCCtx(cctx, out.data(), out.size(), pieces[i].data(), pieces[i].size(), level);
                if (ZSTD_isError(n)) {
                    fmt::print(stderr, "chunk_bench: zstd: {}\n", ZSTD_getErrorName(n));
                    std::abort();
                }
                sizes[i] = n;
            }
            ZSTD_freeCCtx(cctx);
            cpu_ns += static_cast<std::int64_t>((thread_cpu_seconds() - c0) * 1e9);
        });
    }
    for (auto& t : pool)
        t.join();
    return {std::move(sizes), static_cast<double>(cpu_ns.load()) * 1e-9};
}

std::size_t zstd_bytes(std::string_view text, int level) {
    std::vector<char> out(ZSTD_compressBound(text.size()));
    return ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level);
}

// The size of `zstd -19 -c FILE`, run as the tool, and its wall time.
struct ToolRun {
    std::optional<std::size_t> bytes;
    double seconds = 0;
};

ToolRun zstd_tool(const std::filesystem::path& path) {
    ToolRun run;
    std::string quoted = "'";
    for (char c : path.string())
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const auto t0 = std::chrono::steady_clock::now();
    FILE* pipe = popen(("zstd -19 -q -c -- " + quoted).c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::vector<char> buffer(1 << 20);
    std::size_t total = 0;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        total += n;
    if (pclose(pipe) == 0)
        run.bytes = total;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return run;
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{})
        return std::nullopt;
    const std::string_view unit(end, s.data() + s.size());
    if (unit.empty())
        return value;
    if (unit == "K")
        return value << 10;
    if (unit == "M")
        return value << 20;
    return std::nullopt;
}

std::optional<std::vector<ChunkLimits>> parse_params(std::string_view list) {
    std::vector<ChunkLimits> sets;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        std::uint64_t v[3];
        for (int k = 0; k < 3; ++k) {
            const auto colon = item.find(':');
            auto n = parse_size(item.substr(0, colon));
            if (!n || (k < 2) == (colon == std::string_view::npos))
                return std::nullopt;
            v[k] = *n;
            item = colon == std::string_view::npos ? std::string_view{} : item.substr(colon + 1);
        }
        ChunkLimits limits{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                           static_cast<std::uint32_t>(v[2])};
        if (!valid_chunk_limits(limits))
            return std::nullopt;
        sets.push_back(limits);
    }
    return sets;
}

std::vector<ChunkLimits> default_params() {
    std::vector<ChunkLimits> sets;
    for (std::uint32_t avg : {16u << 10, 32u << 10, 64u << 10, 128u << 10, 256u << 10, 512u << 10, 1u << 20})
        sets.push_back({avg / 4, avg, avg * 4});
    for (std::uint32_t avg : {64u << 10, 128u << 10, 256u << 10}) {
        sets.push_back({avg / 8, avg, avg * 8});
        sets.push_back({avg / 2, avg, avg * 2});
        sets.push_back({avg / 4, avg, avg * 2});
    }
    return sets;
}

std::string size_text(std::uint64_t n) {
    if (n % (1u << 20) == 0)
        return fmt::format("{}M", n >> 20);
    if (n % (1u << 10) == 0)
        return fmt::format("{}K", n >> 10);
    return fmt::format("{}", n);
}

std::string limits_text(const ChunkLimits& l) {
    return fmt::format("{}/{}/{}", size_text(l.min), size_text(l.avg), size_text(l.max));
}

struct Row {
    ChunkLimits limits;
    // update
    std::size_t chunks2 = 0;
    std::size_t at_max = 0; // release 2's chunks cut by the maximum, not by their content
    std::size_t new_chunks = 0;
    std::uint64_t new_raw = 0, new_z19 = 0, new_z3 = 0;
    // manifest
    std::uint64_t list_bytes = 0, list_z19 = 0;
    // install
    std::size_t distinct1 = 0;
    std::uint64_t install_z19 = 0, install_z3 = 0;
    double z19_cpu = 0;
    // speed, seconds over release 1
    Timing cuts, cuts_sha;
};

// Keeps the timed loops from being optimised away.
volatile std::size_t g_sink = 0;

Row measure(const ChunkLimits& limits, const Bytes& r1, const Bytes& r2, int threads, bool quick, bool list_new) {
    Row row;
    row.limits = limits;

    std::size_t sink = 0;
    row.cuts = fastest(2, [&] { for_each_chunk(r1.span(), limits, [&](std::size_t, std::size_t s) { sink += s; }); });
    row.cuts_sha = fastest(2, [&] {
        for_each_chunk(r1.span(), limits, [&](std::size_t offset, std::size_t s) {
            Sha256 hasher;
            hasher.update(r1.span().subspan(offset, s));
            sink += hasher.finish_hex()[0];
        });
    });
    g_sink = sink;

    std::vector<Chunk> c1, c2;
    {
        std::thread other([&] { c2 = chunks_of(r2.span(), limits); });
        c1 = chunks_of(r1.span(), limits);
        other.join();
    }

    // Release 1's distinct chunks, and release 2's that release 1 lacks.
    std::unordered_map<std::string_view, std::size_t> index1; // digest -> position in distinct1
    std::vector<std::span<const std::byte>> distinct1;
    for (const auto& c : c1) {
        if (index1.try_emplace(c.sha256, distinct1.size()).second)
            distinct1.push_back(r1.span().subspan(c.offset, c.size));
    }
    std::unordered_map<std::string_view, std::size_t> index_new;
    std::vector<std::span<const std::byte>> fresh;
    for (const auto& c : c2) {
        if (!index1.contains(c.sha256) && index_new.try_emplace(c.sha256, fresh.size()).second)
            fresh.push_back(r2.span().subspan(c.offset, c.size));
    }
    row.chunks2 = c2.size();
    row.at_max = static_cast<std::size_t>(
        std::count_if(c2.begin(), c2.end(), [&](const Chunk& c) { return c.size == limits.max; }));
    if (list_new) {
        for (const auto& c : c2) {
            if (index_new.contains(c.sha256))
                fmt::print(stderr, "  {} new: offset {} size {}\n", limits_text(limits), c.offset, c.size);
        }
    }
    row.distinct1 = distinct1.size();
    row.new_chunks = fresh.size();

    auto [new19, cpu_new] = compress_each(fresh, 19, threads);
    auto [new3, cpu_new3] = compress_each(fresh, 3, threads);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        row.new_raw += fresh[i].size();
        row.new_z19 += new19[i];
        row.new_z3 += new3[i];
    }
    auto [inst3, cpu3] = compress_each(distinct1, 3, threads);
    for (auto n : inst3)
        row.install_z3 += n;
    std::vector<std::size_t> inst19;
    if (!quick) {
        double cpu19 = 0;
        std::tie(inst19, cpu19) = compress_each(distinct1, 19, threads);
        row.z19_cpu = cpu19;
        for (auto n : inst19)
            row.install_z19 += n;
    }

    // Release 2's chunk list as the manifest writes it, with level 19's
    // compressed sizes (level 3's with --quick).
    const auto& inst = quick ? inst3 : inst19;
    const auto& news = quick ? new3 : new19;
    std::string list = "[";
    for (const auto& c : c2) {
        const auto old = index1.find(c.sha256);
        const std::size_t compressed = old != index1.end() ? inst[old->second] : news[index_new.at(c.sha256)];
        if (list.size() > 1)
            list += ',';
        fmt::format_to(std::back_inserter(list), "[\"{}\",{},{}]", c.sha256, c.size, compressed);
    }
    list += ']';
    row.list_bytes = list.size();
    row.list_z19 = zstd_bytes(list, 19);
    return row;
}

double mib(std::uint64_t n) { return static_cast<double>(n) / MiB; }

int usage() {
    fmt::print(stderr, "usage: chunk_bench [--params MIN:AVG:MAX,...] [--threads N] [--rsync-literal BYTES]\n"
                       "                   [--zstd-size BYTES] [--quick] RELEASE1 RELEASE2\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<ChunkLimits> sets = default_params();
    int threads = 6;
    std::optional<std::uint64_t> rsync_literal, zstd_size;
    bool quick = false;
    bool list_new = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--params" && has_value) {
            auto parsed = parse_params(argv[++i]);
            if (!parsed || parsed->empty())
                return usage();
            sets = *parsed;
        } else if (arg == "--threads" && has_value) {
            auto n = parse_size(argv[++i]);
            if (!n || *n == 0 || *n > 256)
                return usage();
            threads = static_cast<int>(*n);
        } else if (arg == "--rsync-literal" && has_value) {
            if (!(rsync_literal = parse_size(argv[++i])))
                return usage();
        } else if (arg == "--zstd-size" && has_value) {
            if (!(zstd_size = parse_size(argv[++i])))
                return usage();
        } else if (arg == "--quick") {
            quick = true;
        } else if (arg == "--list-new") {
            list_new = true;
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.size() != 2)
        return usage();

    auto r1 = read_whole(files[0]);
    auto r2 = r1 ? read_whole(files[1]) : std::nullopt;
    if (!r1 || !r2)
        return 1;
    fmt::print("release 1: {} ({} bytes)\nrelease 2: {} ({} bytes)\n", files[0], r1->size, files[1], r2->size);
    fmt::print("zstd {} (library); {} threads compress chunks\n\n", ZSTD_versionString(), threads);

    // The whole file's digest, once, before anything else loads the machine.
    std::string digest;
    const Timing whole_sha = fastest(3, [&] {
        Sha256 hasher;
        hasher.update(r1->span());
        digest = hasher.finish_hex();
    });

    // Each set's speeds are taken at its start, before its compression
    // threads run, but the zstd tool runs throughout on another core.
    ToolRun tool;
    std::thread tool_thread;
    if (!zstd_size && !quick)
        tool_thread = std::thread([&] { tool = zstd_tool(files[0]); });

    std::vector<Row> rows;
    for (const auto& limits : sets) {
        rows.push_back(measure(limits, *r1, *r2, threads, quick, list_new));
        const Row& r = rows.back();
        fmt::print(stderr, "{}: {} new chunks, {:.3f} MiB at level 19, install {:.1f} MiB\n", limits_text(limits),
                   r.new_chunks, mib(r.new_z19), mib(r.install_z19));
    }
    if (tool_thread.joinable())
        tool_thread.join();
    if (!zstd_size)
        zstd_size = tool.bytes;

    const double file2 = static_cast<double>(r2->size);
    fmt::print("UPDATE (release 1 -> release 2; new = release 2's chunks release 1 lacks, each once)\n");
    fmt::print("{:<14} {:>8} {:>9} {:>7} {:>6} {:>9} {:>9} {:>9} {:>8} {:>7}\n", "min/avg/max", "chunks", "mean KiB",
               "at max", "new",
               "raw MiB", "z19 MiB", "z3 MiB", "z19/rsync", "z19 %");
    for (const auto& r : rows) {
        fmt::print("{:<14} {:>8} {:>9.1f} {:>6.1f}% {:>6} {:>9.3f} {:>9.3f} {:>9.3f} {:>8} {:>6.3f}%\n",
                   limits_text(r.limits), r.chunks2, file2 / static_cast<double>(r.chunks2) / 1024.0,
                   100.0 * static_cast<double>(r.at_max) / static_cast<double>(r.chunks2), r.new_chunks, mib(r.new_raw),
                   mib(r.new_z19), mib(r.new_z3),
                   rsync_literal ? fmt::format("{:.2f}", static_cast<double>(r.new_z19) / static_cast<double>(*rsync_literal))
                                 : std::string("-"),
                   100.0 * static_cast<double>(r.new_z19) / file2);
    }

    fmt::print("\nMANIFEST (release 2's chunk list, array form; update = new z19 + the list, as it is or zstd -19)\n");
    fmt::print("{:<14} {:>7} {:>8} {:>8} {:>9} {:>7} {:>9} {:>7} {:>10} {:>9}\n", "min/avg/max", "B/chunk",
               "KiB/GiB", "zst/GiB", "upd MiB", "/rsync", "upd(zst)", "/rsync", "20 GiB MiB", "20G files");
    auto vs_rsync = [&](double bytes) {
        return rsync_literal ? fmt::format("{:.2f}", bytes / static_cast<double>(*rsync_literal)) : std::string("-");
    };
    for (const auto& r : rows) {
        const double per_gib = static_cast<double>(r.list_bytes) * GiB / file2;
        const double update = static_cast<double>(r.new_z19 + r.list_bytes);
        const double update_z = static_cast<double>(r.new_z19 + r.list_z19);
        fmt::print("{:<14} {:>7.1f} {:>8.1f} {:>8.1f} {:>9.3f} {:>7} {:>9.3f} {:>7} {:>10.1f} {:>9.0f}\n",
                   limits_text(r.limits), static_cast<double>(r.list_bytes) / static_cast<double>(r.chunks2),
                   per_gib / 1024.0, static_cast<double>(r.list_z19) * GiB / file2 / 1024.0, update / MiB,
                   vs_rsync(update), update_z / MiB, vs_rsync(update_z), 20.0 * per_gib / MiB,
                   20.0 * static_cast<double>(r.chunks2) * GiB / file2);
    }

    fmt::print("\nFIRST INSTALL (release 1's distinct chunks, each compressed alone)\n");
    fmt::print("{:<14} {:>9} {:>10} {:>10} {:>10} {:>12}\n", "min/avg/max", "chunks", "z19 MiB", "/zstd -19",
               "z3 MiB", "z19 CPU s");
    for (const auto& r : rows) {
        fmt::print("{:<14} {:>9} {:>10} {:>10} {:>10.2f} {:>12.0f}\n", limits_text(r.limits), r.distinct1,
                   quick ? std::string("-") : fmt::format("{:.2f}", mib(r.install_z19)),
                   zstd_size && !quick ? fmt::format("{:.4f}", static_cast<double>(r.install_z19) /
                                                                   static_cast<double>(*zstd_size))
                                       : std::string("-"),
                   mib(r.install_z3), r.z19_cpu);
    }
    if (zstd_size)
        fmt::print("whole file, zstd -19 tool: {} bytes ({:.2f} MiB){}\n", *zstd_size, mib(*zstd_size),
                   tool.seconds > 0 ? fmt::format(", {:.0f} s", tool.seconds) : std::string());
    else if (!quick)
        fmt::print("whole file, zstd -19 tool: not run (zstd not on PATH?)\n");

    const double size1 = static_cast<double>(r1->size);
    fmt::print("\nSPEED (one thread, in memory, release 1; GB/s = 10^9 bytes a second; wall / CPU)\n");
    fmt::print("SHA-256 of the whole file: {:.2f} / {:.2f} GB/s\n", size1 / whole_sha.wall / 1e9,
               size1 / whole_sha.cpu / 1e9);
    fmt::print("{:<14} {:>18} {:>22} {:>26}\n", "min/avg/max", "cuts GB/s", "cuts + SHA-256 GB/s",
               "whole SHA / (cuts + SHA)");
    for (const auto& r : rows) {
        fmt::print("{:<14} {:>8.2f} / {:>6.2f} {:>12.2f} / {:>6.2f} {:>16.2f} / {:>6.2f}\n", limits_text(r.limits),
                   size1 / r.cuts.wall / 1e9, size1 / r.cuts.cpu / 1e9, size1 / r.cuts_sha.wall / 1e9,
                   size1 / r.cuts_sha.cpu / 1e9, whole_sha.wall / r.cuts_sha.wall, whole_sha.cpu / r.cuts_sha.cpu);
    }
    return 0;
}
