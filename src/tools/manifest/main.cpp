// korvane-manifest: writes the manifest of a client folder to standard output.
//
//   korvane-manifest [--base-url URL] [--version V] [--serial N]
//                    [--sign KEY.pem --signature-out FILE] DIR
//   korvane-manifest keygen DIR
//
// Lists every regular file below DIR (the staging folder .launcher-patch
// left by a launcher is skipped) with its path relative to DIR in forward
// slashes, its size and SHA-256, sorted by path. The result is checked with
// the launcher's own manifest rules before it is written, so a client with
// two paths that differ only in letter case, or without the game executable
// system/vexa.exe, is refused rather than published.
//
// With --sign the exact bytes written are signed with the publisher's
// Ed25519 private key (PEM, as `openssl genpkey -algorithm ed25519` or
// `keygen` makes it), and the signature file, to be uploaded beside the
// manifest as "manifest.json.sig", goes to --signature-out. --serial puts
// "serial": N in the manifest, the release counter that launchers carrying
// the key never let go back. `keygen DIR` makes a key pair in DIR:
// manifest-key.pem (the private key, readable by its owner only) and
// manifest-key.pub.pem, and prints the public key's one-line form for the
// launcher's build. The private key is never printed. --help prints the
// usage on standard output. Exit status: 0 written (or --help), 1 failed, 2
// bad arguments (the usage goes to standard error).

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "engine/manifest.h"
#include "engine/manifest_signature.h"
#include "engine/safe_path.h"
#include "engine/sha256.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/os_error.h"

namespace fs = std::filesystem;
using namespace launcher;

namespace {

constexpr std::string_view USAGE = "usage: korvane-manifest [--base-url URL] [--version V] [--serial N]\n"
                                   "                        [--sign KEY.pem --signature-out FILE] DIR\n"
                                   "       korvane-manifest keygen DIR\n";

constexpr std::string_view PRIVATE_KEY_FILE = "manifest-key.pem";
constexpr std::string_view PUBLIC_KEY_FILE = "manifest-key.pub.pem";

struct Options {
    std::optional<std::string> base_url;
    std::optional<std::string> version;
    std::optional<std::uint64_t> serial;
    std::optional<fs::path> sign_key;
    std::optional<fs::path> signature_out;
    bool keygen = false;
    fs::path dir;
    bool help = false; // --help: the usage on standard output, nothing else
};

std::optional<std::uint64_t> parse_serial(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<Options> parse_args(int argc, char** argv) {
    Options options;
    std::optional<fs::path> dir;
    int first = 1;
    if (argc > 1 && std::string_view(argv[1]) == "keygen") {
        options.keygen = true;
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (options.keygen)
                return std::nullopt;
            if (arg == name && i + 1 < argc)
                return argv[++i];
            if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
                return std::string(arg.substr(name.size() + 1));
            return std::nullopt;
        };
        if (auto url = value("--base-url")) {
            options.base_url = *url;
        } else if (auto version = value("--version")) {
            options.version = *version;
        } else if (auto serial = value("--serial")) {
            if (!(options.serial = parse_serial(*serial)))
                return std::nullopt;
        } else if (auto key = value("--sign")) {
            options.sign_key = path_from_utf8(*key);
        } else if (auto out = value("--signature-out")) {
            options.signature_out = path_from_utf8(*out);
        } else if (arg.starts_with("-") || dir) {
            return std::nullopt;
        } else {
            dir = path_from_utf8(arg);
        }
    }
    // A signature is made only to be written, and written only when made.
    if (!dir || options.sign_key.has_value() != options.signature_out.has_value())
        return std::nullopt;
    options.dir = *dir;
    return options;
}

// Makes a key pair in `dir`, refusing to replace either file.
int keygen(const fs::path& dir) {
    const fs::path private_file = dir / PRIVATE_KEY_FILE;
    const fs::path public_file = dir / PUBLIC_KEY_FILE;
    auto fail = [](const Error& error) {
        fmt::print(stderr, "korvane-manifest: {:#}\n", error);
        return 1;
    };
    std::error_code ec;
    for (const auto& file : {private_file, public_file})
        if (fs::exists(fs::symlink_status(file, ec)))
            return fail(Error::msg(fmt::format("{} exists; a key pair is never replaced", file.string())));
    if (auto made = platform::create_folders(dir); !made)
        return fail(std::move(made).error().context(fmt::format("cannot create {}", dir.string())));
    auto key = SigningKey::generate();
    if (!key)
        return fail(key.error());
    std::string secret = key->pem();
    auto written = platform::create_private_file(private_file, secret);
    std::fill(secret.begin(), secret.end(), '\0');
    if (!written)
        return fail(std::move(written).error().context(fmt::format("cannot write {}", private_file.string())));
    ManifestKey public_key = key->public_key();
    if (auto saved = platform::write_file_atomic(public_file, manifest_key_pem(public_key)); !saved)
        return fail(std::move(saved).error().context(fmt::format("cannot write {}", public_file.string())));
    fmt::print("private key: {} (keep it secret and off the distribution server)\n"
               "public key:  {}\n"
               "build the launcher with -DLAUNCHER_MANIFEST_PUBLIC_KEY={}\n",
               private_file.string(), public_file.string(), manifest_key_base64(public_key));
    return 0;
}

// The signature file of `text`, made with the private key in `key_file`.
Result<std::string> sign(const fs::path& key_file, std::string_view text) {
    auto pem = platform::read_file_text(key_file);
    if (!pem)
        return std::move(pem).error().context(fmt::format("cannot read the key {}", key_file.string()));
    auto key = SigningKey::parse(*pem);
    std::fill(pem->begin(), pem->end(), '\0');
    if (!key)
        return std::move(key).error().context(fmt::format("cannot sign with {}", key_file.string()));
    return key->sign(text);
}

// The regular files below `root`, as manifest paths, sorted.
Result<std::vector<ManifestFile>> list_files(const fs::path& root) {
    std::vector<ManifestFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec)
        return platform::os_error(ec.value()).context(fmt::format("cannot list {}", root.string()));
    for (; it != end; it.increment(ec)) {
        if (ec)
            return platform::os_error(ec.value()).context(fmt::format("cannot list {}", root.string()));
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
    if (options.serial)
        doc["serial"] = *options.serial;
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
    if (options->help) {
        fmt::print("{}", USAGE);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options->keygen)
        return keygen(options->dir);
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
    if (options->sign_key) {
        auto signature = sign(*options->sign_key, text);
        if (signature) {
            if (auto written = platform::write_file_atomic(*options->signature_out, *signature); !written)
                signature = std::move(written).error().context(
                    fmt::format("cannot write {}", options->signature_out->string()));
        }
        if (!signature) {
            fmt::print(stderr, "korvane-manifest: {:#}\n", signature.error());
            return 1;
        }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
