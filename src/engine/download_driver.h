#pragma once

// The driver of a download: carries out a plan (download_plan.h) on a
// client's batch (PatchClient::run_batch), answering what the batch asks:
// the next request, what comes of one that finished, the work of each turn,
// and at the end what the run came to. Requests go in plan order, content
// by content, a file put together asking for the chunks it is the first to
// need; before them come the tries that are due again (download_request.h),
// kept chunks that turned out bad, and files given up on chunks, which are
// fetched whole. Files put together are made by an Assembler on its own
// thread (chunk_assembly.h), from which each turn takes what came of them.
// A failure found while choosing the next request (a missing download base)
// ends the run once the transfers already running are over.
//
// Made for one run on the patch worker thread, after the staging folder
// exists; it must stay where it is made, since the phase calls back into it.

#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/delta/chunk_assembly.h"
#include "engine/delta/chunk_transfer.h"
#include "engine/install/download_phase.h"
#include "engine/download_plan.h"
#include "engine/line/download_request.h"
#include "engine/manifest/manifest.h"
#include "engine/line/patch_client.h"
#include "engine/install/staged_transfer.h"

namespace launcher::download {

class DownloadDriver {
public:
    // `chunk_bases`: the bases of every chunk's addresses (chunk_bases in
    // engine/manifest/manifest.h), empty when the plan fetches no chunk. The plan's
    // assemblies go to the Assembler, which starts here; the rest of the
    // plan is the driver's to change as the run goes (what a content's
    // staging file holds, its request) and must outlive it.
    DownloadDriver(Phase& phase, DownloadPlan& plan, const Manifest& manifest, std::string_view manifest_url,
                   std::vector<std::string> chunk_bases, const RetryPolicy& policy);
    DownloadDriver(const DownloadDriver&) = delete;
    DownloadDriver& operator=(const DownloadDriver&) = delete;
    ~DownloadDriver();

    // Runs the plan on `client`'s batch and installs what was verified,
    // also after a failure; the run's totals, or what ended it.
    Result<DownloadTotals> run(PatchClient& client);

private:
    // What the batch asks.
    std::optional<BatchRequest> next();
    bool more_later() const;
    Result<void> finished(ResponseSink& sink, Result<void> outcome);
    Result<void> tick();
    // What the run came to, once the batch is over with `ran`.
    Result<DownloadTotals> end(Result<void> ran);

    // The next request of the plan, content by content.
    std::optional<BatchRequest> next_in_plan();
    // The next file given up on chunks, fetched whole from its start.
    std::optional<BatchRequest> next_given_up();
    BatchRequest fetch_chunk(ChunkFetch& fetch);
    BatchRequest fetch_whole(Content& content);
    // Makes the addresses of a content fetched whole, at its first request,
    // and logs where it comes from; false, with m_address_error set, when
    // the manifest gives it no base.
    bool address_whole(Content& content);

    Result<void> chunk_finished(ChunkTransfer& transfer, Result<void> outcome);
    Result<void> whole_finished(StagedTransfer& transfer, Result<void> outcome);
    // A chunk fetched by this run whose bytes are wrong.
    void chunk_spoilt(ChunkFetch& fetch, Error error);
    // Takes what came of the files being put together.
    Result<void> take_assembled();
    // The player sees how long a waiting transfer waits, and bytes copied.
    void show_waiting_and_reused();
    // The path of the earliest plan entry in flight, for the progress.
    std::string earliest_in_flight() const;

    Phase& m_phase;
    DownloadPlan& m_plan;
    const Manifest& m_manifest;
    std::string_view m_manifest_url;
    RequestAddresses m_chunk_addresses;
    Retries m_retries;
    std::optional<Assembler> m_assembler;
    // Transfers in flight, in start order; the first of them names progress
    // until a file is installed.
    std::list<StagedTransfer> m_wholes;
    std::list<ChunkTransfer> m_chunks;
    std::size_t m_next_content = 0;
    std::size_t m_next_fetch = 0; // of m_plan.contents[m_next_content]'s chunks
    std::deque<Content*> m_given_up; // files given up on chunks, to be fetched whole
    std::optional<Error> m_address_error;
};

} // namespace launcher::download
