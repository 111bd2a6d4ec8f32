/*
 * Adds up, per file system, the bytes a plan still has to write and turns a shortfall into a
 * NoSpace error before anything is written. check_all_space drives it: the whole plan is first
 * held against the game folder's file system, then destinations on other file systems are grouped
 * by id and each group is checked by itself. The sums saturate, so a huge listed size ends as
 * "does not fit" rather than wrapping to a small need. The first failure ends the run of checks.
 */
#include "engine/install/download_space.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/install/download_phase.h"
#include "engine/manifest/manifest.h"
#include "engine/install/download_item.h"
#include "engine/progress/transfer_rate.h"
#include "platform/fs.h"

namespace launcher {

namespace fs = std::filesystem;

using download::resumable_length;
using download::saturating_add;

namespace {

// "not enough space in {folder}: {more} more needed, {free} free" when
// `needed` bytes do not fit into what `space` has left.
Result<void> fits(const fs::path& folder, std::uint64_t needed, const platform::DiskSpace& space) {
    // An exact fit passes, and past this line the subtractions cannot wrap below zero.
    if (needed <= space.available)
        return {};
    return Error::msg(fmt::format("not enough space in {}: {} more needed, {} free", folder.string(),
                                  format_bytes(needed - space.available), format_bytes(space.available)))
        .with_kind(ErrorKind::NoSpace, needed - space.available);
}

// `bytes` rounded up to whole blocks of the file system.
std::uint64_t in_blocks(std::uint64_t bytes, const platform::DiskSpace& space) {
    // A block size reported as 0 counts as 1, which keeps the division defined.
    const std::uint64_t block = std::max<std::uint64_t>(space.block_size, 1);
    // With 4096-byte blocks, 5000 bytes become 4096 + 4096 = 8192, while 0 stays 0. Rounding down
    // first means only the last addition can overflow, and that one saturates.
    return saturating_add(bytes / block * block, bytes % block != 0 ? block : 0);
}

// The nearest folder of `dir` and those above it that exists.
fs::path existing_folder(fs::path dir) {
    std::error_code ec;
    // A folder that cannot be queried counts as absent, and the climb stops at a root, which is
    // its own parent.
    while (!fs::is_directory(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir)
        dir = dir.parent_path();
    return dir;
}

} // namespace

Result<void> check_space(const fs::path& game_folder, const std::vector<DownloadItem>& plan,
                         const platform::DiskSpace& space, std::uint64_t chunk_bytes) {
    const fs::path staging = game_folder / STAGING_DIR;
    std::uint64_t needed = saturating_add(SPACE_MARGIN, chunk_bytes);
    std::unordered_set<std::string_view> fetched; // digests: the first destination fetches, the others copy
    for (const DownloadItem& item : plan) {
        const ManifestFile& entry = *item.entry;
        needed = saturating_add(needed, SPACE_MARGIN_PER_FILE);
        if (!fetched.insert(entry.sha256).second) {
            needed = saturating_add(needed, in_blocks(entry.size, space));
            continue;
        }
        const std::uint64_t kept = resumable_length(staging / (entry.sha256 + ".part"), entry.size);
        // `kept` is never above the entry's size, so this cannot go negative. Both sides are
        // rounded because a part-filled block is already taken: size 10000 with 5000 kept, in
        // 4096-byte blocks, needs 12288 - 8192 = 4096 more.
        needed = saturating_add(needed, in_blocks(entry.size, space) - in_blocks(kept, space));
    }
    return fits(game_folder, needed, space);
}

Result<void> check_space_elsewhere(const fs::path& folder, const std::vector<const DownloadItem*>& items,
                                   const platform::DiskSpace& space) {
    std::uint64_t needed = SPACE_MARGIN;
    // Staged bytes and shared digests earn no deduction here: two items of 5000 bytes in 4096-byte
    // blocks add 2 * (1024 + 8192) = 18432 to the margin.
    for (const DownloadItem* item : items)
        needed = saturating_add(needed, saturating_add(SPACE_MARGIN_PER_FILE, in_blocks(item->entry->size, space)));
    return fits(folder, needed, space);
}

namespace download {

Result<void> check_all_space(const fs::path& game_folder, const std::vector<DownloadItem>& plan,
                             std::optional<std::uint64_t> staging_fs, std::uint64_t chunk_bytes) {
    // What `check` says of the free space of the file system of `folder`.
    auto space_of = [](const fs::path& folder, auto check) -> Result<void> {
        auto space = platform::disk_space(folder);
        if (!space) {
            log::patch().warn("cannot tell the free space of {}: {:#}", folder.string(), space.error());
            return {};
        }
        return check(*space);
    };
    if (auto fit = space_of(game_folder, [&](const auto& space) { return check_space(game_folder, plan, space, chunk_bytes); });
        !fit)
        return fit;
    // Without the staging folder's id there is nothing to compare destinations with, so only the
    // game folder's check applies.
    if (!staging_fs)
        return {};
    // Destinations elsewhere, by file system, each named by the folder of
    // its first destination there.
    struct Elsewhere {
        fs::path folder;
        std::vector<const DownloadItem*> items;
    };
    std::map<std::uint64_t, Elsewhere> elsewhere;
    std::unordered_map<std::string, std::optional<std::uint64_t>> folder_fs; // by destination folder
    for (const DownloadItem& item : plan) {
        auto [it, added] = folder_fs.try_emplace(item.dest.parent_path().string());
        if (added) {
            // The destination folder may not exist yet, so its nearest existing ancestor is asked.
            // A failed lookup stays cached as empty, and the items of that folder are skipped
            // below.
            if (auto id = platform::file_system_id(existing_folder(item.dest.parent_path())))
                it->second = *id;
        }
        if (!it->second || *it->second == *staging_fs)
            continue;
        Elsewhere& other = elsewhere[*it->second];
        if (other.items.empty())
            other.folder = existing_folder(item.dest.parent_path());
        other.items.push_back(&item);
    }
    for (const auto& [id, other] : elsewhere) {
        if (auto fit = space_of(other.folder,
                                [&](const auto& space) { return check_space_elsewhere(other.folder, other.items, space); });
            !fit)
            return fit;
    }
    return {};
}

} // namespace download

} // namespace launcher
