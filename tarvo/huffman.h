// huffman.h - symbol and code helpers shared by the match finders and the
// coders: the two hash functions, the mapping of lengths, distances and
// literals to symbols and to the fields of an intermediate record, and the
// lookup of level-0 packed codes.
//
// compute_hash_crc is one CRC-32C step. Processors with SSE4.2 do it in one
// instruction; everywhere else a table-driven twin gives the same value. The
// finders are templates over a hash policy (crc_hash_sse42 / crc_hash_portable)
// so the instruction is inlined into the hot loop of the SSE4.2 instantiation
// and the choice is made once per kernel call from the features that
// cpu_dispatch detected.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "cpu_dispatch.h"
#include "hufftables_c.h"
#include "tarvo_level_buf_structs.h"
#include "unaligned.h"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define TARVO_HAS_SSE42_PATH 1
#endif

namespace tarvo {

// ---- CRC-32C hash ----

// Reflected Castagnoli polynomial.
constexpr uint32_t CRC32C_POLY = 0x82F63B78u;

struct crc32c_table_t {
    uint32_t v[256];
};

constexpr crc32c_table_t make_crc32c_table()
{
    crc32c_table_t t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ CRC32C_POLY : c >> 1;
        t.v[i] = c;
    }
    return t;
}

inline constexpr crc32c_table_t crc32c_table = make_crc32c_table();
static_assert(crc32c_table.v[1] == 0xF26B8303u);
static_assert(crc32c_table.v[128] == 0x82F63B78u);

// One CRC-32C step over the 4 bytes of w in little-endian memory order,
// accumulator 0, no final inversion.
constexpr uint32_t compute_hash_crc_portable(uint32_t w)
{
    uint32_t c = 0;
    for (int k = 0; k < 4; k++) {
        c = crc32c_table.v[(c ^ w) & 0xFF] ^ (c >> 8);
        w >>= 8;
    }
    return c;
}

#ifdef TARVO_HAS_SSE42_PATH
__attribute__((target("sse4.2"))) inline uint32_t compute_hash_crc_sse42(uint32_t w)
{
    return _mm_crc32_u32(0, w);
}
#endif

// True when the CRC-32C instruction may be used (detected once, in
// cpu_dispatch).
inline bool has_crc32c_instruction()
{
#ifdef TARVO_HAS_SSE42_PATH
    return cpu_features_get().sse42;
#else
    return false;
#endif
}

inline uint32_t compute_hash_crc(uint32_t w)
{
#ifdef TARVO_HAS_SSE42_PATH
    if (has_crc32c_instruction())
        return compute_hash_crc_sse42(w);
#endif
    return compute_hash_crc_portable(w);
}

// Hash policies for the kernel templates; both give identical values.
struct crc_hash_portable {
    static uint32_t hash(uint32_t w) { return compute_hash_crc_portable(w); }
};
#ifdef TARVO_HAS_SSE42_PATH
struct crc_hash_sse42 {
    __attribute__((target("sse4.2"))) static uint32_t hash(uint32_t w) { return _mm_crc32_u32(0, w); }
};
#endif

// Which CRC-32C form a kernel runs with; tests pick one explicitly.
// sse42_bmi2 is the same source compiled for BMI2 as well (flag-free shifts
// and bit-field extracts in the coding arithmetic).
enum class crc_path { automatic, portable, sse42, sse42_bmi2 };

// The path a kernel really takes: sse42 only where the processor has it.
inline bool use_sse42(crc_path path)
{
#ifdef TARVO_HAS_SSE42_PATH
    return path != crc_path::portable && has_crc32c_instruction();
#else
    (void)path;
    return false;
#endif
}

// The path takes the BMI2 form: asked for (or automatic) and both
// instruction sets present.
inline bool use_bmi2(crc_path path)
{
#ifdef TARVO_HAS_SSE42_PATH
    return (path == crc_path::automatic || path == crc_path::sse42_bmi2) && has_crc32c_instruction() &&
           cpu_features_get().bmi2;
#else
    (void)path;
    return false;
#endif
}

// ---- multiply-add hash (level 3) ----

constexpr int32_t HASH_MAD_LOW_MULT = -6069;
constexpr int32_t HASH_MAD_HIGH_MULT = -26703;

constexpr uint32_t hash_mad_round(uint32_t x)
{
    const int32_t lo = static_cast<int16_t>(x & 0xFFFF);
    const int32_t hi = static_cast<int16_t>(x >> 16);
    // 32-bit two's-complement products and sum, done unsigned to wrap.
    return static_cast<uint32_t>(lo) * static_cast<uint32_t>(HASH_MAD_LOW_MULT) +
           static_cast<uint32_t>(hi) * static_cast<uint32_t>(HASH_MAD_HIGH_MULT);
}

constexpr uint32_t compute_hash_mad(uint32_t w) { return hash_mad_round(hash_mad_round(w)); }

struct mad_hash {
    static uint32_t hash(uint32_t w) { return compute_hash_mad(w); }
};

// ---- RFC 1951 distance codes ----
// The base and extra-bit tables live with the packed-table facts in
// hufftables_c.h; here is the closed form the finders use per match.

// Index of the highest set bit of a non-zero value.
// As 31 ^ clz (equal to 31 - clz), the form compilers turn into one bsr.
constexpr uint32_t bsr32(uint32_t x) { return 31 ^ static_cast<uint32_t>(__builtin_clz(x)); }

// Distance symbol, extra-bit count and extra value of a distance 1-32768.
struct dist_code {
    uint32_t sym;
    uint32_t extra_bits;
    uint32_t extra;
};

// Branch-free: x | 2 gives distances 1 and 2 the form of 3 and 4 (no extra
// bits, symbol x).
constexpr dist_code get_dist_code(uint32_t dist)
{
    assert(dist >= 1 && dist <= 32768);
    const uint32_t x = dist - 1;
    const uint32_t e = bsr32(x | 2) - 1;
    return {2 * e + (x >> e), e, x & ((1u << e) - 1)};
}

// The closed form agrees with the RFC 1951 table at both ends of every code.
constexpr bool dist_code_matches_table()
{
    for (uint32_t s = 0; s < 30; s++) {
        const uint32_t lo = rfc_dist_base[s];
        const uint32_t hi = lo + (1u << rfc_dist_extra[s]) - 1;
        const dist_code a = get_dist_code(lo);
        const dist_code b = get_dist_code(hi);
        if (a.sym != s || b.sym != s || a.extra_bits != rfc_dist_extra[s] || a.extra != 0 ||
            b.extra != hi - lo)
            return false;
    }
    return true;
}
static_assert(dist_code_matches_table());
static_assert(get_dist_code(32768).sym == 29 && get_dist_code(32768).extra == 8191);

// ---- intermediate record fields ----

constexpr uint32_t ICF_LIT_WORD_BASE = ICF_LIT_NO_DIST << 10;   // 0x7800: lone literal

constexpr uint32_t get_lit_icf_code(uint32_t lit) { return lit; }

constexpr uint32_t get_len_icf_code(uint32_t length)
{
    assert(length <= 258);
    return length + LEN_OFFSET;
}

inline void get_dist_icf_code(uint32_t dist, uint32_t *code, uint32_t *extra_bits)
{
    assert(dist <= 32768);
    const dist_code d = get_dist_code(dist);
    *code = d.sym;
    *extra_bits = d.extra;
    assert(*code < 30);
}

// The 32-bit word of a record, fields from the least significant bit.
constexpr uint32_t icf_word(uint32_t lit_len, uint32_t lit_dist, uint32_t dist_extra)
{
    return lit_len | (lit_dist << 10) | (dist_extra << 19);
}

inline void store_icf(deflate_icf *rec, uint32_t word) { std::memcpy(rec, &word, sizeof word); }

inline uint32_t load_icf(const deflate_icf *rec)
{
    uint32_t word;
    std::memcpy(&word, rec, sizeof word);
    return word;
}

// ---- level-0 packed codes ----

// A code ready for the LSB-first writer: value and bit count.
struct code_bits {
    uint64_t code;
    uint32_t len;
};

inline code_bits level0_lit_code(const vexa_hufftables *t, uint32_t lit)
{
    return {t->lit_table[lit], t->lit_table_sizes[lit]};
}

// Length code with its extra bits, packed as (bits << 5) | count.
inline code_bits level0_len_code(const vexa_hufftables *t, uint32_t length)
{
    const uint32_t e = t->len_table[length - 3];
    return {e >> 5, e & 0x1F};
}

// Distance code followed by its extra bits.
inline code_bits level0_dist_code(const vexa_hufftables *t, uint32_t dist)
{
    if (dist <= 2) {
        const uint32_t e = t->dist_table[dist - 1];
        return {e >> 5, e & 0x1F};
    }
    const dist_code d = get_dist_code(dist);
    const uint32_t n = t->dcodes_sizes[d.sym];
    return {t->dcodes[d.sym] | (static_cast<uint64_t>(d.extra) << n), n + d.extra_bits};
}

} // namespace tarvo
