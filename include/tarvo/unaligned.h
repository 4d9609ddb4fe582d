/* SPDX-License-Identifier: MIT */
/* unaligned.h - little-endian loads and stores at any address.
 *
 * memcpy compiles to a single move on every target we build for, and keeps
 * the accesses free of alignment and aliasing faults.
 */
#ifndef TARVO_UNALIGNED_H
#define TARVO_UNALIGNED_H

#include <stdint.h>
#include <string.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TARVO_BIG_ENDIAN 1
#endif

static inline uint16_t load_le_u16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
#ifdef TARVO_BIG_ENDIAN
    v = __builtin_bswap16(v);
#endif
    return v;
}

static inline uint32_t load_le_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
#ifdef TARVO_BIG_ENDIAN
    v = __builtin_bswap32(v);
#endif
    return v;
}

static inline uint64_t load_le_u64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
#ifdef TARVO_BIG_ENDIAN
    v = __builtin_bswap64(v);
#endif
    return v;
}

static inline void store_le_u16(uint8_t *p, uint16_t v)
{
#ifdef TARVO_BIG_ENDIAN
    v = __builtin_bswap16(v);
#endif
    memcpy(p, &v, sizeof v);
}

static inline void store_le_u32(uint8_t *p, uint32_t v)
{
#ifdef TARVO_BIG_ENDIAN
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, sizeof v);
}

static inline void store_le_u64(uint8_t *p, uint64_t v)
{
#ifdef TARVO_BIG_ENDIAN
    v = __builtin_bswap64(v);
#endif
    memcpy(p, &v, sizeof v);
}

/* zlib's Adler-32 trailer is big-endian. */
static inline void store_be_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline uint32_t load_be_u32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

#endif /* TARVO_UNALIGNED_H */
