#include "engine/patch_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/safe_path.h"
#include "engine/sha256.h"
#include "engine/transfer_rate.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/os_error.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// A block of memory for one write, aligned so that writes from it may bypass
// the file cache (platform::File::set_unbuffered). Not cleared: each use
// overwrites what it sends.
class WriteBuffer {
public:
    static constexpr std::size_t ALIGNMENT = platform::File::UNBUFFERED_ALIGNMENT;

    explicit WriteBuffer(std::size_t size)
        : m_data(static_cast<std::byte*>(::operator new(size, std::align_val_t{ALIGNMENT}))), m_size(size) {}

    std::byte* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }

private:
    struct Free {
        void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{ALIGNMENT}); }
    };
    std::unique_ptr<std::byte, Free> m_data;
    std::size_t m_size;
};

// Writes and hashes the bodies of large files off the network thread, on
// two threads of its own: one writes each buffer, the other hashes it, each
// in the order the buffers were filled, so a digest is the one hashing on the
// network thread would give. On a fast line the network thread is what
// limits a large download, and this leaves it only receiving and
// decrypting: on this 2-core machine, copying a 1 GiB body into the file
// cache costs 0.9-2 s of CPU, hashing it 0.66 s, and a write that bypasses
// the cache waits for the device about as long as the hash takes, so the two
// run side by side.
//
// Whole aligned buffers bypass the file cache where the system allows it:
// the device reads them straight from the buffer, with no copy into the
// cache. The first bytes of a resumed file up to an aligned offset and the
// last partial buffer go through the cache, as does everything where
// bypassing is refused.
//
// A device may still hold such writes in a cache of its own (a virtual
// disk's host does), and then the sync before installation waits while it
// writes them all out: 0.4-0.6 s of a 1 GiB download here, with the line
// idle. So a third thread flushes the file each FLUSH_STEP bytes that
// bypassed the cache, while the next buffers arrive, and the device writes
// as the body comes. A flush that fails counts as a failed write.
//
// A stream whose write or flush failed stays failed: no later buffer of it
// is written, and its owner cuts the file back to cut_back_to(), so a
// staging file only ever holds a prefix of the body, which a later run can
// resume. Every write goes to the offset its bytes belong at, never to
// wherever an earlier write left the file position.
//
// Memory stays bounded: besides the buffer each transfer fills, it holds at
// most SPARES buffers, and a transfer handing one over when none is spare
// waits until one is written and hashed: the disk then sets the pace, as
// the system's dirty-page limits do for cached writes.
class BodyWriter {
public:
    // Flushing while buffers are written holds some of them up, so there are
    // more spares than writing alone needs. In 9 interleaved runs of the
    // 1 GiB download here, medians: no flush until the end 2.74 s; a flush
    // each 8 MiB 2.26 s with 4 spares and 2.17 s with 8; each 4 MiB 2.34 s
    // and 2.30 s. Peak memory of that download: 20 MiB with 4, 25 MiB with 8.
    static constexpr std::size_t SPARES = 8;
    static constexpr std::uint64_t FLUSH_STEP = 8 * 1024 * 1024;

    // One file: where its buffers go, and its running digest.
    struct Stream {
        platform::File* file = nullptr;
        Sha256 sha;                     // the hashing thread's
        std::size_t queued = 0;         // buffers handed over and not both written and hashed yet
        std::optional<Error> failure{}; // the first failed write or flush, until reported
        bool failed = false;            // a write or flush failed: later buffers are dropped
        // Offset up to which the file holds the body for sure once a write
        // or flush failed: the bytes written before a failed write, or those
        // flushed before a failed flush.
        std::uint64_t good_end = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t synced = 0;       // offset up to which the last successful flush reached
        // The writing thread's:
        std::uint64_t end = 0;          // offset of the next byte to write
        std::uint64_t written_back = 0; // offset up to which write-back of cached bytes was asked for
        std::uint64_t flushed = 0;      // offset up to which a flush of bypassing writes was asked for
        bool unbuffered = false;        // writes now bypass the file cache
        bool cached_only = false;       // bypassing failed once: never tried again

        // Starts the stream on `f` at `offset`, the length of the body
        // already in the file.
        void start(platform::File& f, std::uint64_t offset) {
            file = &f;
            end = written_back = flushed = synced = offset;
        }
    };

    explicit BodyWriter(std::size_t buffer_size)
        : m_buffer_size(buffer_size), m_writer([this] { run(&BodyWriter::write_job, m_written); }),
          m_hasher([this] { run(&BodyWriter::hash_job, m_hashed); }), m_flusher([this] { flush_files(); }) {}
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;
    ~BodyWriter() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_writer.join();
        m_hasher.join();
        m_flusher.join();
    }

    std::size_t buffer_size() const { return m_buffer_size; }

    // Queues the first `used` bytes of `buffer` to be written to
    // `stream.file` and hashed, and returns an empty buffer of buffer_size()
    // bytes to fill next.
    WriteBuffer pass(Stream& stream, WriteBuffer buffer, std::size_t used) {
        std::unique_lock lock(m_mutex);
        m_jobs.push_back({&stream, std::move(buffer), used});
        ++stream.queued;
        m_changed.notify_all();
        if (m_spares.empty() && m_allocated < SPARES) {
            ++m_allocated;
            lock.unlock();
            return WriteBuffer(m_buffer_size);
        }
        m_changed.wait(lock, [&] { return !m_spares.empty(); });
        auto spare = std::move(m_spares.back());
        m_spares.pop_back();
        return spare;
    }

    // The first write or flush of `stream` that failed, if any, taken out:
    // it is reported once. The stream stays failed.
    std::optional<Error> take_failure(Stream& stream) {
        std::lock_guard lock(m_mutex);
        return std::exchange(stream.failure, std::nullopt);
    }

    // Where the file must be cut back to after a failure: every byte before
    // it is the body's. Nothing when no write or flush failed. Call after
    // wait().
    std::optional<std::uint64_t> cut_back_to(Stream& stream) {
        std::lock_guard lock(m_mutex);
        if (!stream.failed)
            return std::nullopt;
        return stream.good_end;
    }

    // Waits until every buffer of `stream` is written and hashed and its
    // file is not being flushed; its file and digest are then the caller's
    // again.
    void wait(Stream& stream) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return stream.queued == 0 && m_flushing != &stream; });
    }

private:
    struct Job {
        Stream* stream;
        WriteBuffer buffer;
        std::size_t used;
        std::span<const std::byte> bytes() const { return {buffer.data(), used}; }
    };

    // One thread's loop: `done` counts the jobs at the front of m_jobs it
    // has finished. A job leaves the queue once both threads are done with
    // it; until then it stays where it is (a deque keeps references to its
    // elements while others are added or the first removed).
    void run(void (BodyWriter::*step)(Job&), std::size_t& done) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || done < m_jobs.size(); });
            if (done == m_jobs.size())
                return;
            Job& job = m_jobs[done];
            lock.unlock();
            (this->*step)(job);
            lock.lock();
            ++done;
            while (m_written > 0 && m_hashed > 0) {
                Job& finished = m_jobs.front();
                --finished.stream->queued;
                m_spares.push_back(std::move(finished.buffer));
                m_jobs.pop_front();
                --m_written;
                --m_hashed;
            }
            m_changed.notify_all();
        }
    }

    void hash_job(Job& job) { job.stream->sha.update(job.bytes()); }

    void write_job(Job& job) {
        Stream& stream = *job.stream;
        {
            std::lock_guard lock(m_mutex);
            // After a failed write nothing more is written, so the staging
            // file stays a prefix of the body.
            if (stream.failed)
                return;
        }
        auto written = write(stream, job.bytes());
        std::lock_guard lock(m_mutex);
        if (!written) {
            fail(stream, std::move(written).error(), stream.end);
        } else if (stream.unbuffered && stream.end - stream.flushed >= FLUSH_STEP && !m_flushing) {
            // One flush at a time: while one runs, a later buffer asks again.
            stream.flushed = stream.end;
            m_flushing = &stream;
            m_changed.notify_all();
        }
    }

    // The flushing thread's loop.
    void flush_files() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || m_flushing; });
            if (!m_flushing)
                return;
            Stream& stream = *m_flushing;
            const std::uint64_t target = stream.flushed;
            lock.unlock();
            auto synced = stream.file->sync();
            lock.lock();
            // A failed flush may have lost any byte not flushed before.
            if (!synced)
                fail(stream, std::move(synced).error(), stream.synced);
            else
                stream.synced = std::max(stream.synced, target);
            m_flushing = nullptr;
            m_changed.notify_all();
        }
    }

    // Marks `stream` failed, keeping the first error, with the body whole
    // up to `good` at most. Under m_mutex.
    static void fail(Stream& stream, Error error, std::uint64_t good) {
        if (!stream.failed)
            stream.failure = std::move(error);
        stream.failed = true;
        stream.good_end = std::min(stream.good_end, good);
    }

    // Makes the file's writes bypass the cache or not, as `on` says;
    // false when the system refuses.
    static bool bypass_cache(Stream& stream, bool on) {
        if (stream.unbuffered != on) {
            if (!stream.file->set_unbuffered(on))
                return false;
            stream.unbuffered = on;
        }
        return true;
    }

    static Result<void> write(Stream& stream, std::span<const std::byte> bytes) {
        platform::File& file = *stream.file;
        const bool whole = !stream.cached_only && stream.end % WriteBuffer::ALIGNMENT == 0 &&
                           bytes.size() % WriteBuffer::ALIGNMENT == 0;
        std::span<const std::byte> rest = bytes;
        if (whole && bypass_cache(stream, true)) {
            auto n = file.write_some_at(stream.end, rest);
            if (n)
                rest = rest.subspan(*n);
        }
        if (!rest.empty()) {
            // Refused or short bypassing falls back to the cache for the
            // rest of the file: a failed call wrote nothing, so no byte is
            // written twice.
            if (whole)
                stream.cached_only = true;
            if (!bypass_cache(stream, false))
                return Error::msg("cannot turn the file cache back on");
            if (auto cached = file.write_all_at(stream.end + (bytes.size() - rest.size()), rest); !cached)
                return cached;
        }
        stream.end += bytes.size();
        if (stream.unbuffered) {
            stream.written_back = stream.end; // nothing of it waits in the cache
        } else if (stream.end - stream.written_back >= PROGRESS_STEP) {
            // Write back as the data comes, so the sync before the file is
            // installed does not wait for all of it.
            file.start_writeback(stream.written_back, stream.end - stream.written_back);
            stream.written_back = stream.end;
        }
        return {};
    }

    const std::size_t m_buffer_size;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs; // handed over, and not yet both written and hashed
    std::size_t m_written = 0; // jobs at the front of m_jobs written
    std::size_t m_hashed = 0;  // jobs at the front of m_jobs hashed
    std::vector<WriteBuffer> m_spares;
    std::size_t m_allocated = 0;
    Stream* m_flushing = nullptr; // the file the flushing thread has, if any
    bool m_stopping = false;
    // Last: they start once the rest is made.
    std::thread m_writer;
    std::thread m_hasher;
    std::thread m_flusher;
};

// Writes a body to its staging file through a buffer and feeds the same
// bytes to the file's digest: on this thread, or, given a BodyWriter, a
// buffer at a time on that one. Without one, a piece at least as large as
// the buffer goes straight to the file after what is buffered. Each write
// goes to the offset its bytes belong at. Once a write fails nothing more
// is written, and cut_back_to() says where the file holds the body up to.
class StagingWriter {
public:
    // `start` is the file offset of the first byte written.
    StagingWriter(platform::File& file, std::size_t capacity, std::uint64_t start, BodyWriter::Stream& stream,
                  BodyWriter* background)
        : m_file(file), m_buffer(background ? background->buffer_size() : capacity), m_offset(start),
          m_stream(stream), m_background(background) {
        // With a BodyWriter the first buffer ends at an aligned offset, so
        // every whole buffer after it may bypass the file cache.
        if (background)
            m_limit = m_buffer.size() - static_cast<std::size_t>(start % WriteBuffer::ALIGNMENT);
    }

    Result<void> write(std::span<const std::byte> data) {
        if (m_failed)
            return Error::msg("the staging file failed earlier");
        if (m_background) {
            // Every byte is copied: curl reuses its buffer after the call.
            while (!data.empty()) {
                std::size_t n = std::min(data.size(), m_limit - m_used);
                std::memcpy(m_buffer.data() + m_used, data.data(), n);
                m_used += n;
                data = data.subspan(n);
                if (m_used == m_limit) {
                    if (auto flushed = flush(); !flushed)
                        return flushed;
                }
            }
            return {};
        }
        if (m_used + data.size() > m_buffer.size()) {
            if (auto flushed = flush(); !flushed)
                return flushed;
        }
        if (data.size() >= m_buffer.size()) {
            if (auto written = write_out(data); !written)
                return written;
        } else {
            std::memcpy(m_buffer.data() + m_used, data.data(), data.size());
            m_used += data.size();
        }
        m_stream.sha.update(data);
        return {};
    }

    // Writes out what is buffered, or with a BodyWriter hands it over to be
    // written, reporting a failed write of an earlier buffer. After a failed
    // write the buffer is dropped, never written a second time after a part
    // that made it.
    Result<void> flush() {
        auto pending = std::span<const std::byte>(m_buffer.data(), std::exchange(m_used, 0));
        if (m_failed)
            return {};
        if (m_background) {
            if (!pending.empty()) {
                m_buffer = m_background->pass(m_stream, std::move(m_buffer), pending.size());
                m_limit = m_buffer.size();
            }
            if (auto failure = m_background->take_failure(m_stream)) {
                m_failed = true;
                return std::move(*failure);
            }
            return {};
        }
        if (pending.empty())
            return {};
        return write_out(pending);
    }

    // After a failed write: the offset up to which the file holds the body
    // for sure, where it must be cut back to. With a BodyWriter, only once
    // it is done with the stream.
    std::optional<std::uint64_t> cut_back_to() const {
        if (m_background)
            return m_background->cut_back_to(m_stream);
        if (!m_failed)
            return std::nullopt;
        return m_offset;
    }

private:
    Result<void> write_out(std::span<const std::byte> data) {
        if (auto written = m_file.write_all_at(m_offset, data); !written) {
            m_failed = true;
            return written;
        }
        m_offset += data.size();
        return {};
    }

    platform::File& m_file;
    WriteBuffer m_buffer;
    std::size_t m_limit = 0; // bytes of m_buffer to fill before it is handed over
    std::size_t m_used = 0;
    std::uint64_t m_offset;  // where the next byte written on this thread goes
    bool m_failed = false;
    BodyWriter::Stream& m_stream;
    BodyWriter* m_background;
};

// The write buffer of one transfer. curl hands over a body in pieces of an
// HTTP/2 frame (16 KiB), and a system call for each made a 1 GiB download
// spend half a second more in the kernel; 256 KiB pieces do not. A small
// file gets a buffer of its own size, so many transfers in flight of small
// files hold little.
constexpr std::size_t LARGE_WRITE_BUFFER = 256 * 1024;
std::size_t write_buffer_for(std::uint64_t size) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, WRITE_BUFFER, LARGE_WRITE_BUFFER));
}

// a + b, or the largest value when that does not fit: a manifest may list
// sizes up to 2^64 - 1, and a byte count must never wrap round to a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Transfers in flight at once. Over HTTP/2 they are streams of one
// connection; over HTTP/1.1 the client opens at most six connections and the
// rest wait for a free one. Through a relay adding 50 ms round trips, a first
// install of 1,000 files of 16 KiB took 3.8 s with 16 in flight and 2.0 s
// with 32, where curl with 32 parallel transfers took 1.9 s: a small file
// costs a round trip, so the number in flight divides the time. Each one
// holds a staging file open and curl's receive buffer, so memory stays small.
constexpr std::size_t IN_FLIGHT = 32;

// Files from this size on are written and hashed by a BodyWriter, in
// buffers of BODY_BUFFER bytes. A write that bypasses the file cache waits
// for the device, one at a time, so larger writes move more per wait: in
// four sets of interleaved runs of the 1 GiB download here, 1 MiB buffers
// had the lower median three times (2.70 s against 3.19, 2.91 against 3.14,
// 3.02 against 3.30) and 256 KiB buffers once (2.64 s against 3.00). The
// price is memory when many large files are in flight: 40 files of 8 MiB at
// once peaked at 58-60 MiB, against 35 MiB with 256 KiB.
constexpr std::uint64_t BACKGROUND_HASH_MIN = 1024 * 1024;
constexpr std::size_t BODY_BUFFER = 1024 * 1024;

// Files from this size on come over HTTP/1.1, each on a connection of its
// own. A body this long keeps a connection busy for seconds, so sharing one
// saves nothing, while HTTP/2's framing costs the network thread: curl -o of
// the 1 GiB file took 2.0-2.2 s over HTTP/1.1 and 2.3-2.5 s over HTTP/2
// here, and our download of it, in 7 interleaved runs, 2.21 s against
// 2.37 s (medians). Smaller files stay streams of the HTTP/2 connection.
constexpr std::uint64_t OWN_CONNECTION_MIN = 64 * 1024 * 1024;

struct Content;

// A staging file whose length and digest are right, waiting to be installed.
struct Verified {
    const Content* content;
    fs::path part;
    bool announce; // an Updating event follows its installation (not for a file no request was made for)
};

// The shared state of one download phase.
struct Phase {
    const CancelFlag& cancel;
    fs::path staging;
    ProgressReporter& reporter;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t since_event = 0; // bytes received since the last Updating event
    DownloadTotals totals{};
    std::optional<std::string> last_installed{}; // path of the entry installed last
    std::function<std::string()> earliest_in_flight{}; // path of the earliest plan entry in flight
    // Verified staging files waiting to be installed, and when the oldest came.
    std::vector<Verified> verified{};
    std::chrono::steady_clock::time_point oldest_verified{};
    // Writes and hashes large files' bodies off the network thread; made for
    // the first.
    std::unique_ptr<BodyWriter> background{};
    // The staging folder's file system, and for each destination folder
    // asked about whether it lies on another one.
    std::optional<std::uint64_t> staging_fs{};
    std::unordered_map<std::string, bool> other_file_system{};

    // The writer for a file of `size` bytes, or none when it is written and
    // hashed on this thread: a small file gains nothing from the hand-over.
    BodyWriter* background_writer(std::uint64_t size) {
        if (size < BACKGROUND_HASH_MIN)
            return nullptr;
        if (!background)
            background = std::make_unique<BodyWriter>(BODY_BUFFER);
        return background.get();
    }

    // Progress of several transfers at once: `done_bytes` is the sum over the
    // plan and never goes down; an Updating event follows each MiB received
    // in total and each installed file. Its path is the entry installed last
    // or, until one is, the earliest entry of the plan in flight.
    void received(std::uint64_t n) {
        done_bytes = saturating_add(done_bytes, n);
        since_event += n;
        if (since_event >= PROGRESS_STEP) {
            since_event = 0;
            reporter.send(PatchEvent::Updating{last_installed ? *last_installed : earliest_in_flight(), done_bytes,
                                               total_bytes});
        }
    }
};

// Length of the staging file, when it can be kept for resuming.
std::uint64_t resumable_length(const fs::path& part, std::uint64_t size) {
    std::error_code ec;
    auto length = fs::file_size(part, ec);
    return !ec && length <= size ? length : 0;
}

// One content to fetch: the plan's items that share a digest, in plan order.
// It is fetched once into its staging file and installed to each of them.
struct Content {
    std::size_t order; // position of its first item in the plan
    std::vector<const DownloadItem*> items;
    // What its staging file holds, found before any request (hash_staged):
    // the length to resume from and the digest state of those bytes, or the
    // whole verified file.
    std::uint64_t staged = 0;
    Sha256 staged_sha{};
    bool staged_verified = false;
    const ManifestFile& entry() const { return *items.front()->entry; }
    fs::path part(const Phase& phase) const { return phase.staging / (entry().sha256 + ".part"); }
};

// Reads what the staging folder holds of each content, before any request
// is sent, on a small pool of threads (one a core): the length to resume
// from and the digest state of those bytes, or, for a staging file of the
// entry's whole size, whether it is the entry's file. Hashing a staged
// prefix of gigabytes takes seconds; done on the network thread, it would
// starve every transfer in flight of reads until their time-outs ran out.
// A staging file that cannot be read is downloaded again from its start.
Result<void> hash_staged(std::vector<Content>& contents, const Phase& phase) {
    std::vector<Content*> staged;
    for (Content& content : contents) {
        content.staged = resumable_length(content.part(phase), content.entry().size);
        if (content.staged > 0)
            staged.push_back(&content);
    }
    if (staged.empty())
        return {};
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; !is_cancelled(phase.cancel) && (i = next.fetch_add(1)) < staged.size();) {
            Content& content = *staged[i];
            const ManifestFile& entry = content.entry();
            const fs::path part = content.part(phase);
            auto hashed = hash_file_prefix(part, content.staged, content.staged_sha, phase.cancel);
            if (!hashed) {
                if (!is_cancelled(phase.cancel))
                    log::patch().warn("cannot hash {}: {}", part.string(), hashed.error());
                content.staged = 0;
                content.staged_sha = Sha256();
                continue;
            }
            if (content.staged == entry.size) {
                // A whole file is only of use when it is the entry's.
                content.staged_verified = Sha256(content.staged_sha).finish_hex() == entry.sha256;
                if (!content.staged_verified) {
                    content.staged = 0;
                    content.staged_sha = Sha256();
                }
            }
        }
    };
    unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, staged.size()));
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    if (is_cancelled(phase.cancel))
        return Error::msg("cancelled");
    return {};
}

// Counts an installed content into the totals. Each destination beyond the
// first adds its size to `done_bytes` as a reused staging file does, so the
// count still reaches `total_bytes`.
void count_installed(Phase& phase, const Content& content) {
    for (std::size_t i = 0; i < content.items.size(); ++i) {
        if (i > 0)
            phase.done_bytes = saturating_add(phase.done_bytes, content.entry().size);
        phase.totals.files_downloaded += 1;
        phase.totals.bytes_downloaded = saturating_add(phase.totals.bytes_downloaded, content.entry().size);
    }
    phase.last_installed = content.items.back()->entry->path;
}

// Verified files are installed in groups: the content of a whole group is
// made durable with one call where the system allows it (instead of one
// flush per file, which costs a millisecond or more each and would bound a
// client of many small files), then each is renamed onto its destination,
// and each folder that received names is flushed once. A destination still
// only ever holds the old file or a verified new one. A group is installed
// once it holds INSTALL_GROUP files, when its oldest file has waited
// INSTALL_DELAY, and at the end of the phase.
constexpr std::size_t INSTALL_GROUP = 64;
constexpr std::chrono::milliseconds INSTALL_DELAY{100};

// Copies made for a content's further destinations are named
// "{sha256}.{i}.copy" in the staging folder.
constexpr std::string_view COPY_SUFFIX = ".copy";

// Removes the copies a run left behind (a failed group's, or a process that
// died between making them and renaming them): they are never resumed.
void remove_stale_copies(const fs::path& staging) {
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.filename().string().ends_with(COPY_SUFFIX)) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
}

// Flushes `folder`'s names to disk. Some file systems cannot flush a folder
// at all (EINVAL); there a rename is as durable as it gets.
Result<void> flush_folder(const fs::path& folder) {
    auto synced = platform::sync_folder(folder);
    if (!synced && synced.error().os_code() != EINVAL)
        return std::move(synced).error().context(fmt::format("cannot flush {}", folder.string()));
    return {};
}

// Installs the verified file `from` at `dest`, on another file system than
// the staging folder (a game folder a player moved to another disk and
// linked back): a rename cannot cross file systems, so the file is copied
// to a temporary name beside `dest`, verified again, flushed and only then
// renamed onto it, and the staging file goes. `dest` still only ever holds
// the old file or the verified new one.
Result<void> install_across(const fs::path& from, const fs::path& dest, const ManifestFile& entry) {
    const fs::path temp = dest.parent_path() / fmt::format(".launcher-patch-{}.part", entry.sha256);
    auto placed = [&]() -> Result<void> {
        if (auto copied = platform::copy_file(from, temp); !copied)
            return copied;
        auto digest = hash_file(temp);
        if (!digest)
            return std::move(digest).error();
        if (*digest != entry.sha256)
            return Error::msg(fmt::format("sha256 mismatch: got {}, expected {}", *digest, entry.sha256))
                .context(fmt::format("copying to {}", temp.string()));
        auto file = platform::File::open(temp, platform::OpenMode::Read);
        if (!file)
            return std::move(file).error();
        if (auto synced = file->sync(); !synced)
            return synced;
        (void)file->close();
        return platform::replace_file(temp, dest);
    }();
    if (!placed) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::move(placed).error().context(fmt::format("cannot replace {}", dest.string()));
    }
    std::error_code ignored;
    fs::remove(from, ignored);
    return {};
}

// Whether `folder`, which exists, lies on another file system than the
// staging folder. Asked once per folder and run.
bool on_other_file_system(Phase& phase, const fs::path& folder) {
    if (!phase.staging_fs)
        return false;
    auto [it, added] = phase.other_file_system.try_emplace(folder.string(), false);
    if (added) {
        auto id = platform::file_system_id(folder);
        it->second = id && *id != *phase.staging_fs;
    }
    return it->second;
}

Result<void> install_verified(Phase& phase) {
    if (phase.verified.empty())
        return {};
    struct Move {
        fs::path from;
        const DownloadItem* item;
        bool copy; // made for this group, removed if it is not installed
    };
    std::vector<Move> moves;
    std::vector<fs::path> sources;
    std::size_t moved = 0;
    // Copies not renamed into place go, whatever ends the group.
    struct DropCopies {
        const std::vector<Move>& moves;
        const std::size_t& moved;
        ~DropCopies() {
            for (std::size_t i = moved; i < moves.size(); ++i) {
                if (moves[i].copy) {
                    std::error_code ignored;
                    fs::remove(moves[i].from, ignored);
                }
            }
        }
    } drop_copies{moves, moved};

    auto pending = std::exchange(phase.verified, {});
    for (const auto& [content, part, announce] : pending) {
        // Each destination beyond the first gets a copy of its own.
        for (std::size_t i = 1; i < content->items.size(); ++i) {
            const DownloadItem& item = *content->items[i];
            fs::path copy = phase.staging / fmt::format("{}.{}{}", content->entry().sha256, i, COPY_SUFFIX);
            std::error_code ec;
            fs::copy_file(part, copy, fs::copy_options::overwrite_existing, ec);
            moves.push_back({copy, &item, true});
            if (ec)
                return platform::os_error(ec.value()).context(fmt::format("updating {}", item.entry->path));
        }
        moves.push_back({part, content->items.front(), false});
    }
    for (const auto& move : moves) {
        // The game executable must be runnable once installed; the bit is
        // set before the rename so that it arrives together with the content.
        if (is_game_executable_path(move.item->entry->path)) {
            std::error_code ec;
            fs::permissions(move.from, fs::perms::owner_exec, fs::perm_options::add, ec);
            if (ec)
                return platform::os_error(ec.value()).context(fmt::format("updating {}", move.item->entry->path));
        }
        sources.push_back(move.from);
    }
    // The content must be on disk before the new names are, or a power cut
    // could leave an empty or partial file under a destination's name.
    if (auto synced = platform::sync_files(sources); !synced)
        return std::move(synced).error().context(fmt::format("updating {}", pending.front().content->entry().path));

    std::vector<fs::path> folders;
    Result<void> result;
    for (const auto& move : moves) {
        const fs::path& dest = move.item->dest;
        Result<void> placed;
        if (dest.has_parent_path())
            placed = platform::create_folders_durably(dest.parent_path());
        if (placed) {
            if (dest.has_parent_path() && on_other_file_system(phase, dest.parent_path())) {
                placed = install_across(move.from, dest, *move.item->entry);
            } else if (auto renamed = platform::replace_file(move.from, dest); !renamed) {
                placed = std::move(renamed).error().context(fmt::format("cannot replace {}", dest.string()));
            }
        }
        if (!placed) {
            result = std::move(placed).error().context(fmt::format("updating {}", move.item->entry->path));
            break;
        }
        ++moved;
        if (dest.has_parent_path() && std::find(folders.begin(), folders.end(), dest.parent_path()) == folders.end())
            folders.push_back(dest.parent_path());
    }
    // The new names, and the staging names they replace, must be on disk
    // before the run says the files are installed: after a power cut a
    // staging file would otherwise come back, or a new file go missing.
    if (moved > 0)
        folders.push_back(phase.staging);
    for (const auto& folder : folders) {
        if (auto flushed = flush_folder(folder); !flushed && result) {
            result = std::move(flushed).error().context(
                fmt::format("updating {}", pending.front().content->entry().path));
        }
    }

    // Count what was installed, content by content, in the order moved.
    std::size_t index = 0;
    for (const auto& [content, part, announce] : pending) {
        std::size_t count = content->items.size();
        if (index + count > moved)
            break;
        index += count;
        count_installed(phase, *content);
        if (announce)
            phase.reporter.send(PatchEvent::Updating{*phase.last_installed, phase.done_bytes, phase.total_bytes});
    }
    return result;
}

// Installs the verified files when a group is due.
Result<void> install_when_due(Phase& phase) {
    if (phase.verified.empty())
        return {};
    if (phase.verified.size() < INSTALL_GROUP &&
        std::chrono::steady_clock::now() - phase.oldest_verified < INSTALL_DELAY)
        return {};
    return install_verified(phase);
}

// The receiving end of one transfer: writes the body straight to the
// staging file (resuming after what it holds when the server answers 206),
// hashes it on the way, and refuses a body longer than the entry at its
// first byte too many. The staged bytes of a resumed file were hashed
// before the request was sent (hash_staged), so the network thread never
// waits for a disk read here. A staging file is cut to zero only once the
// first byte of a whole new body arrives: an answer without a body leaves
// what an earlier run kept.
class StagedTransfer final : public ResponseSink {
public:
    StagedTransfer(Phase& phase, const Content& content)
        : m_phase(phase), m_content(content), m_part(content.part(phase)), m_have(content.staged) {}
    StagedTransfer(const StagedTransfer&) = delete;
    StagedTransfer& operator=(const StagedTransfer&) = delete;
    ~StagedTransfer() override {
        if (m_background)
            m_background->wait(m_stream); // its buffers refer to m_stream
    }

    const Content& content() const { return m_content; }

    Result<void> on_head(bool partial) override {
        const ManifestFile& entry = m_content.entry();
        if (partial && m_have > 0) {
            log::patch().info("resuming {} at {} bytes", entry.path, m_have);
            m_stream.sha = m_content.staged_sha;
            if (auto opened = open(platform::OpenMode::WriteExisting); !opened)
                return opened;
            m_phase.done_bytes = saturating_add(m_phase.done_bytes, m_have);
        } else {
            m_have = 0;
        }
        return {};
    }

    Result<void> on_body(std::span<const std::byte> piece) override {
        if (is_cancelled(m_phase.cancel))
            return Error::msg("cancelled");
        const ManifestFile& entry = m_content.entry();
        if (!m_file && !piece.empty()) {
            if (auto opened = open(platform::OpenMode::WriteTruncate); !opened)
                return opened;
        }
        // Never more than one byte past the entry: an over-long body is
        // caught at exactly size + 1 bytes. (m_have <= size here; the + 1
        // saturates for an entry of 2^64 - 1 bytes.)
        auto allowed = saturating_add(entry.size - m_have, 1);
        if (piece.size() > allowed)
            piece = piece.first(static_cast<std::size_t>(allowed));
        if (piece.empty())
            return {};
        if (auto written = m_writer->write(piece); !written)
            return written;
        m_have += piece.size();
        m_phase.received(piece.size());
        if (m_have > entry.size)
            return Error::msg(fmt::format("got {} of {} bytes", m_have, entry.size));
        return {};
    }

    // Writes out what is buffered and closes the staging file, so it holds
    // every byte received; after a failed write or flush, cuts it back to
    // the bytes it surely holds. Safe to call more than once.
    Result<void> close() {
        Result<void> flushed;
        std::optional<std::uint64_t> cut;
        if (m_writer) {
            flushed = m_writer->flush();
            if (m_background) {
                // The last buffers are written on the other thread.
                m_background->wait(m_stream);
                if (auto failure = m_background->take_failure(m_stream); failure && flushed)
                    flushed = std::move(*failure);
            }
            cut = m_writer->cut_back_to();
            m_writer.reset();
        }
        if (m_file) {
            if (cut)
                cut_back(*cut);
            if (m_file) {
                auto closed = m_file->close();
                m_file.reset();
                if (flushed && !closed)
                    flushed = std::move(closed);
            }
        }
        return flushed;
    }

    // After the whole body: the length and digest, then the installation.
    Result<void> complete() {
        const ManifestFile& entry = m_content.entry();
        if (!m_file && entry.size == 0) {
            // An empty body never opened the file it makes.
            if (auto opened = open(platform::OpenMode::WriteTruncate); !opened)
                return std::move(opened).error().context(fmt::format("updating {}", entry.path));
        }
        if (auto closed = close(); !closed)
            return std::move(closed).error().context(fmt::format("updating {}", entry.path));
        if (m_have != entry.size)
            return Error::msg(fmt::format("got {} of {} bytes", m_have, entry.size))
                .context(fmt::format("updating {}", entry.path));
        if (m_background)
            m_background->wait(m_stream);
        std::string digest = m_stream.sha.finish_hex();
        if (digest != entry.sha256) {
            std::error_code ignored;
            fs::remove(m_part, ignored);
            return Error::msg(fmt::format("sha256 mismatch: got {}, expected {}", digest, entry.sha256))
                .context(fmt::format("updating {}", entry.path));
        }
        if (m_phase.verified.empty())
            m_phase.oldest_verified = std::chrono::steady_clock::now();
        m_phase.verified.push_back({&m_content, m_part, true});
        return install_when_due(m_phase);
    }

private:
    // Opens the staging file to write the body from m_have on.
    Result<void> open(platform::OpenMode mode) {
        auto file = platform::File::open(m_part, mode);
        if (!file)
            return std::move(file).error();
        m_file = std::move(*file);
        const ManifestFile& entry = m_content.entry();
        m_background = m_phase.background_writer(entry.size);
        m_stream.start(*m_file, m_have);
        m_writer.emplace(*m_file, write_buffer_for(entry.size), m_have, m_stream, m_background);
        return {};
    }

    // Cuts the staging file back to `length` after a failed write, so that
    // it holds only bytes of the body; a file that cannot be cut is removed,
    // which costs the next run its resume but never its result.
    void cut_back(std::uint64_t length) {
        if (auto cut = m_file->truncate(length); !cut) {
            log::patch().warn("cannot cut {} back to {} bytes: {:#}", m_part.string(), length, cut.error());
            (void)m_file->close();
            m_file.reset();
            std::error_code ignored;
            fs::remove(m_part, ignored);
        }
    }

    Phase& m_phase;
    const Content& m_content;
    fs::path m_part;
    std::uint64_t m_have;
    std::optional<platform::File> m_file;
    BodyWriter::Stream m_stream;
    BodyWriter* m_background = nullptr; // writing and hashing m_stream on another thread, for a large file
    std::optional<StagingWriter> m_writer;
};

} // namespace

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

Result<void> replace_file(const fs::path& part, const fs::path& dest) {
    if (dest.has_parent_path()) {
        if (auto made = platform::create_folders_durably(dest.parent_path()); !made)
            return made;
    }
    // The content must be on disk before the new name is, or a power cut
    // could leave an empty or partial file under the destination's name.
    auto file = platform::File::open(part, platform::OpenMode::Read);
    if (!file)
        return std::move(file).error().context(fmt::format("cannot replace {}", dest.string()));
    if (auto synced = file->sync(); !synced)
        return std::move(synced).error().context(fmt::format("cannot replace {}", dest.string()));
    (void)file->close();

    if (auto moved = platform::replace_file(part, dest); !moved)
        return std::move(moved).error().context(fmt::format("cannot replace {}", dest.string()));
    if (dest.has_parent_path()) {
        if (auto flushed = flush_folder(dest.parent_path()); !flushed)
            return std::move(flushed).error().context(fmt::format("cannot replace {}", dest.string()));
    }
    return {};
}

namespace {

// "not enough space in {folder}: {more} more needed, {free} free" when
// `needed` bytes do not fit into what `space` has left.
Result<void> fits(const fs::path& folder, std::uint64_t needed, const platform::DiskSpace& space) {
    if (needed <= space.available)
        return {};
    return Error::msg(fmt::format("not enough space in {}: {} more needed, {} free", folder.string(),
                                  format_bytes(needed - space.available), format_bytes(space.available)));
}

// `bytes` rounded up to whole blocks of the file system.
std::uint64_t in_blocks(std::uint64_t bytes, const platform::DiskSpace& space) {
    const std::uint64_t block = std::max<std::uint64_t>(space.block_size, 1);
    return saturating_add(bytes / block * block, bytes % block != 0 ? block : 0);
}

// The nearest folder of `dir` and those above it that exists.
fs::path existing_folder(fs::path dir) {
    std::error_code ec;
    while (!fs::is_directory(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir)
        dir = dir.parent_path();
    return dir;
}

} // namespace

Result<void> check_space(const fs::path& game_folder, const std::vector<DownloadItem>& plan,
                         const platform::DiskSpace& space) {
    const fs::path staging = game_folder / STAGING_DIR;
    std::uint64_t needed = SPACE_MARGIN;
    std::unordered_set<std::string_view> fetched; // digests: the first destination fetches, the others copy
    for (const DownloadItem& item : plan) {
        const ManifestFile& entry = *item.entry;
        needed = saturating_add(needed, SPACE_MARGIN_PER_FILE);
        if (!fetched.insert(entry.sha256).second) {
            needed = saturating_add(needed, in_blocks(entry.size, space));
            continue;
        }
        const std::uint64_t kept = resumable_length(staging / (entry.sha256 + ".part"), entry.size);
        needed = saturating_add(needed, in_blocks(entry.size, space) - in_blocks(kept, space));
    }
    return fits(game_folder, needed, space);
}

Result<void> check_space_elsewhere(const fs::path& folder, const std::vector<const DownloadItem*>& items,
                                   const platform::DiskSpace& space) {
    std::uint64_t needed = SPACE_MARGIN;
    for (const DownloadItem* item : items)
        needed = saturating_add(needed, saturating_add(SPACE_MARGIN_PER_FILE, in_blocks(item->entry->size, space)));
    return fits(folder, needed, space);
}

namespace {

// Checks before a byte is written that every file system the plan writes to
// takes its share: the game folder's (the staging folder, and the
// destinations on it) and each other one that holds destinations. A file
// system that cannot say how much it has left is not in the way.
Result<void> check_all_space(const fs::path& game_folder, const std::vector<DownloadItem>& plan,
                             std::optional<std::uint64_t> staging_fs) {
    // What `check` says of the free space of the file system of `folder`.
    auto space_of = [](const fs::path& folder, auto check) -> Result<void> {
        auto space = platform::disk_space(folder);
        if (!space) {
            log::patch().warn("cannot tell the free space of {}: {:#}", folder.string(), space.error());
            return {};
        }
        return check(*space);
    };
    if (auto fit = space_of(game_folder, [&](const auto& space) { return check_space(game_folder, plan, space); });
        !fit)
        return fit;
    if (!staging_fs)
        return {};
    // Destinations elsewhere, by file system, each named by the folder of
    // its first destination there.
    struct Elsewhere {
        fs::path folder;
        std::vector<const DownloadItem*> items;
    };
    std::map<std::uint64_t, Elsewhere> elsewhere;
    std::unordered_map<std::string, std::optional<std::uint64_t>> folder_fs; // by destination folder
    for (const DownloadItem& item : plan) {
        auto [it, added] = folder_fs.try_emplace(item.dest.parent_path().string());
        if (added) {
            if (auto id = platform::file_system_id(existing_folder(item.dest.parent_path())))
                it->second = *id;
        }
        if (!it->second || *it->second == *staging_fs)
            continue;
        Elsewhere& other = elsewhere[*it->second];
        if (other.items.empty())
            other.folder = existing_folder(item.dest.parent_path());
        other.items.push_back(&item);
    }
    for (const auto& [id, other] : elsewhere) {
        if (auto fit = space_of(other.folder,
                                [&](const auto& space) { return check_space_elsewhere(other.folder, other.items, space); });
            !fit)
            return fit;
    }
    return {};
}

} // namespace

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
                                entry.size >= OWN_CONNECTION_MIN};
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
