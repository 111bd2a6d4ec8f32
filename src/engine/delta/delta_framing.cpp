// Metadata objects as zstd frames named by their digest.

#include "engine/delta/delta_framing.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <zstd.h>

namespace launcher {

namespace {

// A zstd frame's first four bytes (ZSTD_MAGICNUMBER, little-endian); a
// skippable frame has others.
constexpr std::array<std::uint8_t, 4> FRAME_MAGIC{0x28, 0xb5, 0x2f, 0xfd};

// Decoded a piece at a time when the frame does not say its size.
constexpr std::size_t STREAM_PIECE = 64 * 1024;

struct DctxDeleter {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using Dctx = std::unique_ptr<ZSTD_DCtx, DctxDeleter>;

Result<Dctx> make_dctx() {
    Dctx ctx(ZSTD_createDCtx());
    if (!ctx)
        return Error::msg("cannot make a zstd context");
    // The limit bears on ZSTD_decompressStream, which keeps a window of the size the frame asks
    // for: a frame that wants more than 2^OBJECT_WINDOW_LOG bytes gets an error there.
    ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, OBJECT_WINDOW_LOG);
    return ctx;
}

Error not_a_frame(std::size_t code) {
    return Error::msg(fmt::format("the object is not a zstd frame: {}", ZSTD_getErrorName(code)));
}

// The content size `stored` names (ZSTD_CONTENTSIZE_UNKNOWN when none),
// once it is known to hold exactly one zstd frame.
Result<unsigned long long> one_frame(std::span<const std::byte> stored) {
    // The length is tested first so that std::equal never reads past a shorter input. The magic
    // has to be compared here because ZSTD_findFrameCompressedSize accepts skippable frames as
    // well.
    if (stored.size() < FRAME_MAGIC.size() ||
        !std::equal(FRAME_MAGIC.begin(), FRAME_MAGIC.end(), stored.begin(),
                    [](std::uint8_t a, std::byte b) { return std::byte{a} == b; }))
        return Error::msg("the object is not a zstd frame");
    // Finds the frame's end from its block headers, without decoding, so a truncated frame is
    // refused before a context or an output buffer exists. With 100 stored bytes and a frame of
    // 90, the next check reports 10 bytes that follow.
    const std::size_t frame = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
    if (ZSTD_isError(frame))
        return not_a_frame(frame);
    if (frame != stored.size())
        return Error::msg(fmt::format("{} bytes follow the object's zstd frame", stored.size() - frame));
    // An unknown size is no failure: it is returned as the value ZSTD_CONTENTSIZE_UNKNOWN, which
    // both callers must test for before using it as a length.
    const unsigned long long content = ZSTD_getFrameContentSize(stored.data(), stored.size());
    if (content == ZSTD_CONTENTSIZE_ERROR)
        return Error::msg("the object is not a zstd frame");
    return content;
}

Error too_large(std::uint64_t max_raw) {
    return Error::msg(fmt::format("the object unpacks to more than {} bytes", max_raw));
}

// A frame without its content size, a piece at a time, stopped past the cap.
Result<std::vector<std::byte>> decompress_stream(ZSTD_DCtx* ctx, std::span<const std::byte> stored,
                                                 std::uint64_t max_raw) {
    std::vector<std::byte> raw;
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    for (;;) {
        const std::size_t at = raw.size();
        // Grows by one piece per pass, so at most STREAM_PIECE bytes beyond the cap are held. With
        // a max_raw of 100000 and passes that fill their piece, the first leaves 65536 bytes and
        // the second 131072, which is refused.
        raw.resize(at + STREAM_PIECE);
        ZSTD_outBuffer out{raw.data() + at, STREAM_PIECE, 0};
        const std::size_t left = ZSTD_decompressStream(ctx, &out, &in);
        // Trimmed to what was really written, since raw.size() is both the total held against the
        // cap and the place where the next pass goes on.
        raw.resize(at + out.pos);
        if (ZSTD_isError(left))
            return not_a_frame(left);
        // Comes before the test for the end, so that a frame whose last piece crosses the cap is
        // refused too.
        if (raw.size() > max_raw)
            return too_large(max_raw);
        if (left == 0)
            return raw;
        // Input used up is not enough to call the frame short, as zstd may still hold output that
        // did not fit the last piece; only a pass that also gives nothing proves it.
        if (in.pos == in.size && out.pos == 0)
            return Error::msg("the object's zstd frame ends early");
    }
}

} // namespace

Result<std::vector<std::byte>> compress_object(std::span<const std::byte> raw, int level) {
    struct CctxDeleter {
        void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
    };
    std::unique_ptr<ZSTD_CCtx, CctxDeleter> ctx(ZSTD_createCCtx());
    if (!ctx)
        return Error::msg("cannot make a zstd context");
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
    // ZSTD_compress2 gets the whole input in one call and so knows the size to write; with it,
    // decompress_object can allocate once rather than decode piece by piece.
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 0);
    // The window a reader takes (levels up to 19 use no more for large
    // inputs); zstd shrinks it to a small input's size.
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, OBJECT_WINDOW_LOG);
    // The bound is the worst case for this input length, so the output cannot run out of room even
    // for bytes that do not compress.
    std::vector<std::byte> out(ZSTD_compressBound(raw.size()));
    const std::size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), raw.data(), raw.size());
    if (ZSTD_isError(n))
        return Error::msg(fmt::format("cannot compress an object: {}", ZSTD_getErrorName(n)));
    // The slack has to go: one_frame refuses bytes after the frame.
    out.resize(n);
    return out;
}

Result<void> verify_object(std::span<const std::byte> stored, const ObjectRef& ref) {
    if (stored.size() != ref.size)
        return Error::msg(fmt::format("the object holds {} bytes, not {}", stored.size(), ref.size))
            .with_kind(ErrorKind::Unverified);
    if (const Sha256Digest digest = sha256_of(stored); digest != ref.sha256)
        return Error::msg(fmt::format("the object's SHA-256 is {}, not {}", digest_hex(digest), digest_hex(ref.sha256)))
            .with_kind(ErrorKind::Unverified);
    return {};
}

Result<std::vector<std::byte>> decompress_object(std::span<const std::byte> stored, std::uint64_t max_raw) {
    auto content = one_frame(stored);
    if (!content)
        return std::move(content).error();
    auto ctx = make_dctx();
    if (!ctx)
        return std::move(ctx).error();
    // Tested before the cap because the marker is the largest unsigned long long value, which the
    // comparison below would take for an enormous object.
    if (*content == ZSTD_CONTENTSIZE_UNKNOWN)
        return decompress_stream(ctx->get(), stored, max_raw);
    if (*content > max_raw)
        return Error::msg(fmt::format("the object unpacks to {} bytes, more than {}", *content, max_raw));
    std::vector<std::byte> raw(static_cast<std::size_t>(*content));
    const std::size_t n = ZSTD_decompressDCtx(ctx->get(), raw.data(), raw.size(), stored.data(), stored.size());
    if (ZSTD_isError(n))
        return not_a_frame(n);
    if (n != raw.size())
        return Error::msg(fmt::format("the object unpacks to {} bytes, not the {} its frame names", n, raw.size()));
    return raw;
}

Result<std::vector<std::byte>> open_object(std::span<const std::byte> stored, const ObjectRef& ref,
                                           std::uint64_t max_raw) {
    if (auto verified = verify_object(stored, ref); !verified)
        return std::move(verified).error();
    return decompress_object(stored, max_raw);
}

// What lasts from one read to the next: `in` points into the caller's stored bytes and remembers
// how far they are consumed, while `ctx` holds the window and any output not yet handed out.
struct ObjectStream::State {
    Dctx ctx;
    ZSTD_inBuffer in{};
    std::uint64_t raw_size = 0;
    std::uint64_t produced = 0;
    bool ended = false; // the frame is over, and its size checked
};

// These members are defined here, where State is complete, because destroying the unique_ptr needs
// its full type. A moved-from stream has no state and must not be read.
ObjectStream::ObjectStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ObjectStream::ObjectStream(ObjectStream&&) noexcept = default;
ObjectStream& ObjectStream::operator=(ObjectStream&&) noexcept = default;
ObjectStream::~ObjectStream() = default;

Result<ObjectStream> ObjectStream::open(std::span<const std::byte> stored, std::uint64_t raw_size) {
    auto content = one_frame(stored);
    if (!content)
        return std::move(content).error();
    // A frame that names no size passes; read then holds its output against raw_size.
    if (*content != ZSTD_CONTENTSIZE_UNKNOWN && *content != raw_size)
        return Error::msg(fmt::format("the object unpacks to {} bytes, not {}", *content, raw_size));
    auto ctx = make_dctx();
    if (!ctx)
        return std::move(ctx).error();
    auto state = std::make_unique<State>();
    state->ctx = std::move(*ctx);
    state->in = {stored.data(), stored.size(), 0};
    state->raw_size = raw_size;
    return ObjectStream(std::move(state));
}

Result<std::size_t> ObjectStream::read(std::span<std::byte> out) {
    State& s = *m_state;
    // An empty `out` gives 0 as well, so 0 means the end only to a caller that offered room.
    if (s.ended || out.empty())
        return std::size_t{0};
    // Room for one byte past the size, so that a frame giving more is
    // caught without writing past what the caller expects.
    const std::uint64_t left = s.raw_size - s.produced;
    // With 10 bytes left and an `out` of 64, room is 11, and an eleventh byte shows the excess.
    // With an `out` of 10, room is 10, and any excess shows in the next read, where left is 0 and
    // room 1.
    const std::size_t room = left < out.size() ? static_cast<std::size_t>(left) + 1 : out.size();
    ZSTD_outBuffer buffer{out.data(), room, 0};
    for (;;) {
        // This `left` is zstd's answer, 0 once the frame is decoded and flushed, not the byte
        // count above. The loop repeats when a call took input but gave no output, since returning
        // 0 then would look like the end.
        const std::size_t left = ZSTD_decompressStream(s.ctx.get(), &buffer, &s.in);
        if (ZSTD_isError(left))
            return not_a_frame(left);
        s.produced += buffer.pos;
        if (s.produced > s.raw_size)
            return Error::msg(fmt::format("the object unpacks to more than {} bytes", s.raw_size));
        if (left == 0) {
            if (s.produced != s.raw_size)
                return Error::msg(fmt::format("the object unpacks to {} bytes, not {}", s.produced, s.raw_size));
            // Set only here, so the size is confirmed only once a read sees the frame end; a
            // caller that stops after raw_size bytes without reading on to 0 may miss that check.
            s.ended = true;
            return buffer.pos;
        }
        if (buffer.pos > 0)
            return buffer.pos;
        if (s.in.pos == s.in.size)
            return Error::msg("the object's zstd frame ends early");
    }
}

} // namespace launcher
