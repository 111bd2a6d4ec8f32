#pragma once

// The plan of a download, made before any request: which contents are
// fetched whole, which are put together from chunks and from which, which
// are installed from what the staging folder holds, and the byte totals.
// It is plain data, made from the check's results (the items to update and
// the chunks found on disk) and what the staging folder holds, which
// read_staging reads beforehand; making it reads nothing and sends nothing,
// so a test can make one and look at it. The driver (download_driver.h)
// then carries it out. Internal to the download (patch_download.h).

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "engine/delta/chunk_assembly.h"
#include "engine/install/download_phase.h"
#include "engine/delta/local_chunks.h"
#include "engine/manifest/sha256.h"

namespace launcher::download {

// What the staging file of a content holds that a run can go on from: its
// first `length` bytes (for a file put together, up to the end of the last
// whole chunk it holds) and the digest state of exactly those, or, with
// `verified`, the whole file, whose digest is the entry's.
struct StagedPrefix {
    std::uint64_t length = 0;
    Sha256 sha{};
    bool verified = false;
};

// What the staging folder holds before the run: the staging files worth
// going on from, by content digest, and the chunks an earlier run kept, by
// chunk digest, with the length of each kept file.
struct StagingHolds {
    std::unordered_map<std::string, StagedPrefix> files;
    std::unordered_map<std::string, std::uint64_t> kept_chunks;
};

// How a content of the plan comes to be installed.
enum class ContentWay {
    FetchedWhole,
    PutTogether,          // from chunks on disk, kept and fetched
    InstalledFromStaging, // verified by an earlier run: no request
};

inline ContentWay way_of(const Content& content) {
    if (content.staged_verified)
        return ContentWay::InstalledFromStaging;
    return content.assembled ? ContentWay::PutTogether : ContentWay::FetchedWhole;
}

// The plan. Its parts point into each other (a piece to its chunk's fetch,
// an assembly to its content), so it is moved but never copied.
struct DownloadPlan {
    // The items by digest, in the order of their first item: each content is
    // fetched or put together once and installed to each of its items.
    std::vector<Content> contents;
    // The chunks to fetch (or kept by an earlier run), once for all files
    // that need them; a deque keeps them where they are.
    std::deque<ChunkFetch> fetches;
    // The files put together, in plan order, each piece saying where its
    // bytes come from.
    std::vector<Assembly> assemblies;
    // For each content, the chunks to fetch that it is the first to need,
    // in order.
    std::vector<std::vector<ChunkFetch*>> fetches_of;
    // The bytes to cross the line for files fetched whole: an entry's size
    // for each of its items (a further one counts as its copy is
    // installed), staged or not.
    std::uint64_t whole_bytes = 0;
    // The compressed bytes of the chunks to fetch: they cross the line, and
    // the staging folder keeps them beside the files (space needed beyond
    // what check_space counts of the items).
    std::uint64_t chunk_bytes = 0;

    DownloadPlan() = default;
    DownloadPlan(DownloadPlan&&) = default;
    DownloadPlan& operator=(DownloadPlan&&) = default;
    DownloadPlan(const DownloadPlan&) = delete;
    DownloadPlan& operator=(const DownloadPlan&) = delete;
};

// The contents of `items`: those that share a digest are one, in the order
// of their first item. With `chunked` (delta updates in use, of a chunking
// this launcher knows), one whose entry lists chunks is put together.
std::vector<Content> contents_of(const std::vector<DownloadItem>& items, bool chunked);

// Reads what the staging folder holds for `contents`, before any request,
// hashing the staging files on a small pool of threads (one a core):
// hashing a staged prefix of gigabytes takes seconds, and done on the
// network thread it would starve every transfer in flight of reads until
// their time-outs ran out. A staging file that cannot be read is not worth
// going on from; one of the entry's whole size only when it is the entry's
// file. Fails only when cancelled.
Result<StagingHolds> read_staging(const std::vector<Content>& contents, const Phase& phase);

// The plan for `contents`: each chunk of a file put together past what its
// staging file holds comes from a file on disk (`local`), from the staging
// folder where an earlier run kept it, or is fetched, once for all files.
// A chunk's addresses are made when it is requested: a plan of many chunks
// and many mirrors holds none.
DownloadPlan plan_download(std::vector<Content> contents, const StagingHolds& holds, const LocalChunks& local);

} // namespace launcher::download
