// static_inflate.h - the prebuilt decode tables: the fixed code of RFC 1951
// and the code of the default block header that level 0 writes. Blocks that
// use either code decode with these in place instead of building tables.
#pragma once

#include "tarvo_lib.h"

namespace tarvo {

// dist_code_bits (tarvo_inflate.h) of every first-level distance entry.
struct inflate_dist_bits {
    uint8_t bits[VEXA_INFLATE_DIST_SHORT];
};

// One code's tables side by side, so that a loop reaches all of them from
// one base address.
struct prebuilt_decode_tables {
    inflate_huff_code_large lit;
    inflate_huff_code_small dist;
    inflate_dist_bits dist_bits;
};

// Fixed code: 288 literal/length lengths, 32 five-bit distance codes (codes
// 30 and 31 are bits-needed entries).
extern const prebuilt_decode_tables fixed_decode_tables;
// hufftables_default's header code, at most two symbols per entry.
extern const prebuilt_decode_tables pregen_decode_tables;

inline constexpr const inflate_huff_code_large &static_lit_huff_code = fixed_decode_tables.lit;
inline constexpr const inflate_huff_code_small &static_dist_huff_code = fixed_decode_tables.dist;
inline constexpr const inflate_dist_bits &static_dist_code_bits = fixed_decode_tables.dist_bits;
inline constexpr const inflate_huff_code_large &pregen_lit_huff_code = pregen_decode_tables.lit;
inline constexpr const inflate_huff_code_small &pregen_dist_huff_code = pregen_decode_tables.dist;
inline constexpr const inflate_dist_bits &pregen_dist_code_bits = pregen_decode_tables.dist_bits;

} // namespace tarvo
