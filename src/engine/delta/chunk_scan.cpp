// One read of a file for its digest and its chunks.

#include "engine/delta/chunk_scan.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "engine/manifest/sha256.h"
#include "platform/file.h"

namespace launcher {

namespace {

// Reads of 1 MiB into page-aligned buffers, as hash_file reads.
constexpr std::size_t SCAN_BUFFER = 1024 * 1024;
constexpr std::size_t PAGE = 4096;

// Files from this size on are scanned on threads (see the header); a
// smaller one on the caller's thread, where threads would cost more than
// they save.
constexpr std::uint64_t PIPELINE_MIN = 8 * 1024 * 1024;

// Buffers in the pipeline: one each for the reader and the three stages,
// and two to spare, so that a stage that runs a little slower for a while
// does not hold up the others at once.
constexpr std::size_t PIPELINE_BUFFERS = 6;

class AlignedBuffer {
public:
    AlignedBuffer() : m_data(static_cast<std::byte*>(::operator new(SCAN_BUFFER, std::align_val_t{PAGE}))) {}
    std::span<std::byte> span() const { return {m_data.get(), SCAN_BUFFER}; }

private:
    struct Free {
        void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{PAGE}); }
    };
    std::unique_ptr<std::byte, Free> m_data;
};

// The chunks of a stream, from its bytes and where the cuts fall.
class ChunkDigests {
public:
    // Takes `bytes`, the next of the stream, of which the current chunk
    // takes the first `cut` bytes and ends there (cut == bytes.size() and
    // `ends` false: all of them, and it goes on). `file` is fed the same
    // bytes when given.
    void take(std::span<const std::byte> bytes, Sha256* file) {
        if (file)
            Sha256::update_both(*file, m_sha, bytes);
        else
            m_sha.update(bytes);
        m_offset += bytes.size();
    }

    // Ends the current chunk after the bytes taken so far.
    void cut() {
        m_chunks.push_back({m_sha.finish_hex(), m_start, m_offset - m_start});
        m_sha = Sha256();
        m_start = m_offset;
    }

    std::vector<FileChunk> finish() {
        if (m_offset > m_start)
            cut();
        return std::move(m_chunks);
    }

    std::uint64_t offset() const { return m_offset; }

private:
    Sha256 m_sha;
    std::uint64_t m_start = 0;
    std::uint64_t m_offset = 0;
    std::vector<FileChunk> m_chunks;
};

Result<ScannedFile> scan_here(platform::File& file, const ChunkLimits& limits, WholeDigest whole,
                              const CancelFlag& cancel) {
    AlignedBuffer buffer;
    Sha256 file_sha;
    Sha256* feed = whole == WholeDigest::Take ? &file_sha : nullptr;
    Chunker chunker(limits);
    ChunkDigests chunks;
    for (;;) {
        if (is_cancelled(cancel))
            return Error::msg("cancelled");
        auto n = file.read(buffer.span());
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            break;
        std::span<const std::byte> piece = buffer.span().first(*n);
        while (!piece.empty()) {
            auto cut = chunker.next_cut(piece);
            const std::size_t taken = cut.value_or(piece.size());
            chunks.take(piece.first(taken), feed);
            piece = piece.subspan(taken);
            if (cut)
                chunks.cut();
        }
    }
    ScannedFile scanned;
    scanned.size = chunks.offset();
    scanned.chunks = chunks.finish();
    if (feed)
        scanned.sha256 = file_sha.finish_hex();
    return scanned;
}

// A reader and a chain of stages over a ring of buffers: the reader fills
// buffer n, stage 0 takes it once read, stage s once stage s - 1 is done
// with it, and the reader fills it again once the last stage is done. Each
// stage sees every buffer in order; the last one is run by the caller
// (run_last), the others on threads of their own. A read error or the end
// of the file ends the chain: the buffer that says so goes through every
// stage too.
class Pipeline {
public:
    struct Slot {
        AlignedBuffer buffer;
        std::size_t used = 0;
        std::uint64_t offset = 0;           // of its first byte in the file
        std::optional<Error> error{};       // the read failed: the end of the chain
        std::vector<std::size_t> cuts{};    // ends of chunks within it, for the stages after the cutter
        std::span<const std::byte> bytes() const { return buffer.span().first(used); }
        bool last() const { return error || used == 0; }
    };
    using Stage = std::function<void(Slot&)>;

    Pipeline(platform::File& file, const CancelFlag& cancel, std::vector<Stage> threaded)
        : m_file(file), m_cancel(cancel), m_stages(std::move(threaded)), m_done(m_stages.size() + 1, 0) {
        m_threads.emplace_back([this] { read(); });
        for (std::size_t s = 0; s < m_stages.size(); ++s)
            m_threads.emplace_back([this, s] { run(s, m_stages[s]); });
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (auto& t : m_threads)
            t.join();
    }

    // Runs the last stage on this thread, until the end of the chain.
    void run_last(const Stage& stage) { run(m_stages.size(), stage); }

private:
    // Whether stage `s` may take buffer number `n`.
    bool ready(std::size_t s, std::uint64_t n) const { return s == 0 ? m_read > n : m_done[s - 1] > n; }

    void run(std::size_t s, const Stage& stage) {
        for (std::uint64_t n = 0;; ++n) {
            Slot* slot;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopping || ready(s, n); });
                if (m_stopping)
                    return;
                slot = &m_slots[n % PIPELINE_BUFFERS];
            }
            const bool last = slot->last();
            stage(*slot);
            {
                std::lock_guard lock(m_mutex);
                ++m_done[s];
            }
            m_changed.notify_all();
            if (last)
                return;
        }
    }

    void read() {
        std::uint64_t offset = 0;
        for (std::uint64_t n = 0;; ++n) {
            Slot* slot;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopping || n < m_done.back() + PIPELINE_BUFFERS; });
                if (m_stopping)
                    return;
                slot = &m_slots[n % PIPELINE_BUFFERS];
            }
            slot->offset = offset;
            slot->used = 0;
            slot->error.reset();
            if (is_cancelled(m_cancel)) {
                slot->error = Error::msg("cancelled");
            } else if (auto got = m_file.read(slot->buffer.span()); !got) {
                slot->error = std::move(got).error();
            } else {
                slot->used = *got;
            }
            offset += slot->used;
            const bool last = slot->last();
            {
                std::lock_guard lock(m_mutex);
                ++m_read;
            }
            m_changed.notify_all();
            if (last)
                return;
        }
    }

    platform::File& m_file;
    const CancelFlag& m_cancel;
    std::vector<Stage> m_stages;
    std::array<Slot, PIPELINE_BUFFERS> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_read = 0;          // buffers read
    std::vector<std::uint64_t> m_done; // buffers each stage is done with; the last is the caller's
    bool m_stopping = false;
    std::vector<std::thread> m_threads; // last: they start once the rest is made
};

Result<ScannedFile> scan_threaded(platform::File& file, const ChunkLimits& limits, WholeDigest whole,
                                  const CancelFlag& cancel) {
    Sha256 file_sha;
    Chunker chunker(limits);
    ChunkDigests chunks;
    std::optional<Error> failed;

    std::vector<Pipeline::Stage> stages;
    if (whole == WholeDigest::Take)
        stages.push_back([&](Pipeline::Slot& slot) { file_sha.update(slot.bytes()); });
    stages.push_back([&](Pipeline::Slot& slot) {
        slot.cuts.clear();
        std::span<const std::byte> bytes = slot.bytes();
        for (std::size_t at = 0; at < bytes.size();) {
            auto cut = chunker.next_cut(bytes.subspan(at));
            if (!cut)
                break;
            at += *cut;
            slot.cuts.push_back(at);
        }
    });
    {
        Pipeline pipeline(file, cancel, std::move(stages));
        pipeline.run_last([&](Pipeline::Slot& slot) {
            if (slot.error) {
                failed = std::move(slot.error);
                return;
            }
            std::span<const std::byte> bytes = slot.bytes();
            std::size_t at = 0;
            for (std::size_t end : slot.cuts) {
                chunks.take(bytes.subspan(at, end - at), nullptr);
                chunks.cut();
                at = end;
            }
            chunks.take(bytes.subspan(at), nullptr);
        });
    }
    if (failed)
        return std::move(*failed);
    ScannedFile scanned;
    scanned.size = chunks.offset();
    scanned.chunks = chunks.finish();
    if (whole == WholeDigest::Take)
        scanned.sha256 = file_sha.finish_hex();
    return scanned;
}

} // namespace

Result<ScannedFile> scan_file(const std::filesystem::path& path, const ChunkLimits& limits, WholeDigest whole,
                              const CancelFlag& cancel) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file)
        return std::move(file).error();
    if (auto length = file->size(); length && *length >= PIPELINE_MIN)
        return scan_threaded(*file, limits, whole, cancel);
    return scan_here(*file, limits, whole, cancel);
}

} // namespace launcher
