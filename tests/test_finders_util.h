// test_finders_util.h - helpers of the match-finder tests: the replay of
// intermediate records against the input, their counts, and the check of a
// finder's hash table (streams are read one literal or match at a time with
// the reference reader of test_support_deflate.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "huffman.h"
#include "tarvo_level_buf_structs.h"
#include "tarvo_lib.h"
#include "test_support.h"
#include "test_support_deflate.h"

// ---- records ----

// Expands records against the data they came from, starting at offset pos
// (which may have history before it); appends the bytes and returns false
// on a record that does not describe valid data.
inline bool replay_records(const deflate_icf *rec, size_t n, const uint8_t *base, size_t pos,
                           bytes *out, std::string *why)
{
    for (size_t i = 0; i < n; i++) {
        const uint32_t ll = rec[i].lit_len, ld = rec[i].lit_dist, de = rec[i].dist_extra;
        if (ll < 256) {
            out->push_back(static_cast<uint8_t>(ll));
            pos++;
            if (ld >= 31) {
                if (ld > 286) {
                    *why = "bad second literal at record " + std::to_string(i);
                    return false;
                }
                out->push_back(static_cast<uint8_t>(ld - 31));
                pos++;
            } else if (ld != 30 || de != 0) {
                *why = "literal with a distance at record " + std::to_string(i);
                return false;
            }
            continue;
        }
        if (ll == 256 || ll > 512 || ld > 29 || de >= (1u << tdist_extra[ld])) {
            *why = "bad match record " + std::to_string(i);
            return false;
        }
        const uint32_t len = ll - 254, dist = tdist_base[ld] + de;
        if (dist > pos) {
            *why = "distance before the data at record " + std::to_string(i);
            return false;
        }
        for (uint32_t k = 0; k < len; k++)
            out->push_back(base[pos - dist + k]);
        pos += len;
    }
    return true;
}

// Counts what the records say, as the histogram must.
inline void count_records(const deflate_icf *rec, size_t n, vexa_mod_hist *h)
{
    std::memset(h, 0, sizeof *h);
    for (size_t i = 0; i < n; i++) {
        const uint32_t ll = rec[i].lit_len, ld = rec[i].lit_dist;
        h->ll_hist[ll]++;
        if (ll < 256 && ld >= 31)
            h->ll_hist[ld - 31]++;
        else if (ll > 256)
            h->d_hist[ld]++;
    }
}

// ---- decoded streams ----

// The entry of a decoded list (tokens or records, each with a `pos`) that
// starts at stream position pos, or null.
template <class T> const T *entry_at(const std::vector<T> &v, uint32_t pos)
{
    for (const auto &e : v)
        if (e.pos == pos)
            return &e;
    return nullptr;
}

// ---- hash tables ----

// A finder's hash table of `entries` slots after calls that started at
// stream position pos0 and took done bytes of d: every entry other than pos0
// (the reset value, and the lone first literal) names a position below done
// whose 4 bytes hash to the entry's slot. *entered counts those entries.
inline void expect_table_holds_positions(const uint16_t *table, uint32_t entries, uint32_t pos0, uint32_t done,
                                         const bytes &d, uint32_t *entered)
{
    *entered = 0;
    for (uint32_t h = 0; h < entries; h++) {
        const uint32_t at = static_cast<uint16_t>(table[h] - pos0);
        if (at == 0)
            continue;
        ASSERT_LT(at, done) << "slot " << h;
        EXPECT_EQ(compute_hash_crc_portable(load_le_u32(d.data() + at)) & (entries - 1), h) << "slot " << h;
        ++*entered;
    }
}
