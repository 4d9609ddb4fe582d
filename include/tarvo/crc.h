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

#ifdef __cplusplus
}
#endif

#endif /* TARVO_CRC_H */
