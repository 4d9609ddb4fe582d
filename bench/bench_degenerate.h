// SPDX-License-Identifier: MIT
// bench_degenerate.h - valid gzip members made of millions of dynamic blocks
// that carry next to no data, for the degenerate section of tarvo_bench.
#pragma once

#include <cstddef>

#include "bench_codecs.h"

namespace bench {

enum class degenerate_kind {
    tiny_dynamic, // a short header (HLIT 0, HDIST 0), one literal
    full_headers, // 286 + 30 lengths each sent alone, all 19 code-length lengths
    long_codes,   // codes of up to 15 bits, three 15-bit literals
};

inline constexpr degenerate_kind degenerate_kinds[] = {degenerate_kind::tiny_dynamic, degenerate_kind::full_headers,
                                                       degenerate_kind::long_codes};

const char *degenerate_label(degenerate_kind kind);

struct degenerate_member {
    bytes member;     // the gzip member
    size_t out_size;  // bytes it decodes to
    size_t blocks;
};

// A member of about `body` bytes of DEFLATE data made of such blocks.
degenerate_member make_degenerate_member(degenerate_kind kind, size_t body);

} // namespace bench
