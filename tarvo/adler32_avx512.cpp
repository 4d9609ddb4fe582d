// SPDX-License-Identifier: MIT
// adler32_avx512.cpp - Adler-32 with AVX-512, 256 bytes per step.
//
// As the AVX2 form, on 64-byte blocks: A grows by the block's sum (one SAD
// against zero per block) and B by 64 times the A before the block plus the
// bytes weighted 64..1. The weighted sums come from one VNNI dot product per
// block where the processor has it, else from a multiply-add pair (a pair of
// products is at most 2 x 255 x 64, inside the 16-bit lane). Four blocks per
// step on separate accumulators keep the dot products' latency off the
// loop. Per chunk every 32-bit lane takes at most 4 x 255 x 64 per block, so
// chunks of 512 blocks cannot overflow, even with the four accumulators
// added (512 x 65280 < 2^32); the A-before-block terms are kept in 64-bit
// lanes. Results equal vexa_adler32_base for every input.
#include "tarvo_checksums.h"

#ifdef TARVO_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

namespace tarvo {

namespace {

constexpr uint32_t ADLER_MOD = 65521;
constexpr uint64_t CHUNK = 512 * 64;

// Sum of the 64-bit lanes. Here and below the zero-masked forms: the plain
// shift, extract and reduce intrinsics start from an undefined vector that
// gcc's -Wall reports.
__attribute__((target("avx512f,avx512bw,avx512vl,avx2"))) inline uint64_t hsum_epi64(__m512i v)
{
    const __m256i h =
        _mm256_add_epi64(_mm512_maskz_extracti64x4_epi64(0xF, v, 0), _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
    const __m128i q = _mm_add_epi64(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(q)) + static_cast<uint64_t>(_mm_extract_epi64(q, 1));
}

#define TARVO_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))

// The weighted sums of one block added to acc. Both kernels are compiled
// without VNNI, so that the compiler puts none of its instructions in the
// kernel for processors that lack it; the VNNI form writes its one
// instruction itself.
struct weigh_bw {
    TARVO_TARGET_AVX512 static __m512i add(__m512i acc, __m512i v, __m512i weights)
    {
        const __m512i pairs = _mm512_maddubs_epi16(v, weights);
        return _mm512_add_epi32(acc, _mm512_madd_epi16(pairs, _mm512_set1_epi16(1)));
    }
};

struct weigh_vnni {
    TARVO_TARGET_AVX512 static __m512i add(__m512i acc, __m512i v, __m512i weights)
    {
        asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(v), "v"(weights)); // acc += v (u8) . weights (s8) by 4s
        return acc;
    }
};

template <class W>
TARVO_TARGET_AVX512 inline uint32_t adler32_avx512_impl(uint32_t adler32, const uint8_t *p, uint64_t len)
{
    uint64_t a = adler32 & 0xFFFF;
    uint64_t b = adler32 >> 16;
    const __m512i weights = _mm512_set_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                                            39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56,
                                            57, 58, 59, 60, 61, 62, 63, 64);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
    while (len >= 256) {
        const uint64_t n = (len < CHUNK ? len : CHUNK) & ~uint64_t{255};
        __m512i sum = zero;    // byte sums, 8 x 64 bits
        __m512i prefix = zero; // sums of the block sums before each block
        __m512i w0 = zero, w1 = zero, w2 = zero, w3 = zero;
        for (uint64_t i = 0; i < n; i += 256) {
            const __m512i v0 = _mm512_loadu_si512(p + i);
            const __m512i v1 = _mm512_loadu_si512(p + i + 64);
            const __m512i v2 = _mm512_loadu_si512(p + i + 128);
            const __m512i v3 = _mm512_loadu_si512(p + i + 192);
            const __m512i s0 = _mm512_sad_epu8(v0, zero);
            const __m512i s1 = _mm512_sad_epu8(v1, zero);
            const __m512i s2 = _mm512_sad_epu8(v2, zero);
            const __m512i s3 = _mm512_sad_epu8(v3, zero);
            // Before block k the sum so far plus the sums of blocks 0..k-1:
            // 4 x sum + 3 s0 + 2 s1 + s2 in all.
            const __m512i s01 = _mm512_add_epi64(s0, s1);
            const __m512i s012 = _mm512_add_epi64(s01, s2);
            prefix = _mm512_add_epi64(prefix, _mm512_add_epi64(_mm512_maskz_slli_epi64(0xFF, sum, 2),
                                                               _mm512_add_epi64(_mm512_add_epi64(s0, s01), s012)));
            sum = _mm512_add_epi64(sum, _mm512_add_epi64(s012, s3));
            w0 = W::add(w0, v0, weights);
            w1 = W::add(w1, v1, weights);
            w2 = W::add(w2, v2, weights);
            w3 = W::add(w3, v3, weights);
        }
        const __m512i w = _mm512_add_epi32(_mm512_add_epi32(w0, w1), _mm512_add_epi32(w2, w3));
        // 32-bit lanes to 64-bit ones: low halves plus high halves.
        const __m512i w64 = _mm512_add_epi64(_mm512_and_si512(w, low32), _mm512_maskz_srli_epi64(0xFF, w, 32));
        b += n * a + 64 * hsum_epi64(prefix) + hsum_epi64(w64);
        a += hsum_epi64(sum);
        a %= ADLER_MOD;
        b %= ADLER_MOD;
        p += n;
        len -= n;
    }
    return vexa_adler32_avx2(static_cast<uint32_t>((b << 16) | a), p, len);
}

} // namespace

TARVO_TARGET_AVX512 uint32_t vexa_adler32_avx512(uint32_t adler32, const uint8_t *start, uint64_t length)
{
    return adler32_avx512_impl<weigh_bw>(adler32, start, length);
}

TARVO_TARGET_AVX512 uint32_t vexa_adler32_avx512_vnni(uint32_t adler32, const uint8_t *start, uint64_t length)
{
    return adler32_avx512_impl<weigh_vnni>(adler32, start, length);
}

} // namespace tarvo

#endif // TARVO_X86_KERNELS
