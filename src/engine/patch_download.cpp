#include "engine/patch_download.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/download_phase.h"
#include "engine/sha256.h"
#include "engine/staged_transfer.h"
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

Result<DownloadTotals> download_plan(PatchClient& client, const fs::path& game_folder, const CancelFlag& cancel,
                                     const Manifest& manifest, std::string_view manifest_url,
                                     const std::vector<DownloadItem>& plan, ProgressReporter& reporter) {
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

    // Before a byte is written: a download that cannot fit fails now, not
    // with a full disk and a useless partial file.
    if (auto fit = check_all_space(game_folder, plan, phase.staging_fs); !fit)
        return std::move(fit).error();

    if (auto made = platform::create_folders_durably(phase.staging); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", phase.staging.string()));
    remove_stale_copies(phase.staging);

    // Entries with one digest share a staging file: fetch each content once.
    std::vector<Content> contents;
    std::unordered_map<std::string_view, std::size_t> by_digest;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        phase.total_bytes = saturating_add(phase.total_bytes, plan[i].entry->size);
        auto [it, added] = by_digest.try_emplace(plan[i].entry->sha256, contents.size());
        if (added)
            contents.push_back({i, {}});
        contents[it->second].items.push_back(&plan[i]);
    }
    if (auto hashed = hash_staged(contents, phase); !hashed)
        return std::move(hashed).error();

    // Transfers in flight, in start order; the first of them names progress
    // until a file is installed.
    std::list<StagedTransfer> in_flight;
    std::size_t next_content = 0;
    // A failure found while choosing the next request (a missing download
    // base, a staged file that cannot be installed): it ends the run once
    // the transfers already running are over.
    std::optional<Error> address_error;
    phase.earliest_in_flight = [&] {
        auto earliest = std::min_element(in_flight.begin(), in_flight.end(), [](auto& a, auto& b) {
            return a.content().order < b.content().order;
        });
        return earliest == in_flight.end() ? std::string() : earliest->content().entry().path;
    };

    Batch batch;
    batch.in_flight = IN_FLIGHT;
    batch.memory = IN_FLIGHT_MEMORY;
    batch.next = [&]() -> std::optional<BatchRequest> {
        while (!address_error && next_content < contents.size()) {
            const Content& content = contents[next_content++];
            const ManifestFile& entry = content.entry();
            // A missing download base is a fault of the whole manifest, not
            // of this one file: it ends the run without the file's context,
            // once the transfers already running are over.
            auto address = download_url(manifest, manifest_url, entry);
            if (!address) {
                address_error = std::move(address).error();
                return std::nullopt;
            }
            log::patch().info("downloading {} ({} bytes) from {}", entry.path, entry.size, *address);
            if (content.staged_verified) {
                // Verified by an earlier run: installed without a request.
                phase.done_bytes = saturating_add(phase.done_bytes, entry.size);
                if (phase.verified.empty())
                    phase.oldest_verified = std::chrono::steady_clock::now();
                phase.verified.push_back({&content, content.part(phase), false});
                continue;
            }
            in_flight.emplace_back(phase, content);
            return BatchRequest{std::move(*address), content.staged, &in_flight.back(),
                                entry.size >= OWN_CONNECTION_MIN, entry.size - content.staged,
                                transfer_memory(entry.size)};
        }
        return std::nullopt;
    };
    batch.finished = [&](ResponseSink& sink, Result<void> outcome) -> Result<void> {
        auto& transfer = static_cast<StagedTransfer&>(sink);
        auto it = std::find_if(in_flight.begin(), in_flight.end(), [&](auto& t) { return &t == &transfer; });
        Result<void> result = outcome ? transfer.complete()
                                      : Result<void>(std::move(outcome).error().context(
                                            fmt::format("updating {}", transfer.content().entry().path)));
        (void)transfer.close(); // keeps every received byte for the next run
        in_flight.erase(it);
        return result;
    };

    batch.tick = [&] { return install_when_due(phase); };

    auto ran = client.run_batch(batch);
    // Transfers stopped by another's failure keep what they received.
    for (auto& transfer : in_flight)
        (void)transfer.close();
    // Files verified before a failure stay installed.
    auto installed = install_verified(phase);
    if (!ran)
        return std::move(ran).error();
    if (address_error)
        return std::move(*address_error);
    if (!installed)
        return std::move(installed).error();

    std::error_code ignored;
    fs::remove(phase.staging, ignored); // only succeeds when empty
    return phase.totals;
}

} // namespace launcher
