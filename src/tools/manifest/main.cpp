// korvane-manifest: writes the manifest of a client folder to standard
// output, or publishes the client as a static site.
//
//   korvane-manifest [--base-url URL] [--mirror URL]... [--version V] [--serial N] [--expires DAYS]
//                    [--launcher PLATFORM=FILE [--launcher-version PLATFORM=V]]...
//                    [--sign KEY.pem --signature-out FILE] DIR
//   korvane-manifest publish [--base-url URL] [--mirror URL]... [--version V] [--serial N]
//                    [--expires DAYS] [--launcher PLATFORM=FILE [--launcher-version PLATFORM=V]]...
//                    [--sign KEY.pem] [--chunk-limits MIN/AVG/MAX] CLIENT_DIR SITE_DIR
//   korvane-manifest keygen DIR
//   korvane-manifest --version
//
// Lists every regular file below DIR (the staging folder .launcher-patch
// left by a launcher is skipped) with its path relative to DIR in forward
// slashes, its size and SHA-256, sorted by path. The result is checked with
// the launcher's own manifest rules before it is written, so a client with
// two paths that differ only in letter case, or without the game executable
// system/vexa.exe, is refused rather than published.
//
// Each --launcher names the launcher program for a platform
// ("windows-x86_64", "linux-x86_64"): the manifest's "launcher" record for
// it gets the file's size, SHA-256 and version, read from the program
// itself (tools/manifest/launcher_files.h); --launcher-version gives the
// version of a program that carries none. The file is to be served at
// launcher/<platform>/<sha256>/<name> under the files' base
// (engine/manifest/launcher_release.h), which `publish` does and the first form
// says on standard error.
//
// With --sign the exact bytes written are signed with the publisher's
// Ed25519 private key (PEM, as `openssl genpkey -algorithm ed25519` or
// `keygen` makes it), and the signature file, to be uploaded beside the
// manifest as "manifest.json.sig", goes to --signature-out. --serial puts
// "serial": N in the manifest, the release counter that launchers carrying
// the key never let go back. --expires DAYS puts "expires": the time DAYS
// days from now (UTC, to the second, as "2027-02-03T00:00:00Z"), after which
// those launchers refuse the manifest (engine/manifest/manifest_expiry.h): a
// signed release with it must be signed again, with a later expiry, before
// then. DAYS is from 1 to 36500. `keygen DIR` makes a key pair in DIR:
// manifest-key.pem (the private key, readable by its owner only) and
// manifest-key.pub.pem, and prints the public key's one-line form for the
// launcher's build. The private key is never printed.
//
// `publish` writes the release into SITE_DIR as a site to serve as it is
// (tools/manifest/site.h): the manifest with its chunks, its signature with
// --sign, the files whole, the launchers, and the compressed chunks the site
// does not hold yet; --chunk-limits cuts with other limits than
// DEFAULT_CHUNK_LIMITS (in bytes). It says on standard output what it wrote
// and what it kept.
//
// --help prints the usage on standard output; --version alone prints
// "korvane-manifest <version>" (with a value and a folder it is the
// release's label). Exit status: 0 written (or --help, --version), 1
// failed, 2 bad arguments (the usage goes to standard error).

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "engine/manifest/build_config.h"
#include "engine/manifest/chunker.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/manifest_expiry.h"
#include "engine/manifest/manifest_signature.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tools/manifest/client_files.h"
#include "tools/manifest/launcher_files.h"
#include "tools/manifest/site.h"

namespace fs = std::filesystem;
using namespace launcher;

namespace {

constexpr std::string_view USAGE =
    "usage: korvane-manifest [--base-url URL] [--mirror URL]... [--version V] [--serial N] [--expires DAYS]\n"
    "                        [--launcher PLATFORM=FILE [--launcher-version PLATFORM=V]]...\n"
    "                        [--sign KEY.pem --signature-out FILE] DIR\n"
    "       korvane-manifest publish [--base-url URL] [--mirror URL]... [--version V] [--serial N]\n"
    "                        [--expires DAYS] [--launcher PLATFORM=FILE [--launcher-version PLATFORM=V]]...\n"
    "                        [--sign KEY.pem] [--chunk-limits MIN/AVG/MAX] CLIENT_DIR SITE_DIR\n"
    "       korvane-manifest keygen DIR\n"
    "       korvane-manifest --version\n";

constexpr std::string_view PRIVATE_KEY_FILE = "manifest-key.pem";
constexpr std::string_view PUBLIC_KEY_FILE = "manifest-key.pub.pem";

enum class Form : std::uint8_t {
    Manifest, // the manifest on standard output
    Publish,  // a site
    Keygen,   // a key pair
    Version,  // the program's own version
};

struct Options {
    Form form = Form::Manifest;
    std::optional<std::string> base_url;
    std::vector<std::string> mirrors; // --mirror, in order
    std::vector<tools::LauncherArgument> launchers;         // --launcher, in order
    std::vector<tools::LauncherArgument> launcher_versions; // --launcher-version
    std::optional<std::string> version;
    std::optional<std::uint64_t> serial;
    std::optional<std::string> expires; // --expires, as the manifest's time
    std::optional<fs::path> sign_key;
    std::optional<fs::path> signature_out;
    ChunkLimits limits = DEFAULT_CHUNK_LIMITS;
    fs::path dir;
    fs::path site; // publish: where the site goes
    bool help = false; // --help: the usage on standard output, nothing else
};

std::optional<std::uint64_t> parse_serial(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The longest life --expires gives a manifest.
constexpr std::uint64_t MAX_EXPIRY_DAYS = 36500;

// DAYS from now as the manifest's "expires", DAYS from 1 to MAX_EXPIRY_DAYS.
std::optional<std::string> parse_expiry(std::string_view text) {
    const auto days = parse_serial(text);
    if (!days || *days == 0 || *days > MAX_EXPIRY_DAYS)
        return std::nullopt;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return format_manifest_time(now + std::chrono::days(*days));
}

// MIN/AVG/MAX in bytes, limits a publisher may use.
std::optional<ChunkLimits> parse_limits(std::string_view text) {
    ChunkLimits limits;
    for (std::uint32_t* part : {&limits.min, &limits.avg, &limits.max}) {
        auto slash = text.find('/');
        std::string_view number = text.substr(0, slash);
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *part);
        if (number.empty() || ec != std::errc() || end != number.data() + number.size())
            return std::nullopt;
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
        if ((part == &limits.max) != (slash == std::string_view::npos))
            return std::nullopt;
    }
    if (!valid_chunk_limits(limits))
        return std::nullopt;
    return limits;
}

// PLATFORM=VALUE, both parts non-empty.
std::optional<tools::LauncherArgument> parse_platform_value(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == 0 || equals == std::string_view::npos || equals + 1 == text.size())
        return std::nullopt;
    return tools::LauncherArgument{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

std::optional<Options> parse_args(int argc, char** argv) {
    Options options;
    std::vector<fs::path> folders;
    int first = 1;
    // Alone, --version asks for the program's; anywhere else it takes the
    // release's label.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        options.form = Form::Version;
        return options;
    }
    if (argc > 1 && std::string_view(argv[1]) == "keygen") {
        options.form = Form::Keygen;
        first = 2;
    } else if (argc > 1 && std::string_view(argv[1]) == "publish") {
        options.form = Form::Publish;
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        // An option's value, in the forms that have the option.
        auto value = [&](std::string_view name, bool in_form) -> std::optional<std::string> {
            if (!in_form)
                return std::nullopt;
            if (arg == name && i + 1 < argc)
                return argv[++i];
            if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
                return std::string(arg.substr(name.size() + 1));
            return std::nullopt;
        };
        const bool both = options.form != Form::Keygen;
        if (auto url = value("--base-url", both)) {
            options.base_url = *url;
        } else if (auto mirror = value("--mirror", both)) {
            options.mirrors.push_back(*mirror);
        } else if (auto launcher = value("--launcher", both)) {
            auto parsed = parse_platform_value(*launcher);
            if (!parsed)
                return std::nullopt;
            options.launchers.push_back(std::move(*parsed));
        } else if (auto version = value("--launcher-version", both)) {
            auto parsed = parse_platform_value(*version);
            if (!parsed)
                return std::nullopt;
            options.launcher_versions.push_back(std::move(*parsed));
        } else if (auto version = value("--version", both)) {
            options.version = *version;
        } else if (auto serial = value("--serial", both)) {
            if (!(options.serial = parse_serial(*serial)))
                return std::nullopt;
        } else if (auto days = value("--expires", both)) {
            if (!(options.expires = parse_expiry(*days)))
                return std::nullopt;
        } else if (auto key = value("--sign", both)) {
            options.sign_key = path_from_utf8(*key);
        } else if (auto out = value("--signature-out", options.form == Form::Manifest)) {
            options.signature_out = path_from_utf8(*out);
        } else if (auto limits = value("--chunk-limits", options.form == Form::Publish)) {
            auto parsed = parse_limits(*limits);
            if (!parsed)
                return std::nullopt;
            options.limits = *parsed;
        } else if (arg.starts_with("-")) {
            return std::nullopt;
        } else {
            folders.push_back(path_from_utf8(arg));
        }
    }
    if (folders.size() != (options.form == Form::Publish ? 2u : 1u))
        return std::nullopt;
    // A signature is made only to be written, and written only when made:
    // beside the manifest it signs when publishing, where told otherwise.
    if (options.form == Form::Manifest && options.sign_key.has_value() != options.signature_out.has_value())
        return std::nullopt;
    options.dir = folders[0];
    if (options.form == Form::Publish)
        options.site = folders[1];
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

std::string to_json(const Options& options, const std::vector<ManifestFile>& files,
                    const std::vector<tools::LauncherFile>& launchers) {
    nlohmann::ordered_json doc;
    if (options.version)
        doc["version"] = *options.version;
    if (options.serial)
        doc["serial"] = *options.serial;
    if (options.expires)
        doc["expires"] = *options.expires;
    if (options.base_url)
        doc["baseUrl"] = *options.base_url;
    if (!options.mirrors.empty())
        doc["mirrors"] = options.mirrors;
    for (const auto& launcher : launchers) {
        const LauncherRelease& r = launcher.release;
        doc["launcher"][r.platform] = {{"version", r.version}, {"size", r.size}, {"sha256", r.sha256}};
    }
    doc["files"] = nlohmann::ordered_json::array();
    for (const auto& f : files)
        doc["files"].push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    return doc.dump(2) + "\n";
}

// "433916 bytes (423.7 KiB)": exact, and for people.
std::string bytes_text(std::uint64_t bytes) {
    if (bytes < 1024)
        return fmt::format("{} bytes", bytes);
    double value = static_cast<double>(bytes) / 1024;
    std::string_view unit = "KiB";
    for (std::string_view next : {"MiB", "GiB", "TiB"}) {
        if (value < 1024)
            break;
        value /= 1024;
        unit = next;
    }
    return fmt::format("{} bytes ({:.1f} {})", bytes, value, unit);
}

int publish(const Options& options, std::vector<tools::LauncherFile> launchers) {
    tools::SiteOptions site;
    site.launchers = std::move(launchers);
    site.version = options.version;
    site.serial = options.serial;
    site.expires = options.expires;
    site.base_url = options.base_url;
    site.mirrors = options.mirrors;
    site.sign_key = options.sign_key;
    site.limits = options.limits;
    auto summary = tools::publish_site(options.dir, options.site, site);
    if (!summary) {
        fmt::print(stderr, "korvane-manifest: {:#}\n", summary.error());
        return 1;
    }
    const auto& s = *summary;
    fmt::print("published {} files, {}, into {}{}\n", s.files, bytes_text(s.bytes), options.site.string(),
               options.sign_key ? ", signed" : "");
    fmt::print("chunks: {} new written, {} compressed from {}; {} already in the site; {} in the release\n",
               s.chunks_written, bytes_text(s.chunk_bytes_out), bytes_text(s.chunk_bytes_in),
               s.chunks - s.chunks_written, s.chunks);
    if (s.chunks_spoilt)
        fmt::print("chunks: {} spoilt in the site, written again\n", s.chunks_spoilt);
    fmt::print("whole files: {} written, {} already in the site\n", s.files_written, s.files - s.files_written);
    if (s.launchers)
        fmt::print("launchers: {} written, {} already in the site\n", s.launchers_written,
                   s.launchers - s.launchers_written);
    if (s.leftovers_removed)
        fmt::print("removed {} temporary files an interrupted run left among the chunks\n", s.leftovers_removed);
    if (s.signature_removed)
        fmt::print("removed manifest.json.sig, which signed an earlier release\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    argv = platform::utf8_argv(argc, argv);
    platform::fail_writes_past_file_size_limit();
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
    if (options->form == Form::Version) {
        fmt::print("korvane-manifest {}\n", LAUNCHER_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options->form == Form::Keygen)
        return keygen(options->dir);
    auto launchers = tools::read_launcher_files(options->launchers, options->launcher_versions);
    if (!launchers) {
        fmt::print(stderr, "korvane-manifest: {:#}\n", launchers.error());
        return 1;
    }
    if (options->form == Form::Publish)
        return publish(*options, std::move(*launchers));
    if (!fs::is_directory(options->dir)) {
        fmt::print(stderr, "korvane-manifest: {} is not a folder\n", options->dir.string());
        return 1;
    }
    auto files = tools::list_client_files(options->dir);
    if (files) {
        if (auto hashed = tools::hash_client_files(options->dir, *files); !hashed)
            files = std::move(hashed).error();
    }
    if (!files) {
        fmt::print(stderr, "korvane-manifest: {:#}\n", files.error());
        return 1;
    }
    std::string text = to_json(*options, *files, *launchers);
    // Publish only what the launcher itself will accept.
    auto parsed = parse_manifest(text);
    Result<void> valid = parsed ? tools::check_installable(*parsed) : Result<void>(std::move(parsed).error());
    if (!valid) {
        fmt::print(stderr, "korvane-manifest: the client folder cannot be published: {:#}\n", valid.error());
        return 1;
    }
    if (options->sign_key) {
        auto key = tools::load_signing_key(*options->sign_key);
        Result<std::string> signature = key ? Result<std::string>(key->sign(text)) : Result<std::string>(key.error());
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
    for (const auto& launcher : *launchers)
        fmt::print(stderr, "korvane-manifest: serve {} as {} where the client's files are served\n", launcher.source.string(),
                   launcher_path(launcher.release));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
