#include "engine/patch_download.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/delta/chunk_assembly.h"
#include "engine/download_driver.h"
#include "engine/install/download_phase.h"
#include "engine/download_plan.h"
#include "engine/manifest/sha256.h"
#include "platform/fs.h"

namespace launcher {

namespace fs = std::filesystem;

using namespace download;

bool has_entry_size(const fs::path& path, const ManifestFile& entry) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status))
        return false;
    auto length = fs::file_size(path, ec);
    return !ec && length == entry.size;
}

bool matches_entry_digest(const fs::path& path, const ManifestFile& entry, const Result<std::string>& digest,
                          const CancelFlag& cancel) {
    if (!digest) {
        if (is_cancelled(cancel))
            return false; // the caller sees the flag and stops
        log::patch().warn("cannot hash {}: {}", path.string(), digest.error());
        return false;
    }
    return *digest == entry.sha256;
}

bool is_current(const fs::path& path, const ManifestFile& entry, const CancelFlag& cancel) {
    return has_entry_size(path, entry) && matches_entry_digest(path, entry, hash_file(path, cancel), cancel);
}

namespace {

// Says what each file put together takes from where.
void log_assemblies(const DownloadPlan& plan) {
    for (const Assembly& assembly : plan.assemblies) {
        const ManifestFile& entry = assembly.content->entry();
        log::patch().info("updating {} from chunks: {} of {} bytes from files on disk, {} bytes to fetch",
                          entry.path, assembly.from_disk, entry.size, assembly.to_fetch);
    }
}

// Makes the staging folder, and the folder of kept chunks when the plan
// fetches any, each named durably.
Result<void> make_staging(const Phase& phase, const DownloadPlan& plan) {
    if (auto made = platform::create_folders_durably(phase.staging); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", phase.staging.string()));
    remove_stale_copies(phase.staging);
    if (!plan.fetches.empty()) {
        const fs::path kept_folder = phase.staging / CHUNK_FOLDER;
        if (auto made = platform::create_folders_durably(kept_folder); !made)
            return std::move(made).error().context(fmt::format("cannot create {}", kept_folder.string()));
    }
    return {};
}

} // namespace

Result<DownloadTotals> download_plan(PatchClient& client, const fs::path& game_folder, const CancelFlag& cancel,
                                     const Manifest& manifest, std::string_view manifest_url,
                                     const std::vector<DownloadItem>& items, ProgressReporter& reporter,
                                     DeltaUpdates delta_updates, const LocalChunks& local) {
    Phase phase{cancel, game_folder / STAGING_DIR, reporter};
    // The staging folder must lie where the game is: through a link, its
    // files would be written and renamed on another disk than the one
    // the space check and the renames count on.
    if (platform::is_link(phase.staging))
        return Error::msg(fmt::format("the staging folder {} is a link to another place: remove the link and "
                                      "check again",
                                      phase.staging.string()));
    if (auto id = platform::file_system_id(game_folder))
        phase.staging_fs = *id;

    // Entries with one digest share a staging file: each content is fetched
    // once. One whose entry lists chunks is put together from them when the
    // manifest's chunking is one this launcher knows. The plan starts from
    // what the staging files hold (which only reads them).
    const bool chunked = delta_updates == DeltaUpdates::Use && uses_chunks(manifest);
    std::vector<Content> contents = contents_of(items, chunked);
    auto holds = read_staging(contents, phase);
    if (!holds)
        return std::move(holds).error();
    DownloadPlan plan = plan_download(std::move(contents), *holds, local);
    log_assemblies(plan);
    std::vector<std::string> chunk_bases_of_run;
    if (!plan.fetches.empty()) {
        auto bases = chunk_bases(manifest, manifest_url);
        if (!bases)
            return std::move(bases).error();
        chunk_bases_of_run = std::move(*bases);
    }

    // Before a byte is written: a download that cannot fit fails now, not
    // with a full disk and a useless partial file.
    if (auto fit = check_all_space(game_folder, items, phase.staging_fs, plan.chunk_bytes); !fit)
        return std::move(fit).error();
    if (auto made = make_staging(phase, plan); !made)
        return std::move(made).error();
    phase.total_bytes = saturating_add(plan.whole_bytes, plan.chunk_bytes);

    DownloadDriver driver(phase, plan, manifest, manifest_url, std::move(chunk_bases_of_run), client.settings().retry);
    return driver.run(client);
}

} // namespace launcher
