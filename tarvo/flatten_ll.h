// SPDX-License-Identifier: MIT
// flatten_ll.h - folds a block's per-length match counts into per-length-code
// counts, the alphabet the literal/length code is built over.
#pragma once

#include <cstdint>

namespace tarvo {

// ll_hist has 513 entries indexed by a record's lit_len; afterwards entries
// 257-285 hold the counts of length codes 257-285 (286-512 are stale).
void flatten_ll(uint32_t *ll_hist);

} // namespace tarvo
