// SPDX-License-Identifier: MIT
// test_finders_util.h - helpers of the match-finder tests: the replay of
// intermediate records against the input, their counts, and the check of a
// finder's hash table (streams are read one literal or match at a time with
// the reference reader of test_support_deflate.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cpu_dispatch.h"
#include "huffman.h"
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"
#include "tarvo_lib.h"
#include "test_support.h"
#include "test_support_deflate.h"

// The CRC-32C forms of the level 0-2 kernels, by the feature set that names
// them.
inline const std::vector<cpu_features> crc_forms = {CPU_PORTABLE, CPU_SSE42, CPU_SSE42_BMI2};
inline const char *form_name(const cpu_features &f)
{
    return f == CPU_PORTABLE     ? "portable"
           : f == CPU_SSE42      ? "sse42"
           : f == CPU_SSE42_BMI2 ? "sse42_bmi2"
           : f == CPU_AVX2       ? "avx2"
                                 : "avx512";
}

inline void skip_forms(const std::string &missing)
{
    GTEST_SKIP() << "forms not offered by this processor (or TARVO_CPU_FEATURES): " << missing;
}

// The forms of want that can run here. A test comparing forms goes on with
// them and, where some are missing, ends as skipped, naming those.
inline std::vector<cpu_features> forms_here(const std::vector<cpu_features> &want)
{
    std::vector<cpu_features> here;
    std::string missing;
    for (const cpu_features &f : want) {
        if (cpu_has(f))
            here.push_back(f);
        else
            missing += (missing.empty() ? "" : ", ") + std::string(form_name(f));
    }
    if (!missing.empty())
        skip_forms(missing);
    return here;
}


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

// ---- the rules of a step (level 0 and levels 1/2 alike) ----

// A copy of `len` bytes from at + from placed at `to`, spoiled on both sides
// so that it is exactly that long.
struct plant {
    uint32_t from, len, to;
};

// One thing the stream must hold at at + offset: a literal (len 0) or a
// match of min_len to max_len bytes at distance dist.
struct expect_item {
    uint32_t offset, min_len, max_len, dist;
};

// A step at `at` over random filler (every step two literals from position
// 1 on, so steps lie on odd positions) with copies planted before it; the
// step must make `expect` of them.
struct step_case {
    const char *name;
    uint32_t at;
    size_t size;
    uint64_t seed;
    std::vector<plant> plants;
    std::vector<expect_item> expect;
};

// The order of the four match rules of a step: 8 equal bytes at p, 8 at
// p+1, 4 at p, 4 at p+1; and a match of 259-263 bytes coded as 258 with the
// rest searched again. Where two copies meet each other first, their lengths
// make that match even, so that at stays a step.
inline const std::vector<step_case> &step_cases()
{
    static const std::vector<step_case> cases = {
        {"4 at p only", 201, 400, 41, {{0, 4, 51}}, {{0, 4, 4, 150}}},
        {"5 at p+1 only", 201, 400, 41, {{1, 5, 101}}, {{0, 0, 0, 0}, {1, 5, 5, 101}}},
        {"8 at p beats 8 at p+1", 201, 400, 41, {{0, 13, 51}, {1, 15, 101}}, {{0, 13, 13, 150}}},
        {"8 at p+1 beats 4 at p", 201, 400, 41, {{0, 4, 51}, {1, 11, 101}}, {{0, 0, 0, 0}, {1, 11, 11, 101}}},
        {"8 at p beats 4 at p+1", 201, 400, 41, {{1, 6, 101}, {0, 9, 51}}, {{0, 9, 9, 150}}},
        {"4 at p beats 4 at p+1", 201, 400, 41, {{0, 4, 51}, {1, 5, 101}}, {{0, 4, 4, 150}}},
        {"4 at p beats 7 at p+1", 201, 400, 41, {{0, 7, 51}, {1, 7, 101}}, {{0, 7, 7, 150}}},
        {"12 at p+1 only", 201, 400, 41, {{1, 12, 101}}, {{0, 0, 0, 0}, {1, 12, 12, 101}}},
        {"45 at p+1 only", 201, 400, 43, {{1, 45, 101}}, {{0, 0, 0, 0}, {1, 45, 45, 101}}},
        {"45 at p beats 45 at p+1", 201, 400, 43, {{0, 45, 21}, {1, 45, 101}}, {{0, 45, 45, 180}}},
        {"260 bytes: 258, then the rest searched again", 301, 900, 42, {{0, 260, 21}},
         {{0, 258, 258, 280}, {258, 0, 0, 0}, {259, 0, 0, 0}}},
    };
    return cases;
}

inline bytes step_case_data(const step_case &c)
{
    bytes d = random_bytes(c.size, c.seed);
    for (const plant &pl : c.plants) {
        std::copy(d.begin() + c.at + pl.from, d.begin() + c.at + pl.from + pl.len, d.begin() + pl.to);
        d[pl.to + pl.len] = d[c.at + pl.from + pl.len] ^ 0x55;
        d[pl.to - 1] = d[c.at + pl.from - 1] ^ 0x55;
    }
    return d;
}

// Checks the decoded list (tokens or records, each with pos, len and dist)
// against what the case expects; the first byte of the data is a literal.
template <class T> void expect_step_outcome(const step_case &c, const std::vector<T> &v)
{
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0].len, 0u) << "the first byte is a literal";
    for (const expect_item &e : c.expect) {
        const T *t = entry_at(v, c.at + e.offset);
        ASSERT_NE(t, nullptr) << "nothing starts at " << c.at + e.offset;
        EXPECT_GE(t->len, e.min_len) << "at " << c.at + e.offset;
        EXPECT_LE(t->len, e.max_len) << "at " << c.at + e.offset;
        if (e.max_len) {
            EXPECT_EQ(t->dist, e.dist) << "at " << c.at + e.offset;
        }
    }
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
        EXPECT_EQ(compute_hash_crc(load_le_u32(d.data() + at)) & (entries - 1), h) << "slot " << h;
        ++*entered;
    }
}
