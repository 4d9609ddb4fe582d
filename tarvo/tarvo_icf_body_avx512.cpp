// SPDX-License-Identifier: MIT
// tarvo_icf_body_avx512.cpp - the level-3 map builder with 512-bit vectors,
// two groups of eight positions per step; and the long-match scan's fills
// and marks, sixteen entries per step.
//
// The table is still read and written lane by lane, one group after the
// other, so the second group's reads see the first group's writes exactly as
// in the portable form (tarvo_icf_body.cpp), which the tests run side by
// side with this one. Everything else is done for sixteen positions at once:
// the hashes, the lengths (a byte reversal and a leading-zero count of each
// 8-byte difference from the candidates, loaded one by one), the lazy rule
// and the distance symbols (leading-zero count as highest set bit), and one
// 64-byte store of the entries. A map whose group count is odd ends with one
// group, its upper lanes masked. The steps are software-pipelined five deep:
// the loop is bound by the latency of its loads, not by its instructions.
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

#ifdef TARVO_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// GCC 12's 512-bit intrinsics fill their don't-care lanes from a variable
// initialised with itself, which -Wall reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarvo {

namespace {

constexpr uint32_t LANES = 8;

#define TARVO_AVX512 __attribute__((target("avx2,bmi2,avx512f,avx512vl,avx512bw,avx512cd")))

// The 16 bytes at a group's first position, in every 128-bit lane: the hash
// words of positions 0-3 and 4-7 (lanes 0-1 and 2-3 take the bytes of the
// first and the second group), and the 8-byte strings of positions 2L and
// 2L + 1 in lane L, byte-reversed so that a leading-zero count of their
// difference counts the equal bytes from the first.
alignas(64) constexpr uint8_t hash_shuf[64] = {
    0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,  4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10,
    0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,  4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10};
alignas(64) constexpr uint8_t str_rev_shuf[64] = {
    7, 6, 5, 4, 3, 2, 1, 0, 8, 7, 6, 5, 4, 3, 2, 1,      9, 8, 7, 6, 5, 4, 3, 2, 10, 9, 8, 7, 6, 5, 4, 3,
    11, 10, 9, 8, 7, 6, 5, 4, 12, 11, 10, 9, 8, 7, 6, 5, 13, 12, 11, 10, 9, 8, 7, 6, 14, 13, 12, 11, 10, 9, 8, 7};
alignas(64) constexpr uint8_t qword_rev_shuf[64] = {
    7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
    7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8};
// The low 32 bits of the 64-bit lanes of two vectors, in order.
alignas(64) constexpr int32_t low_halves[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
alignas(64) constexpr int32_t lane_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TARVO_AVX512 inline __m512i load512(const void *p) { return _mm512_load_si512(p); }

inline uint32_t table_word(const uint16_t *table, uint32_t h)
{
    uint32_t w;
    std::memcpy(&w, table + h, 4);
    return w;
}

inline void put_table_word(uint16_t *table, uint32_t h, int32_t w) { std::memcpy(table + h, &w, 4); }

// The writes of a group with a lane at the table's last entry, which gets
// only its 16-bit position. Rare, so kept out of the loop.
TARVO_AVX512 __attribute__((noinline)) void put_words_at_last(uint16_t *table, const uint32_t *hk, __m256i words)
{
    alignas(32) uint32_t tw[LANES];
    _mm256_store_si256(reinterpret_cast<__m256i *>(tw), words);
    for (uint32_t k = 0; k < LANES; k++) {
        if (hk[k] + 1 < LVL3_HASH_SIZE)
            std::memcpy(table + hk[k], tw + k, 4);
        else
            table[hk[k]] = static_cast<uint16_t>(tw[k]);
    }
}

// The table reads and writes of one group (hashes hk, positions q): all
// reads precede the writes, which go lane by lane in position order, each
// a 32-bit word of its position and the entry behind as it was before the
// group. Returns the words read. A 32-bit word read at the last entry
// reaches 2 bytes past the table, still inside the buffer.
TARVO_AVX512 __attribute__((always_inline)) inline __m256i probe_group(const uint32_t *hk, __m256i q,
                                                                       uint16_t *table)
{
    const __m256i words = _mm256_setr_epi32(
        static_cast<int32_t>(table_word(table, hk[0])), static_cast<int32_t>(table_word(table, hk[1])),
        static_cast<int32_t>(table_word(table, hk[2])), static_cast<int32_t>(table_word(table, hk[3])),
        static_cast<int32_t>(table_word(table, hk[4])), static_cast<int32_t>(table_word(table, hk[5])),
        static_cast<int32_t>(table_word(table, hk[6])), static_cast<int32_t>(table_word(table, hk[7])));
    const __m256i new_words = _mm256_blend_epi16(words, q, 0x55);
    const __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i *>(hk));
    if (_mm256_cmpeq_epi32_mask(h, _mm256_set1_epi32(LVL3_HASH_SIZE - 1)) == 0) {
        const __m128i lo = _mm256_castsi256_si128(new_words), hi = _mm256_extracti128_si256(new_words, 1);
        put_table_word(table, hk[0], _mm_cvtsi128_si32(lo));
        put_table_word(table, hk[1], _mm_extract_epi32(lo, 1));
        put_table_word(table, hk[2], _mm_extract_epi32(lo, 2));
        put_table_word(table, hk[3], _mm_extract_epi32(lo, 3));
        put_table_word(table, hk[4], _mm_cvtsi128_si32(hi));
        put_table_word(table, hk[5], _mm_extract_epi32(hi, 1));
        put_table_word(table, hk[6], _mm_extract_epi32(hi, 2));
        put_table_word(table, hk[7], _mm_extract_epi32(hi, 3));
    } else {
        put_words_at_last(table, hk, new_words);
    }
    return words;
}

} // namespace

TARVO_AVX512 void gen_icf_map_groups_avx512(const uint8_t *in, uint32_t s, uint32_t n, uint16_t *table,
                                            uint32_t hash_mask, uint32_t dist_mask, deflate_icf *matches,
                                            map_carry *carry)
{
    const __m512i hash_prod = _mm512_set1_epi32(static_cast<int32_t>(
        (static_cast<uint32_t>(HASH_MAD_HIGH_MULT) << 16) | (static_cast<uint32_t>(HASH_MAD_LOW_MULT) & 0xFFFF)));
    const __m512i vmask = _mm512_set1_epi32(static_cast<int32_t>(hash_mask));
    const __m512i dmask = _mm512_set1_epi32(static_cast<int32_t>(dist_mask & 0xFFFF));
    const __m512i hshuf = load512(hash_shuf), sshuf = load512(str_rev_shuf), qshuf = load512(qword_rev_shuf);
    const __m512i halves = load512(low_halves);
    const __m512i lanes = load512(lane_index);
    // Candidate of lane k at in + base + k - 1 - x.
    const __m512i back_one = _mm512_sub_epi32(lanes, _mm512_set1_epi32(1));
    const __m512i len_offset = _mm512_set1_epi32(static_cast<int32_t>(LEN_OFFSET));
    const __m512i shortest = _mm512_set1_epi32(static_cast<int32_t>(3 + LEN_OFFSET));
    const __m512i thirty = _mm512_set1_epi32(30);
    const __m512i lit_base = _mm512_set1_epi32(static_cast<int32_t>(ICF_LIT_WORD_BASE));

    // lit_len and distance - 1 of the position before the step's first, in
    // lane 15.
    __m512i prev_ll = _mm512_set1_epi32(static_cast<int32_t>(carry->len + LEN_OFFSET));
    __m512i prev_x = _mm512_set1_epi32(static_cast<int32_t>(carry->dist - 1));
    alignas(64) uint32_t hk_bufs[2][16];

    // A step of sixteen positions from base = 1 + 16j goes through five
    // stages, each turn of the loop running them for five different steps,
    // so that the latency of each stage's loads is spent on the others:
    // its hashes (stored in hk_bufs[j % 2]); its table accesses, which give
    // the table words read; its candidates' offsets (x, and o_bufs[j % 2]);
    // the candidates' loads; and its lengths and entries. A lone last group
    // (n % 16 = 8) leaves its upper lanes out of the table and the store,
    // with x = 0 there (candidates at in + base + k - 1).
    const uint32_t steps = (n + 2 * LANES - 1) / (2 * LANES);
    const bool last_pair = n % (2 * LANES) == 0;
    auto base_of = [](uint32_t j) { return 1 + 2 * LANES * j; };
    auto pair_at = [&](uint32_t j) { return j + 1 < steps || last_pair; };

    auto hash = [&](uint32_t j) TARVO_AVX512 __attribute__((always_inline)) {
        const uint8_t *p = in + base_of(j);
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + LANES));
        const __m512i hbytes = _mm512_inserti64x4(_mm512_broadcast_i32x4(b0), _mm256_broadcastsi128_si256(b1), 1);
        const __m512i h = _mm512_and_si512(
            _mm512_madd_epi16(_mm512_madd_epi16(_mm512_shuffle_epi8(hbytes, hshuf), hash_prod), hash_prod), vmask);
        _mm512_store_si512(hk_bufs[j % 2], h);
    };
    auto probe = [&](uint32_t j, bool pair) TARVO_AVX512 __attribute__((always_inline)) {
        uint32_t *hk = hk_bufs[j % 2];
        // Read back lane by lane: cheaper than taking the lanes out of the vector.
        asm("" : "+m"(*reinterpret_cast<uint32_t(*)[16]>(hk)));
        const __m512i q = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(s + base_of(j))), lanes);
        const __m256i words0 = probe_group(hk, _mm512_castsi512_si256(q), table);
        const __m256i words1 = pair ? probe_group(hk + LANES, _mm512_extracti64x4_epi64(q, 1), table)
                                          : _mm512_extracti64x4_epi64(_mm512_sub_epi32(q, _mm512_set1_epi32(1)), 1);
        return _mm512_inserti64x4(_mm512_castsi256_si512(words0), words1, 1);
    };
    struct loaded {
        __m512i x, c0, c1;
    };
    // Invariant: a step at base reads bytes base - 1 to base + 23 and the 8
    // bytes at each candidate, all inside the chunk or its history, since
    // base + 7 <= n <= input_size - 281.
    alignas(64) int32_t o_bufs[2][16];
    auto offsets = [&](uint32_t j, __m512i words) TARVO_AVX512 __attribute__((always_inline)) {
        const __m512i q = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(s + base_of(j))), lanes);
        // x = (q - 1 - candidate) & dist_mask; the table word's upper half
        // only touches bits the mask clears.
        const __m512i x = _mm512_andnot_si512(_mm512_sub_epi32(words, q), dmask);
        _mm512_store_si512(o_bufs[j % 2], _mm512_sub_epi32(back_one, x));
        return x;
    };
    // Invariant: a step at base reads bytes base - 1 to base + 23 and the 8
    // bytes at each candidate, all inside the chunk or its history, since
    // base + 7 <= n <= input_size - 281.
    auto load = [&](uint32_t j, __m512i x) TARVO_AVX512 __attribute__((always_inline)) {
        const uint8_t *p = in + base_of(j);
        int32_t *o = o_bufs[j % 2];
        asm("" : "+m"(*reinterpret_cast<int32_t(*)[16]>(o)));
        auto ld = [&](int k) { uint64_t v; std::memcpy(&v, p + o[k], 8); return static_cast<long long>(v); };
        return loaded{x, _mm512_setr_epi64(ld(0), ld(1), ld(2), ld(3), ld(4), ld(5), ld(6), ld(7)),
                      _mm512_setr_epi64(ld(8), ld(9), ld(10), ld(11), ld(12), ld(13), ld(14), ld(15))};
    };
    auto finish = [&](uint32_t j, const loaded &g, bool pair) TARVO_AVX512 __attribute__((always_inline)) {
        const uint32_t base = base_of(j);
        const uint8_t *p = in + base;
        const __m512i bytes0 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        const __m512i bytes1 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + LANES)));
        const __m512i d0 = _mm512_xor_si512(_mm512_shuffle_epi8(bytes0, sshuf), _mm512_shuffle_epi8(g.c0, qshuf));
        const __m512i d1 = _mm512_xor_si512(_mm512_shuffle_epi8(bytes1, sshuf), _mm512_shuffle_epi8(g.c1, qshuf));
        const __m512i lz = _mm512_permutex2var_epi32(_mm512_lzcnt_epi64(d0), halves, _mm512_lzcnt_epi64(d1));
        const __m512i ll = _mm512_add_epi32(_mm512_srli_epi32(lz, 3), len_offset);

        // Entries base-1 to base+14: each one's length against its successor's.
        const __m512i e_ll = _mm512_alignr_epi32(ll, prev_ll, 15);
        const __m512i e_x = _mm512_alignr_epi32(g.x, prev_x, 15);
        const __mmask16 is_match =
            _mm512_mask_cmple_epi32_mask(_mm512_cmpgt_epi32_mask(e_ll, shortest), ll, e_ll);

        // Distance symbol: e = (highest set bit of x) - 1, 0 for x below 2;
        // the symbol is 2e plus the two bits of x from bit e on, and the
        // extra value the bits below.
        const __m512i e = _mm512_subs_epu16(thirty, _mm512_lzcnt_epi32(e_x));
        const __m512i top = _mm512_srlv_epi32(e_x, e);
        const __m512i sym = _mm512_add_epi32(_mm512_add_epi32(e, e), top);
        const __m512i extra = _mm512_sub_epi32(e_x, _mm512_sllv_epi32(top, e));
        const __m512i match_word =
            _mm512_ternarylogic_epi32(e_ll, _mm512_slli_epi32(sym, 10), _mm512_slli_epi32(extra, 19), 0xFE);
        const __m512i lits = _mm512_or_si512(
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 1))), lit_base);
        const __m512i entries = _mm512_mask_blend_epi32(is_match, lits, match_word);
        if (pair) {
            _mm512_storeu_si512(matches + base - 1, entries);
            prev_ll = ll;
            prev_x = g.x;
        } else {
            _mm512_mask_storeu_epi32(matches + base - 1, 0x00FF, entries);
            // The last position of the group into lane 15.
            prev_ll = _mm512_alignr_epi32(ll, ll, 8);
            prev_x = _mm512_alignr_epi32(g.x, g.x, 8);
        }
    };

    // Turn j hashes step j + 3, makes the table accesses of step j + 2 (so
    // the table is still read and written step after step, in position
    // order), the offsets of step j + 1, the loads of step j and the entries
    // of step j - 1. (One stage fewer measured about 8% slower on the man
    // pages, two fewer 20%.) The turns in between, where every stage runs
    // on a pair of groups, go without the tests of the first and last ones,
    // two per round: each stage's buffer (j % 2) is then a constant, and the
    // carried vectors are renamed rather than moved. That took about a fifth
    // off the builder's time on every corpus file.
    __m512i words = _mm512_setzero_si512(), x = _mm512_setzero_si512();
    loaded g{x, x, x};
    const int32_t ns = static_cast<int32_t>(steps);
    auto turn = [&](int32_t j, bool steady) TARVO_AVX512 __attribute__((always_inline)) {
        if (steady || j + 3 < ns)
            hash(static_cast<uint32_t>(j + 3));
        __m512i words_next = words;
        if (steady || (j + 2 >= 0 && j + 2 < ns))
            words_next = probe(static_cast<uint32_t>(j + 2), steady || pair_at(static_cast<uint32_t>(j + 2)));
        __m512i x_next = x;
        if (steady || (j + 1 >= 0 && j + 1 < ns))
            x_next = offsets(static_cast<uint32_t>(j + 1), words);
        loaded g_next = g;
        if (steady || j >= 0)
            g_next = load(static_cast<uint32_t>(j), x);
        if (steady || j >= 1)
            finish(static_cast<uint32_t>(j - 1), g, steady || pair_at(static_cast<uint32_t>(j - 1)));
        g = g_next;
        words = words_next;
        x = x_next;
    };
    int32_t j = -3;
    for (; j < 1; j++)
        turn(j, false);
    for (int32_t i = 0; 2 * i + 5 < ns; i++) {
        turn(1 + 2 * i, true);
        turn(2 + 2 * i, true);
        j = 3 + 2 * i;
    }
    for (; j + 3 < ns; j++)
        turn(j, true);
    for (; j < ns; j++)
        turn(j, false);
    finish(steps - 1, g, pair_at(steps - 1));
    const uint32_t last_hash = hk_bufs[(steps - 1) % 2][last_pair ? 15 : 7];
    const __m128i top_ll = _mm512_extracti32x4_epi32(prev_ll, 3), top_x = _mm512_extracti32x4_epi32(prev_x, 3);
    carry->len = static_cast<uint32_t>(_mm_extract_epi32(top_ll, 3)) - LEN_OFFSET;
    carry->dist = static_cast<uint32_t>(_mm_extract_epi32(top_x, 3)) + 1;
    carry->hash = last_hash;
}

namespace {

constexpr int64_t SHORT_FILL = 40;          // long matches filled by a fixed count of groups

// The fill of a fresh long match of length len at m[0] with avail map
// entries from m on, sixteen entries per step: entry j takes
// word | min(f, 512), f = len - j + 254, when f is above 256, above its
// lit_len and j is below avail. Entries not taken are not written. Reads
// reach up to 48 entries on, or 32 past the last taken, all inside the map
// and its overflow area.
TARVO_AVX512 __attribute__((always_inline)) inline void fill_fresh(deflate_icf *m, int64_t avail, int64_t len,
                                                                   uint32_t word)
{
    const __m512i dist_word = _mm512_set1_epi32(static_cast<int32_t>(word));
    const __m512i len_mask = _mm512_set1_epi32(0x3FF), step = _mm512_set1_epi32(16);
    __m512i f = _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int32_t>(len + 254)), load512(lane_index));
    // f above low is j below avail (and f above 256).
    const __m512i low = _mm512_set1_epi32(static_cast<int32_t>(std::max<int64_t>(256, len + 254 - avail)));
    auto tested = [&](deflate_icf *g, __m512i fill) TARVO_AVX512 __attribute__((always_inline)) {
        const __m512i cur = _mm512_loadu_si512(g);
        const __mmask16 take = _mm512_cmpgt_epi32_mask(f, _mm512_max_epi32(_mm512_and_si512(cur, len_mask), low));
        _mm512_mask_storeu_epi32(g, take, fill);
    };
    if (len <= SHORT_FILL) {
        // A fixed count of tested steps: their number would be a branch
        // that no predictor gets right. (f stays below 512.)
        for (int g = 0; g < 3; g++) {
            tested(m + 16 * g, _mm512_or_si512(f, dist_word));
            f = _mm512_sub_epi32(f, step);
        }
        return;
    }
    // Entries with f above 262 are taken untested (no map entry is above
    // 262); the rest that can be taken (f 257 to 262) lie in the two steps
    // from the last whole one.
    const __m512i max_len = _mm512_set1_epi32(512);
    const int64_t sure = std::min(len - 8, avail);
    int64_t i = 0;
    for (; i + 16 <= sure; i += 16) {
        _mm512_storeu_si512(m + i, _mm512_or_si512(_mm512_min_epi32(f, max_len), dist_word));
        f = _mm512_sub_epi32(f, step);
    }
    for (int g = 0; g < 2; g++) {
        tested(m + i + 16 * g, _mm512_or_si512(_mm512_min_epi32(f, max_len), dist_word));
        f = _mm512_sub_epi32(f, step);
    }
}

#define TARVO_ICF_SCAN_TARGET TARVO_AVX512
#include "tarvo_icf_scan_long.h"
#undef TARVO_ICF_SCAN_TARGET

} // namespace

// The scan of tarvo_icf_scan_long.h with the fills above.
TARVO_AVX512 int64_t scan_fresh_long_avx512(const uint8_t *in, int64_t n, int64_t bound, deflate_icf *matches,
                                            const uint64_t *marks)
{
    return scan_fresh_long(in, n, bound, matches, marks);
}

TARVO_AVX512 uint64_t mark_long_entries_avx512(const deflate_icf *m)
{
    const __m512i len_mask = _mm512_set1_epi32(0x3FF), long_mark = _mm512_set1_epi32(261);
    uint64_t bits = 0;
    for (int j = 0; j < 4; j++) {
        const __m512i e = _mm512_and_si512(_mm512_loadu_si512(m + 16 * j), len_mask);
        bits |= static_cast<uint64_t>(_mm512_cmpgt_epi32_mask(e, long_mark)) << (16 * j);
    }
    return bits;
}

} // namespace tarvo

#endif // TARVO_X86_KERNELS
