// Chunks compressed with zstd.

#include "engine/delta/chunk_codec.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "platform/cpus.h"

namespace launcher {

namespace {

// Contexts kept for reuse, shared by every thread: a level-19 context
// takes tens of MiB to set up, far more time than compressing a small
// chunk. (Not thread_local: MinGW's emulated TLS runs such destructors after
// their storage is gone.) At most one a core is kept.
template <typename Ctx, Ctx* (*make)(), std::size_t (*free)(Ctx*)>
class ContextPool {
public:
    struct Lease {
        ContextPool* pool;
        Ctx* ctx;
        Lease(ContextPool* p, Ctx* c) : pool(p), ctx(c) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (ctx)
                pool->give_back(ctx);
        }
    };

    ~ContextPool() {
        for (Ctx* c : m_spare)
            free(c);
    }

    Lease take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_spare.empty()) {
                Ctx* c = m_spare.back();
                m_spare.pop_back();
                return {this, c};
            }
        }
        return {this, make()};
    }

private:
    void give_back(Ctx* c) {
        {
            std::lock_guard lock(m_mutex);
            if (m_spare.size() < m_limit) {
                m_spare.push_back(c);
                return;
            }
        }
        free(c);
    }

    std::mutex m_mutex;
    std::vector<Ctx*> m_spare;
    const std::size_t m_limit = platform::available_cpus();
};

ContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>& compressors() {
    static ContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx> pool;
    return pool;
}

ContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>& decompressors() {
    static ContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx> pool;
    return pool;
}

} // namespace

Result<std::vector<std::byte>> compress_chunk(std::span<const std::byte> bytes, int level) {
    auto lease = compressors().take();
    ZSTD_CCtx* ctx = lease.ctx;
    if (!ctx)
        return Error::msg("cannot make a zstd context");
    std::vector<std::byte> out(ZSTD_compressBound(bytes.size()));
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 0); // the chunk's SHA-256 checks it
    const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n))
        return Error::msg(fmt::format("cannot compress a chunk: {}", ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
}

Result<void> decompress_chunk(std::span<const std::byte> compressed, std::span<std::byte> out) {
    auto lease = decompressors().take();
    ZSTD_DCtx* ctx = lease.ctx;
    if (!ctx)
        return Error::msg("cannot make a zstd context");
    // A frame that promises more than the chunk is refused before any
    // output; one that does not say is stopped when `out` is full.
    const unsigned long long promised = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    if (promised != ZSTD_CONTENTSIZE_UNKNOWN && promised != ZSTD_CONTENTSIZE_ERROR && promised > out.size())
        return Error::msg(fmt::format("the chunk holds more than {} bytes", out.size()));
    ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    const std::size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), compressed.data(), compressed.size());
    if (ZSTD_isError(n)) {
        if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall)
            return Error::msg(fmt::format("the chunk holds more than {} bytes", out.size()));
        return Error::msg(fmt::format("the chunk is not a zstd frame: {}", ZSTD_getErrorName(n)));
    }
    if (n != out.size())
        return Error::msg(fmt::format("the chunk holds {} of {} bytes", n, out.size()));
    return {};
}

} // namespace launcher
