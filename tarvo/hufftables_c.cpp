// SPDX-License-Identifier: MIT
// hufftables_c.cpp - the two built-in level-0 table sets: hufftables_default
// (a dynamic code covering every symbol, sent with a fixed prebuilt header)
// and hufftables_static (the fixed code of RFC 1951).
//
// The header bytes of the default set are data: the inflater recognises them
// bit for bit and they were not produced by our own header writer, so they are
// stored as listed. Every packed table is derived at compile time from the
// code lengths in hufftables_c.h, so header and tables cannot drift apart.
#include "hufftables_c.h"

#include "tarvo_lib.h"

namespace tarvo {
namespace {

// ---- packed tables from code lengths ----

// ll_lengths covers at least symbols 0..285, dist_lengths codes 0..29.
constexpr void fill_packed_tables(vexa_hufftables &t, const uint8_t *ll_lengths, uint32_t ll_count,
                                  const uint8_t *dist_lengths)
{
    uint16_t ll_codes[288] = {};
    canonical_codes(ll_lengths, ll_count, ll_codes);
    for (uint32_t i = 0; i < TARVO_LIT_TABLE_SIZE; i++) {
        t.lit_table[i] = ll_codes[i];
        t.lit_table_sizes[i] = ll_lengths[i];
    }
    for (uint32_t len = 3; len <= 258; len++) {
        const uint32_t sym = rfc_length_code(len);
        const uint32_t k = sym - 257;
        t.len_table[len - 3] = packed_entry(ll_codes[sym], ll_lengths[sym], len - rfc_length_base[k],
                                            rfc_length_extra[k]);
    }
    canonical_codes(dist_lengths, 30, t.dcodes);
    for (uint32_t i = 0; i < 30; i++)
        t.dcodes_sizes[i] = dist_lengths[i];
    for (uint32_t i = 0; i < TARVO_DIST_TABLE_SIZE; i++)
        t.dist_table[i] = packed_entry(t.dcodes[i], dist_lengths[i], 0, 0);
}

// ---- hufftables_default ----

// BFINAL 1, BTYPE 2, HLIT 29, HDIST 29, HCLEN 15, then the code-length code
// and the run-length coded lengths: 886 bits. Its run-length coding is not
// the one our header writer produces, hence stored, never rebuilt.
constexpr uint8_t default_header[111] = {
    0xed, 0xfd, 0x09, 0x80, 0x1c, 0x45, 0xf9, 0xbf, 0x81, 0xf7, 0x66, 0x37, 0xd7, 0x24, 0x9b, 0x04,  // bytes 0-15
    0x40, 0x45, 0x45, 0x52, 0x04, 0x20, 0x09, 0xcc, 0x2e, 0xbb, 0x9b, 0x3b, 0x81, 0x24, 0xbb, 0xb9,  // bytes 16-31
    0x21, 0x17, 0x49, 0xb8, 0x04, 0x85, 0xde, 0x99, 0xde, 0x9d, 0x26, 0x33, 0xd3, 0x43, 0xf7, 0x4c,  // bytes 32-47
    0x36, 0x8b, 0x08, 0xf1, 0x56, 0x51, 0xc1, 0xfb, 0x56, 0x54, 0xc4, 0x5b, 0x51, 0xf1, 0x16, 0x0d,  // bytes 48-63
    0x89, 0x8a, 0x37, 0x78, 0xdf, 0x1a, 0x45, 0x05, 0xef, 0x20, 0xaa, 0xa0, 0x90, 0xfd, 0xff, 0x9f,  // bytes 64-79
    0xf7, 0xad, 0x9e, 0xa9, 0xdd, 0xdd, 0x70, 0xfa, 0xfd, 0xfd, 0xbe, 0xbf, 0xff, 0xdf, 0xcd, 0x66,  // bytes 80-95
    0x67, 0xba, 0xbb, 0xaa, 0xea, 0x7d, 0xdf, 0x7a, 0xeb, 0xad, 0x4f, 0xbd, 0xf5, 0x56, 0x35,  // bytes 96-110
};

constexpr vexa_hufftables make_default_set()
{
    vexa_hufftables t{};
    for (uint32_t i = 0; i < sizeof default_header; i++)
        t.deflate_hdr[i] = default_header[i];
    t.deflate_hdr_count = 110;
    t.deflate_hdr_extra_bits = 6;
    fill_packed_tables(t, default_lit_len_code_lengths, 286, default_dist_code_lengths);
    return t;
}

// ---- hufftables_static ----

constexpr vexa_hufftables make_static_set()
{
    vexa_hufftables t{};
    t.deflate_hdr[0] = 0x03; // BFINAL 1, BTYPE 01
    t.deflate_hdr_count = 0;
    t.deflate_hdr_extra_bits = 3;
    fill_packed_tables(t, static_code_lengths.lit_len, 288, static_code_lengths.dist);
    return t;
}

constexpr vexa_hufftables default_set = make_default_set();
constexpr vexa_hufftables static_set = make_static_set();

// ---- facts the level-0 coder relies on ----

// Longest literal/length code + longest (code + extra) of length codes
// 257..284 + longest (code + extra) of the distance codes: the level-0 finder
// appends one literal, length and distance to <= 7 pending bits in 64 bits.
constexpr uint32_t worst_triple_bits(const vexa_hufftables &t, const uint8_t *ll_lengths)
{
    uint32_t lit = 0, len = 0, dist = 0;
    for (uint32_t i = 0; i < 286; i++)
        lit = ll_lengths[i] > lit ? ll_lengths[i] : lit;
    for (uint32_t k = 0; k < 28; k++) {
        const uint32_t bits = ll_lengths[257 + k] + rfc_length_extra[k];
        len = bits > len ? bits : len;
    }
    for (uint32_t i = 0; i < 30; i++) {
        const uint32_t bits = t.dcodes_sizes[i] + rfc_dist_extra[i];
        dist = bits > dist ? bits : dist;
    }
    return lit + len + dist;
}

constexpr bool header_fits(const vexa_hufftables &t)
{
    return t.deflate_hdr_count * 8 + t.deflate_hdr_extra_bits <= VEXA_HUFF_HDR_SIZE * 8 &&
           t.deflate_hdr_extra_bits < 8 && (t.deflate_hdr[t.deflate_hdr_count] >> t.deflate_hdr_extra_bits) == 0 &&
           (t.deflate_hdr[0] & 1) == 1;
}

static_assert(default_set.dist_table[0] == 0x7E8 && default_set.dist_table[1] == 0x1FE9);
static_assert(static_set.dist_table[0] == 0x5 && static_set.dist_table[1] == 0x205);
// Length 258 is code 285 alone, never code 284 with extra value 31.
constexpr uint16_t code_of(const uint8_t *lengths, uint32_t n, uint32_t sym)
{
    uint16_t codes[288] = {};
    canonical_codes(lengths, n, codes);
    return codes[sym];
}
static_assert(default_set.len_table[255] ==
              packed_entry(code_of(default_lit_len_code_lengths, 286, 285), 11, 0, 0));
static_assert(static_set.len_table[255] == packed_entry(code_of(static_code_lengths.lit_len, 288, 285), 8, 0, 0));
static_assert(worst_triple_bits(default_set, default_lit_len_code_lengths) == 54);
static_assert(worst_triple_bits(static_set, static_code_lengths.lit_len) == 40);
static_assert(header_fits(default_set) && header_fits(static_set));
static_assert(default_set.deflate_hdr_count * 8 + default_set.deflate_hdr_extra_bits == 886);
static_assert(default_set.lit_table_sizes[256] == 15);

} // namespace
} // namespace tarvo

const vexa_hufftables hufftables_default = tarvo::default_set;
const vexa_hufftables hufftables_static = tarvo::static_set;
