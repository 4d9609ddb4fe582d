// flatten_ll.cpp - per-length counts to per-length-code counts, in place.
//
// Length code c covers match lengths whose record index 254 + L is never
// below c, so walking the codes upwards reads every count before the walk
// overwrites it.
#include "flatten_ll.h"

#include "hufftables_c.h"

namespace tarvo {

void flatten_ll(uint32_t *ll_hist)
{
    for (uint32_t k = 0; k < 29; k++) {
        const uint32_t first = 254 + rfc_length_base[k];
        // Code 284 ends at 257: length 258 belongs to code 285 alone.
        const uint32_t count = k == 27 ? 31 : 1u << rfc_length_extra[k];
        uint32_t sum = 0;
        for (uint32_t i = 0; i < count; i++)
            sum += ll_hist[first + i];
        ll_hist[257 + k] = sum;
    }
}

} // namespace tarvo
