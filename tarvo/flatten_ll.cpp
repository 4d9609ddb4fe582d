// SPDX-License-Identifier: MIT
// flatten_ll.cpp - per-length counts to per-length-code counts, in place.
//
// Length code c covers match lengths whose record index 254 + L is never
// below c, so walking the codes upwards reads every count before the walk
// overwrites it.
#include "flatten_ll.h"

#include "hufftables_c.h"

namespace tarvo {

namespace {

// The counts of the N lengths from first on (constant trip counts, so the
// compiler unrolls or vectorises them).
template <uint32_t N>
[[gnu::always_inline]] inline uint32_t sum_of(const uint32_t *first)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < N; i++)
        sum += first[i];
    return sum;
}

} // namespace

void flatten_ll(uint32_t *ll_hist)
{
    // Codes 257-264 are the single lengths 3-10: their entries stay. The
    // other codes come by extra-bit count, four of each, their lengths
    // consecutive from 265 (lengths 11 and 12) on.
    uint32_t *from = ll_hist + 265;
    uint32_t code = 265;
    for (uint32_t c = 0; c < 4; c++, from += 2)
        ll_hist[code++] = sum_of<2>(from);
    for (uint32_t c = 0; c < 4; c++, from += 4)
        ll_hist[code++] = sum_of<4>(from);
    for (uint32_t c = 0; c < 4; c++, from += 8)
        ll_hist[code++] = sum_of<8>(from);
    for (uint32_t c = 0; c < 4; c++, from += 16)
        ll_hist[code++] = sum_of<16>(from);
    for (uint32_t c = 0; c < 3; c++, from += 32)
        ll_hist[code++] = sum_of<32>(from);
    // Code 284 ends at 257: length 258 belongs to code 285 alone.
    ll_hist[code++] = sum_of<31>(from);
    ll_hist[code] = ll_hist[512];
}

} // namespace tarvo
