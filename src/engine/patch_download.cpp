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
#include "engine/delta/chunk_assembly.h"
#include "engine/delta/chunk_transfer.h"
#include "engine/install/download_phase.h"
#include "engine/line/retry.h"
#include "engine/manifest/sha256.h"
#include "engine/install/staged_transfer.h"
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
// where an earlier run kept it, or is fetched, once for all files. A chunk's
// addresses are made when it is requested: a plan of many chunks and many
// mirrors holds none.
DeltaPlan plan_chunks(std::vector<Content>& contents, const Phase& phase, const LocalChunks& local) {
    DeltaPlan delta;
    delta.fetches_of.resize(contents.size());
    std::unordered_map<std::string_view, ChunkFetch*> fetch_of;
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
                    ChunkFetch& fetch = delta.fetches.emplace_back(ChunkFetch{&chunk, &content, at});
                    std::error_code ec;
                    if (fs::file_size(kept_chunk(phase, chunk), ec) == chunk.compressedSize && !ec) {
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

    // What the staging files hold (which only reads them), then the one
    // plan of the chunks, from the last whole chunk each holds on.
    if (auto hashed = hash_staged(contents, phase); !hashed)
        return std::move(hashed).error();
    DeltaPlan delta = plan_chunks(contents, phase, local);
    // The bases of every chunk's addresses (engine/manifest.h).
    std::vector<std::string> chunk_bases_of_run;
    if (!delta.fetches.empty()) {
        auto bases = chunk_bases(manifest, manifest_url);
        if (!bases)
            return std::move(bases).error();
        chunk_bases_of_run = std::move(*bases);
    }

    // Before a byte is written: a download that cannot fit fails now, not
    // with a full disk and a useless partial file.
    if (auto fit = check_all_space(game_folder, plan, phase.staging_fs, delta.fetch_bytes); !fit)
        return std::move(fit).error();

    if (auto made = platform::create_folders_durably(phase.staging); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", phase.staging.string()));
    remove_stale_copies(phase.staging);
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

    Mirrors mirrors;
    // A try of a request begins: its first goes to the first base not rested.
    auto begin_try = [&](RequestTries& tries, const std::vector<std::string>& bases, std::uint64_t counted) {
        if (!tries.placed) {
            tries.base = mirrors.pick(bases).value_or(0);
            tries.placed = true;
        }
        ++tries.count;
        tries.counted_at = counted;
    };
    auto fetch_chunk = [&](ChunkFetch& fetch) {
        fetch.wanted = false;
        begin_try(fetch.tries, chunk_bases_of_run, fetch.counted);
        ChunkTransfer& transfer = chunks_in_flight.emplace_back(phase, fetch);
        // Its body is held in memory until it is kept.
        const auto length = fetch.chunk->compressedSize;
        return BatchRequest{chunk_address(chunk_bases_of_run[fetch.tries.base], *fetch.chunk), 0, &transfer, false,
                            length, static_cast<std::size_t>(length)};
    };
    auto fetch_whole = [&](Content& content) {
        const ManifestFile& entry = content.entry();
        begin_try(content.tries, content.bases, content.counted);
        in_flight.emplace_back(phase, content);
        return BatchRequest{content.urls[content.tries.base], content.staged, &in_flight.back(),
                            entry.size >= OWN_CONNECTION_MIN, entry.size - content.staged,
                            transfer_memory(entry.size)};
    };
    // The addresses of a content fetched whole, made at its first request,
    // and the log line that says where it comes from; false, with
    // address_error set, when the manifest gives it no base.
    auto address_whole = [&](Content& content) {
        // A missing download base is a fault of the whole manifest, not
        // of this one file: it ends the run without the file's context,
        // once the transfers already running are over.
        const ManifestFile& entry = content.entry();
        auto addresses = download_urls(manifest, manifest_url, entry);
        if (!addresses) {
            address_error = std::move(addresses).error();
            return false;
        }
        log::patch().info("downloading {} ({} bytes) from {}", entry.path, entry.size, addresses->front());
        // A base is the address without the file's path, or an address
        // of the entry's own.
        content.urls = std::move(*addresses);
        content.bases.clear();
        for (const auto& url : content.urls)
            content.bases.push_back(entry.url ? url : url.substr(0, url.size() - entry.path.size() - 1));
        return true;
    };
    // Files given up on chunks, to be fetched whole.
    std::deque<Content*> whole_queue;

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
    const RetryPolicy& policy = client.settings().retry;
    const std::uint32_t most_tries = std::max<std::uint32_t>(policy.tries, 1);
    std::minstd_rand random(std::random_device{}());
    // Schedules the next try after a failed one, or gives the failure that
    // ends the run: one that does not pass, the last try's, which says how
    // many there were, or the fault of the last base left (engine/retry.h).
    // The next try goes to the next base not rested, at once, or after a
    // wait to the same base. `counted`: the body bytes of the request
    // counted by now.
    auto try_again = [&](Error error, RequestTries& tries, std::uint64_t counted,
                         const std::vector<std::string>& bases, Retry retry,
                         std::string_view what) -> std::optional<Error> {
        if (is_cancelled(cancel))
            return error;
        const std::size_t from = tries.base;
        auto wait = std::chrono::milliseconds(0);
        std::optional<std::size_t> next;
        if (is_fault_of_base(error)) {
            mirrors.failed(bases[from]);
            tries.refused.resize(bases.size());
            tries.refused[from] = true;
            if (!(next = mirrors.pick(bases, from, tries.refused)))
                return error;
        } else {
            if (is_transient(error))
                mirrors.failed(bases[from]);
            // Bytes no earlier try brought, then a broken line: the line
            // delivers, and the count starts again.
            if (is_dropped_connection(error) && counted > tries.counted_at) {
                tries.count = 1;
                tries.hurried = false;
            }
            if (ends_tries(error, tries.count, policy))
                return error;
            next = mirrors.pick(bases, from, tries.refused).value_or(from);
            if (*next == from)
                wait = retry_wait(policy, tries.count + 1, error, random, !tries.hurried);
            if (is_dropped_connection(error))
                tries.hurried = true;
        }
        retry.reason = retry_reason(error);
        log::patch().info("retrying {} in {:.1f} s ({}), try {} of {}{}: {:#}", what, wait.count() / 1000.0,
                          retry.reason, tries.count + 1, most_tries,
                          *next != from ? fmt::format(", from {}", bases[*next]) : std::string(), error);
        tries.base = *next;
        retry.due = std::chrono::steady_clock::now() + wait;
        retries.push_back(std::move(retry));
        return std::nullopt;
    };
    // A chunk fetched by this run whose bytes are wrong (its length, its
    // decoding or its digest): it is fetched at once from the next chunk
    // base that did not send it so; once every one did, the files that need
    // it are fetched whole.
    auto chunk_spoilt = [&](ChunkFetch& fetch, Error error) {
        const std::size_t from = fetch.tries.base;
        mirrors.failed(chunk_bases_of_run[from]);
        fetch.tries.refused.resize(chunk_bases_of_run.size());
        fetch.tries.refused[from] = true;
        if (auto next = mirrors.pick(chunk_bases_of_run, from, fetch.tries.refused)) {
            log::patch().warn("chunk {} from {} is spoilt, fetching it from {}: {:#}", fetch.chunk->sha256,
                              chunk_bases_of_run[from], chunk_bases_of_run[*next], error);
            fetch.tries.base = *next;
            retries.push_back(Retry{std::chrono::steady_clock::now(), nullptr, &fetch, retry_reason(error)});
            return;
        }
        log::patch().warn("chunk {} is spoilt on every chunk base, fetching the files that need it whole: {:#}",
                          fetch.chunk->sha256, error);
        assembler->give_up(fetch);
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
        if (!address_error && !whole_queue.empty()) {
            // Given up on chunks: fetched whole from the start, as the
            // file being put together was left at a piece's end.
            Content& content = *whole_queue.front();
            whole_queue.pop_front();
            content.staged = 0;
            content.staged_sha = Sha256();
            phase.total_bytes = saturating_add(phase.total_bytes, content.entry().size);
            if (!address_whole(content))
                return std::nullopt;
            return fetch_whole(content);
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
            if (!address_whole(content))
                return std::nullopt;
            if (content.staged_verified) {
                // Verified by an earlier run: installed without a request.
                phase.done_bytes = saturating_add(phase.done_bytes, entry.size);
                install_staged();
                continue;
            }
            return fetch_whole(content);
        }
        return std::nullopt;
    };
    batch.more_later = [&] { return (assembler && assembler->busy()) || !retries.empty() || !whole_queue.empty(); };
    batch.finished = [&](ResponseSink& sink, Result<void> outcome) -> Result<void> {
        if (auto* chunk = dynamic_cast<ChunkTransfer*>(&sink)) {
            ChunkFetch& fetch = chunk->fetch();
            Result<void> result = outcome ? chunk->complete() : std::move(outcome);
            chunks_in_flight.remove_if([&](const ChunkTransfer& t) { return &t == chunk; });
            if (result) {
                mirrors.succeeded(chunk_bases_of_run[fetch.tries.base]);
                assembler->arrived(fetch);
                return result;
            }
            Error error = chunk_error(std::move(result).error(), fetch);
            if (error.kind() == ErrorKind::Unverified) {
                chunk_spoilt(fetch, std::move(error));
                return {};
            }
            if (auto failed = try_again(std::move(error), fetch.tries, fetch.counted, chunk_bases_of_run,
                                        Retry{{}, nullptr, &fetch, {}}, fmt::format("chunk {}", fetch.chunk->sha256)))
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
            mirrors.succeeded(content.bases[content.tries.base]);
            in_flight.erase(it);
            return result;
        }
        // The next try resumes after what the staging file holds, unless
        // those bytes were wrong: then it starts over, from another base.
        const bool wrong = result.error().kind() == ErrorKind::Unverified;
        content.staged = wrong ? 0 : transfer.kept();
        content.staged_sha = wrong ? Sha256() : transfer.kept_digest();
        in_flight.erase(it);
        if (auto failed = try_again(std::move(result).error(), content.tries, content.counted, content.bases,
                                    Retry{{}, &content, nullptr, {}}, content.entry().path))
            return std::move(*failed);
        return {};
    };

    // Files put together are installed like downloaded ones.
    auto take_assembled = [&]() -> Result<void> {
        if (!assembler)
            return {};
        if (auto failure = assembler->take_failure())
            return std::move(*failure);
        for (SpoiltChunk& spoilt : assembler->take_spoilt())
            chunk_spoilt(*spoilt.fetch, chunk_error(std::move(spoilt.error), *spoilt.fetch));
        for (const Content* given_up : assembler->take_whole()) {
            log::patch().warn("fetching {} whole", given_up->entry().path);
            whole_queue.push_back(&contents[static_cast<std::size_t>(given_up - contents.data())]);
        }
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
    // What the staging folder still holds is the caller's to tidy
    // (engine/staging_cleanup.h): only it knows which entries are current.
    return phase.totals;
}

} // namespace launcher
