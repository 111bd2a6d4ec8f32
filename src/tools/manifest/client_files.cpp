// Listing, hashing and checking a client folder; signing its manifest.

#include "tools/manifest/client_files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/manifest/safe_path.h"
#include "engine/manifest/sha256.h"
#include "platform/cpus.h"
#include "platform/fs.h"
#include "platform/os_error.h"

namespace launcher::tools {

namespace fs = std::filesystem;

// Turns a client folder into manifest entries in two passes. The listing walks the tree and leaves
// size and digest blank; hashing then takes that vector with the same root, joins the stored paths
// back onto it and fills the blanks in place. The check of a manifest and the loading of the
// signing key stand apart and share no state with the passes.
Result<std::vector<ManifestFile>> list_client_files(const fs::path& root) {
    std::vector<ManifestFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec)
        return platform::os_error(ec.value()).context(fmt::format("cannot list {}", root.string()));
    for (; it != end; it.increment(ec)) {
        if (ec)
            return platform::os_error(ec.value()).context(fmt::format("cannot list {}", root.string()));
        const auto& entry = *it;
        // Depth 0 means directly below the root, so a folder of this name further down is still
        // listed. Without the call below, the walk would skip the folder's own entry but still
        // descend into it.
        if (it.depth() == 0 && entry.path().filename() == ".launcher-patch") {
            it.disable_recursion_pending();
            continue;
        }
        // The link itself is looked at, not its target, so a symbolic link to a regular file is
        // reported and left out.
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
    // Directory iteration has no defined order. This one goes by bytes: "a-b" comes before "a/b".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

Result<void> hash_client_files(const fs::path& root, std::vector<ManifestFile>& files) {
    // Handing out an index once gives its file and error slot a single writer, so neither vector
    // needs a lock.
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
    unsigned threads = std::clamp(platform::available_cpus(), 1u, 8u);
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread works too: 4 threads means 3 in the pool.
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    // Destroying a jthread joins it, so the errors are read after the last write. The first in
    // list order is returned, whichever thread failed first.
    pool.clear();
    for (auto& error : errors)
        if (error)
            return std::move(*error);
    return {};
}

Result<void> check_installable(const Manifest& manifest) {
    if (auto valid = validate_manifest(manifest); !valid)
        return valid;
    if (std::none_of(manifest.files.begin(), manifest.files.end(),
                     [](const ManifestFile& f) { return is_game_executable_path(f.path); }))
        return Error::msg("there is no system/vexa.exe, and the launcher refuses a manifest without it");
    return {};
}

Result<SigningKey> load_signing_key(const fs::path& key_file) {
    auto pem = platform::read_file_text(key_file);
    if (!pem)
        return std::move(pem).error().context(fmt::format("cannot read the key {}", key_file.string()));
    auto key = SigningKey::parse(*pem);
    std::fill(pem->begin(), pem->end(), '\0');
    if (!key)
        return std::move(key).error().context(fmt::format("cannot sign with {}", key_file.string()));
    return key;
}

} // namespace launcher::tools
