// SPDX-License-Identifier: MIT
// inflate_copy.h - the match copy for distances below 16, shared by the
// record-table loop and the long-call loop of the inflater (each makes its
// own wide copies for larger distances).
#pragma once

#include <cstdint>
#include <cstring>

#include "unaligned.h"

namespace tarvo {

// Bytes from src = out - dist (dist 1-15) up to end, in whole 8-byte
// chunks, each reading only bytes that are final by then; writes at most 7
// bytes past end.
[[gnu::always_inline]] inline void copy_match_near(uint8_t *out, const uint8_t *src, uint8_t *end, uint32_t dist)
{
    if (dist >= 8) {
        do {
            std::memcpy(out, src, 8);
            out += 8;
            src += 8;
        } while (out < end);
    } else if (dist == 1) {
        const uint64_t v = 0x0101010101010101ull * *src;
        do {
            store_le_u64(out, v);
            out += 8;
        } while (out < end);
    } else {
        // The first 8 bytes one by one; then the period, repeated to at
        // least 8 bytes, is copied a chunk at a time.
        constexpr uint8_t period[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        for (uint32_t i = 0; i < 8; i++)
            out[i] = src[i];
        out += 8;
        src = out - period[dist];
        while (out < end) {
            std::memcpy(out, src, 8);
            out += 8;
            src += 8;
        }
    }
}

} // namespace tarvo
