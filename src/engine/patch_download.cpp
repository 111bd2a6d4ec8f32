#include "engine/patch_download.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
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
#include "engine/retry.h"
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
            Piece piece{&chunk, at, std::nullopt, nullptr};
            if ((piece.local = local.find(chunk.sha256, chunk.size))) {
                reused += chunk.size;
            } else {
                auto [it, added] = fetch_of.try_emplace(chunk.sha256, nullptr);
                if (added) {
                    auto urls = chunk_urls(manifest, manifest_url, chunk);
                    if (!urls)
                        return std::move(urls).error();
                    // A base is the address without the chunk's own part.
                    const std::size_t own = std::string_view("/ab/.zst").size() + chunk.sha256.size();
                    std::vector<std::string> bases;
                    for (const auto& url : *urls)
                        bases.push_back(url.substr(0, url.size() - own));
                    ChunkFetch& fetch = delta.fetches.emplace_back(
                        ChunkFetch{&chunk, std::move(*urls), std::move(bases), kept_folder / (chunk.sha256 + ".zst"),
                                   &content, at});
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
        ++fetch.tries;
        ChunkTransfer& transfer = chunks_in_flight.emplace_back(phase, fetch);
        // Its body is held in memory until it is kept.
        const auto length = fetch.chunk->compressedSize;
        return BatchRequest{fetch.urls[fetch.base], 0, &transfer, false, length, static_cast<std::size_t>(length)};
    };
    auto fetch_whole = [&](Content& content) {
        const ManifestFile& entry = content.entry();
        ++content.tries;
        in_flight.emplace_back(phase, content);
        return BatchRequest{content.urls[content.base], content.staged, &in_flight.back(),
                            entry.size >= OWN_CONNECTION_MIN, entry.size - content.staged,
                            transfer_memory(entry.size)};
    };

    // Transfers that failed for a passing reason wait here for their next
    // try, while the others go on (engine/retry.h).
    struct Retry {
        std::chrono::steady_clock::time_point due;
        Content* content;  // a whole file's, or
        ChunkFetch* fetch; // a chunk's
        std::string reason;
    };
    std::vector<Retry> retries;
    auto earliest_retry = [&] {
        return std::min_element(retries.begin(), retries.end(), [](auto& a, auto& b) { return a.due < b.due; });
    };
    Mirrors mirrors;
    const RetryPolicy& policy = client.settings().retry;
    const std::uint32_t most_tries = std::max<std::uint32_t>(policy.tries, 1);
    std::minstd_rand random(std::random_device{}());
    // Schedules the next try after a failed one, or gives the failure that
    // ends the run: one that does not pass, or the last try's, which says
    // how many there were. The next try goes to the next base not rested,
    // at once, or after a wait to the same base.
    auto try_again = [&](Error error, std::uint32_t tries, std::size_t& base, const std::vector<std::string>& bases,
                         bool& hurried, Retry retry, std::string_view what) -> std::optional<Error> {
        if (is_transient(error) && base < bases.size())
            mirrors.failed(bases[base]);
        if (is_cancelled(cancel) || ends_tries(error, tries, policy))
            return error;
        const std::size_t next = mirrors.pick(bases, base);
        auto wait = next != base ? std::chrono::milliseconds(0) : retry_wait(policy, tries + 1, error, random, !hurried);
        if (is_dropped_connection(error))
            hurried = true;
        retry.reason = retry_reason(error);
        log::patch().info("retrying {} in {:.1f} s ({}), try {} of {}{}: {:#}", what, wait.count() / 1000.0,
                          retry.reason, tries + 1, most_tries,
                          next != base ? fmt::format(", from {}", bases[next]) : std::string(), error);
        base = next;
        retry.due = std::chrono::steady_clock::now() + wait;
        retries.push_back(std::move(retry));
        return std::nullopt;
    };

    Batch batch;
    batch.in_flight = IN_FLIGHT;
    batch.memory = IN_FLIGHT_MEMORY;
    batch.next = [&]() -> std::optional<BatchRequest> {
        if (!retries.empty()) {
            auto due = earliest_retry();
            if (due->due <= std::chrono::steady_clock::now()) {
                Retry retry = std::move(*due);
                retries.erase(due);
                return retry.fetch ? fetch_chunk(*retry.fetch) : fetch_whole(*retry.content);
            }
        }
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
            auto install_staged = [&] { phase.add_verified({&content, content.part(phase), false}); };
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
            auto addresses = download_urls(manifest, manifest_url, entry);
            if (!addresses) {
                address_error = std::move(addresses).error();
                return std::nullopt;
            }
            log::patch().info("downloading {} ({} bytes) from {}", entry.path, entry.size, addresses->front());
            if (content.staged_verified) {
                // Verified by an earlier run: installed without a request.
                phase.done_bytes = saturating_add(phase.done_bytes, entry.size);
                install_staged();
                continue;
            }
            // A base is the address without the file's path, or an address
            // of the entry's own.
            content.urls = std::move(*addresses);
            for (const auto& url : content.urls)
                content.bases.push_back(entry.url ? url : url.substr(0, url.size() - entry.path.size() - 1));
            content.base = mirrors.pick(content.bases);
            return fetch_whole(content);
        }
        return std::nullopt;
    };
    batch.more_later = [&] { return (assembler && assembler->busy()) || !retries.empty(); };
    batch.finished = [&](ResponseSink& sink, Result<void> outcome) -> Result<void> {
        if (auto* chunk = dynamic_cast<ChunkTransfer*>(&sink)) {
            ChunkFetch& fetch = chunk->fetch();
            Result<void> result = outcome ? chunk->complete() : std::move(outcome);
            chunks_in_flight.remove_if([&](const ChunkTransfer& t) { return &t == chunk; });
            if (result) {
                mirrors.succeeded(fetch.bases[fetch.base]);
                assembler->arrived(fetch);
                return result;
            }
            if (auto failed = try_again(chunk_error(std::move(result).error(), fetch), fetch.tries, fetch.base,
                                        fetch.bases, fetch.hurried, Retry{{}, nullptr, &fetch, {}},
                                        fmt::format("chunk {}", fetch.chunk->sha256)))
                return std::move(*failed);
            return {};
        }
        auto& transfer = static_cast<StagedTransfer&>(sink);
        auto it = std::find_if(in_flight.begin(), in_flight.end(), [&](auto& t) { return &t == &transfer; });
        Content& content = contents[static_cast<std::size_t>(&transfer.content() - contents.data())];
        Result<void> result = outcome ? transfer.complete()
                                      : Result<void>(std::move(outcome).error().context(
                                            fmt::format("updating {}", content.entry().path)));
        // Keeps every byte written for the next try. A write that failed
        // there is what ended the try, whatever the line did: the bytes it
        // held never reached the file.
        if (auto closed = transfer.close(); !closed)
            result = std::move(closed).error().context(fmt::format("updating {}", content.entry().path));
        if (result) {
            mirrors.succeeded(content.bases[content.base]);
            in_flight.erase(it);
            return result;
        }
        // The next try resumes after what the staging file holds.
        content.staged = transfer.kept();
        content.staged_sha = transfer.kept_digest();
        in_flight.erase(it);
        if (auto failed = try_again(std::move(result).error(), content.tries, content.base, content.bases,
                                    content.hurried, Retry{{}, &content, nullptr, {}}, content.entry().path))
            return std::move(*failed);
        return {};
    };

    // Files put together are installed like downloaded ones.
    auto take_assembled = [&]() -> Result<void> {
        if (!assembler)
            return {};
        if (auto failure = assembler->take_failure())
            return std::move(*failure);
        for (Verified& done : assembler->take_finished()) {
            phase.add_verified(std::move(done));
            phase.reused_bytes = assembler->reused();
        }
        return {};
    };
    batch.tick = [&]() -> Result<void> {
        if (auto taken = take_assembled(); !taken)
            return taken;
        // While a transfer waits for its next try, the player sees how long,
        // a second at a time.
        std::optional<Retrying> waiting;
        if (!retries.empty()) {
            auto first = earliest_retry();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first->due -
                                                                                    std::chrono::steady_clock::now());
            waiting = Retrying{static_cast<std::uint32_t>(std::max<std::int64_t>((left.count() + 999) / 1000, 0)),
                               first->reason};
        }
        if (waiting != phase.retrying) {
            phase.retrying = std::move(waiting);
            reporter.send(phase.updating());
        }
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
    if (!retries.empty()) // the batch ends only once nothing waits for a try
        return Error::msg("the download ended with transfers still waiting to be tried again");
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
