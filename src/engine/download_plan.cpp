// The plan of a download, and what the staging folder holds for it.

#include "engine/download_plan.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "platform/cpus.h"
#include "platform/fs.h"

namespace launcher::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view KEPT_SUFFIX = ".zst"; // kept_chunk's

// The length of a content's staging file to go on from, before it is
// hashed: what the file holds, and for a file put together, up to the end
// of the last whole chunk in it.
std::uint64_t resume_length(const Content& content, const Phase& phase) {
    const std::uint64_t length = resumable_length(content.part(phase), content.entry().size);
    if (!content.assembled || length >= content.entry().size)
        return length;
    std::uint64_t end = 0;
    for (const ManifestChunk& chunk : content.entry().chunks) {
        if (end + chunk.size > length)
            break;
        end += chunk.size;
    }
    return end;
}

// Hashes the first `staged.length` bytes of each content's staging file,
// `staged` by content, on a small pool of threads; what cannot be hashed,
// or a whole file that is not the entry's, is left with nothing.
void hash_prefixes(const std::vector<const Content*>& contents, std::vector<StagedPrefix>& staged, const Phase& phase) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; !is_cancelled(phase.cancel) && (i = next.fetch_add(1)) < contents.size();) {
            const ManifestFile& entry = contents[i]->entry();
            const fs::path part = contents[i]->part(phase);
            StagedPrefix& prefix = staged[i];
            auto hashed = hash_file_prefix(part, prefix.length, prefix.sha, phase.cancel);
            if (!hashed) {
                if (!is_cancelled(phase.cancel))
                    log::patch().warn("cannot hash {}: {}", part.string(), hashed.error());
                prefix = StagedPrefix{};
                continue;
            }
            if (prefix.length == entry.size) {
                // A whole file is only of use when it is the entry's.
                prefix.verified = Sha256(prefix.sha).finish_hex() == entry.sha256;
                if (!prefix.verified)
                    prefix = StagedPrefix{};
            }
        }
    };
    unsigned threads = std::clamp<unsigned>(platform::available_cpus(), 1, 8);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, contents.size()));
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(work);
}

// The chunks kept in the staging folder's chunk folder, by digest, with
// the length of each: one listing of the folder rather than a question for
// each chunk of the plan, which for a plan of many chunks and none kept
// (a first delta update) would ask for a file each.
std::unordered_map<std::string, std::uint64_t> kept_chunks(const Phase& phase) {
    std::unordered_map<std::string, std::uint64_t> kept;
    auto entries = platform::list_folder(phase.staging / CHUNK_FOLDER);
    if (!entries)
        return kept; // none kept, or none that can be read
    for (const platform::FolderEntry& entry : *entries) {
        std::string name = entry.path.filename().string();
        if (entry.is_folder || !name.ends_with(KEPT_SUFFIX))
            continue;
        std::error_code ec;
        const std::uint64_t length = fs::file_size(entry.path, ec);
        if (!ec) {
            name.resize(name.size() - KEPT_SUFFIX.size());
            kept.emplace(std::move(name), length);
        }
    }
    return kept;
}

// Plans the pieces of one file put together, adding the chunks it is the
// first to need to `plan.fetches`; `fetch_of` holds every chunk planned so
// far by digest.
Assembly plan_pieces(DownloadPlan& plan, std::size_t c, const StagingHolds& holds, const LocalChunks& local,
                     std::unordered_map<std::string_view, ChunkFetch*>& fetch_of) {
    Content& content = plan.contents[c];
    Assembly assembly{&content, {}};
    std::uint64_t offset = 0;
    for (const ManifestChunk& chunk : content.entry().chunks) {
        const std::uint64_t at = offset;
        offset += chunk.size;
        if (offset <= content.staged)
            continue;
        Piece piece{&chunk, at, std::nullopt, nullptr};
        if ((piece.local = local.find(chunk.sha256, chunk.size))) {
            assembly.from_disk += chunk.size;
        } else {
            auto [it, added] = fetch_of.try_emplace(chunk.sha256, nullptr);
            if (added) {
                ChunkFetch& fetch = plan.fetches.emplace_back(ChunkFetch{&chunk, &content, at});
                if (auto kept = holds.kept_chunks.find(chunk.sha256);
                    kept != holds.kept_chunks.end() && kept->second == chunk.compressedSize) {
                    fetch.on_disk = true; // kept by an earlier run
                    fetch.wanted = false;
                } else {
                    plan.fetches_of[c].push_back(&fetch);
                    plan.chunk_bytes = saturating_add(plan.chunk_bytes, chunk.compressedSize);
                    assembly.to_fetch += chunk.compressedSize;
                }
                it->second = &fetch;
            }
            piece.fetch = it->second;
        }
        assembly.pieces.push_back(piece);
    }
    return assembly;
}

} // namespace

std::vector<Content> contents_of(const std::vector<DownloadItem>& items, bool chunked) {
    std::vector<Content> contents;
    std::unordered_map<std::string_view, std::size_t> by_digest;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto [it, added] = by_digest.try_emplace(items[i].entry->sha256, contents.size());
        if (added) {
            contents.push_back({i, {}});
            contents.back().assembled = chunked && !items[i].entry->chunks.empty();
        }
        contents[it->second].items.push_back(&items[i]);
    }
    return contents;
}

Result<StagingHolds> read_staging(const std::vector<Content>& contents, const Phase& phase) {
    StagingHolds holds;
    std::vector<const Content*> staged;
    std::vector<StagedPrefix> prefixes;
    for (const Content& content : contents) {
        if (const std::uint64_t length = resume_length(content, phase); length > 0) {
            staged.push_back(&content);
            prefixes.push_back(StagedPrefix{length});
        }
    }
    if (!staged.empty()) {
        hash_prefixes(staged, prefixes, phase);
        if (is_cancelled(phase.cancel))
            return Error::msg("cancelled");
        for (std::size_t i = 0; i < staged.size(); ++i)
            if (prefixes[i].length > 0)
                holds.files.emplace(staged[i]->entry().sha256, std::move(prefixes[i]));
    }
    if (std::any_of(contents.begin(), contents.end(), [](const Content& c) { return c.assembled; }))
        holds.kept_chunks = kept_chunks(phase);
    return holds;
}

DownloadPlan plan_download(std::vector<Content> contents, const StagingHolds& holds, const LocalChunks& local) {
    DownloadPlan plan;
    plan.contents = std::move(contents);
    plan.fetches_of.resize(plan.contents.size());
    for (Content& content : plan.contents) {
        if (auto staged = holds.files.find(content.entry().sha256); staged != holds.files.end()) {
            content.staged = staged->second.length;
            content.staged_sha = staged->second.sha;
            content.staged_verified = staged->second.verified;
        }
        if (!content.assembled) {
            for (const DownloadItem* item : content.items)
                plan.whole_bytes = saturating_add(plan.whole_bytes, item->entry->size);
        }
    }
    std::unordered_map<std::string_view, ChunkFetch*> fetch_of;
    for (std::size_t c = 0; c < plan.contents.size(); ++c) {
        if (way_of(plan.contents[c]) == ContentWay::PutTogether)
            plan.assemblies.push_back(plan_pieces(plan, c, holds, local, fetch_of));
    }
    return plan;
}

} // namespace launcher::download
