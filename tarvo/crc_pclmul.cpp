// SPDX-License-Identifier: MIT
// crc_pclmul.cpp - CRC-32 of gzip by carry-less multiplication folding.
//
// The buffer is folded 64 bytes (PCLMULQDQ), 256 bytes (VPCLMULQDQ on 256-bit
// vectors) or 256 bytes (VPCLMULQDQ with AVX-512) at a time into 128-bit lanes: multiplying a lane by x^D mod P moves
// it D bits forward, so independent lanes absorb the input in parallel. The
// remaining 128 bits are reduced to 32 with one more fold and a Barrett
// reduction. Fold constants are derived from the polynomial at compile time.
// Results equal crc32_gzip_refl_base for every input.
#include "tarvo_checksums.h"

#ifdef TARVO_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

namespace tarvo {

namespace {

// x^n mod P (P = 0x104C11DB7, normal bit order), bit-reflected and shifted
// left by one: the form in which the reflected fold multiplies a 64-bit half.
constexpr uint64_t fold_k(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x100000000ull)
            r ^= 0x104C11DB7ull;
    }
    uint64_t refl = 0;
    for (int i = 0; i < 32; i++)
        if (r & (1ull << i))
            refl |= 1ull << (31 - i);
    return refl << 1;
}

static_assert(fold_k(4 * 128 + 32) == 0x154442BD4ull);
static_assert(fold_k(128 - 32) == 0x0CCAA009Eull);
static_assert(fold_k(64) == 0x163CD6124ull);

constexpr uint64_t K_MU = 0x1F7011641ull;    // floor(x^64 / P), reflected
constexpr uint64_t K_POLY = 0x1DB710641ull;  // P, reflected

// Constants to move a lane forward by d bits: low half by d + 32, high by d - 32.
#define TARVO_FOLD_PAIR(d) fold_k((d) + 32), fold_k((d) - 32)

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold128(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i pair128(uint64_t lo, uint64_t hi)
{
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// 128 bits of folded state to the 32-bit CRC (not inverted).
__attribute__((target("pclmul,sse4.1"))) uint32_t reduce128(__m128i x)
{
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    // 128 -> 96 bits: fold the low half onto the high half.
    const __m128i k = pair128(0, fold_k(128 - 32));
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x10), _mm_srli_si128(x, 8));
    // 96 -> 64 bits.
    const __m128i k5 = pair128(fold_k(64), 0);
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00), _mm_srli_si128(x, 4));
    // Barrett reduction to 32 bits.
    const __m128i ku = pair128(K_POLY, K_MU);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), ku, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), ku, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// Folds 16-byte blocks into x until fewer than 16 bytes remain.
__attribute__((target("pclmul,sse4.1"))) __m128i fold_tail16(__m128i x, const uint8_t *&p, uint64_t &len)
{
    const __m128i k = pair128(TARVO_FOLD_PAIR(128));
    while (len >= 16) {
        x = _mm_xor_si128(fold128(x, k), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        p += 16;
        len -= 16;
    }
    return x;
}

#define TARVO_TARGET_VPCLMUL256 __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

TARVO_TARGET_VPCLMUL256 inline __m256i fold256(__m256i x, __m256i k, __m256i data)
{
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)),
                            data);
}

TARVO_TARGET_VPCLMUL256 inline __m256i bcast256(uint64_t lo, uint64_t hi)
{
    const auto h = static_cast<long long>(hi), l = static_cast<long long>(lo);
    return _mm256_set_epi64x(h, l, h, l);
}

TARVO_TARGET_VPCLMUL256 inline __m256i load256(const uint8_t *q)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
}

#define TARVO_TARGET_VPCLMUL __attribute__((target("avx512f,avx512vl,avx512bw,vpclmulqdq,pclmul,sse4.1")))

TARVO_TARGET_VPCLMUL inline __m512i fold512(__m512i x, __m512i k, __m512i data)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11),
                                     data, 0x96);
}

TARVO_TARGET_VPCLMUL inline __m512i bcast512(uint64_t lo, uint64_t hi)
{
    const auto h = static_cast<long long>(hi), l = static_cast<long long>(lo);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

TARVO_TARGET_VPCLMUL inline __m512i load512(const uint8_t *q) { return _mm512_loadu_si512(q); }

__attribute__((target("sse2"))) inline __m128i load128(const uint8_t *q)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
}

} // namespace

// ---- 4 x 128-bit lanes ----

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_gzip_refl_pclmul(uint32_t seed, const uint8_t *p,
                                                                          uint64_t len)
{
    if (len < 64)
        return crc32_gzip_refl_base(seed, p, len);
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(~seed)));
    __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
    p += 64;
    len -= 64;
    const __m128i k4 = pair128(TARVO_FOLD_PAIR(512));
    while (len >= 64) {
        x0 = _mm_xor_si128(fold128(x0, k4), load128(p));
        x1 = _mm_xor_si128(fold128(x1, k4), load128(p + 16));
        x2 = _mm_xor_si128(fold128(x2, k4), load128(p + 32));
        x3 = _mm_xor_si128(fold128(x3, k4), load128(p + 48));
        p += 64;
        len -= 64;
    }
    const __m128i k1 = pair128(TARVO_FOLD_PAIR(128));
    x0 = _mm_xor_si128(fold128(x0, k1), x1);
    x0 = _mm_xor_si128(fold128(x0, k1), x2);
    x0 = _mm_xor_si128(fold128(x0, k1), x3);
    x0 = fold_tail16(x0, p, len);
    return crc32_gzip_refl_base(~reduce128(x0), p, len);
}

// ---- 8 x 256-bit registers of 2 lanes each ----

// Eight registers, not four: the fold's multiply latency needs 16 lanes in
// flight to keep the multiplier busy on processors without AVX-512.
TARVO_TARGET_VPCLMUL256 uint32_t crc32_gzip_refl_vpclmul256(uint32_t seed, const uint8_t *p, uint64_t len)
{
    if (len < 256)
        return crc32_gzip_refl_pclmul(seed, p, len);
    __m256i y[8];
    for (int i = 0; i < 8; i++)
        y[i] = load256(p + 32 * i);
    y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~seed))));
    p += 256;
    len -= 256;
    const __m256i k2048 = bcast256(TARVO_FOLD_PAIR(2048));
    while (len >= 256) {
        for (int i = 0; i < 8; i++)
            y[i] = fold256(y[i], k2048, load256(p + 32 * i));
        p += 256;
        len -= 256;
    }
    const __m256i k256 = bcast256(TARVO_FOLD_PAIR(256));
    __m256i acc = y[0];
    for (int i = 1; i < 8; i++)
        acc = fold256(acc, k256, y[i]);
    while (len >= 32) {
        acc = fold256(acc, k256, load256(p));
        p += 32;
        len -= 32;
    }
    // Two lanes into one: the lower lane moves forward by 128 bits.
    const __m128i k1 = pair128(TARVO_FOLD_PAIR(128));
    __m128i x = _mm_xor_si128(fold128(_mm256_castsi256_si128(acc), k1), _mm256_extracti128_si256(acc, 1));
    x = fold_tail16(x, p, len);
    return crc32_gzip_refl_base(~reduce128(x), p, len);
}

// ---- 4 x 512-bit registers of 4 lanes each ----

TARVO_TARGET_VPCLMUL uint32_t crc32_gzip_refl_vpclmul(uint32_t seed, const uint8_t *p, uint64_t len)
{
    if (len < 256)
        return crc32_gzip_refl_pclmul(seed, p, len);
    __m512i z0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~seed))));
    __m512i z1 = load512(p + 64), z2 = load512(p + 128), z3 = load512(p + 192);
    p += 256;
    len -= 256;
    const __m512i k2048 = bcast512(TARVO_FOLD_PAIR(2048));
    while (len >= 256) {
        z0 = fold512(z0, k2048, load512(p));
        z1 = fold512(z1, k2048, load512(p + 64));
        z2 = fold512(z2, k2048, load512(p + 128));
        z3 = fold512(z3, k2048, load512(p + 192));
        p += 256;
        len -= 256;
    }
    const __m512i k512 = bcast512(TARVO_FOLD_PAIR(512));
    z0 = fold512(z0, k512, z1);
    z0 = fold512(z0, k512, z2);
    z0 = fold512(z0, k512, z3);
    while (len >= 64) {
        z0 = fold512(z0, k512, load512(p));
        p += 64;
        len -= 64;
    }
    // Four lanes into one: lane i moves forward by (3 - i) * 128 bits.
    const __m512i kl = _mm512_set_epi64(0, 0, static_cast<long long>(fold_k(128 - 32)),
                                        static_cast<long long>(fold_k(128 + 32)),
                                        static_cast<long long>(fold_k(256 - 32)),
                                        static_cast<long long>(fold_k(256 + 32)),
                                        static_cast<long long>(fold_k(384 - 32)),
                                        static_cast<long long>(fold_k(384 + 32)));
    const __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(z0, kl, 0x00), _mm512_clmulepi64_epi128(z0, kl, 0x11));
    const __m128i lane3 = _mm512_maskz_extracti32x4_epi32(0xF, z0, 3);
    __m128i x = _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, moved, 0), _mm512_maskz_extracti32x4_epi32(0xF, moved, 1));
    x = _mm_ternarylogic_epi64(x, _mm512_maskz_extracti32x4_epi32(0xF, moved, 2), lane3, 0x96);
    x = fold_tail16(x, p, len);
    return crc32_gzip_refl_base(~reduce128(x), p, len);
}

} // namespace tarvo

#endif // TARVO_X86_KERNELS
