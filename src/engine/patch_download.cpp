#include "engine/patch_download.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/chunk_assembly.h"
#include "engine/chunk_transfer.h"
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

namespace {

// An Updating event follows each 16 MiB copied from files on disk.
constexpr std::uint64_t REUSED_STEP = 16 * 1024 * 1024;

// What the delta part of a download fetches and puts together: one
// ChunkFetch per chunk to fetch (in a deque, which keeps them where they
// are), one Assembly per file put together, and for each content the
// chunks it is the first to need, in order.
struct DeltaPlan {
    std::deque<ChunkFetch> fetches;
    std::vector<Assembly> assemblies;
    std::vector<std::vector<ChunkFetch*>> fetches_of; // by content
    std::uint64_t fetch_bytes = 0;                    // compressed bytes still to fetch
};

// Plans the files put together from chunks: each chunk past what a staging
// file holds comes from a file on disk (`local`), from the staging folder
// where an earlier run kept it, or is fetched, once for all files.
Result<DeltaPlan> plan_chunks(std::vector<Content>& contents, const Phase& phase, const Manifest& manifest,
                              std::string_view manifest_url, const LocalChunks& local, bool say) {
    DeltaPlan delta;
    delta.fetches_of.resize(contents.size());
    std::unordered_map<std::string_view, ChunkFetch*> fetch_of;
    const fs::path kept_folder = phase.staging / CHUNK_FOLDER;
    for (std::size_t c = 0; c < contents.size(); ++c) {
        Content& content = contents[c];
        if (!content.assembled || content.staged_verified)
            continue;
        const ManifestFile& entry = content.entry();
        Assembly assembly{&content, {}};
        std::uint64_t offset = 0;
        std::uint64_t reused = 0, fetched = 0;
        for (const ManifestChunk& chunk : entry.chunks) {
            const std::uint64_t at = offset;
            offset += chunk.size;
            if (offset <= content.staged)
                continue;
            Piece piece{&chunk, at};
            if ((piece.local = local.find(chunk.sha256, chunk.size))) {
                reused += chunk.size;
            } else {
                auto [it, added] = fetch_of.try_emplace(chunk.sha256, nullptr);
                if (added) {
                    auto url = chunk_url(manifest, manifest_url, chunk);
                    if (!url)
                        return std::move(url).error();
                    ChunkFetch& fetch =
                        delta.fetches.emplace_back(ChunkFetch{&chunk, std::move(*url),
                                                              kept_folder / (chunk.sha256 + ".zst"), &content, at});
                    std::error_code ec;
                    if (fs::file_size(fetch.kept, ec) == chunk.compressedSize && !ec) {
                        fetch.on_disk = true; // kept by an earlier run
                        fetch.wanted = false;
                    } else {
                        delta.fetches_of[c].push_back(&fetch);
                        delta.fetch_bytes = saturating_add(delta.fetch_bytes, chunk.compressedSize);
                        fetched += chunk.compressedSize;
                    }
                    it->second = &fetch;
                }
                piece.fetch = it->second;
            }
            assembly.pieces.push_back(piece);
        }
        if (say)
            log::patch().info("updating {} from chunks: {} of {} bytes from files on disk, {} bytes to fetch",
                              entry.path, reused, entry.size, fetched);
        delta.assemblies.push_back(std::move(assembly));
    }
    return delta;
}

} // namespace

Result<DownloadTotals> download_plan(PatchClient& client, const fs::path& game_folder, const CancelFlag& cancel,
                                     const Manifest& manifest, std::string_view manifest_url,
                                     const std::vector<DownloadItem>& plan, ProgressReporter& reporter,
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

    // Entries with one digest share a staging file: fetch each content once.
    // A content whose entry lists chunks is put together from them when the
    // manifest's chunking is one this launcher knows.
    const bool chunked = delta_updates == DeltaUpdates::Use && uses_chunks(manifest);
    std::vector<Content> contents;
    std::unordered_map<std::string_view, std::size_t> by_digest;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        auto [it, added] = by_digest.try_emplace(plan[i].entry->sha256, contents.size());
        if (added) {
            contents.push_back({i, {}});
            contents.back().assembled = chunked && !plan[i].entry->chunks.empty();
        }
        contents[it->second].items.push_back(&plan[i]);
        // The bytes to cross the line: a whole file's size for each of its
        // destinations (a further one counts as its copy is installed), the
        // chunks to fetch for one put together.
        if (!contents[it->second].assembled)
            phase.total_bytes = saturating_add(phase.total_bytes, plan[i].entry->size);
    }

    // Before a byte is written: a download that cannot fit fails now, not
    // with a full disk and a useless partial file. The chunks' share is
    // reckoned before what the staging files hold is known.
    auto estimate = plan_chunks(contents, phase, manifest, manifest_url, local, false);
    if (!estimate)
        return std::move(estimate).error();
    if (auto fit = check_all_space(game_folder, plan, phase.staging_fs, estimate->fetch_bytes); !fit)
        return std::move(fit).error();

    if (auto made = platform::create_folders_durably(phase.staging); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", phase.staging.string()));
    remove_stale_copies(phase.staging);

    if (auto hashed = hash_staged(contents, phase); !hashed)
        return std::move(hashed).error();
    auto planned = plan_chunks(contents, phase, manifest, manifest_url, local, true);
    if (!planned)
        return std::move(planned).error();
    DeltaPlan& delta = *planned;
    phase.total_bytes = saturating_add(phase.total_bytes, delta.fetch_bytes);
    if (!delta.fetches.empty()) {
        const fs::path kept_folder = phase.staging / CHUNK_FOLDER;
        if (auto made = platform::create_folders_durably(kept_folder); !made)
            return std::move(made).error().context(fmt::format("cannot create {}", kept_folder.string()));
    }
    std::optional<Assembler> assembler;
    if (!delta.assemblies.empty()) {
        assembler.emplace(phase, std::move(delta.assemblies));
        phase.held = [&](const Content& content) {
            return std::any_of(content.items.begin(), content.items.end(),
                               [&](const DownloadItem* item) { return assembler->reads_from(item->dest); });
        };
    }

    // Transfers in flight, in start order; the first of them names progress
    // until a file is installed.
    std::list<StagedTransfer> in_flight;
    std::list<ChunkTransfer> chunks_in_flight;
    std::size_t next_content = 0;
    std::size_t next_fetch = 0; // of contents[next_content]'s chunks
    // A failure found while choosing the next request (a missing download
    // base, a staged file that cannot be installed): it ends the run once
    // the transfers already running are over.
    std::optional<Error> address_error;
    phase.earliest_in_flight = [&] {
        auto earliest = std::min_element(in_flight.begin(), in_flight.end(), [](auto& a, auto& b) {
            return a.content().order < b.content().order;
        });
        if (earliest != in_flight.end())
            return earliest->content().entry().path;
        // Only chunks in flight, or none: the file being put together.
        if (const Content* content = assembler ? assembler->current() : nullptr)
            return content->entry().path;
        return std::string();
    };

    auto fetch_chunk = [&](ChunkFetch& fetch) {
        fetch.wanted = false;
        ChunkTransfer& transfer = chunks_in_flight.emplace_back(phase, fetch);
        // Its body is held in memory until it is kept.
        const auto length = fetch.chunk->compressedSize;
        return BatchRequest{fetch.url, 0, &transfer, false, length, static_cast<std::size_t>(length)};
    };
    Batch batch;
    batch.in_flight = IN_FLIGHT;
    batch.memory = IN_FLIGHT_MEMORY;
    batch.next = [&]() -> std::optional<BatchRequest> {
        if (assembler) {
            if (auto again = assembler->take_refetch())
                return fetch_chunk(**again);
        }
        while (!address_error && next_content < contents.size()) {
            Content& content = contents[next_content];
            if (content.assembled && !content.staged_verified) {
                const auto& fetches = delta.fetches_of[next_content];
                if (next_fetch < fetches.size())
                    return fetch_chunk(*fetches[next_fetch++]);
                ++next_content;
                next_fetch = 0;
                continue;
            }
            ++next_content;
            const ManifestFile& entry = content.entry();
            auto install_staged = [&] {
                if (phase.verified.empty())
                    phase.oldest_verified = std::chrono::steady_clock::now();
                phase.verified.push_back({&content, content.part(phase), false});
            };
            if (content.assembled) {
                // Put together and verified by an earlier run.
                log::patch().info("installing {} ({} bytes) from {}", entry.path, entry.size,
                                  content.part(phase).string());
                install_staged();
                continue;
            }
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
                install_staged();
                continue;
            }
            in_flight.emplace_back(phase, content);
            return BatchRequest{std::move(*address), content.staged, &in_flight.back(),
                                entry.size >= OWN_CONNECTION_MIN, entry.size - content.staged,
                                transfer_memory(entry.size)};
        }
        return std::nullopt;
    };
    batch.more_later = [&] { return assembler && assembler->busy(); };
    batch.finished = [&](ResponseSink& sink, Result<void> outcome) -> Result<void> {
        if (auto* chunk = dynamic_cast<ChunkTransfer*>(&sink)) {
            ChunkFetch& fetch = chunk->fetch();
            Result<void> result = outcome ? chunk->complete() : std::move(outcome);
            if (result)
                assembler->arrived(fetch);
            else
                result = chunk_error(std::move(result).error(), fetch);
            chunks_in_flight.remove_if([&](const ChunkTransfer& t) { return &t == chunk; });
            return result;
        }
        auto& transfer = static_cast<StagedTransfer&>(sink);
        auto it = std::find_if(in_flight.begin(), in_flight.end(), [&](auto& t) { return &t == &transfer; });
        Result<void> result = outcome ? transfer.complete()
                                      : Result<void>(std::move(outcome).error().context(
                                            fmt::format("updating {}", transfer.content().entry().path)));
        (void)transfer.close(); // keeps every received byte for the next run
        in_flight.erase(it);
        return result;
    };

    // Files put together are installed like downloaded ones.
    auto take_assembled = [&]() -> Result<void> {
        if (!assembler)
            return {};
        if (auto failure = assembler->take_failure())
            return std::move(*failure);
        for (Verified& done : assembler->take_finished()) {
            if (phase.verified.empty())
                phase.oldest_verified = std::chrono::steady_clock::now();
            phase.verified.push_back(std::move(done));
            phase.reused_bytes = assembler->reused();
        }
        return {};
    };
    batch.tick = [&]() -> Result<void> {
        if (auto taken = take_assembled(); !taken)
            return taken;
        if (assembler) {
            // Copying from the old files goes on after the last chunk has
            // arrived: the player sees it move.
            const std::uint64_t reused = assembler->reused();
            if (reused >= phase.reused_bytes + REUSED_STEP) {
                phase.reused_bytes = reused;
                reporter.send(phase.updating());
            }
        }
        return install_when_due(phase);
    };

    auto ran = client.run_batch(batch);
    // Transfers stopped by another's failure keep what they received.
    for (auto& transfer : in_flight)
        (void)transfer.close();
    Result<void> assembled;
    if (assembler) {
        // Stops a file being put together after a failure elsewhere; it
        // keeps what it holds.
        if (!ran)
            assembler->stop();
        assembled = take_assembled();
        phase.totals.bytes_reused = phase.reused_bytes = assembler->reused();
        phase.held = nullptr;
        assembler.reset();
    }
    // Files verified before a failure stay installed.
    auto installed = install_verified(phase);
    if (!ran)
        return std::move(ran).error();
    if (address_error)
        return std::move(*address_error);
    if (!assembled)
        return std::move(assembled).error();
    if (!installed)
        return std::move(installed).error();

    if (chunked) {
        phase.totals.used_chunks = std::any_of(contents.begin(), contents.end(), [](auto& c) { return c.assembled; });
        if (phase.totals.used_chunks)
            phase.totals.bytes_downloaded = phase.received_bytes;
    }
    // Every chunk was used: none is kept for a later run.
    std::error_code ignored;
    fs::remove_all(phase.staging / CHUNK_FOLDER, ignored);
    fs::remove(phase.staging, ignored); // only succeeds when empty
    return phase.totals;
}

} // namespace launcher
