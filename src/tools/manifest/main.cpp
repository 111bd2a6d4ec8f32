// korvane-manifest: writes the manifest of a client folder to standard output.
//
//   korvane-manifest [--base-url URL] [--version V] DIR
//
// Lists every regular file below DIR (the staging folder .launcher-patch
// left by a launcher is skipped) with its path relative to DIR in forward
// slashes, its size and SHA-256, sorted by path. The result is checked with
// the launcher's own manifest rules before it is written, so a client with
// two paths that differ only in letter case, or without the game executable
// system/vexa.exe, is refused rather than published. Exit status: 0
// written, 1 failed, 2 bad arguments.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/manifest.h"
#include "core/safe_path.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "platform/console.h"

namespace fs = std::filesystem;
using namespace launcher;

namespace {

constexpr std::string_view USAGE = "usage: korvane-manifest [--base-url URL] [--version V] DIR\n";

struct Options {
    std::optional<std::string> base_url;
    std::optional<std::string> version;
    fs::path dir;
};

std::optional<Options> parse_args(int argc, char** argv) {
    Options options;
    std::optional<fs::path> dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((arg == "--base-url" || arg == "--version") && i + 1 < argc) {
            (arg == "--base-url" ? options.base_url : options.version) = argv[++i];
        } else if (arg.starts_with("--base-url=")) {
            options.base_url = std::string(arg.substr(11));
        } else if (arg.starts_with("--version=")) {
            options.version = std::string(arg.substr(10));
        } else if (arg.starts_with("-") || dir) {
            return std::nullopt;
        } else {
            dir = path_from_utf8(arg);
        }
    }
    if (!dir)
        return std::nullopt;
    options.dir = *dir;
    return options;
}

// The regular files below `root`, as manifest paths, sorted.
Result<std::vector<ManifestFile>> list_files(const fs::path& root) {
    std::vector<ManifestFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec)
        return Error::os(ec.value()).context(fmt::format("cannot list {}", root.string()));
    for (; it != end; it.increment(ec)) {
        if (ec)
            return Error::os(ec.value()).context(fmt::format("cannot list {}", root.string()));
        const auto& entry = *it;
        if (it.depth() == 0 && entry.path().filename() == ".launcher-patch") {
            it.disable_recursion_pending();
            continue;
        }
        auto type = entry.symlink_status(ec).type();
        if (type != fs::file_type::regular) {
            if (type != fs::file_type::directory)
                fmt::print(stderr, "skipping {}: not a regular file\n", entry.path().string());
            continue;
        }
        auto rel = entry.path().lexically_relative(root).generic_u8string();
        std::string path(rel.begin(), rel.end());
        if (!is_valid_utf8(path))
            return Error::msg(fmt::format("file name is not valid UTF-8: {}", entry.path().string()));
        files.push_back({std::move(path), 0, {}, std::nullopt});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

// Hashes every file, on as many threads as the machine has cores (at most
// 8), and takes its size as the number of bytes hashed.
Result<void> hash_files(const fs::path& root, std::vector<ManifestFile>& files) {
    std::atomic<std::size_t> next{0};
    std::vector<std::optional<Error>> errors(files.size());
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            auto path = root / path_from_utf8(files[i].path);
            // One read gives both, so the entry describes one content even
            // when the file changes while it is published.
            auto digest = hash_file_with_size(path);
            if (!digest)
                errors[i] = std::move(digest).error().context(fmt::format("cannot read {}", path.string()));
            else
                files[i].size = digest->size, files[i].sha256 = std::move(digest->sha256);
        }
    };
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    pool.clear();
    for (auto& error : errors)
        if (error)
            return std::move(*error);
    return {};
}

std::string to_json(const Options& options, const std::vector<ManifestFile>& files) {
    nlohmann::ordered_json doc;
    if (options.version)
        doc["version"] = *options.version;
    if (options.base_url)
        doc["baseUrl"] = *options.base_url;
    doc["files"] = nlohmann::ordered_json::array();
    for (const auto& f : files)
        doc["files"].push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    return doc.dump(2) + "\n";
}

} // namespace

int main(int argc, char** argv) {
    argv = platform::utf8_argv(argc, argv);
    platform::binary_stdout();
    auto options = parse_args(argc, argv);
    if (!options) {
        fmt::print(stderr, "{}", USAGE);
        return 2;
    }
    if (!fs::is_directory(options->dir)) {
        fmt::print(stderr, "korvane-manifest: {} is not a folder\n", options->dir.string());
        return 1;
    }
    auto files = list_files(options->dir);
    if (files) {
        if (auto hashed = hash_files(options->dir, *files); !hashed)
            files = std::move(hashed).error();
    }
    if (!files) {
        fmt::print(stderr, "korvane-manifest: {:#}\n", files.error());
        return 1;
    }
    std::string text = to_json(*options, *files);
    // Publish only what the launcher itself will accept.
    auto parsed = parse_manifest(text);
    Result<void> valid = parsed ? validate_manifest(*parsed) : Result<void>(std::move(parsed).error());
    if (valid && std::none_of(parsed->files.begin(), parsed->files.end(),
                              [](const ManifestFile& f) { return is_game_executable_path(f.path); }))
        valid = Error::msg("there is no system/vexa.exe, and the launcher refuses a manifest without it");
    if (!valid) {
        fmt::print(stderr, "korvane-manifest: the client folder cannot be published: {:#}\n", valid.error());
        return 1;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
