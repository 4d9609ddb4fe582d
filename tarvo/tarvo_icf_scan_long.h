// SPDX-License-Identifier: MIT
// tarvo_icf_scan_long.h - the level-3 scan of fresh long matches, written
// once for the AVX2 and AVX-512 bodies so the two cannot drift apart.
//
// A body includes it inside its own anonymous namespace, after it has
// defined TARVO_ICF_SCAN_TARGET (its target attribute) and
// fill_fresh(m, avail, len, word) for its vector width; the functions here
// then take that body's target and fill, and inline into its entry points.

// Bytes equal at a and b, at most max, 32 per step.
TARVO_ICF_SCAN_TARGET inline uint32_t equal_bytes(const uint8_t *a, const uint8_t *b, uint32_t max)
{
    // The first step apart, its loads straight at a and b: most long
    // matches end inside it.
    if (max < 32)
        return count_equal_bytes(a, b, max);
    {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
        const uint32_t ne = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
        if (ne)
            return static_cast<uint32_t>(__builtin_ctz(ne));
    }
    uint32_t n = 32;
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

// The first mark at or after c if one lies before end, else end or a
// position after it below c + 64. The first step takes the 57 to 64 marks
// from c on out of the bytes from c's: most next marks lie there, so the
// step after a match seldom has to go on to another word (a branch that no
// predictor gets right), and its result is not held back by a clamp to
// end. The marks end with a zero word, so the 8 bytes read lie inside.
TARVO_ICF_SCAN_TARGET inline int64_t next_mark_near(const uint64_t *marks, int64_t c, int64_t end)
{
    uint64_t bits;
    const uint64_t at = static_cast<uint64_t>(c);
    std::memcpy(&bits, reinterpret_cast<const uint8_t *>(marks) + at / 8, 8);
    bits >>= at % 8;
    if (bits)
        return c + __builtin_ctzll(bits);
    return next_mark(marks, c, end);
}

// scan_marked_groups from entry 0, each marked match measured and filled in
// the loop itself: the setup of a call per match cost about as much as its
// fill. The entry of the next mark is read before the fill's stores: a fill
// never reaches the scan's resume point, so that entry is as the map builder
// left it, and read behind the stores (which put back unchanged lanes up to
// 40 entries on) it would make each match wait for the fill before.
TARVO_ICF_SCAN_TARGET __attribute__((always_inline)) inline int64_t
scan_fresh_long(const uint8_t *in, int64_t n, int64_t bound, deflate_icf *matches, const uint64_t *marks)
{
    const int64_t last = n - 7;
    if (last <= 0)
        return 0;
    int64_t groups_end = (last + 7) & ~int64_t{7};
    int64_t k = next_mark(marks, 0, groups_end);
    if (k == groups_end)
        return groups_end;
    uint32_t entry = load_icf(matches + k);
    for (;;) {
        const uint32_t word = entry & ~uint32_t{0x3FF};
        // The candidate as (a - extra) - base, the first part made while
        // the base is loaded (the empty asm keeps compilers from adding
        // base and extra first, one step more after the load).
        const uint8_t *a = in + k + 8;
        const uint8_t *a_less_extra = a - (word >> 19);
        asm("" : "+r"(a_less_extra));
        const uint8_t *b = a_less_extra - rfc_dist_base[(word >> 10) & 0x1FF];
        const int64_t more = equal_bytes(a, b, static_cast<uint32_t>(bound - k - 8));
        const int64_t len = 8 + more;
        // The match's end, one addition after the count (k + 8 is ready).
        const int64_t c = (k + 8) + more;
        if (c >= last) {
            fill_fresh(matches + k, n - k, len, word);
            return last;
        }
        groups_end = c + ((last - c + 7) & ~int64_t{7});
        const int64_t next = next_mark_near(marks, c, groups_end);
        // Entries below n + 64 lie inside the map and its overflow area.
        const uint32_t next_entry = load_icf(matches + next);
        fill_fresh(matches + k, n - k, len, word);
        if (next >= groups_end)
            return groups_end;
        k = next;
        entry = next_entry;
    }
}
