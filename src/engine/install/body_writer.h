#pragma once

// Writing a body to its staging file and hashing it on the way: the aligned
// write buffer, the BodyWriter that writes, hashes and flushes the bodies of
// large files on threads of its own, and the StagingWriter each transfer
// writes through. Internal to the download (patch_download.h).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/manifest/sha256.h"
#include "platform/file.h"

namespace launcher::download {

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
// two threads of its own: one writes each buffer, the other hashes it once
// it is written, each in the order the buffers were filled, so a digest is
// the one hashing on the network thread would give and only ever covers
// bytes a write put in the file (a buffer whose write failed is never
// hashed); the hashing thread works a buffer behind the writing one. On a
// fast line the network thread is what limits a large download, and this
// leaves it only receiving and decrypting: on this 2-core machine, copying
// a 1 GiB body into the file cache costs 0.9-2 s of CPU, hashing it 0.66 s,
// and a write that bypasses the cache waits for the device about as long
// as the hash takes, so the two run side by side.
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
        std::uint64_t hashed = 0;       // the hashing thread's: offset up to which `sha` covers the file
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
            end = written_back = flushed = synced = hashed = offset;
        }
    };

    explicit BodyWriter(std::size_t buffer_size);
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;
    ~BodyWriter();

    std::size_t buffer_size() const { return m_buffer_size; }

    // Queues the first `used` bytes of `buffer` to be written to
    // `stream.file` and hashed, and returns an empty buffer of buffer_size()
    // bytes to fill next.
    WriteBuffer pass(Stream& stream, WriteBuffer buffer, std::size_t used);

    // The first write or flush of `stream` that failed, if any, taken out:
    // it is reported once. The stream stays failed.
    std::optional<Error> take_failure(Stream& stream);

    // Where the file must be cut back to after a failure: every byte before
    // it is the body's. Nothing when no write or flush failed. Call after
    // wait().
    std::optional<std::uint64_t> cut_back_to(Stream& stream);

    // Waits until every buffer of `stream` is written and hashed and its
    // file is not being flushed; its file and digest are then the caller's
    // again.
    void wait(Stream& stream);

private:
    struct Job {
        Stream* stream;
        WriteBuffer buffer;
        std::size_t used;
        bool written = false; // set by the writing thread before it counts the job done
        std::span<const std::byte> bytes() const { return {buffer.data(), used}; }
    };

    // One thread's loop: `done` counts the jobs at the front of m_jobs it
    // has finished; with `after_writing`, it takes only jobs already
    // written. A job leaves the queue once both threads are done with it;
    // until then it stays where it is (a deque keeps references to its
    // elements while others are added or the first removed).
    void run(void (BodyWriter::*step)(Job&), std::size_t& done, bool after_writing);

    // Hashes what the job's write put in the file; nothing when it failed
    // or was dropped after a failure.
    void hash_job(Job& job) {
        if (!job.written)
            return;
        job.stream->sha.update(job.bytes());
        job.stream->hashed += job.used;
    }

    void write_job(Job& job);

    // The flushing thread's loop.
    void flush_files();

    // Marks `stream` failed, keeping the first error, with the body whole
    // up to `good` at most. Under m_mutex.
    static void fail(Stream& stream, Error error, std::uint64_t good);

    // Makes the file's writes bypass the cache or not, as `on` says;
    // false when the system refuses.
    static bool bypass_cache(Stream& stream, bool on);

    static Result<void> write(Stream& stream, std::span<const std::byte> bytes);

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

// Writes a body to its staging file through a buffer and feeds the bytes
// each write put in the file to the file's digest: on this thread, or,
// given a BodyWriter, a buffer at a time on that one. Without one, a piece
// at least as large as the buffer goes straight to the file after what is
// buffered. Each write goes to the offset its bytes belong at. Once a write
// fails nothing more is written, every later call reports that failure,
// and cut_back_to() says where the file holds the body up to.
class StagingWriter {
public:
    // `start` is the file offset of the first byte written.
    StagingWriter(platform::File& file, std::size_t capacity, std::uint64_t start, BodyWriter::Stream& stream,
                  BodyWriter* background);

    Result<void> write(std::span<const std::byte> data);

    // Writes out what is buffered, or with a BodyWriter hands it over to be
    // written, reporting a failed write of an earlier buffer. After a failed
    // write the buffer is dropped, never written a second time after a part
    // that made it, and the failure is reported again.
    Result<void> flush();

    // After a failed write: the offset up to which the file holds the body
    // for sure, where it must be cut back to. With a BodyWriter, only once
    // it is done with the stream.
    std::optional<std::uint64_t> cut_back_to() const;

private:
    Result<void> write_out(std::span<const std::byte> data);
    // Keeps the first failure, which every later call reports again.
    void fail(const Error& error);
    Error failure() const { return *m_failure; }

    platform::File& m_file;
    WriteBuffer m_buffer;
    std::size_t m_limit = 0; // bytes of m_buffer to fill before it is handed over
    std::size_t m_used = 0;
    std::uint64_t m_offset;  // where the next byte written on this thread goes
    std::optional<Error> m_failure{}; // the first failed write or flush
    BodyWriter::Stream& m_stream;
    BodyWriter* m_background;
};

} // namespace launcher::download
