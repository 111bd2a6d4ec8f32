// Whether a newer launcher is published, and fetching it.

#include "engine/launcher_update.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/patch_download.h"
#include "engine/manifest/sha256.h"

namespace launcher {

namespace fs = std::filesystem;

std::string staged_launcher_name(const LauncherRelease& release) {
    return fmt::format("launcher-{}-{}", release.sha256, launcher_file_name(release.platform));
}

Result<std::optional<StagedLauncher>> stage_launcher_update(PatchClient& client, const PatchJob& job,
                                                            const Manifest& manifest, ProgressReporter& reporter) {
    const auto nothing = std::optional<StagedLauncher>();
    if (!job.own_launcher)
        return nothing;
    const OwnLauncher& own = *job.own_launcher;
    auto release = launcher_release_for(manifest, own.platform);
    if (!release)
        return nothing;
    auto order = compare_versions(release->version, own.version);
    if (!order || *order <= 0)
        return nothing;
    if (!own.fetch) {
        log::patch().info("launcher {} is published, this one is {}", release->version, own.version);
        return nothing;
    }
    if (!job.trust) {
        log::patch().info("launcher {} is published, this one is {}; a launcher replaces itself only when it "
                          "carries the publisher's key",
                          release->version, own.version);
        return nothing;
    }
    // A higher number over the same bytes is no update.
    if (auto digest = hash_file(own.file, job.cancel); digest && *digest == release->sha256)
        return nothing;

    const auto context = fmt::format("updating the launcher to {}", release->version);
    const fs::path staged = job.game_folder / STAGING_DIR / staged_launcher_name(*release);
    // Fetched as a file of the game is, and installed inside the staging
    // folder only: from its own address, or from the files' base and its
    // mirrors.
    const ManifestFile file{release->url ? std::string(launcher_file_name(release->platform)) : launcher_path(*release),
                            release->size, release->sha256, release->url};
    if (!is_current(staged, file, job.cancel)) {
        log::patch().info("launcher {} is published, this one is {}: fetching it", release->version, own.version);
        const std::vector<DownloadItem> plan{{&file, staged}};
        auto fetched = download_plan(client, job.game_folder, job.cancel, manifest, job.manifest_url, plan, reporter,
                                     DeltaUpdates::Off);
        if (!fetched)
            return std::move(fetched).error().context(context);
    }
    log::patch().info("launcher {} verified at {}", release->version, staged.string());
    return std::optional<StagedLauncher>(StagedLauncher{release->version, staged});
}

} // namespace launcher
