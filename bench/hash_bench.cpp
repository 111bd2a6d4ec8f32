// Throughput of hashing one large file from a warm page cache: hash_file with
// the implementation picked automatically and with the portable one, OpenSSL's
// EVP SHA-256 reading the same 1 MiB pieces, hash_files hashing the file twice
// on one thread side by side (as a check does), and coreutils sha256sum when
// it is on PATH. Prints figures only; judging them is left to the reader.
//
// Each figure is given twice: by wall-clock time, and by the CPU time spent
// (user + system, the sha256sum child included), which says more than the
// wall clock when other work shares the machine.
//
// Usage: hash_bench [FILE [REPEATS]]
//   FILE defaults to hash_bench.dat in the build folder and is created with
//   1 GiB of pseudo-random bytes when missing. Each measurement is repeated
//   REPEATS times (default 2), round robin, and the fastest run counts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include "engine/manifest/sha256.h"
#include "platform/file.h"
#include "platform/os_error.h"

using namespace launcher;
using platform::File;
using platform::OpenMode;

namespace {

constexpr std::uint64_t FILE_SIZE = std::uint64_t{1} << 30;
constexpr std::size_t PIECE = 1 << 20;

Result<void> create_file(const std::filesystem::path& path) {
    auto file = File::open(path, OpenMode::WriteTruncate);
    if (!file)
        return std::move(file.error());
    std::vector<std::uint64_t> piece(PIECE / sizeof(std::uint64_t));
    std::uint64_t x = 0x9e3779b97f4a7c15; // splitmix64
    for (std::uint64_t done = 0; done < FILE_SIZE; done += PIECE) {
        for (auto& word : piece) {
            std::uint64_t z = (x += 0x9e3779b97f4a7c15);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            word = z ^ (z >> 31);
        }
        if (auto written = file->write_all(std::as_bytes(std::span(piece))); !written)
            return written;
    }
    return file->close();
}

// Reads the whole file once so that every measurement finds it cached.
Result<void> warm(const std::filesystem::path& path) {
    auto file = File::open(path, OpenMode::Read);
    if (!file)
        return std::move(file.error());
    auto buffer = std::make_unique<std::byte[]>(PIECE);
    for (;;) {
        auto n = file->read(std::span(buffer.get(), PIECE));
        if (!n)
            return std::move(n.error());
        if (*n == 0)
            return {};
    }
}

std::string to_hex(const unsigned char* md, unsigned int size) {
    std::string hex;
    for (unsigned int i = 0; i < size; ++i)
        hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// The same loop as hash_file, with OpenSSL doing the hashing.
Result<std::string> openssl_hash_file(const std::filesystem::path& path) {
    auto file = File::open(path, OpenMode::Read);
    if (!file)
        return std::move(file.error());
    auto buffer = std::make_unique<std::byte[]>(PIECE);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (;;) {
        auto n = file->read(std::span(buffer.get(), PIECE));
        if (!n)
            return std::move(n.error());
        if (*n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), *n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &size);
    return to_hex(md, size);
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec))
            return candidate;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Result<std::string> run_sha256sum(const std::filesystem::path& tool, const std::filesystem::path& file) {
    std::string command = shell_quote(tool.string()) + " " + shell_quote(file.string());
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return platform::os_error(errno).context("running sha256sum");
    char out[65] = {};
    if (std::fread(out, 1, 64, pipe.get()) != 64)
        return Error::msg("sha256sum printed no digest");
    return std::string(out, 64);
}

// CPU time of this process and of the children it has waited for.
double cpu_seconds() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

constexpr std::size_t PAGE = 4096;

struct AlignedDelete {
    void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{PAGE}); }
};

struct Usage {
    double user = 0, system = 0;
};

Usage usage() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {seconds(self.ru_utime), seconds(self.ru_stime)};
}

// hash_file's loop with a buffer of the caller's.
Result<std::string> hash_with(const std::filesystem::path& path, std::span<std::byte> buffer) {
    auto file = File::open(path, OpenMode::Read);
    if (!file)
        return std::move(file.error());
    Sha256 hasher;
    for (;;) {
        auto n = file->read(buffer);
        if (!n)
            return std::move(n.error());
        if (*n == 0)
            break;
        hasher.update(buffer.first(*n));
    }
    return hasher.finish_hex();
}

struct Method {
    std::string name;
    std::function<Result<std::string>()> run;
    double best_wall = 0; // seconds, fastest run
    double best_cpu = 0;
    std::string digest = {};
    int copies = 1; // times the file is hashed in one run
};

// hash_files over the file twice: one thread, the two copies' blocks
// compressed side by side, as a check hashes two files at a time.
Result<std::string> hash_twice_side_by_side(const std::filesystem::path& path) {
    std::size_t next = 0;
    std::vector<Result<std::string>> digests;
    hash_files(
        [&]() -> std::optional<FileToHash> {
            if (next == 2)
                return std::nullopt;
            return FileToHash{next++, &path};
        },
        [&](std::size_t, Result<std::string> digest) { digests.push_back(std::move(digest)); }, CancelFlag{});
    for (auto& digest : digests)
        if (!digest)
            return std::move(digest).error();
    if (digests.size() != 2 || *digests[0] != *digests[1])
        return Error::msg("the two copies got different digests");
    return *digests[0];
}

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path path = argc > 1 && *argv[1] ? argv[1] : HASH_BENCH_DEFAULT_FILE;
    int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        fmt::print("creating {} (1 GiB of pseudo-random bytes)\n", path.string());
        if (auto created = create_file(path); !created) {
            fmt::print(stderr, "cannot create {}: {:#}\n", path.string(), created.error());
            return 1;
        }
    }
    if (auto warmed = warm(path); !warmed) {
        fmt::print(stderr, "cannot read {}: {:#}\n", path.string(), warmed.error());
        return 1;
    }
    auto size = std::filesystem::file_size(path, ec);
    fmt::print("file: {} ({} bytes, read once to warm the cache)\n", path.string(), size);
    fmt::print("SHA extensions on this CPU: {}\n", sha256_extensions_available() ? "yes" : "no");
    fmt::print("best of {} runs each\n\n", repeats);

    std::vector<Method> methods = {
        {fmt::format("hash_file, auto ({})", sha256_extensions_available() ? "SHA extensions" : "portable"),
         [&] { return hash_file(path); }},
        {"hash_file, portable", [&] { return hash_file(path, Sha256Impl::Portable); }},
        {"OpenSSL EVP SHA-256", [&] { return openssl_hash_file(path); }},
        {"hash_files, two copies side by side", [&] { return hash_twice_side_by_side(path); }, 0, 0, {}, 2},
    };
    if (auto tool = find_on_path("sha256sum"))
        methods.push_back({"coreutils sha256sum", [&, tool = *tool] { return run_sha256sum(tool, path); }});

    for (int rep = 0; rep < repeats; ++rep) {
        for (auto& method : methods) {
            double cpu_start = cpu_seconds();
            auto start = std::chrono::steady_clock::now();
            auto digest = method.run();
            std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
            double cpu = cpu_seconds() - cpu_start;
            if (!digest) {
                fmt::print(stderr, "{}: {:#}\n", method.name, digest.error());
                return 1;
            }
            method.best_wall = rep == 0 ? wall.count() : std::min(method.best_wall, wall.count());
            method.best_cpu = rep == 0 ? cpu : std::min(method.best_cpu, cpu);
            method.digest = *digest;
        }
    }

    auto gbps = [&](double seconds, int copies = 1) { return static_cast<double>(size) * copies / seconds / 1e9; };
    fmt::print("{:<36} {:>10} {:>10}\n", "", "wall GB/s", "CPU GB/s");
    for (const auto& method : methods)
        fmt::print("{:<36} {:10.3f} {:10.3f}  {}\n", method.name, gbps(method.best_wall, method.copies),
                   gbps(method.best_cpu, method.copies), method.digest);
    for (const auto& method : methods)
        if (method.digest != methods[0].digest)
            fmt::print("DIGEST MISMATCH: {}\n", method.name);

    auto print_ratio = [&](std::string_view name, const Method& ours, const Method& theirs) {
        fmt::print("{:<36} {:10.3f} {:10.3f}\n", name, theirs.best_wall / ours.best_wall, theirs.best_cpu / ours.best_cpu);
    };
    fmt::print("\n");
    print_ratio("ratio auto / OpenSSL", methods[0], methods[2]);
    print_ratio("ratio portable / OpenSSL", methods[1], methods[2]);
    fmt::print("{:<36} {:10.3f} {:10.3f}\n", "ratio side by side / OpenSSL",
               methods[2].best_wall * 2 / methods[3].best_wall, methods[2].best_cpu * 2 / methods[3].best_cpu);
    if (methods.size() > 4)
        print_ratio("ratio portable / sha256sum", methods[1], methods[4]);

    // Where the read buffer lies and how large it is: the kernel copies a
    // warm page into a page-aligned buffer much faster than into one that
    // starts a few bytes past a page boundary, as malloc's large blocks do.
    struct Layout {
        std::string name;
        std::size_t size;
        std::size_t offset; // from a page boundary
        double best_wall = 0, best_user = 0, best_system = 0;
    };
    std::vector<Layout> layouts;
    for (std::size_t kib : {64, 128, 256, 512, 1024, 2048, 4096})
        layouts.push_back({fmt::format("{:>5} KiB, page-aligned", kib), kib << 10, 0});
    layouts.push_back({" 1024 KiB, 16 bytes past a page", 1 << 20, 16});
    layouts.push_back({" 1024 KiB, 64 bytes past a page", 1 << 20, 64});
    for (int rep = 0; rep < repeats; ++rep) {
        for (auto& layout : layouts) {
            auto block = std::unique_ptr<std::byte[], AlignedDelete>(static_cast<std::byte*>(
                ::operator new(layout.size + PAGE, std::align_val_t{PAGE})));
            std::span buffer(block.get() + layout.offset, layout.size);
            auto before = usage();
            auto start = std::chrono::steady_clock::now();
            auto digest = hash_with(path, buffer);
            std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
            auto after = usage();
            if (!digest || *digest != methods[0].digest) {
                fmt::print(stderr, "{}: wrong digest or error\n", layout.name);
                return 1;
            }
            auto keep = [&](double& best, double value) { best = rep == 0 ? value : std::min(best, value); };
            keep(layout.best_wall, wall.count());
            keep(layout.best_user, after.user - before.user);
            keep(layout.best_system, after.system - before.system);
        }
    }
    fmt::print("\nread buffer layouts (hash_file's loop, SHA-256 auto)\n");
    fmt::print("{:<36} {:>10} {:>10} {:>10}\n", "", "wall GB/s", "user s", "system s");
    for (const auto& layout : layouts)
        fmt::print("{:<36} {:10.3f} {:10.3f} {:10.3f}\n", layout.name, gbps(layout.best_wall), layout.best_user,
                   layout.best_system);
    return 0;
}
