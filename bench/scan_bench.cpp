// scan_bench FILE [RUNS [MIN/AVG/MAX]]: how fast a delta update reads an old
// file for its digest and its chunks (scan_file, as the check does for a
// file whose entry lists chunks) against hashing it alone (hash_file, as the
// check does for any other file), on the same warm file, best of RUNS
// (default 5) each, alternating. Prints figures; passes or fails nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/delta/chunk_scan.h"
#include "engine/manifest/chunker.h"
#include "engine/manifest/sha256.h"

using namespace launcher;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scan_bench FILE [RUNS [MIN/AVG/MAX]]\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    ChunkLimits limits = DEFAULT_CHUNK_LIMITS;
    if (argc > 3 && std::sscanf(argv[3], "%u/%u/%u", &limits.min, &limits.avg, &limits.max) != 3) {
        std::fprintf(stderr, "scan_bench: limits are MIN/AVG/MAX\n");
        return 2;
    }
    const double size = static_cast<double>(std::filesystem::file_size(file));
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    double hash_best = 1e9, scan_best = 1e9, cut_best = 1e9;
    std::size_t chunks = 0;
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        auto digest = hash_file(file);
        auto t1 = Clock::now();
        auto scanned = scan_file(file, limits, WholeDigest::Take);
        auto t2 = Clock::now();
        auto cut = scan_file(file, limits, WholeDigest::Skip);
        auto t3 = Clock::now();
        if (!digest || !scanned || !cut || scanned->sha256 != *digest) {
            std::fprintf(stderr, "scan_bench: cannot read %s, or the digests differ\n", file.string().c_str());
            return 1;
        }
        chunks = scanned->chunks.size();
        hash_best = std::min(hash_best, seconds(t0, t1));
        scan_best = std::min(scan_best, seconds(t1, t2));
        cut_best = std::min(cut_best, seconds(t2, t3));
    }
    std::printf("  %.0f bytes, limits %u/%u/%u: %zu chunks\n", size, limits.min, limits.avg, limits.max, chunks);
    std::printf("  hash_file alone:               %7.3f s  %6.0f MB/s\n", hash_best, size / hash_best / 1e6);
    std::printf("  scan_file, digest and chunks:  %7.3f s  %6.0f MB/s  %.2f of hashing alone (goal: at least 0.80)\n",
                scan_best, size / scan_best / 1e6, hash_best / scan_best);
    std::printf("  scan_file, chunks only:        %7.3f s  %6.0f MB/s  %.2f of hashing alone\n", cut_best,
                size / cut_best / 1e6, hash_best / cut_best);
    return 0;
}
