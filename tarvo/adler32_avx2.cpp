// SPDX-License-Identifier: MIT
// adler32_avx2.cpp - Adler-32 with AVX2, 32 bytes per step.
//
// For a block of 32 bytes, A grows by their sum (one SAD against zero) and B
// by 32 times the A before the block plus the bytes weighted 32..1 (one
// multiply-add pair). The A-before-block terms are accumulated as a running
// sum of block sums and multiplied by 32 once per chunk; chunks stay short
// enough that no lane overflows before the modulo. Results equal
// vexa_adler32_base for every input.
#include "tarvo_checksums.h"

#ifdef TARVO_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

namespace tarvo {

namespace {
constexpr uint64_t CHUNK = 173 * 32; // largest multiple of 32 not above 5552

__attribute__((target("avx2"))) inline uint64_t hsum_epi64(__m256i v)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}
} // namespace

__attribute__((target("avx2"))) uint32_t vexa_adler32_avx2(uint32_t adler32, const uint8_t *p, uint64_t len)
{
    uint64_t a = adler32 & 0xFFFF;
    uint64_t b = adler32 >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (len >= 32) {
        const uint64_t n = (len < CHUNK ? len : CHUNK) & ~uint64_t{31};
        __m256i sum = zero;    // byte sums, 4 x 64 bits
        __m256i prefix = zero; // sums of the block sums before each block
        __m256i weighted = zero;
        for (uint64_t i = 0; i < n; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
            prefix = _mm256_add_epi64(prefix, sum);
            sum = _mm256_add_epi64(sum, _mm256_sad_epu8(v, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones16));
        }
        const __m256i w64 = _mm256_add_epi64(_mm256_unpacklo_epi32(weighted, zero), _mm256_unpackhi_epi32(weighted, zero));
        b += n * a + 32 * hsum_epi64(prefix) + hsum_epi64(w64);
        a += hsum_epi64(sum);
        a %= ADLER_MOD;
        b %= ADLER_MOD;
        p += n;
        len -= n;
    }
    return vexa_adler32_base(static_cast<uint32_t>((b << 16) | a), p, len);
}

} // namespace tarvo

#endif // TARVO_X86_KERNELS
