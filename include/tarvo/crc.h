/* SPDX-License-Identifier: MIT */
/* crc.h - checksums of the gzip and zlib formats.
 *
 * Pure functions over byte buffers: no state, safe from any thread.
 * The A-minus-one form keeps Adler-32 with A - 1 in the low half so that a
 * zeroed stream record stands for the start value 1.
 */
#ifndef TARVO_CRC_H
#define TARVO_CRC_H

#include <stdint.h>

/* Marks the library's entry points: the only names the shared library
 * exports (everything else is built with hidden visibility). */
#ifndef TARVO_API
#if defined(__GNUC__) || defined(__clang__)
#define TARVO_API __attribute__((visibility("default")))
#else
#define TARVO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-32 of gzip (reflected 0xEDB88320): seed is the CRC of the preceding
 * data (0 for none); returns the CRC of that data followed by buf[0..len). */
TARVO_API uint32_t crc32_gzip_refl(uint32_t seed, const uint8_t *buf, uint64_t len);

/* Adler-32 continued over start[0..length); 1 is the value of no data. */
TARVO_API uint32_t vexa_adler32(uint32_t adler32, const uint8_t *start, uint64_t length);

/* As vexa_adler32, with input and result in A-minus-one form. */
TARVO_API uint32_t vexa_adler32_bam1(uint32_t adler32, const uint8_t *start, uint64_t length);

/* Checksums of two pieces joined: given crc1 of a piece A and crc2 of a
 * piece B of len2 bytes (each computed from the start value, 0 for CRC-32),
 * return the CRC-32 of A followed by B, without the data. len2 0 (crc2 0)
 * returns crc1. Exact for any len2; costs at most 64 small polynomial
 * products, however long B is. */
TARVO_API uint32_t crc32_gzip_refl_combine(uint32_t crc1, uint32_t crc2, uint64_t len2);

/* The same for Adler-32 (true values, not the A-minus-one form): adler2 is
 * the Adler-32 of B from the start value 1. */
TARVO_API uint32_t vexa_adler32_combine(uint32_t adler1, uint32_t adler2, uint64_t len2);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_CRC_H */
