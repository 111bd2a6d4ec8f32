#include "engine/staging_cleanup.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/delta/chunk_assembly.h"
#include "engine/progress/transfer_rate.h"
#include "platform/fs.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DIGEST_DIGITS = 64;

bool is_digest(std::string_view text) {
    return text.size() == DIGEST_DIGITS &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a name in the staging folder is: a file a run may use, by its
// digest; one no run uses (a copy, a chunk's temporary); or not one of the
// launcher's names.
struct Kind {
    enum { Foreign, Spare, File, Chunk } what = Foreign;
    std::string_view digest{};
};

Kind kind_of_staged(std::string_view name) {
    if (name.size() == DIGEST_DIGITS + 5 && name.ends_with(".part") && is_digest(name.substr(0, DIGEST_DIGITS)))
        return {Kind::File, name.substr(0, DIGEST_DIGITS)};
    constexpr std::string_view LAUNCHER = "launcher-";
    if (name.starts_with(LAUNCHER) && name.size() > LAUNCHER.size() + DIGEST_DIGITS + 1 &&
        name[LAUNCHER.size() + DIGEST_DIGITS] == '-' && is_digest(name.substr(LAUNCHER.size(), DIGEST_DIGITS)))
        return {Kind::File, name.substr(LAUNCHER.size(), DIGEST_DIGITS)};
    // "{sha256}.{n}.copy": made for one group and never resumed.
    if (name.size() > DIGEST_DIGITS + 6 && name.ends_with(".copy") && name[DIGEST_DIGITS] == '.' &&
        is_digest(name.substr(0, DIGEST_DIGITS)))
        return {Kind::Spare};
    return {};
}

Kind kind_of_kept_chunk(std::string_view name) {
    if (name.size() < DIGEST_DIGITS || !is_digest(name.substr(0, DIGEST_DIGITS)))
        return {};
    const std::string_view rest = name.substr(DIGEST_DIGITS);
    if (rest == ".zst")
        return {Kind::Chunk, name.substr(0, DIGEST_DIGITS)};
    if (rest == ".zst.tmp") // a chunk being written when its run stopped
        return {Kind::Spare};
    return {};
}

// Some file systems cannot flush a folder at all (EINVAL); there a removal
// is as durable as it gets.
Result<void> flush_folder(const fs::path& folder) {
    auto synced = platform::sync_folder(folder);
    if (!synced && synced.error().os_code() != EINVAL)
        return std::move(synced).error().context(fmt::format("cannot flush {}", folder.string()));
    return {};
}

// Removes the files of `folder` that `unused` picks; the names that stay,
// and whether any name went. Nothing when the folder cannot be listed.
struct Swept {
    std::size_t left = 0;
    bool removed = false;
};

template <typename Unused>
std::optional<Swept> sweep(const fs::path& folder, StagingCleaned& cleaned, Unused unused) {
    // Through a link the files of another place would go (download_plan
    // refuses such a staging folder).
    if (platform::is_link(folder))
        return std::nullopt;
    auto entries = platform::list_folder(folder);
    if (!entries) {
        std::error_code ec;
        if (fs::exists(folder, ec) || ec)
            log::patch().warn("cannot list {}: {:#}", folder.string(), entries.error());
        return std::nullopt;
    }
    Swept swept;
    for (const platform::FolderEntry& entry : *entries) {
        if (entry.is_folder || !unused(entry.path.filename().string())) {
            ++swept.left;
            continue;
        }
        std::error_code ec;
        const auto size = fs::file_size(entry.path, ec);
        if (auto removed = platform::remove_file(entry.path); !removed) {
            log::patch().warn("cannot remove {}: {:#}", entry.path.string(), removed.error());
            ++swept.left;
            continue;
        }
        swept.removed = true;
        cleaned.files += 1;
        cleaned.bytes += ec ? 0 : size;
    }
    return swept;
}

} // namespace

StagingUse staging_use(const Manifest& manifest, const std::vector<const ManifestFile*>& pending) {
    StagingUse use;
    for (const ManifestFile* entry : pending) {
        use.files.insert(entry->sha256);
        for (const ManifestChunk& chunk : entry->chunks)
            use.chunks.insert(chunk.sha256);
    }
    for (const LauncherRelease& release : manifest.launcher)
        use.files.insert(release.sha256);
    return use;
}

Result<StagingCleaned> clean_staging(const fs::path& staging, const StagingUse& use) {
    StagingCleaned cleaned;
    auto unused = [&](std::string_view name) {
        const Kind kind = kind_of_staged(name);
        return kind.what == Kind::Spare || (kind.what == Kind::File && !use.files.contains(std::string(kind.digest)));
    };
    auto swept = sweep(staging, cleaned, unused);
    if (!swept)
        return cleaned;

    // The kept chunks, then their folder when that leaves it empty.
    const fs::path chunk_folder = staging / download::CHUNK_FOLDER;
    auto chunk_unused = [&](std::string_view name) {
        const Kind kind = kind_of_kept_chunk(name);
        return kind.what == Kind::Spare || (kind.what == Kind::Chunk && !use.chunks.contains(std::string(kind.digest)));
    };
    if (auto chunks = sweep(chunk_folder, cleaned, chunk_unused)) {
        if (chunks->left == 0 && platform::remove_empty_folder(chunk_folder).value_or(false)) {
            swept->removed = true; // flushed with the staging folder below
            --swept->left;
        } else if (chunks->removed) {
            if (auto flushed = flush_folder(chunk_folder); !flushed)
                return std::move(flushed).error();
        }
    }

    // An empty staging folder goes, and with it every name it held; the
    // folder holding it is flushed instead.
    if (swept->left == 0 && platform::remove_empty_folder(staging).value_or(false)) {
        const fs::path parent = staging.has_parent_path() ? staging.parent_path() : fs::path(".");
        if (auto flushed = flush_folder(parent); !flushed)
            return std::move(flushed).error();
    } else if (swept->removed) {
        if (auto flushed = flush_folder(staging); !flushed)
            return std::move(flushed).error();
    }
    if (cleaned.files > 0)
        log::patch().info("removed {} staging files no entry still to update can use ({})", cleaned.files,
                          format_bytes(cleaned.bytes));
    return cleaned;
}

} // namespace launcher
