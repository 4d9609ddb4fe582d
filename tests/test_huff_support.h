// SPDX-License-Identifier: MIT
// test_huff_support.h - helpers of the Huffman tests: a small block writer
// that codes literals and matches with a vexa_hufftables through the tests'
// own bit writer (block headers are read back with the reference reader of
// test_support_deflate.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hufftables_c.h"
#include "tarvo_lib.h"
#include "test_support.h"
#include "test_support_deflate.h"

// ---- a tiny level-0 block writer over a vexa_hufftables ----

struct block_writer {
    bit_writer bw;
    const vexa_hufftables &t;

    explicit block_writer(const vexa_hufftables &tables) : t(tables) {}
    void header(bool final)
    {
        for (uint32_t i = 0; i < t.deflate_hdr_count; i++)
            bw.put(i == 0 && !final ? t.deflate_hdr[0] ^ 1 : t.deflate_hdr[i], 8);
        uint32_t last = t.deflate_hdr[t.deflate_hdr_count];
        if (t.deflate_hdr_count == 0 && !final)
            last ^= 1;
        bw.put(last, t.deflate_hdr_extra_bits);
    }
    void literal(uint32_t sym) { bw.put(t.lit_table[sym], t.lit_table_sizes[sym]); }
    void match(uint32_t len, uint32_t dist)
    {
        const uint32_t l = t.len_table[len - 3];
        bw.put(l >> 5, l & 0x1F);
        if (dist <= 2) {
            const uint32_t d = t.dist_table[dist - 1];
            bw.put(d >> 5, d & 0x1F);
            return;
        }
        const uint32_t k = tdist_code(dist);
        bw.put(t.dcodes[k], t.dcodes_sizes[k]);
        bw.put(dist - tdist_base[k], tdist_extra[k]);
    }
    bytes finish() { return bw.finish(); }
};

// Random literals and matches (every length, distances 1 to 32768 once the
// data is long enough), recorded into `expect` as they would decode.
inline void write_random_tokens(block_writer &w, bytes &expect, uint64_t seed, size_t tokens)
{
    test_rng rng(seed);
    for (size_t i = 0; i < tokens; i++) {
        if (expect.size() < 3 || rng.range(0, 2) == 0) {
            const uint8_t c = uint8_t(rng.next());
            w.literal(c);
            expect.push_back(c);
            continue;
        }
        const uint32_t len = uint32_t(rng.range(3, 258));
        const uint32_t max_dist = uint32_t(std::min<size_t>(expect.size(), 32768));
        const uint32_t dist = rng.range(0, 3) == 0 ? uint32_t(rng.range(1, std::min(2u, max_dist)))
                                                   : uint32_t(rng.range(1, max_dist));
        w.match(len, dist);
        for (uint32_t j = 0; j < len; j++)
            expect.push_back(expect[expect.size() - dist]);
    }
}
