#pragma once

// One request of a download, a whole file's or a chunk's alike, and the one
// place that decides its tries (engine/line/retry.h): the base each try goes to,
// when a try that failed for a passing reason goes again, and when a failure
// ends the run. Internal to the download (patch_download.h); everything
// here belongs to the patch worker thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "engine/line/patch_client.h"
#include "engine/progress/progress.h"
#include "engine/line/retry.h"

namespace launcher::download {

// Where requests may go: the bases in the manifest's order (a file's own
// base and the mirrors), and the address each stands for. A file fetched
// whole has addresses of its own; the chunks of a run share one, whose
// addresses are made from the base as each request is made (chunk_address
// in engine/manifest/manifest.h), so that a plan of many chunks and many mirrors
// holds none.
struct RequestAddresses {
    std::vector<std::string> bases;
    std::vector<std::string> urls{}; // by base; empty for the chunks
};

// Where one request of the run stands in its tries: the addresses it was
// placed on at its first try and the base its next try goes to; the tries
// made since the last one that brought bytes no earlier try had; the bases
// that answered it with a fault of their own (a 404, wrong bytes), which it
// is not sent to again; and, while it waits for its next try, when that is
// due.
struct Request {
    const RequestAddresses* addresses = nullptr; // none before its first try
    std::size_t base = 0;
    // Bytes of its body counted into the progress by this run, so that a
    // try that resumes or starts over counts none twice; and the count
    // when the current try began.
    std::uint64_t counted = 0;
    std::uint64_t counted_at = 0;
    std::chrono::steady_clock::time_point due{};
    std::vector<bool> refused{}; // by base; empty while none refused it
    std::uint32_t tries = 0;
    bool hurried = false; // a retry after a dropped connection went at once

    const std::string& base_address() const { return addresses->bases[base]; }
};

// What a sink of the download's batch carries, so that the driver tells a
// whole file's transfer from a chunk's by asking. Every sink the download
// hands the batch is one.
class DownloadSink : public ResponseSink {
public:
    enum class Carries { WholeFile, Chunk };
    explicit DownloadSink(Carries carries) : m_carries(carries) {}
    Carries carries() const { return m_carries; }

private:
    Carries m_carries;
};

// The tries of every request of one run: the mirrors' record of which bases
// failed (engine/line/retry.h), and the requests waiting for their next try,
// while the others go on. A waiting request comes back as the request its
// owner makes again (`again`), once it is due.
class Retries {
public:
    using Again = std::function<BatchRequest()>;

    Retries(const RetryPolicy& policy, const CancelFlag& cancel);

    // A try of `request` begins: its first goes to the first of
    // `addresses`' bases not rested.
    void begin(Request& request, const RequestAddresses& addresses);

    // Its try brought the whole body.
    void succeeded(const Request& request) { m_mirrors.succeeded(request.base_address()); }

    // Schedules the next try after a failed one, or gives the failure that
    // ends the run: one that does not pass, the last try's, which says how
    // many there were, or the fault of the last base left. The next try goes
    // to the next base not rested, at once, or after a wait to the same
    // base. `what` names the request in the log.
    std::optional<Error> failed(Request& request, Error error, std::string_view what, Again again);

    // The base of `request`'s last try answered with a fault of its own: it
    // gets no more of the request's tries. The next base not rested and not
    // refused, which the request now goes to, or nothing when every one
    // refused it.
    std::optional<std::size_t> refused(Request& request);

    // Sends `request` again at once, `reason` shown while it waits.
    void again_now(Request& request, std::string reason, Again again);

    // The request whose next try is due now (the earliest), taken from
    // those waiting; nothing when none is due.
    std::optional<BatchRequest> take_due();

    bool waiting() const { return !m_waiting.empty(); }

    // The earliest waiting request for the player, in whole seconds left,
    // or nothing while none waits.
    std::optional<Retrying> retrying() const;

private:
    struct Waiting {
        Request* request;
        std::string reason;
        Again again;
    };
    void schedule(Request& request, std::chrono::milliseconds wait, std::string reason, Again again);
    std::size_t earliest() const; // of m_waiting, which is not empty

    const RetryPolicy& m_policy;
    const CancelFlag& m_cancel;
    const std::uint32_t m_most_tries;
    Mirrors m_mirrors;
    std::minstd_rand m_random;
    std::vector<Waiting> m_waiting;
};

} // namespace launcher::download
