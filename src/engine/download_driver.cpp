// Carrying out a download's plan on the client's batch.

#include "engine/download_driver.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/install/durable_install.h"

namespace launcher::download {

namespace {

// An Updating event follows each 16 MiB copied from files on disk.
constexpr std::uint64_t REUSED_STEP = 16 * 1024 * 1024;

} // namespace

DownloadDriver::DownloadDriver(Phase& phase, DownloadPlan& plan, const Manifest& manifest,
                               std::string_view manifest_url, std::vector<std::string> chunk_bases,
                               const RetryPolicy& policy)
    : m_phase(phase), m_plan(plan), m_manifest(manifest), m_manifest_url(manifest_url),
      m_chunk_addresses{std::move(chunk_bases)}, m_retries(policy, phase.cancel) {
    if (!m_plan.assemblies.empty()) {
        m_assembler.emplace(m_phase, std::move(m_plan.assemblies));
        m_phase.held = [this](const Content& content) {
            return std::any_of(content.items.begin(), content.items.end(),
                               [&](const DownloadItem* item) { return m_assembler->reads_from(item->dest); });
        };
    }
    m_phase.earliest_in_flight = [this] { return earliest_in_flight(); };
}

DownloadDriver::~DownloadDriver() {
    m_phase.held = nullptr;
    m_phase.earliest_in_flight = [] { return std::string(); };
}

Result<DownloadTotals> DownloadDriver::run(PatchClient& client) {
    Batch batch;
    batch.in_flight = IN_FLIGHT;
    batch.memory = IN_FLIGHT_MEMORY;
    batch.next = [this] { return next(); };
    batch.more_later = [this] { return more_later(); };
    batch.finished = [this](ResponseSink& sink, Result<void> outcome) { return finished(sink, std::move(outcome)); };
    batch.tick = [this] { return tick(); };
    return end(client.run_batch(batch));
}

std::optional<BatchRequest> DownloadDriver::next() {
    if (auto again = m_retries.take_due())
        return again;
    if (m_assembler) {
        if (auto again = m_assembler->take_refetch())
            return fetch_chunk(**again);
    }
    if (!m_address_error && !m_given_up.empty())
        return next_given_up();
    return next_in_plan();
}

bool DownloadDriver::more_later() const {
    return (m_assembler && m_assembler->busy()) || m_retries.waiting() || !m_given_up.empty();
}

std::optional<BatchRequest> DownloadDriver::next_given_up() {
    // Fetched whole from the start, as the file being put together was
    // left at a piece's end.
    Content& content = *m_given_up.front();
    m_given_up.pop_front();
    content.staged = 0;
    content.staged_sha = Sha256();
    m_phase.total_bytes = saturating_add(m_phase.total_bytes, content.entry().size);
    if (!address_whole(content))
        return std::nullopt;
    return fetch_whole(content);
}

std::optional<BatchRequest> DownloadDriver::next_in_plan() {
    while (!m_address_error && m_next_content < m_plan.contents.size()) {
        Content& content = m_plan.contents[m_next_content];
        const ContentWay way = way_of(content);
        if (way == ContentWay::PutTogether) {
            const auto& fetches = m_plan.fetches_of[m_next_content];
            if (m_next_fetch < fetches.size())
                return fetch_chunk(*fetches[m_next_fetch++]);
            ++m_next_content;
            m_next_fetch = 0;
            continue;
        }
        ++m_next_content;
        const ManifestFile& entry = content.entry();
        if (content.assembled) {
            // Put together and verified by an earlier run.
            log::patch().info("installing {} ({} bytes) from {}", entry.path, entry.size,
                              content.part(m_phase).string());
            m_phase.add_verified({&content, content.part(m_phase), false});
            continue;
        }
        if (!address_whole(content))
            return std::nullopt;
        if (way == ContentWay::InstalledFromStaging) {
            // Verified by an earlier run: installed without a request.
            m_phase.done_bytes = saturating_add(m_phase.done_bytes, entry.size);
            m_phase.add_verified({&content, content.part(m_phase), false});
            continue;
        }
        return fetch_whole(content);
    }
    return std::nullopt;
}

BatchRequest DownloadDriver::fetch_chunk(ChunkFetch& fetch) {
    fetch.wanted = false;
    m_retries.begin(fetch.request, m_chunk_addresses);
    ChunkTransfer& transfer = m_chunks.emplace_back(m_phase, fetch);
    // Its body is held in memory until it is kept.
    const auto length = fetch.chunk->compressedSize;
    return BatchRequest{chunk_address(fetch.request.base_address(), *fetch.chunk), 0, &transfer, false, length,
                        static_cast<std::size_t>(length)};
}

BatchRequest DownloadDriver::fetch_whole(Content& content) {
    const ManifestFile& entry = content.entry();
    m_retries.begin(content.request, content.addresses);
    StagedTransfer& transfer = m_wholes.emplace_back(m_phase, content);
    return BatchRequest{content.addresses.urls[content.request.base], content.staged, &transfer,
                        entry.size >= OWN_CONNECTION_MIN, entry.size - content.staged, transfer_memory(entry.size)};
}

bool DownloadDriver::address_whole(Content& content) {
    // A missing download base is a fault of the whole manifest, not of
    // this one file: it ends the run without the file's context, once the
    // transfers already running are over.
    const ManifestFile& entry = content.entry();
    auto addresses = download_urls(m_manifest, m_manifest_url, entry);
    if (!addresses) {
        m_address_error = std::move(addresses).error();
        return false;
    }
    log::patch().info("downloading {} ({} bytes) from {}", entry.path, entry.size, addresses->front());
    // A base is the address without the file's path, or an address of the
    // entry's own.
    content.addresses.urls = std::move(*addresses);
    content.addresses.bases.clear();
    for (const auto& url : content.addresses.urls)
        content.addresses.bases.push_back(entry.url ? url : url.substr(0, url.size() - entry.path.size() - 1));
    return true;
}

Result<void> DownloadDriver::finished(ResponseSink& sink, Result<void> outcome) {
    auto& ours = static_cast<DownloadSink&>(sink); // every sink of the batch is one of ours
    if (ours.carries() == DownloadSink::Carries::Chunk)
        return chunk_finished(static_cast<ChunkTransfer&>(ours), std::move(outcome));
    return whole_finished(static_cast<StagedTransfer&>(ours), std::move(outcome));
}

Result<void> DownloadDriver::chunk_finished(ChunkTransfer& transfer, Result<void> outcome) {
    ChunkFetch& fetch = transfer.fetch();
    Result<void> result = outcome ? transfer.complete() : std::move(outcome);
    m_chunks.remove_if([&](const ChunkTransfer& t) { return &t == &transfer; });
    if (result) {
        m_retries.succeeded(fetch.request);
        m_assembler->arrived(fetch);
        return result;
    }
    Error error = chunk_error(std::move(result).error(), fetch);
    if (error.kind() == ErrorKind::Unverified) {
        chunk_spoilt(fetch, std::move(error));
        return {};
    }
    if (auto failed = m_retries.failed(fetch.request, std::move(error), fmt::format("chunk {}", fetch.chunk->sha256),
                                       [this, &fetch] { return fetch_chunk(fetch); }))
        return std::move(*failed);
    return {};
}

Result<void> DownloadDriver::whole_finished(StagedTransfer& transfer, Result<void> outcome) {
    auto it = std::find_if(m_wholes.begin(), m_wholes.end(), [&](auto& t) { return &t == &transfer; });
    Content& content = transfer.content();
    Result<void> result = outcome ? transfer.complete()
                                  : Result<void>(std::move(outcome).error().context(
                                        fmt::format("updating {}", content.entry().path)));
    // Keeps every byte written for the next try. A write that failed there
    // is what ended the try, whatever the line did: the bytes it held never
    // reached the file.
    if (auto closed = transfer.close(); !closed)
        result = std::move(closed).error().context(fmt::format("updating {}", content.entry().path));
    if (result) {
        m_retries.succeeded(content.request);
        m_wholes.erase(it);
        return result;
    }
    // The next try resumes after what the staging file holds, unless those
    // bytes were wrong: then it starts over, from another base.
    const bool wrong = result.error().kind() == ErrorKind::Unverified;
    content.staged = wrong ? 0 : transfer.kept();
    content.staged_sha = wrong ? Sha256() : transfer.kept_digest();
    m_wholes.erase(it);
    if (auto failed = m_retries.failed(content.request, std::move(result).error(), content.entry().path,
                                       [this, &content] { return fetch_whole(content); }))
        return std::move(*failed);
    return {};
}

void DownloadDriver::chunk_spoilt(ChunkFetch& fetch, Error error) {
    // Fetched at once from the next chunk base that did not send it so;
    // once every one did, the files that need it are fetched whole.
    const std::vector<std::string>& bases = m_chunk_addresses.bases;
    const std::size_t from = fetch.request.base;
    if (auto next = m_retries.refused(fetch.request)) {
        log::patch().warn("chunk {} from {} is spoilt, fetching it from {}: {:#}", fetch.chunk->sha256, bases[from],
                          bases[*next], error);
        m_retries.again_now(fetch.request, retry_reason(error), [this, &fetch] { return fetch_chunk(fetch); });
        return;
    }
    log::patch().warn("chunk {} is spoilt on every chunk base, fetching the files that need it whole: {:#}",
                      fetch.chunk->sha256, error);
    m_assembler->give_up(fetch);
}

Result<void> DownloadDriver::take_assembled() {
    // Files put together are installed like downloaded ones.
    if (!m_assembler)
        return {};
    if (auto failure = m_assembler->take_failure())
        return std::move(*failure);
    for (SpoiltChunk& spoilt : m_assembler->take_spoilt())
        chunk_spoilt(*spoilt.fetch, chunk_error(std::move(spoilt.error), *spoilt.fetch));
    for (const Content* given_up : m_assembler->take_whole()) {
        log::patch().warn("fetching {} whole", given_up->entry().path);
        m_given_up.push_back(&m_plan.contents[static_cast<std::size_t>(given_up - m_plan.contents.data())]);
    }
    for (Verified& done : m_assembler->take_finished()) {
        m_phase.add_verified(std::move(done));
        m_phase.reused_bytes = m_assembler->reused();
    }
    return {};
}

Result<void> DownloadDriver::tick() {
    if (auto taken = take_assembled(); !taken)
        return taken;
    show_waiting_and_reused();
    return install_when_due(m_phase);
}

void DownloadDriver::show_waiting_and_reused() {
    // While a transfer waits for its next try, the player sees how long, a
    // second at a time.
    if (std::optional<Retrying> waiting = m_retries.retrying(); waiting != m_phase.retrying) {
        m_phase.retrying = std::move(waiting);
        m_phase.reporter.send(m_phase.updating());
    }
    if (m_assembler) {
        // Copying from the old files goes on after the last chunk has
        // arrived: the player sees it move.
        const std::uint64_t reused = m_assembler->reused();
        if (reused >= m_phase.reused_bytes + REUSED_STEP) {
            m_phase.reused_bytes = reused;
            m_phase.reporter.send(m_phase.updating());
        }
    }
}

std::string DownloadDriver::earliest_in_flight() const {
    auto earliest = std::min_element(m_wholes.begin(), m_wholes.end(), [](auto& a, auto& b) {
        return a.content().order < b.content().order;
    });
    if (earliest != m_wholes.end())
        return earliest->content().entry().path;
    // Only chunks in flight, or none: the file being put together.
    if (const Content* content = m_assembler ? m_assembler->current() : nullptr)
        return content->entry().path;
    return std::string();
}

Result<DownloadTotals> DownloadDriver::end(Result<void> ran) {
    // Transfers stopped by another's failure keep what they received.
    for (auto& transfer : m_wholes)
        (void)transfer.close();
    Result<void> assembled;
    if (m_assembler) {
        // Stops a file being put together after a failure elsewhere; it
        // keeps what it holds.
        if (!ran)
            m_assembler->stop();
        assembled = take_assembled();
        m_phase.totals.bytes_reused = m_phase.reused_bytes = m_assembler->reused();
        m_phase.held = nullptr;
        m_assembler.reset();
    }
    // Files verified before a failure stay installed.
    auto installed = install_verified(m_phase);
    if (!ran)
        return std::move(ran).error();
    if (m_retries.waiting()) // the batch ends only once nothing waits for a try
        return Error::msg("the download ended with transfers still waiting to be tried again");
    if (m_address_error)
        return std::move(*m_address_error);
    if (!assembled)
        return std::move(assembled).error();
    if (!installed)
        return std::move(installed).error();

    m_phase.totals.used_chunks = std::any_of(m_plan.contents.begin(), m_plan.contents.end(),
                                             [](const Content& c) { return c.assembled; });
    if (m_phase.totals.used_chunks)
        m_phase.totals.bytes_downloaded = m_phase.received_bytes;
    // What the staging folder still holds is the caller's to tidy
    // (engine/staging_cleanup.h): only it knows which entries are current.
    return m_phase.totals;
}

} // namespace launcher::download
