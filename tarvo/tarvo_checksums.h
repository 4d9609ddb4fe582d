// SPDX-License-Identifier: MIT
// tarvo_checksums.h - the checksum kernels behind crc.h and the conversions
// of the A-minus-one form in which both stream records keep Adler-32
// (a zeroed record then stands for the Adler-32 start value 1).
#pragma once

#include <cstdint>

#include "cpu_dispatch.h"
#include "crc.h"
#include "tarvo_lib.h"

namespace tarvo {

// Portable kernels and their processor-specific twins, which return the same
// values; cpu_dispatch.cpp selects one per entry point.
uint32_t crc32_gzip_refl_base(uint32_t seed, const uint8_t *buf, uint64_t len);
uint32_t vexa_adler32_base(uint32_t adler32, const uint8_t *start, uint64_t length);
#ifdef TARVO_X86_KERNELS
uint32_t crc32_gzip_refl_pclmul(uint32_t seed, const uint8_t *buf, uint64_t len);
uint32_t crc32_gzip_refl_vpclmul256(uint32_t seed, const uint8_t *buf, uint64_t len);
uint32_t crc32_gzip_refl_vpclmul(uint32_t seed, const uint8_t *buf, uint64_t len);
uint32_t vexa_adler32_avx2(uint32_t adler32, const uint8_t *start, uint64_t length);
// AVX-512 (F, VL, BW) with AVX2 for the tail, and the same with VNNI dot
// products.
uint32_t vexa_adler32_avx512(uint32_t adler32, const uint8_t *start, uint64_t length);
uint32_t vexa_adler32_avx512_vnni(uint32_t adler32, const uint8_t *start, uint64_t length);
#endif

// The CRC-32 polynomial of gzip, bit-reflected.
constexpr uint32_t CRC32_POLY_REFL = 0xEDB88320u;

// Entry b of the byte-wise table of a bit-reflected CRC polynomial: b's
// eight bits shifted out through the polynomial.
constexpr uint32_t crc_byte_refl(uint32_t b, uint32_t poly)
{
    for (int k = 0; k < 8; k++)
        b = (b & 1) ? (b >> 1) ^ poly : b >> 1;
    return b;
}

// Adler-32 sums are kept modulo this prime.
constexpr uint32_t ADLER_MOD = 65521;

// A-minus-one form to the true Adler-32 (low half 65520 -> 0, else + 1).
constexpr uint32_t adler_from_am1(uint32_t v)
{
    const uint32_t low = v & 0xFFFF;
    return (v & 0xFFFF0000u) | (low == 65520 ? 0 : low + 1);
}

// True Adler-32 to the A-minus-one form (low half 0 -> 65520, else - 1).
constexpr uint32_t adler_to_am1(uint32_t v)
{
    const uint32_t low = v & 0xFFFF;
    return (v & 0xFFFF0000u) | (low == 0 ? 65520 : low - 1);
}

// Check value update of the passes: CRC-32 for the gzip wrappers,
// Adler-32 in A-minus-one form for the zlib ones (the trailer-check values
// come from the inflate side).
inline uint32_t update_checksum(uint32_t crc, uint32_t wrapper, const uint8_t *buf, uint64_t len)
{
    switch (wrapper) {
    case WRAPPER_GZIP:
    case WRAPPER_GZIP_NO_HDR:
    case WRAPPER_GZIP_TRAILER_CHECK:
        return crc32_gzip_refl(crc, buf, len);
    case WRAPPER_ZLIB:
    case WRAPPER_ZLIB_NO_HDR:
    case WRAPPER_ZLIB_TRAILER_CHECK:
        return vexa_adler32_bam1(crc, buf, len);
    default:
        return crc;
    }
}

} // namespace tarvo
