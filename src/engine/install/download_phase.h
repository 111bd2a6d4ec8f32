#pragma once

// The shared state of one download phase (Phase), the contents it fetches
// and the staging files verified along the way, with the figures that tune
// it: how many transfers are in flight, which bodies are written on threads
// of their own, which come on a connection of their own. Internal to the
// download (patch_download.h).

#include <algorithm>
#include <chrono>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "engine/install/body_writer.h"
#include "engine/line/download_request.h"
#include "engine/manifest/manifest.h"
#include "engine/install/download_item.h"
#include "engine/progress/progress.h"
#include "engine/manifest/sha256.h"

namespace launcher::download {

// The write buffer of one transfer. curl hands over a body in pieces of an
// HTTP/2 frame (16 KiB), and a system call for each made a 1 GiB download
// spend half a second more in the kernel; 256 KiB pieces do not. A small
// file gets a buffer of its own size, so many transfers in flight of small
// files hold little.
inline constexpr std::size_t LARGE_WRITE_BUFFER = 256 * 1024;
inline std::size_t write_buffer_for(std::uint64_t size) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, WRITE_BUFFER, LARGE_WRITE_BUFFER));
}

// a + b, or the largest value when that does not fit: a manifest may list
// sizes up to 2^64 - 1, and a byte count must never wrap round to a small one.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Transfers in flight at once. The batch keeps as many as its connections
// take: over HTTP/2 as many streams as the server allows on one connection
// (nginx 128 by default), over HTTP/1.1 one request each on up to six
// connections, and a few more waiting (transfer_batch.cpp). A small file
// costs a round trip, so the number in flight divides the time of many of
// them: through a relay adding 50 ms round trips, a first install of 1,000
// files of 16 KiB took 2.0 s with a fixed 32 in flight (curl with 32
// parallel transfers 1.8-1.9 s), 0.75 s with curl's default cap of 100
// streams on a connection and 0.63 s with nginx's 128; 5,000 files 9.2,
// 2.9 and 2.3 s. (Flushes left out: on this shared disk they added 0.2 to
// 0.6 s more.)
//
// The transfers in flight hold at most IN_FLIGHT_MEMORY in buffers of
// their own: curl's receive buffer and the write buffer, each of a small
// file's own size up to 256 KiB (BODY_BUFFER for a file the BodyWriter
// takes), and the state of a transfer. So 40 files of 8 MiB come 13 at a
// time, in the same 0.8-1.1 s as 32 at a time, and peaked at 36-38 MiB
// instead of 62-63 MiB; 144 files of 16 KiB in flight held 22 MiB all
// told, and the 1 GiB download 24.5 MiB, as before. IN_FLIGHT bounds their
// number, as each holds a staging file open while it receives.
inline constexpr std::size_t IN_FLIGHT = 256;
inline constexpr std::size_t IN_FLIGHT_MEMORY = 16 * 1024 * 1024;

// Files from this size on are written and hashed by a BodyWriter, in
// buffers of BODY_BUFFER bytes. A write that bypasses the file cache waits
// for the device, one at a time, so larger writes move more per wait: in
// four sets of interleaved runs of the 1 GiB download here, 1 MiB buffers
// had the lower median three times (2.70 s against 3.19, 2.91 against 3.14,
// 3.02 against 3.30) and 256 KiB buffers once (2.64 s against 3.00). The
// price is memory for each large file in flight, which IN_FLIGHT_MEMORY
// bounds.
inline constexpr std::uint64_t BACKGROUND_HASH_MIN = 1024 * 1024;
inline constexpr std::size_t BODY_BUFFER = 1024 * 1024;

// What a transfer of a file of `size` bytes holds in buffers of its own:
// the write buffer it fills. (The BodyWriter's spares are shared.)
inline std::size_t transfer_memory(std::uint64_t size) {
    return size >= BACKGROUND_HASH_MIN ? BODY_BUFFER : write_buffer_for(size);
}

// Files from this size on come over HTTP/1.1, each on a connection of its
// own. A body this long keeps a connection busy for seconds, so sharing one
// saves nothing, while HTTP/2's framing costs the network thread: curl -o of
// the 1 GiB file took 2.0-2.2 s over HTTP/1.1 and 2.3-2.5 s over HTTP/2
// here, and our download of it, in 7 interleaved runs, 2.21 s against
// 2.37 s (medians). Smaller files stay streams of the HTTP/2 connection.
inline constexpr std::uint64_t OWN_CONNECTION_MIN = 64 * 1024 * 1024;

struct Content;

// A staging file whose length and digest are right, waiting to be installed.
struct Verified {
    const Content* content;
    std::filesystem::path part;
    bool announce; // an Updating event follows its installation (not for a file no request was made for)
};

// The shared state of one download phase.
struct Phase {
    const CancelFlag& cancel;
    std::filesystem::path staging;
    ProgressReporter& reporter;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t since_event = 0; // bytes received since the last Updating event
    std::uint64_t received_bytes = 0; // every byte of a body received
    std::uint64_t reused_bytes = 0;   // copied from files on disk into files put together
    std::optional<Retrying> retrying{}; // the first transfer to be tried again, while any waits
    DownloadTotals totals{};
    std::optional<std::string> last_installed{}; // path of the entry installed last
    std::function<std::string()> earliest_in_flight{}; // path of the earliest plan entry in flight
    // The bytes each content received lately (see settle_title), and what
    // the last event named: the file receiving most of them, or how many
    // files shared them.
    std::vector<std::pair<const Content*, std::uint64_t>> recent{};
    std::string now_path{};
    std::uint32_t now_files = 1;
    // Verified staging files waiting to be installed, and when the oldest came.
    std::vector<Verified> verified{};
    std::chrono::steady_clock::time_point oldest_verified{};
    // Adds a verified staging file to those waiting to be installed.
    void add_verified(Verified file) {
        if (verified.empty())
            oldest_verified = std::chrono::steady_clock::now();
        verified.push_back(std::move(file));
    }
    // Writes and hashes large files' bodies off the network thread; made for
    // the first.
    std::unique_ptr<BodyWriter> background{};
    // The staging folder's file system, and for each destination folder
    // asked about whether it lies on another one.
    std::optional<std::uint64_t> staging_fs{};
    std::unordered_map<std::string, bool> other_file_system{};
    // Whether a verified content must wait to be installed: a file still
    // being put together copies chunks from one of its destinations.
    std::function<bool(const Content&)> held{};

    // The writer for a file of `size` bytes, or none when it is written and
    // hashed on this thread: a small file gains nothing from the hand-over.
    BodyWriter* background_writer(std::uint64_t size) {
        if (size < BACKGROUND_HASH_MIN)
            return nullptr;
        if (!background)
            background = std::make_unique<BodyWriter>(BODY_BUFFER);
        return background.get();
    }

    // Progress of several transfers at once: `n` bytes received for
    // `content`, of which `gain` are new to the plan (not received by an
    // earlier try of this run). `done_bytes` is the sum over the plan and
    // never goes down; an Updating event follows each MiB received in total
    // and each installed file.
    void received(const Content& content, std::uint64_t n, std::uint64_t gain);

    // Names the file the bytes go to now from those received lately: each
    // event weighs the bytes since the last one in full and those before at
    // three quarters per event, so that reads that take a MiB from one
    // connection and then one from another do not make the name flip. The
    // file with two thirds of that weight or more is named; when none has
    // it, the files with an eighth or more share the line ("Updating 3
    // files"). Without new bytes the name stays.
    void settle_title();

    // The Updating event for now; before any bytes arrived it names the
    // entry installed last or the earliest entry of the plan in flight.
    PatchEvent::Updating updating() const;
};

// Length of the staging file, when it can be kept for resuming.
inline std::uint64_t resumable_length(const std::filesystem::path& part, std::uint64_t size) {
    std::error_code ec;
    auto length = std::filesystem::file_size(part, ec);
    return !ec && length <= size ? length : 0;
}

// One content to fetch: the plan's items that share a digest, in plan order.
// It is fetched once into its staging file and installed to each of them.
struct Content {
    std::size_t order; // position of its first item in the plan
    std::vector<const DownloadItem*> items;
    // What its staging file holds, found before any request (read_staging):
    // the length to resume from and the digest state of those bytes, or the
    // whole verified file.
    std::uint64_t staged = 0;
    Sha256 staged_sha{};
    bool staged_verified = false;
    // Put together from chunks (chunk_assembly.h) rather than fetched
    // whole; what its staging file holds is then kept up to a chunk's end.
    bool assembled = false;
    // Fetched whole: its addresses (engine/line/retry.h), made at its first
    // request, and where its request stands (download_request.h).
    RequestAddresses addresses{};
    Request request{};
    const ManifestFile& entry() const { return *items.front()->entry; }
    std::filesystem::path part(const Phase& phase) const { return phase.staging / (entry().sha256 + ".part"); }
};

inline void Phase::received(const Content& content, std::uint64_t n, std::uint64_t gain) {
    done_bytes = saturating_add(done_bytes, gain);
    received_bytes = saturating_add(received_bytes, n);
    since_event += n;
    auto it = std::find_if(recent.begin(), recent.end(), [&](const auto& r) { return r.first == &content; });
    if (it == recent.end())
        recent.emplace_back(&content, n);
    else
        it->second += n;
    if (since_event >= PROGRESS_STEP) {
        settle_title();
        since_event = 0;
        reporter.send(updating());
    }
}

inline void Phase::settle_title() {
    if (recent.empty())
        return;
    std::uint64_t sum = 0;
    for (const auto& r : recent)
        sum += r.second;
    auto top = std::max_element(recent.begin(), recent.end(), [](auto& a, auto& b) { return a.second < b.second; });
    now_path = top->first->entry().path;
    now_files = 1;
    if (top->second * 3 < sum * 2) {
        now_files = static_cast<std::uint32_t>(
            std::count_if(recent.begin(), recent.end(), [&](const auto& r) { return r.second * 8 >= sum; }));
        now_files = std::max<std::uint32_t>(now_files, 2);
    }
    // Older bytes count less with each event; a file that has not received
    // for a while drops out.
    for (auto& r : recent)
        r.second = r.second / 4 * 3;
    std::erase_if(recent, [](const auto& r) { return r.second < 4096; });
}

inline PatchEvent::Updating Phase::updating() const {
    std::string path = now_path;
    if (path.empty())
        path = last_installed ? *last_installed : earliest_in_flight();
    return PatchEvent::Updating{std::move(path), done_bytes, total_bytes, now_files, reused_bytes, retrying};
}

} // namespace launcher::download
