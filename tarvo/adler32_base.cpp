// SPDX-License-Identifier: MIT
// adler32_base.cpp - Adler-32 of zlib: the portable kernel, the entry point
// that runs the kernel chosen in cpu_dispatch.cpp, and the A-minus-one form.
//
// Sums are reduced modulo 65521 only every ADLER_NMAX bytes: that is the most
// bytes for which B cannot overflow 32 bits, so the inner loop is two adds.
#include <cstdint>

#include "crc.h"
#include "tarvo_checksums.h"

namespace tarvo {

namespace {
constexpr uint64_t ADLER_NMAX = 5552;
} // namespace

uint32_t vexa_adler32_base(uint32_t adler32, const uint8_t *start, uint64_t length)
{
    uint32_t a = adler32 & 0xFFFF;
    uint32_t b = adler32 >> 16;
    while (length > 0) {
        uint64_t n = length < ADLER_NMAX ? length : ADLER_NMAX;
        length -= n;
        while (n--) {
            a += *start++;
            b += a;
        }
        a %= ADLER_MOD;
        b %= ADLER_MOD;
    }
    return (b << 16) | a;
}

} // namespace tarvo

uint32_t vexa_adler32(uint32_t adler32, const uint8_t *start, uint64_t length)
{
    return tarvo::kernels().adler32(adler32, start, length);
}

uint32_t vexa_adler32_bam1(uint32_t adler32, const uint8_t *start, uint64_t length)
{
    return tarvo::adler_to_am1(vexa_adler32(tarvo::adler_from_am1(adler32), start, length));
}
