#pragma once

// The free-space check before a download writes anything: what the plan
// still has to write to each file system, in whole blocks and with room to
// spare, against what each has left.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/disk_space.h"

namespace launcher {

struct DownloadItem; // engine/install/download_item.h

// Room kept free beyond the files a download writes. The free-space figure
// does not show what new files also take in file-system records (an inode
// or MFT record and a directory entry each, journal and allocation maps),
// which is what the 1 KiB a file stands for; and a disk filled to its last
// byte fails whatever else writes to it meanwhile (the system itself, when
// the game lies on the system's disk) and leaves nothing for a file that
// grows while we download. 32 MiB is a few seconds of downloading, small
// beside a game client, and enough for a system to keep going.
inline constexpr std::uint64_t SPACE_MARGIN = 32 * 1024 * 1024;
inline constexpr std::uint64_t SPACE_MARGIN_PER_FILE = 1024;

// Whether the file system of `game_folder`, with `space` left, takes what
// `plan` still has to write there: each content's size less the bytes its
// staging file holds already (which the transfer resumes after or writes
// over), a copy for each further destination of a shared content, all in
// whole blocks, plus the margins above. Failure: "not enough space in
// {folder}: {} more needed, {} free", the sizes as the window writes them:
// how much more must be freed (what is needed, margins included, less what
// is free), then what is free. Destinations being replaced are not counted
// as freed: the old file stays until its new one is verified. A delta
// update keeps its fetched chunks in the staging folder too: `chunk_bytes`.
Result<void> check_space(const std::filesystem::path& game_folder, const std::vector<DownloadItem>& plan,
                         const platform::DiskSpace& space, std::uint64_t chunk_bytes = 0);

// The same for a file system other than the game folder's that holds the
// destinations of `items` (a folder of the game a player moved to another
// disk and linked back), named by `folder` on it: each file is staged there
// in whole before it replaces its destination.
Result<void> check_space_elsewhere(const std::filesystem::path& folder, const std::vector<const DownloadItem*>& items,
                                   const platform::DiskSpace& space);

namespace download {

// Checks before a byte is written that every file system the plan writes to
// takes its share: the game folder's (the staging folder, and the
// destinations on it) and each other one that holds destinations. A file
// system that cannot say how much it has left is not in the way.
Result<void> check_all_space(const std::filesystem::path& game_folder, const std::vector<DownloadItem>& plan,
                             std::optional<std::uint64_t> staging_fs, std::uint64_t chunk_bytes = 0);

} // namespace download

} // namespace launcher
