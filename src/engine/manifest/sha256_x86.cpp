// The SHA-256 compression function on the x86 SHA extensions, for one
// message or two side by side.
//
// The build compiles this one file with -msha -msse4.1 -mssse3, so nothing
// here may run before sha256_extensions_available() has said yes. For the
// same reason the file includes no C++ library header with inline functions:
// an inline function instantiated here could be compiled with those
// instructions and then chosen by the linker for callers elsewhere.

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace launcher::detail {

// Defined in sha256.cpp.
alignas(16) extern const std::uint32_t SHA256_K[64];

namespace {

// sha256rnds2 keeps the eight working variables in two registers, ordered
// (from the highest lane down) A B E F and C D G H.
struct State {
    __m128i abef;
    __m128i cdgh;
};

// Four rounds with message words `w` (rounds 4g to 4g + 3) of each of N
// messages. Each sha256rnds2 does two rounds and returns the new A B E F;
// the old A B E F is then the new C D G H, so the two registers swap roles
// twice. A round waits for the one before it, so one message keeps the SHA
// unit waiting between instructions; a second message's rounds fill that
// wait.
template <int N>
[[gnu::always_inline]] inline void four_rounds(State* s, const __m128i* w, int g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&SHA256_K[4 * g]));
#pragma GCC unroll 2
    for (int j = 0; j < N; ++j) {
        __m128i wk = _mm_add_epi32(w[j], k);
        s[j].cdgh = _mm_sha256rnds2_epu32(s[j].cdgh, s[j].abef, wk);
        s[j].abef = _mm_sha256rnds2_epu32(s[j].abef, s[j].cdgh, _mm_unpackhi_epi64(wk, wk));
    }
}

// Message words 4g to 4g + 3 of each message from the four groups before
// them, oldest first, into `w0`:
// W[i] = σ1(W[i-2]) + W[i-7] + σ0(W[i-15]) + W[i-16].
template <int N>
[[gnu::always_inline]] inline void next_words(__m128i* w0, const __m128i* w1, const __m128i* w2, const __m128i* w3) {
#pragma GCC unroll 2
    for (int j = 0; j < N; ++j) {
        __m128i t = _mm_sha256msg1_epu32(w0[j], w1[j]);            // W[i-16] + σ0(W[i-15])
        t = _mm_add_epi32(t, _mm_alignr_epi8(w3[j], w2[j], 4)); // + W[i-7]
        w0[j] = _mm_sha256msg2_epu32(t, w3[j]);                 // + σ1(W[i-2])
    }
}

// Compresses `nblocks` blocks of each of N messages, side by side.
template <int N>
[[gnu::always_inline]] inline void compress(std::uint32_t* const* state, const std::byte* const* blocks,
                                            std::size_t nblocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // From a b c d / e f g h in memory to the register order of sha256rnds2.
    State s[N];
#pragma GCC unroll 2
    for (int j = 0; j < N; ++j) {
        __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[j]));
        __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[j] + 4));
        __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
        __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
        s[j] = State{_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xf0)};
    }

    for (std::size_t b = 0; b < nblocks; ++b) {
        State saved[N];
        __m128i w0[N], w1[N], w2[N], w3[N];
#pragma GCC unroll 2
        for (int j = 0; j < N; ++j) {
            saved[j] = s[j];
            const auto* in = reinterpret_cast<const __m128i*>(blocks[j] + 64 * b);
            w0[j] = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
            w1[j] = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
            w2[j] = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
            w3[j] = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
        }

        four_rounds<N>(s, w0, 0);
        four_rounds<N>(s, w1, 1);
        four_rounds<N>(s, w2, 2);
        four_rounds<N>(s, w3, 3);
#pragma GCC unroll 3
        for (int g = 4; g < 16; g += 4) {
            next_words<N>(w0, w1, w2, w3);
            four_rounds<N>(s, w0, g);
            next_words<N>(w1, w2, w3, w0);
            four_rounds<N>(s, w1, g + 1);
            next_words<N>(w2, w3, w0, w1);
            four_rounds<N>(s, w2, g + 2);
            next_words<N>(w3, w0, w1, w2);
            four_rounds<N>(s, w3, g + 3);
        }

#pragma GCC unroll 2
        for (int j = 0; j < N; ++j) {
            s[j].abef = _mm_add_epi32(s[j].abef, saved[j].abef);
            s[j].cdgh = _mm_add_epi32(s[j].cdgh, saved[j].cdgh);
        }
    }

    // Back to a b c d / e f g h.
#pragma GCC unroll 2
    for (int j = 0; j < N; ++j) {
        __m128i abef = _mm_shuffle_epi32(s[j].abef, 0x1b);
        __m128i ghcd = _mm_shuffle_epi32(s[j].cdgh, 0xb1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state[j]), _mm_blend_epi16(abef, ghcd, 0xf0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state[j] + 4), _mm_alignr_epi8(ghcd, abef, 8));
    }
}

} // namespace

void sha256_compress_x86(std::uint32_t* state, const std::byte* blocks, std::size_t nblocks) {
    compress<1>(&state, &blocks, nblocks);
}

void sha256_compress_x86_pair(std::uint32_t* state_a, const std::byte* blocks_a, std::uint32_t* state_b,
                              const std::byte* blocks_b, std::size_t nblocks) {
    std::uint32_t* const state[2] = {state_a, state_b};
    const std::byte* const blocks[2] = {blocks_a, blocks_b};
    compress<2>(state, blocks, nblocks);
}

} // namespace launcher::detail

#endif
