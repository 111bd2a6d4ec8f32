// The SHA-256 compression function on the x86 SHA extensions.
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

// Four rounds with message words `w` (rounds 4g to 4g + 3). Each
// sha256rnds2 does two rounds and returns the new A B E F; the old A B E F
// is then the new C D G H, so the two registers swap roles twice.
[[gnu::always_inline]] inline void four_rounds(State& s, __m128i w, int g) {
    __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&SHA256_K[4 * g])));
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_unpackhi_epi64(wk, wk));
}

// Message words 4g to 4g + 3 from the four groups before them, oldest first:
// W[i] = σ1(W[i-2]) + W[i-7] + σ0(W[i-15]) + W[i-16].
[[gnu::always_inline]] inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    __m128i t = _mm_sha256msg1_epu32(w0, w1);       // W[i-16] + σ0(W[i-15])
    t = _mm_add_epi32(t, _mm_alignr_epi8(w3, w2, 4)); // + W[i-7]
    return _mm_sha256msg2_epu32(t, w3);             // + σ1(W[i-2])
}

} // namespace

void sha256_compress_x86(std::uint32_t* state, const std::byte* blocks, std::size_t nblocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // From a b c d / e f g h in memory to the register order of sha256rnds2.
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
    __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
    State s{_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xf0)};

    for (; nblocks > 0; --nblocks, blocks += 64) {
        const State saved = s;
        const auto* in = reinterpret_cast<const __m128i*>(blocks);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);

        four_rounds(s, w0, 0);
        four_rounds(s, w1, 1);
        four_rounds(s, w2, 2);
        four_rounds(s, w3, 3);
#pragma GCC unroll 3
        for (int g = 4; g < 16; g += 4) {
            w0 = next_words(w0, w1, w2, w3);
            four_rounds(s, w0, g);
            w1 = next_words(w1, w2, w3, w0);
            four_rounds(s, w1, g + 1);
            w2 = next_words(w2, w3, w0, w1);
            four_rounds(s, w2, g + 2);
            w3 = next_words(w3, w0, w1, w2);
            four_rounds(s, w3, g + 3);
        }

        s.abef = _mm_add_epi32(s.abef, saved.abef);
        s.cdgh = _mm_add_epi32(s.cdgh, saved.cdgh);
    }

    // Back to a b c d / e f g h.
    __m128i abef = _mm_shuffle_epi32(s.abef, 0x1b);
    __m128i ghcd = _mm_shuffle_epi32(s.cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abef, ghcd, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(ghcd, abef, 8));
}

} // namespace launcher::detail

#endif
