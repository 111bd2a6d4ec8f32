// plan_memory_bench [CHUNKS [CHUNK_MIRRORS]]: the peak memory of a delta
// update's plan. A manifest of CHUNKS chunks (default 160,000) in 16 files,
// none on disk, with CHUNK_MIRRORS chunk mirrors (default 10), is parsed,
// then download_plan runs against a base that refuses connections, with one
// try: it plans everything and fails at the first request. Prints the peak
// resident size while parsing, what is resident before the download, and
// the peak during it (Linux: /proc/self/status); passes or fails nothing.


#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/channel.h"
#include "engine/manifest/manifest.h"
#include "engine/line/patch_client.h"
#include "engine/patch_download.h"
#include "engine/manifest/sha256.h"

using namespace launcher;

namespace {

std::string sha256_hex(const std::string& text) {
    Sha256 sha;
    sha.update(text);
    return sha.finish_hex();
}

// A figure of /proc/self/status ("VmRSS", "VmHWM": the peak), in MiB.
double status_mib(const std::string& name) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    double kib = 0;
    while (status && std::fgets(line, sizeof line, status))
        if (std::string(line).starts_with(name + ":"))
            kib = std::atof(line + name.size() + 1);
    if (status)
        std::fclose(status);
    return kib / 1024.0;
}

// Starts the peak (VmHWM) again from what is resident now.
void reset_peak() {
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

std::string manifest_json(std::size_t chunks, std::size_t mirrors) {
    constexpr std::size_t FILES = 16;
    constexpr std::uint64_t CHUNK = 4096;
    std::string out = R"({"baseUrl": "https://127.0.0.1:9/client", "chunkBaseUrl": "https://127.0.0.1:9/chunks",)";
    out += R"("chunking": {"algorithm": "fastcdc-gear64-v1", "min": 1024, "avg": 4096, "max": 16384}, "chunkMirrors": [)";
    for (std::size_t m = 0; m < mirrors; ++m)
        out += fmt::format("{}\"https://127.0.0.1:9/mirror-{:03}/chunks\"", m ? ", " : "", m);
    out += R"(], "files": [)";
    std::size_t made = 0;
    for (std::size_t f = 0; f < FILES; ++f) {
        const std::size_t count = chunks / FILES + (f < chunks % FILES ? 1 : 0);
        out += fmt::format(R"({}{{"path": "data/pack{:02}.pak", "size": {}, "sha256": "{}", "chunks": [)", f ? ", " : "",
                           f, count * CHUNK, sha256_hex(fmt::format("file {}", f)));
        for (std::size_t c = 0; c < count; ++c, ++made)
            out += fmt::format(R"({}{{"sha256": "{}", "size": {}, "compressedSize": 1500}})", c ? ", " : "",
                               sha256_hex(fmt::format("chunk {}", made)), CHUNK);
        out += "]}";
    }
    return out + "]}";
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 160'000;
    const std::size_t mirrors = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
    const auto game = std::filesystem::temp_directory_path() / fmt::format("plan_memory_bench.{}", getpid());
    std::filesystem::create_directories(game);
    double parsed_peak = 0, before_plan = 0;
    {
        auto manifest = parse_manifest(manifest_json(chunks, mirrors));
        if (!manifest) {
            std::fprintf(stderr, "plan_memory_bench: %s\n", manifest.error().full().c_str());
            return 1;
        }
        parsed_peak = status_mib("VmHWM");
        before_plan = status_mib("VmRSS");
        reset_peak();
        std::vector<DownloadItem> plan;
        for (const auto& file : manifest->files)
            plan.push_back({&file, game / file.path});
        ClientSettings settings;
        settings.retry = {.tries = 1};
        auto client = PatchClient::create(settings);
        auto [sender, receiver] = make_channel<PatchEvent>();
        ProgressReporter reporter(std::move(sender));
        auto ran = download_plan(*client, game, CancelFlag{}, *manifest, "https://127.0.0.1:9/client/manifest.json",
                                 plan, reporter);
        std::printf("%zu chunks, %zu chunk mirrors: peak %.0f MiB while parsing, %.0f MiB resident before the "
                    "download, peak %.0f MiB during it (%s)\n",
                    chunks, mirrors, parsed_peak, before_plan, status_mib("VmHWM"),
                    ran ? "finished" : "failed at the first request");
    }
    std::error_code ignored;
    std::filesystem::remove_all(game, ignored);
    return 0;
}
