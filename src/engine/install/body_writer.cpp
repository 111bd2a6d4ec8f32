/*
 * Takes body bytes in as they arrive, gathers them in aligned buffers and puts them in the staging
 * file while keeping a running digest. StagingWriter fills the buffers; without a BodyWriter it
 * writes and hashes on the calling thread, otherwise each full buffer goes through pass() into one
 * queue that a writing and a hashing thread walk in turn, while a third thread syncs files. One
 * mutex and one condition variable guard the queue, the spare buffers and the failure state.
 * Errors come back late, through take_failure(), so an owner flushes, calls wait(), and only then
 * relies on the file, the digest or cut_back_to().
 */
#include "engine/install/body_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/install/download_item.h"

namespace launcher::download {

BodyWriter::BodyWriter(std::size_t buffer_size)
    : m_buffer_size(buffer_size), m_writer([this] { run(&BodyWriter::write_job, m_written, false); }),
      m_hasher([this] { run(&BodyWriter::hash_job, m_hashed, true); }), m_flusher([this] { flush_files(); }) {}

BodyWriter::~BodyWriter() {
    {
        // Set under the mutex, so a thread that has just tested its condition and is about to
        // sleep cannot miss the wake-up. The writing and hashing threads still finish the queued
        // jobs before they return, so streams and their files must outlive this destructor.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_writer.join();
    m_hasher.join();
    m_flusher.join();
}

WriteBuffer BodyWriter::pass(Stream& stream, WriteBuffer buffer, std::size_t used) {
    std::unique_lock lock(m_mutex);
    m_jobs.push_back({&stream, std::move(buffer), used});
    ++stream.queued;
    m_changed.notify_all();
    // Buffers are made only on demand. The count goes up before the lock is released, so callers
    // allocating at the same time cannot exceed SPARES together.
    if (m_spares.empty() && m_allocated < SPARES) {
        ++m_allocated;
        lock.unlock();
        return WriteBuffer(m_buffer_size);
    }
    // This wait ends even when the disk fails: a job whose write failed or was dropped still
    // passes both threads, and its buffer then becomes a spare.
    m_changed.wait(lock, [&] { return !m_spares.empty(); });
    auto spare = std::move(m_spares.back());
    m_spares.pop_back();
    return spare;
}

std::optional<Error> BodyWriter::take_failure(Stream& stream) {
    std::lock_guard lock(m_mutex);
    return std::exchange(stream.failure, std::nullopt);
}

std::optional<std::uint64_t> BodyWriter::cut_back_to(Stream& stream) {
    std::lock_guard lock(m_mutex);
    if (!stream.failed)
        return std::nullopt;
    return stream.good_end;
}

void BodyWriter::wait(Stream& stream) {
    std::unique_lock lock(m_mutex);
    // The writing thread sets m_flushing before its job is counted done, so once `queued` is 0 a
    // flush asked for by the last buffer is already visible here.
    m_changed.wait(lock, [&] { return stream.queued == 0 && m_flushing != &stream; });
}

void BodyWriter::run(void (BodyWriter::*step)(Job&), std::size_t& done, bool after_writing) {
    std::unique_lock lock(m_mutex);
    auto ready = [&] { return done < (after_writing ? m_written : m_jobs.size()); };
    for (;;) {
        // Stopping alone does not end the loop. The hashing thread may find nothing ready while a
        // write is still running, and must wait for that job too.
        m_changed.wait(lock, [&] { return ready() || (m_stopping && done == m_jobs.size()); });
        if (!ready())
            return;
        Job& job = m_jobs[done];
        lock.unlock();
        (this->*step)(job);
        lock.lock();
        ++done;
        // A removal shifts both counters, including that of a thread now working unlocked. If the
        // writer is on job 1 (m_written 1) when job 0 is hashed, m_written drops to 0, and the
        // writer's own increment makes it 1 again, matching the shorter queue.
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

void BodyWriter::write_job(Job& job) {
    Stream& stream = *job.stream;
    {
        std::lock_guard lock(m_mutex);
        // After a failed write nothing more is written, so the staging
        // file stays a prefix of the body.
        if (stream.failed)
            return;
    }
    // Runs without the lock, so pass() is not held up by the disk; the offsets it moves belong to
    // this thread.
    auto written = write(stream, job.bytes());
    std::lock_guard lock(m_mutex);
    job.written = written.has_value();
    if (!written) {
        // write() moves stream.end only on success, so here it is still the offset where the
        // failed buffer began.
        fail(stream, std::move(written).error(), stream.end);
    } else if (stream.unbuffered && stream.end - stream.flushed >= FLUSH_STEP && !m_flushing) {
        // One flush at a time: while one runs, a later buffer asks again.
        stream.flushed = stream.end;
        m_flushing = &stream;
        m_changed.notify_all();
    }
}

void BodyWriter::flush_files() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || m_flushing; });
        if (!m_flushing)
            return;
        Stream& stream = *m_flushing;
        // Writes continue during the sync, so only bytes written before the request count as
        // synced.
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

void BodyWriter::fail(Stream& stream, Error error, std::uint64_t good) {
    if (!stream.failed)
        stream.failure = std::move(error);
    stream.failed = true;
    // Failures can come from two threads in either order, so the lower offset wins: a write
    // failing at 24 MiB and a flush failing with 16 MiB synced leave 16 MiB.
    stream.good_end = std::min(stream.good_end, good);
}

bool BodyWriter::bypass_cache(Stream& stream, bool on) {
    if (stream.unbuffered != on) {
        if (!stream.file->set_unbuffered(on))
            return false;
        stream.unbuffered = on;
    }
    return true;
}

Result<void> BodyWriter::write(Stream& stream, std::span<const std::byte> bytes) {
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
        // Continues after the part that bypassed the cache: with 256 KiB of a 1 MiB buffer
        // written, the rest goes to stream.end + 256 KiB.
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

// `capacity` counts only without a BodyWriter. As an example of the shortened first buffer, with
// an alignment of 4096 and a start of 5000, it takes 904 bytes less and ends at its size + 4096.
StagingWriter::StagingWriter(platform::File& file, std::size_t capacity, std::uint64_t start,
                             BodyWriter::Stream& stream, BodyWriter* background)
    : m_file(file), m_buffer(background ? background->buffer_size() : capacity), m_offset(start), m_stream(stream),
      m_background(background) {
    // With a BodyWriter the first buffer ends at an aligned offset, so
    // every whole buffer after it may bypass the file cache.
    if (background)
        m_limit = m_buffer.size() - static_cast<std::size_t>(start % WriteBuffer::ALIGNMENT);
}

Result<void> StagingWriter::write(std::span<const std::byte> data) {
    if (m_failure)
        return failure();
    if (m_background) {
        // Every byte is copied: curl reuses its buffer after the call.
        while (!data.empty()) {
            // Never 0, since a buffer that reaches its limit is handed over at once.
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
    // Data as large as the buffer always gets here when something is buffered, so the direct write
    // below cannot overtake earlier bytes.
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
    return {};
}

Result<void> StagingWriter::flush() {
    auto pending = std::span<const std::byte>(m_buffer.data(), std::exchange(m_used, 0));
    if (m_failure)
        return failure();
    if (m_background) {
        if (!pending.empty()) {
            m_buffer = m_background->pass(m_stream, std::move(m_buffer), pending.size());
            m_limit = m_buffer.size();
        }
        // May report an earlier buffer, while the one just passed can still fail later. The error
        // is handed out once, so it is kept here for later calls.
        if (auto failed = m_background->take_failure(m_stream)) {
            fail(*failed);
            return std::move(*failed);
        }
        return {};
    }
    if (pending.empty())
        return {};
    return write_out(pending);
}

void StagingWriter::fail(const Error& error) {
    if (!m_failure)
        m_failure = error;
}

std::optional<std::uint64_t> StagingWriter::cut_back_to() const {
    if (m_background)
        return m_background->cut_back_to(m_stream);
    if (!m_failure)
        return std::nullopt;
    return m_offset;
}

Result<void> StagingWriter::write_out(std::span<const std::byte> data) {
    if (auto written = m_file.write_all_at(m_offset, data); !written) {
        fail(written.error());
        return written;
    }
    // Only what is in the file counts: the digest and the offset go on
    // together, so the file holds exactly the bytes hashed.
    m_stream.sha.update(data);
    m_offset += data.size();
    m_stream.hashed = m_offset;
    return {};
}

} // namespace launcher::download
