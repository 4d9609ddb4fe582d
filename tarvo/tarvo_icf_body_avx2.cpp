// tarvo_icf_body_avx2.cpp - the level-3 map builder and long-match fill with
// 256-bit vectors, eight positions or entries per step.
//
// The map builder hashes eight positions at once (two multiply-add rounds of
// the same shuffled 4-byte words the scalar form reads), loads their table
// words lane by lane (eight plain loads beat a 32-bit gather on the
// processors measured), measures all eight 8-byte candidates with one gather
// and one byte comparison per four lanes, and forms the distance symbols with
// a float conversion as highest-set-bit. Only the table writes go lane by lane, in
// position order, so the table and the map are those of the portable form in
// tarvo_icf_body.cpp, which the tests run side by side with this one.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

#ifdef TARVO_HAS_SSE42_PATH

namespace {

constexpr uint32_t LANES = 8;

// Per-lane byte offsets forming the hash words of positions 0-3 (low half,
// loaded from byte 0) and 4-7 (high half, loaded from byte 4).
alignas(32) constexpr uint8_t datas_shuf[32] = {0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,
                                                0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6};
// The 8-byte strings of two consecutive positions from 16 loaded bytes.
alignas(32) constexpr uint8_t qword_shuf[32] = {0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 8,
                                                0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 8};

__attribute__((target("avx2"))) inline __m256i load_shuffled(const uint8_t *lo, const uint8_t *hi,
                                                               const uint8_t *shuf)
{
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(hi),
                                          reinterpret_cast<const __m128i *>(lo));
    return _mm256_shuffle_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i *>(shuf)));
}

// Leading equal bytes (0-8) of each 64-bit lane pair: the bytes below the
// first difference are all-ones after (t & -t) - 1, and their sum over the
// lane is 255 per byte.
__attribute__((target("avx2"))) inline __m256i equal_prefix64(__m256i a, __m256i b)
{
    const __m256i diff = _mm256_xor_si256(_mm256_cmpeq_epi8(a, b), _mm256_set1_epi8(-1));
    const __m256i low = _mm256_and_si256(diff, _mm256_sub_epi64(_mm256_setzero_si256(), diff));
    const __m256i below = _mm256_sub_epi64(low, _mm256_set1_epi64x(1));
    return _mm256_sad_epu8(below, _mm256_setzero_si256());   // 255 * count
}

// Plain loads in place of a gather, which is slow on some processors.
__attribute__((target("avx2"))) inline __m256i gather_words(const uint16_t *table, const uint32_t *hk)
{
    uint32_t w[LANES];
    for (uint32_t k = 0; k < LANES; k++)
        std::memcpy(&w[k], table + hk[k], 4);
    return _mm256_setr_epi32(static_cast<int32_t>(w[0]), static_cast<int32_t>(w[1]), static_cast<int32_t>(w[2]),
                             static_cast<int32_t>(w[3]), static_cast<int32_t>(w[4]), static_cast<int32_t>(w[5]),
                             static_cast<int32_t>(w[6]), static_cast<int32_t>(w[7]));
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
    const __m256i increment = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i dmask = _mm256_set1_epi32(static_cast<int32_t>(dist_mask & 0xFFFF));
    const __m256i ones = _mm256_set1_epi32(1);
    const __m256i low_word = _mm256_set1_epi32(0xFFFF);
    const __m256i drot_left = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    const __m256i pack_lanes = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i shortest_matches = _mm256_set1_epi32(3);
    const __m256i twofiftyfour = _mm256_set1_epi32(static_cast<int32_t>(LEN_OFFSET));
    const __m256i null_dist_syms = _mm256_set1_epi32(static_cast<int32_t>(ICF_LIT_WORD_BASE));

    // The previous group's values rotated one lane up: lane 0 then holds the
    // position just before the current group.
    __m256i prev_len = _mm256_set1_epi32(static_cast<int32_t>(carry->len));
    __m256i prev_dist = _mm256_set1_epi32(static_cast<int32_t>(carry->dist));
    alignas(32) uint32_t hk[LANES], tw[LANES];
    hk[LANES - 1] = carry->hash;

    // Invariant: a group at base reads bytes base - 1 to base + 19 and the
    // 8 bytes at each candidate, all inside the chunk or its history, since
    // base + 7 <= n <= input_size - 281.
    for (uint32_t base = 1; base < n + 1; base += LANES) {
        const uint8_t *p = in + base;
        __m256i h = load_shuffled(p, p + 4, datas_shuf);
        h = _mm256_madd_epi16(_mm256_madd_epi16(h, hash_prod), hash_prod);
        h = _mm256_and_si256(h, vmask);
        // All reads of a group precede its writes. A 32-bit word read at the
        // last entry reaches 2 bytes past the table, still inside the buffer.
        _mm256_store_si256(reinterpret_cast<__m256i *>(hk), h);
        const __m256i words = gather_words(table, hk);
        const uint32_t pos = s + base;
        const __m256i posv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(pos - 1)), increment);
        // Each lane's 32-bit word: its position, then the entry behind as it
        // was before the group. Written lane by lane in position order; at
        // the table's last entry only the position is written.
        const __m256i upper_word = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
        const __m256i new_words = _mm256_or_si256(_mm256_and_si256(words, upper_word),
                                                  _mm256_and_si256(_mm256_add_epi32(posv, ones), low_word));
        _mm256_store_si256(reinterpret_cast<__m256i *>(tw), new_words);
        // The lanes are read back from memory: cheaper than extracting them
        // from the vectors one by one.
        asm("" : : "m"(hk), "m"(tw) : "memory");
        const __m256i at_last = _mm256_cmpeq_epi32(h, _mm256_set1_epi32(LVL3_HASH_SIZE - 1));
        if (_mm256_testz_si256(at_last, at_last)) {
            for (uint32_t k = 0; k < LANES; k++)
                std::memcpy(table + hk[k], tw + k, 4);
        } else {
            for (uint32_t k = 0; k < LANES; k++) {
                if (hk[k] + 1 < LVL3_HASH_SIZE)
                    std::memcpy(table + hk[k], tw + k, 4);
                else
                    table[hk[k]] = static_cast<uint16_t>(tw[k]);
            }
        }

        const __m256i cand = _mm256_and_si256(words, low_word);
        const __m256i dist = _mm256_add_epi32(_mm256_and_si256(_mm256_sub_epi32(posv, cand), dmask), ones);

        // 8-byte strings of lanes 0-3 and 4-7 and their candidates.
        const __m256i offs = _mm256_sub_epi32(increment, dist);
        const __m256i s03 = load_shuffled(p, p + 2, qword_shuf);
        const __m256i s47 = load_shuffled(p + 4, p + 6, qword_shuf);
        const long long *pb = reinterpret_cast<const long long *>(p);
        const __m256i c03 = _mm256_i32gather_epi64(pb, _mm256_castsi256_si128(offs), 1);
        const __m256i c47 = _mm256_i32gather_epi64(pb, _mm256_extracti128_si256(offs, 1), 1);
        const __m256i l03 = equal_prefix64(s03, c03);
        const __m256i l47 = equal_prefix64(s47, c47);
        __m256i len = _mm256_or_si256(l03, _mm256_slli_epi64(l47, 32));
        len = _mm256_permutevar8x32_epi32(len, pack_lanes);
        len = _mm256_srli_epi32(_mm256_add_epi32(len, _mm256_set1_epi32(8)), 8);

        // Entries base-1 to base+6: each one's length against its successor's.
        const __m256i rot_len = _mm256_permutevar8x32_epi32(len, drot_left);
        const __m256i rot_dist = _mm256_permutevar8x32_epi32(dist, drot_left);
        const __m256i e_len = _mm256_blend_epi32(rot_len, prev_len, 0x01);
        const __m256i e_dist = _mm256_blend_epi32(rot_dist, prev_dist, 0x01);
        prev_len = rot_len;
        prev_dist = rot_dist;
        const __m256i is_match = _mm256_andnot_si256(_mm256_cmpgt_epi32(len, e_len),
                                                     _mm256_cmpgt_epi32(e_len, shortest_matches));

        // Distance symbol: x = dist - 1, e = (highest set bit of x) - 1 from
        // the float exponent; distances 1 and 2 are their own symbols.
        const __m256i x = _mm256_sub_epi32(e_dist, ones);
        const __m256i expo = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(x)), 23);
        const __m256i e = _mm256_sub_epi32(expo, _mm256_set1_epi32(128));
        const __m256i small = _mm256_cmpgt_epi32(_mm256_set1_epi32(3), e_dist);
        __m256i sym = _mm256_add_epi32(_mm256_add_epi32(e, e), _mm256_srlv_epi32(x, e));
        __m256i extra = _mm256_and_si256(x, _mm256_sub_epi32(_mm256_sllv_epi32(ones, e), ones));
        sym = _mm256_blendv_epi8(sym, x, small);
        extra = _mm256_andnot_si256(small, extra);
        const __m256i match_word =
            _mm256_or_si256(_mm256_add_epi32(e_len, twofiftyfour),
                            _mm256_or_si256(_mm256_slli_epi32(sym, 10), _mm256_slli_epi32(extra, 19)));
        const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p - 1)));
        const __m256i lit_word = _mm256_add_epi32(bytes, null_dist_syms);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(matches + base - 1),
                            _mm256_blendv_epi8(lit_word, match_word, is_match));
    }
    carry->len = static_cast<uint32_t>(_mm256_extract_epi32(prev_len, 0));
    carry->dist = static_cast<uint32_t>(_mm256_extract_epi32(prev_dist, 0));
    carry->hash = hk[LANES - 1];
}

__attribute__((target("avx2"))) void fill_long_match_avx2(deflate_icf *m, int64_t avail, int64_t len, uint32_t word)
{
    const __m256i increment = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i len_mask = _mm256_set1_epi32(0x3FF);
    const __m256i twofiftysix = _mm256_set1_epi32(256);
    const __m256i max_len = _mm256_set1_epi32(512);
    const __m256i vect_size = _mm256_set1_epi32(LANES);
    const __m256i dist_word = _mm256_set1_epi32(static_cast<int32_t>(word));
    // f of the group's eight entries, stepped down by 8 per group.
    __m256i f = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(len + 254)), increment);
    // Invariant: a group reads and writes entries i to i+7 with i < avail;
    // lanes at avail and beyond are stored back unchanged (they lie inside
    // the map's overflow area). Whole groups first, then the last one with
    // its lanes limited.
    int64_t i = 0;
    for (; i + LANES < avail; i += LANES) {
        __m256i *g = reinterpret_cast<__m256i *>(m + i);
        const __m256i cur = _mm256_loadu_si256(g);
        const __m256i take = _mm256_and_si256(_mm256_cmpgt_epi32(f, _mm256_and_si256(cur, len_mask)),
                                              _mm256_cmpgt_epi32(f, twofiftysix));
        const __m256i fill = _mm256_or_si256(_mm256_min_epi32(f, max_len), dist_word);
        _mm256_storeu_si256(g, _mm256_blendv_epi8(cur, fill, take));
        if (_mm256_testz_si256(take, take))
            return;
        f = _mm256_sub_epi32(f, vect_size);
    }
    __m256i *g = reinterpret_cast<__m256i *>(m + i);
    const __m256i cur = _mm256_loadu_si256(g);
    const __m256i lanes = _mm256_set1_epi32(static_cast<int32_t>(avail - i));
    __m256i take = _mm256_and_si256(_mm256_cmpgt_epi32(f, _mm256_and_si256(cur, len_mask)),
                                    _mm256_cmpgt_epi32(f, twofiftysix));
    take = _mm256_and_si256(take, _mm256_cmpgt_epi32(lanes, increment));
    const __m256i fill = _mm256_or_si256(_mm256_min_epi32(f, max_len), dist_word);
    _mm256_storeu_si256(g, _mm256_blendv_epi8(cur, fill, take));
}

__attribute__((target("avx2"))) uint32_t count_equal_bytes_avx2(const uint8_t *a, const uint8_t *b, uint32_t max)
{
    uint32_t n = 0;
    while (n + 32 <= max) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + n));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + n));
        const uint32_t ne = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
        if (ne)
            return n + static_cast<uint32_t>(__builtin_ctz(ne));
        n += 32;
    }
    return n + count_equal_bytes(a + n, b + n, max - n);
}

__attribute__((target("avx2"))) uint32_t long_marks_avx2(const deflate_icf *group)
{
    const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(group));
    const __m256i lit_len = _mm256_and_si256(cur, _mm256_set1_epi32(0x3FF));
    const __m256i mark = _mm256_cmpgt_epi32(lit_len, _mm256_set1_epi32(261));
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(mark)));
}

#endif
