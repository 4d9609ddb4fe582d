// static_inflate.h - the prebuilt decode tables: the fixed code of RFC 1951
// and the code of the default block header that level 0 writes. Blocks that
// use either code copy these instead of building tables.
#pragma once

#include "tarvo_lib.h"

namespace tarvo {

// Fixed code: 288 literal/length lengths, 32 five-bit distance codes (codes
// 30 and 31 are bits-needed entries).
extern const inflate_huff_code_large static_lit_huff_code;
extern const inflate_huff_code_small static_dist_huff_code;

// hufftables_default's header code, at most two symbols per entry.
extern const inflate_huff_code_large pregen_lit_huff_code;
extern const inflate_huff_code_small pregen_dist_huff_code;

} // namespace tarvo
