// SPDX-License-Identifier: MIT
// tarvo_icf_body_avx2.cpp - the level-3 map builder and long-match fill with
// 256-bit vectors, eight positions or entries per step.
//
// The map builder takes the 16 bytes at a group's first position and
// shuffles from them the eight hash words (two multiply-add rounds) and the
// eight 8-byte strings, loads the table words lane by lane (eight plain loads
// beat a 32-bit gather on the processors measured), measures all eight
// candidates with two 64-bit gathers and one byte comparison per four lanes,
// and forms the distance symbols with a float conversion as highest-set-bit.
// Only the table accesses go lane by lane, the writes in position order, so
// the table and the map are those of the portable form in
// tarvo_icf_body.cpp, which the tests run side by side with this one.
// The loop is software-pipelined: each step hashes the group after next
// (stored a step before it is read back), does the table accesses and
// candidate loads of the next group, and only then measures the current
// one, so one group's load latency is spent on another's arithmetic.
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

#ifdef TARVO_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarvo {

namespace {

constexpr uint32_t LANES = 8;
constexpr int64_t FILL_MIN_LIT_LEN = 256;   // fills keep lengths of 3 and more (lit_len > 256)
constexpr int64_t SHORT_FILL = 40;          // long matches filled by a fixed count of groups

// Lanes hold the positions of a group in the order 0 2 4 6 1 3 5 7, so
// the lengths of the even and odd positions, one 64-bit lane each, pair up
// into positions 0-7 in order. Shuffles of the 16 bytes at a group's first
// position, loaded into both halves: the hash words in lane order, and the
// 8-byte strings of positions 0 2 4 6 and of 1 3 5 7, two per half.
alignas(32) constexpr uint8_t hash_shuf[32] = {0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9,
                                               1, 2, 3, 4, 3, 4, 5, 6, 5, 6, 7, 8, 7, 8, 9, 10};
alignas(32) constexpr uint8_t str_even_shuf[32] = {0, 1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7, 8, 9,
                                                   4, 5, 6, 7, 8, 9, 10, 11, 6, 7, 8, 9, 10, 11, 12, 13};
alignas(32) constexpr uint8_t str_odd_shuf[32] = {1, 2, 3, 4, 5, 6, 7, 8, 3, 4, 5, 6, 7, 8, 9, 10,
                                                  5, 6, 7, 8, 9, 10, 11, 12, 7, 8, 9, 10, 11, 12, 13, 14};
// The lane of position j (0-7).
constexpr uint32_t lane_of(uint32_t j) { return j % 2 ? 4 + j / 2 : j / 2; }

// The map builder's constant vectors, kept in memory so the loop can take
// them as operands rather than rebuild them.
using lanes8 = std::array<int32_t, 8>;
struct alignas(32) map_constants {
    lanes8 last_entry, lane_pos, back_one, lanes_up, x_up, to_lit_len, shortest_match, exponent_one,
        lit_base, step, one64, increment, max_len, len_mask;
};
constexpr lanes8 all8(int32_t v) { return {v, v, v, v, v, v, v, v}; }
constexpr map_constants map_consts = {
    all8(LVL3_HASH_SIZE - 1),
    // The position of each lane in its group.
    {0, 2, 4, 6, 1, 3, 5, 7},
    // Position j's candidate string starts at p + j - 1 - x, x being
    // distance - 1.
    {-1, 1, 3, 5, 0, 2, 4, 6},
    // Lengths (in position order) and x (in lane order) moved to position
    // order one up: lane 0 then takes the position before the group.
    {7, 0, 1, 2, 3, 4, 5, 6},
    {7, 0, 4, 1, 5, 2, 6, 3},
    // (255 * len + 8 + 254 * 256) >> 8 is len + 254, its lit_len.
    all8(8 + static_cast<int32_t>(LEN_OFFSET) * 256),
    all8(3 + static_cast<int32_t>(LEN_OFFSET)),
    all8(128),
    all8(static_cast<int32_t>(ICF_LIT_WORD_BASE)),
    all8(static_cast<int32_t>(LANES)),
    {1, 0, 1, 0, 1, 0, 1, 0},
    // The long-match fill's.
    {0, 1, 2, 3, 4, 5, 6, 7},
    all8(512),
    all8(0x3FF),
};

__attribute__((target("avx2"))) inline __m256i vec(const lanes8 &v)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(v.data()));
}

__attribute__((target("avx2"))) inline __m256i shuffled(__m256i bytes, const uint8_t *shuf)
{
    return _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i *>(shuf)));
}

// 255 times the number of leading equal bytes (0-8) of each 64-bit lane
// pair: eq & ~(eq + 1) keeps just the all-ones bytes below the first
// difference.
__attribute__((target("avx2"))) inline __m256i equal_prefix64(__m256i a, __m256i b)
{
    const __m256i eq = _mm256_cmpeq_epi8(a, b);
    const __m256i below = _mm256_andnot_si256(_mm256_add_epi64(eq, vec(map_consts.one64)), eq);
    return _mm256_sad_epu8(below, _mm256_setzero_si256());
}

inline uint32_t table_word(const uint16_t *table, uint32_t h)
{
    uint32_t w;
    std::memcpy(&w, table + h, 4);
    return w;
}

inline void put_table_word(uint16_t *table, uint32_t h, int32_t w) { std::memcpy(table + h, &w, 4); }

// The writes of a group with a lane at the table's last entry, which gets
// only its 16-bit position. Rare, so kept out of the loop.
__attribute__((target("avx2"), noinline)) void put_words_at_last(uint16_t *table, const uint32_t *hk, __m256i words)
{
    alignas(32) uint32_t tw[LANES];
    _mm256_store_si256(reinterpret_cast<__m256i *>(tw), words);
    for (uint32_t j = 0; j < LANES; j++) {
        const uint32_t k = lane_of(j);
        if (hk[k] + 1 < LVL3_HASH_SIZE)
            std::memcpy(table + hk[k], tw + k, 4);
        else
            table[hk[k]] = static_cast<uint16_t>(tw[k]);
    }
}

} // namespace

namespace {

// What the first half of a group leaves to the second: its 16 bytes, each
// lane's distance - 1 and the 8 bytes at each candidate.
struct group_probe {
    __m256i bytes, x, c_even, c_odd;
};

// The first half of a group at p with positions q and hashes h (also in
// hk): the table reads and writes and the candidate loads.
__attribute__((target("avx2"), always_inline)) inline group_probe probe_group(const uint8_t *p, __m256i q, __m256i h,
                                                                              uint32_t *hk, uint16_t *table,
                                                                              __m256i dmask, __m256i last_entry,
                                                                              __m256i back_one)
{
    const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    asm("" : "+m"(*reinterpret_cast<uint32_t(*)[LANES]>(hk)));
    const uint32_t h0 = hk[0], h1 = hk[1], h2 = hk[2], h3 = hk[3];
    const uint32_t h4 = hk[4], h5 = hk[5], h6 = hk[6], h7 = hk[7];
    // All reads of a group precede its writes. A 32-bit word read at the
    // last entry reaches 2 bytes past the table, still inside the buffer.
    const __m256i words = _mm256_setr_epi32(
        static_cast<int32_t>(table_word(table, h0)), static_cast<int32_t>(table_word(table, h1)),
        static_cast<int32_t>(table_word(table, h2)), static_cast<int32_t>(table_word(table, h3)),
        static_cast<int32_t>(table_word(table, h4)), static_cast<int32_t>(table_word(table, h5)),
        static_cast<int32_t>(table_word(table, h6)), static_cast<int32_t>(table_word(table, h7)));
    // Each lane's 32-bit word: its position, then the entry behind as it
    // was before the group. Written lane by lane in position order; at
    // the table's last entry only the position is written.
    const __m256i new_words = _mm256_blend_epi16(words, q, 0x55);
    const __m256i at_last = _mm256_cmpeq_epi32(h, last_entry);
    if (_mm256_testz_si256(at_last, at_last)) {
        // The lanes are read again: holding all eight costs more.
        asm("" : "+m"(*reinterpret_cast<uint32_t(*)[LANES]>(hk)));
        const __m128i lo = _mm256_castsi256_si128(new_words), hi = _mm256_extracti128_si256(new_words, 1);
        put_table_word(table, hk[0], _mm_cvtsi128_si32(lo));
        put_table_word(table, hk[4], _mm_cvtsi128_si32(hi));
        put_table_word(table, hk[1], _mm_extract_epi32(lo, 1));
        put_table_word(table, hk[5], _mm_extract_epi32(hi, 1));
        put_table_word(table, hk[2], _mm_extract_epi32(lo, 2));
        put_table_word(table, hk[6], _mm_extract_epi32(hi, 2));
        put_table_word(table, hk[3], _mm_extract_epi32(lo, 3));
        put_table_word(table, hk[7], _mm_extract_epi32(hi, 3));
    } else {
        put_words_at_last(table, hk, new_words);
    }
    // x = (q - 1 - candidate) & dist_mask; the table word's upper half
    // only touches bits the mask clears.
    const __m256i x = _mm256_andnot_si256(_mm256_sub_epi32(words, q), dmask);
    const __m256i offs = _mm256_sub_epi32(back_one, x);
    const long long *pb = reinterpret_cast<const long long *>(p);
    const __m256i c_even = _mm256_i32gather_epi64(pb, _mm256_castsi256_si128(offs), 1);
    const __m256i c_odd = _mm256_i32gather_epi64(pb, _mm256_extracti128_si256(offs, 1), 1);
    return {bytes, x, c_even, c_odd};
}

} // namespace

__attribute__((target("avx2"))) void gen_icf_map_groups_avx2(const uint8_t *in, uint32_t s, uint32_t n,
                                                             uint16_t *table, uint32_t hash_mask,
                                                             uint32_t dist_mask, deflate_icf *matches,
                                                             map_carry *carry)
{
    const __m256i hash_prod = _mm256_set1_epi32(static_cast<int32_t>(
        (static_cast<uint32_t>(HASH_MAD_HIGH_MULT) << 16) | (static_cast<uint32_t>(HASH_MAD_LOW_MULT) & 0xFFFF)));
    const __m256i vmask = _mm256_set1_epi32(static_cast<int32_t>(hash_mask));
    const __m256i dmask = _mm256_set1_epi32(static_cast<int32_t>(dist_mask & 0xFFFF));
    // Hidden from constant folding, which would rebuild the values in the
    // loop instead of taking them from memory.
    const map_constants *c = &map_consts;
    asm("" : "+r"(c));
    const __m256i last_entry = vec(c->last_entry);
    const __m256i back_one = vec(c->back_one);
    const __m256i step = vec(c->step);

    auto hashes = [&](const uint8_t *p) __attribute__((target("avx2"))) {
        const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        const __m256i h = shuffled(bytes, hash_shuf);
        return _mm256_and_si256(_mm256_madd_epi16(_mm256_madd_epi16(h, hash_prod), hash_prod), vmask);
    };

    // The group's positions; lit_len and distance - 1 of the previous
    // group's last position in lane 0.
    __m256i q = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(s + 1)), vec(c->lane_pos));
    __m256i prev_len = _mm256_set1_epi32(static_cast<int32_t>(carry->len + LEN_OFFSET));
    __m256i prev_x = _mm256_set1_epi32(static_cast<int32_t>(carry->dist - 1));

    // The second half of a group: lengths, the lazy rule and the entries.
    auto finish_group = [&](uint32_t base, const group_probe &g) __attribute__((target("avx2"))) {
        const uint8_t *p = in + base;
        const __m256i l_even = equal_prefix64(shuffled(g.bytes, str_even_shuf), g.c_even);
        const __m256i l_odd = equal_prefix64(shuffled(g.bytes, str_odd_shuf), g.c_odd);
        __m256i len = _mm256_or_si256(l_even, _mm256_slli_epi64(l_odd, 32));
        len = _mm256_srli_epi32(_mm256_add_epi32(len, vec(c->to_lit_len)), 8);

        // Entries base-1 to base+6: each one's length against its successor's.
        const __m256i up_len = _mm256_permutevar8x32_epi32(len, vec(c->lanes_up));
        const __m256i up_x = _mm256_permutevar8x32_epi32(g.x, vec(c->x_up));
        const __m256i e_len = _mm256_blend_epi32(up_len, prev_len, 0x01);
        const __m256i e_x = _mm256_blend_epi32(up_x, prev_x, 0x01);
        prev_len = up_len;
        prev_x = up_x;
        const __m256i is_match = _mm256_andnot_si256(_mm256_cmpgt_epi32(len, e_len),
                                                     _mm256_cmpgt_epi32(e_len, vec(c->shortest_match)));

        // Distance symbol: e = (highest set bit of x) - 1 from the float
        // exponent, 0 for x below 2; the symbol is 2e plus the two bits of x
        // from bit e on, and the extra value the bits below.
        const __m256i expo = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(e_x)), 23);
        const __m256i e = _mm256_subs_epu16(expo, vec(c->exponent_one));
        const __m256i top = _mm256_srlv_epi32(e_x, e);
        const __m256i sym = _mm256_add_epi32(_mm256_add_epi32(e, e), top);
        const __m256i extra = _mm256_sub_epi32(e_x, _mm256_sllv_epi32(top, e));
        const __m256i match_word =
            _mm256_or_si256(e_len, _mm256_or_si256(_mm256_slli_epi32(sym, 10), _mm256_slli_epi32(extra, 19)));
        const __m256i lits = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p - 1)));
        const __m256i lit_word = _mm256_or_si256(lits, vec(c->lit_base));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(matches + base - 1),
                            _mm256_blendv_epi8(lit_word, match_word, is_match));
    };

    // Software-pipelined: a group's table accesses and candidate loads are
    // issued before the previous group's lengths and entries are made, and
    // its hashes one group earlier still, so the long latency of the loads
    // overlaps the arithmetic around it.
    // Invariant: a group at base reads bytes base - 1 to base + 15 and the
    // 8 bytes at each candidate, all inside the chunk or its history, since
    // base + 7 <= n <= input_size - 281; the hashes of the group after the
    // last read up to base + 23.
    // The hashes of a group are stored a step before they are read back.
    alignas(32) uint32_t hk_bufs[2][LANES];
    uint32_t *hk = hk_bufs[0];
    _mm256_store_si256(reinterpret_cast<__m256i *>(hk_bufs[0]), hashes(in + 1));
    _mm256_store_si256(reinterpret_cast<__m256i *>(hk_bufs[1]), hashes(in + 1 + LANES));
    group_probe g = probe_group(in + 1, q, _mm256_load_si256(reinterpret_cast<const __m256i *>(hk)), hk, table,
                                dmask, last_entry, back_one);
    auto turn = [&](uint32_t base, uint32_t *now, uint32_t *after) __attribute__((target("avx2"), always_inline)) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(after), hashes(in + base + LANES));
        q = _mm256_add_epi32(q, step);
        const group_probe next = probe_group(in + base, q, _mm256_load_si256(reinterpret_cast<const __m256i *>(now)),
                                             now, table, dmask, last_entry, back_one);
        finish_group(base - LANES, g);
        g = next;
    };
    // Two groups per round, each with its hash buffer known by name.
    uint32_t base = 1 + LANES;
    for (; base + LANES < n + 1; base += 2 * LANES) {
        turn(base, hk_bufs[1], hk_bufs[0]);
        turn(base + LANES, hk_bufs[0], hk_bufs[1]);
    }
    hk = hk_bufs[0];
    if (base < n + 1) {
        turn(base, hk_bufs[1], hk_bufs[0]);
        hk = hk_bufs[1];
    }
    finish_group(n + 1 - LANES, g);
    const uint32_t last_hash = hk[LANES - 1];
    carry->len = static_cast<uint32_t>(_mm256_cvtsi256_si32(prev_len)) - LEN_OFFSET;
    carry->dist = static_cast<uint32_t>(_mm256_cvtsi256_si32(prev_x)) + 1;
    carry->hash = last_hash;
}

__attribute__((target("avx2"))) void fill_long_match_avx2(deflate_icf *m, int64_t avail, int64_t len, uint32_t word)
{
    const __m256i increment = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i len_mask = _mm256_set1_epi32(0x3FF);
    const __m256i twofiftysix = _mm256_set1_epi32(256);
    const __m256i max_len = _mm256_set1_epi32(512);
    const __m256i vect_size = _mm256_set1_epi32(LANES);
    const __m256i dist_word = _mm256_set1_epi32(static_cast<int32_t>(word));
    // f of the group's eight entries, stepped down by 8 per group. An entry
    // is taken when f is above both its lit_len and 256: above their max.
    __m256i f = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(len + 254)), increment);
    // Invariant: a group reads and writes entries i to i+7 with i < avail;
    // lanes at avail and beyond are stored back unchanged (they lie inside
    // the map's overflow area). Whole groups first, then the last one with
    // its lanes limited.
    int64_t i = 0;
    for (; i + LANES < avail; i += LANES) {
        __m256i *g = reinterpret_cast<__m256i *>(m + i);
        const __m256i cur = _mm256_loadu_si256(g);
        const __m256i take = _mm256_cmpgt_epi32(f, _mm256_max_epi32(_mm256_and_si256(cur, len_mask), twofiftysix));
        const __m256i fill = _mm256_or_si256(_mm256_min_epi32(f, max_len), dist_word);
        _mm256_storeu_si256(g, _mm256_blendv_epi8(cur, fill, take));
        if (_mm256_testz_si256(take, take))
            return;
        f = _mm256_sub_epi32(f, vect_size);
    }
    __m256i *g = reinterpret_cast<__m256i *>(m + i);
    const __m256i cur = _mm256_loadu_si256(g);
    const __m256i lanes = _mm256_set1_epi32(static_cast<int32_t>(avail - i));
    __m256i take = _mm256_cmpgt_epi32(f, _mm256_max_epi32(_mm256_and_si256(cur, len_mask), twofiftysix));
    take = _mm256_and_si256(take, _mm256_cmpgt_epi32(lanes, increment));
    const __m256i fill = _mm256_or_si256(_mm256_min_epi32(f, max_len), dist_word);
    _mm256_storeu_si256(g, _mm256_blendv_epi8(cur, fill, take));
}

namespace {

// The fill of a fresh long match of length len at m[0] with avail map
// entries from m on.
__attribute__((target("avx2"), always_inline)) inline void fill_fresh(deflate_icf *m, int64_t avail, int64_t len,
                                                                      uint32_t word)
{
    const map_constants *c = &map_consts;
    asm("" : "+r"(c));
    const __m256i dist_word = _mm256_set1_epi32(static_cast<int32_t>(word));
    const __m256i max_len = vec(c->max_len), step = vec(c->step), len_mask = vec(c->len_mask);
    __m256i f = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(len + 254)), vec(c->increment));
    // f above the entry's lit_len (at most 262) covers f above 262; f above
    // len + 254 - avail is j below avail. Lanes not taken are stored back
    // unchanged: every group written lies inside the map and its overflow
    // area.
    const __m256i low = _mm256_set1_epi32(static_cast<int32_t>(std::max<int64_t>(FILL_MIN_LIT_LEN, len + 254 - avail)));
    if (len <= SHORT_FILL) {
        // A fixed count of tested groups: their number would be a branch
        // that no predictor gets right.
        for (int g = 0; g < static_cast<int>(SHORT_FILL / LANES); g++) {
            __m256i *p = reinterpret_cast<__m256i *>(m + g * LANES);
            const __m256i cur = _mm256_loadu_si256(p);
            const __m256i take = _mm256_cmpgt_epi32(f, _mm256_max_epi32(_mm256_and_si256(cur, len_mask), low));
            _mm256_storeu_si256(p, _mm256_blendv_epi8(cur, _mm256_or_si256(f, dist_word), take));
            f = _mm256_sub_epi32(f, step);
        }
        return;
    }
    // Entries with f above 262 are taken untested; the rest that can be
    // taken (f 257 to 262) lie in the two groups from the last whole one.
    const int64_t sure = std::min(len - 8, avail);
    int64_t i = 0;
    for (; i + LANES <= sure; i += LANES) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(m + i), _mm256_or_si256(_mm256_min_epi32(f, max_len), dist_word));
        f = _mm256_sub_epi32(f, step);
    }
    for (int g = 0; g < 2; g++) {
        __m256i *p = reinterpret_cast<__m256i *>(m + i + g * LANES);
        const __m256i cur = _mm256_loadu_si256(p);
        const __m256i take = _mm256_cmpgt_epi32(f, _mm256_max_epi32(_mm256_and_si256(cur, len_mask), low));
        const __m256i fill = _mm256_or_si256(_mm256_min_epi32(f, max_len), dist_word);
        _mm256_storeu_si256(p, _mm256_blendv_epi8(cur, fill, take));
        f = _mm256_sub_epi32(f, step);
    }
}

#define TARVO_ICF_SCAN_TARGET __attribute__((target("avx2")))
#include "tarvo_icf_scan_long.h"
#undef TARVO_ICF_SCAN_TARGET

} // namespace

__attribute__((target("avx2"))) int64_t scan_fresh_long_avx2(const uint8_t *in, int64_t n, int64_t bound,
                                                             deflate_icf *matches, const uint64_t *marks)
{
    return scan_fresh_long(in, n, bound, matches, marks);
}

__attribute__((target("avx2"))) uint32_t count_equal_bytes_avx2(const uint8_t *a, const uint8_t *b, uint32_t max)
{
    return equal_bytes(a, b, max);
}

__attribute__((target("avx2"))) uint64_t mark_long_entries_avx2(const deflate_icf *m)
{
    const __m256i len_mask = _mm256_set1_epi32(0x3FF);
    const __m256i long_mark = _mm256_set1_epi32(261);
    __m256i q[8];
    for (int j = 0; j < 8; j++) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m + 8 * j));
        q[j] = _mm256_cmpgt_epi32(_mm256_and_si256(e, len_mask), long_mark);
    }
    // Packing works within 128-bit halves: the dword order 0-3 of q0, q1,
    // q2, q3 in the low half and 4-7 in the high half is put right by one
    // final dword permutation of the packed bytes.
    const __m256i w01 = _mm256_packs_epi32(q[0], q[1]), w23 = _mm256_packs_epi32(q[2], q[3]);
    const __m256i w45 = _mm256_packs_epi32(q[4], q[5]), w67 = _mm256_packs_epi32(q[6], q[7]);
    const __m256i b03 = _mm256_packs_epi16(w01, w23), b47 = _mm256_packs_epi16(w45, w67);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const uint32_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permutevar8x32_epi32(b03, order)));
    const uint32_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permutevar8x32_epi32(b47, order)));
    return lo | static_cast<uint64_t>(hi) << 32;
}

} // namespace tarvo

#endif // TARVO_X86_KERNELS
