// adler32_avx512.cpp - Adler-32 with AVX-512 (BW and VNNI), 256 bytes per step.
//
// For a step of 256 bytes x_0..x_255, A grows by their sum S and B by 256
// times the A before the step plus sum (256 - j) x_j. The weights 256 - j do
// not fit the signed bytes of a VNNI dot product, but 256 - j - 129 does
// (127 down to -128), so B grows by 129 S plus four dot products, one per
// 64-byte vector. S comes from SAD against zero; the A-before-step terms are
// kept as a running sum of step sums, multiplied by 256 once per chunk.
// The last, short step loads with a mask: the missing bytes read as zeros,
// which add nothing to A and add (padding) x (A + S) to B, taken off again.
// Chunks stay short enough that no lane overflows; results equal
// vexa_adler32_base for every input.
#include <immintrin.h>

#include <cstdint>

#include "tarvo_checksums.h"

namespace tarvo {

namespace {
constexpr uint64_t ADLER_MOD = 65521;
// Steps per chunk: a dot-product lane gains at most 4 x 255 x 128 per step,
// so 4096 steps keep the four lanes' sum below 2^31.
constexpr uint64_t STEP = 256;
constexpr uint64_t CHUNK = 4096 * STEP;

#define TARVO_AVX512_ADLER gnu::target("avx512f,avx512bw,avx512vl,avx512vnni")

[[TARVO_AVX512_ADLER]] inline __m512i weights(int first)
{
    alignas(64) int8_t w[64];
    for (int k = 0; k < 64; k++)
        w[k] = static_cast<int8_t>(first - k);
    return _mm512_load_si512(w);
}

struct sums {
    __m512i sum;    // byte sums, 8 x 64 bits
    __m512i prefix; // sums of the step sums before each step
    __m512i d0, d1, d2, d3;
};

// One step of 256 bytes in four vectors.
[[TARVO_AVX512_ADLER]] inline void step(sums &t, __m512i v0, __m512i v1, __m512i v2, __m512i v3, const __m512i *w)
{
    const __m512i zero = _mm512_setzero_si512();
    t.prefix = _mm512_add_epi64(t.prefix, t.sum);
    const __m512i s01 = _mm512_add_epi64(_mm512_sad_epu8(v0, zero), _mm512_sad_epu8(v1, zero));
    const __m512i s23 = _mm512_add_epi64(_mm512_sad_epu8(v2, zero), _mm512_sad_epu8(v3, zero));
    t.sum = _mm512_add_epi64(t.sum, _mm512_add_epi64(s01, s23));
    t.d0 = _mm512_dpbusd_epi32(t.d0, v0, w[0]);
    t.d1 = _mm512_dpbusd_epi32(t.d1, v1, w[1]);
    t.d2 = _mm512_dpbusd_epi32(t.d2, v2, w[2]);
    t.d3 = _mm512_dpbusd_epi32(t.d3, v3, w[3]);
}

[[TARVO_AVX512_ADLER]] inline __mmask64 first_bytes(uint64_t n)
{
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}
} // namespace

[[TARVO_AVX512_ADLER]] uint32_t vexa_adler32_avx512(uint32_t adler32, const uint8_t *p, uint64_t len)
{
    uint64_t a = adler32 & 0xFFFF;
    uint64_t b = adler32 >> 16;
    const __m512i w[4] = {weights(127), weights(63), weights(-1), weights(-65)};
    const __m512i zero = _mm512_setzero_si512();
    while (len > 0) {
        const uint64_t n = len < CHUNK ? len : CHUNK;
        sums t{zero, zero, zero, zero, zero, zero};
        uint64_t i = 0;
        for (; i + STEP <= n; i += STEP)
            step(t, _mm512_loadu_si512(p + i), _mm512_loadu_si512(p + i + 64), _mm512_loadu_si512(p + i + 128),
                 _mm512_loadu_si512(p + i + 192), w);
        uint64_t padded = i;
        if (i < n) {
            const uint64_t r = n - i;
            step(t, _mm512_maskz_loadu_epi8(first_bytes(r), p + i),
                 _mm512_maskz_loadu_epi8(r > 64 ? first_bytes(r - 64) : 0, p + i + 64),
                 _mm512_maskz_loadu_epi8(r > 128 ? first_bytes(r - 128) : 0, p + i + 128),
                 _mm512_maskz_loadu_epi8(r > 192 ? first_bytes(r - 192) : 0, p + i + 192), w);
            padded += STEP;
        }
        // Lane sums through memory: once per chunk, and free of the
        // extract intrinsics' undefined-value idiom.
        alignas(64) int32_t dl[16];
        alignas(64) uint64_t sl[8], pl[8];
        _mm512_store_si512(dl, _mm512_add_epi32(_mm512_add_epi32(t.d0, t.d1), _mm512_add_epi32(t.d2, t.d3)));
        _mm512_store_si512(sl, t.sum);
        _mm512_store_si512(pl, t.prefix);
        int64_t dots = 0;
        uint64_t s = 0, pre = 0;
        for (int k = 0; k < 16; k++)
            dots += dl[k];
        for (int k = 0; k < 8; k++) {
            s += sl[k];
            pre += pl[k];
        }
        b += padded * a + STEP * pre + 129 * s + static_cast<uint64_t>(dots) - (padded - n) * (a + s);
        a += s;
        a %= ADLER_MOD;
        b %= ADLER_MOD;
        p += n;
        len -= n;
    }
    return static_cast<uint32_t>((b << 16) | a);
}

} // namespace tarvo
