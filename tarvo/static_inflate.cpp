// SPDX-License-Identifier: MIT
// static_inflate.cpp - the prebuilt decode tables, computed at compile time by
// the same builders that fill a block's tables at run time, from the code
// lengths of the fixed code and of hufftables_default (hufftables_c.h).
#include "static_inflate.h"

namespace tarvo {

namespace {

struct lit_build {
    inflate_huff_code_large table;
    int long_used;
};

struct dist_build {
    inflate_huff_code_small table;
    int long_used;
};

constexpr lit_build make_lit(const uint8_t *lengths, uint32_t n, uint32_t multisym)
{
    lit_build b{};
    b.long_used = build_lit_len_table(&b.table, lengths, n, multisym);
    return b;
}

constexpr dist_build make_dist(const uint8_t *lengths, uint32_t n)
{
    dist_build b{};
    b.long_used = build_dist_table(&b.table, lengths, n, 30);
    return b;
}

constexpr uint8_t fixed_dist_lengths[32] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                            5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

constexpr lit_build static_lit = make_lit(static_code_lengths.lit_len, 288, 0);
constexpr dist_build static_dist = make_dist(fixed_dist_lengths, 32);
constexpr lit_build pregen_lit = make_lit(default_lit_len_code_lengths, 286, 1);
constexpr dist_build pregen_dist = make_dist(default_dist_code_lengths, 30);

constexpr uint32_t lit_entry(uint32_t sym, uint32_t len)
{
    return sym | 1u << LIT_SYM_COUNT_SHIFT | len << LIT_LEN_SHIFT;
}

// Fixed code: code 280 with extra value 0 (length 115) is the 12-bit pattern 3;
// the 8-bit code of 285 (length 258) is pattern 0xA3; every entry is single
// because no fixed code is shorter than 7 bits.
static_assert(static_lit.long_used >= 0);
static_assert(static_lit.table.short_code_lookup[3] == lit_entry(115 + 254, 12));
static_assert(static_lit.table.short_code_lookup[0xA3] == lit_entry(512, 8));
static_assert(static_dist.long_used == 0);
// Distance codes 30 and 31 hold their 5 code bits as bits-needed entries.
static_assert(static_dist.table.short_code_lookup[bit_reverse(30, 5)] == 5);
static_assert(static_dist.table.short_code_lookup[bit_reverse(31, 5)] == 5);
static_assert(static_dist.table.short_code_lookup[0] == (0 | 0 << 5 | 5 << SMALL_LEN_SHIFT));
// The default code needs 384 second-level literal/length entries and none for
// distances.
static_assert(pregen_lit.long_used == 384);
static_assert(pregen_dist.long_used == 0);

constexpr inflate_dist_bits make_dist_bits(const inflate_huff_code_small &t)
{
    inflate_dist_bits b{};
    for (uint32_t i = 0; i < VEXA_INFLATE_DIST_SHORT; i++)
        b.bits[i] = dist_code_bits(t.short_code_lookup[i]);
    return b;
}

constexpr inflate_dist_bits static_bits = make_dist_bits(static_dist.table);
constexpr inflate_dist_bits pregen_bits = make_dist_bits(pregen_dist.table);
static_assert(static_bits.bits[0] == 5 && static_bits.bits[bit_reverse(29, 5)] == 5 + 13);

} // namespace

extern constexpr prebuilt_decode_tables fixed_decode_tables{static_lit.table, static_dist.table, static_bits};
extern constexpr prebuilt_decode_tables pregen_decode_tables{pregen_lit.table, pregen_dist.table, pregen_bits};

} // namespace tarvo
