// SPDX-License-Identifier: MIT
// huffman.h - symbol and code helpers shared by the match finders and the
// coders: the mapping of lengths, distances and literals to symbols and to
// the fields of an intermediate record, and the lookup of level-0 packed
// codes.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "hufftables_c.h"
#include "tarvo_level_buf_structs.h"
#include "unaligned.h"

namespace tarvo {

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
