// SPDX-License-Identifier: MIT
// tarvo_icf_body.cpp - the level-3 body: a match map per chunk, long-match
// filling, and a greedy walk from map to records.
//
// Level 3 works in chunks of up to 4096 positions so the map stays in cache.
// The map builder gives every position a candidate (literal, or a 4-8 byte
// match kept only when the next position's is not longer: a one-step lazy
// rule). The second pass measures the 8-byte matches to their full length
// and writes each long match's tail into the entries it covers, so the greedy
// walk simply follows the map. The map outlives the call, so a record buffer
// that fills mid-chunk loses nothing.
//
// These are the scalar forms; the table update rule (a lane writes 32 bits:
// its position and the old value of the next entry) and the group-of-eight
// read-before-write order are those of an eight-lane vector kernel, kept so
// the map is the same whichever form runs.
#include <algorithm>
#include <cstring>

#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

namespace tarvo {

namespace {

constexpr uint32_t MAP_LANES = 8;
constexpr uint32_t LONG_MARK = 261;     // lit_len of a map match of at least 8 bytes is 262
constexpr uint32_t FILL_MIN = 256;      // fills keep lengths of 3 and more (lit_len > 256)
constexpr uint32_t FILL_MAX = 512;      // lit_len of length 258

inline bool is_match(uint32_t lit_len) { return lit_len > 256; }

// Leading equal bytes (0-8) of the 8 bytes at p and p - dist.
inline uint32_t len8(const uint8_t *p, uint32_t dist)
{
    const uint64_t x = load_le_u64(p) ^ load_le_u64(p - dist);
    return x ? static_cast<uint32_t>(__builtin_ctzll(x)) / 8 : 8;
}

// The entry at at + ll + OFF, the address made in one step: compilers add
// the two offsets first, an addition more on the greedy walk's chain. The
// map is not written while it is walked, and ll comes from an entry loaded
// after it was made, so the load needs no memory operand to stay in order.
template <int OFF>
inline uint32_t entry_at(const deflate_icf *at, uint64_t ll)
{
#if defined(__x86_64__)
    uint32_t w;
    asm("movl %c3(%1,%2,4), %0" : "=r"(w) : "r"(at), "r"(ll), "i"(OFF * 4));
    return w;
#else
    return load_icf(at + OFF + ll);
#endif
}

} // namespace

// ---- map builder ----

// The scalar groups: the same reads, writes and entries as the AVX2 kernel.
void gen_icf_map_groups_portable(const uint8_t *in, uint32_t s, uint32_t n, uint16_t *table, uint32_t hash_mask,
                        uint32_t dist_mask, deflate_icf *matches, map_carry *carry)
{
    uint32_t prev_len = carry->len, prev_dist = carry->dist, h = carry->hash;
    for (uint32_t base = 1; base < n + 1; base += MAP_LANES) {
        uint32_t hk[MAP_LANES], cand[MAP_LANES], behind[MAP_LANES];
        // All reads of a group precede its writes: lanes never see each other.
        for (uint32_t k = 0; k < MAP_LANES; k++) {
            hk[k] = compute_hash_mad(hash_input(in + base + k)) & hash_mask;
            cand[k] = table[hk[k]];
            behind[k] = hk[k] + 1 < LVL3_HASH_SIZE ? table[hk[k] + 1] : 0;
        }
        // A lane's 32-bit write also puts back the old value of the entry
        // behind its own, undoing an earlier lane's write there; the entry
        // behind the table's last one does not exist and is left alone.
        for (uint32_t k = 0; k < MAP_LANES; k++) {
            table[hk[k]] = static_cast<uint16_t>(s + base + k);
            if (hk[k] + 1 < LVL3_HASH_SIZE)
                table[hk[k] + 1] = static_cast<uint16_t>(behind[k]);
        }
        // Entry q is a match when its length is 4 or more and the next
        // position's is not longer (the lazy rule).
        for (uint32_t k = 0; k < MAP_LANES; k++) {
            const uint32_t q = base + k - 1;
            const uint32_t dist = ((((s + q) - cand[k]) & 0xFFFF) & dist_mask) + 1;
            const uint32_t len = len8(in + base + k, dist);
            if (prev_len >= 4 && len <= prev_len) {
                const dist_code d = get_dist_code(prev_dist);
                store_icf(matches + q, icf_word(get_len_icf_code(prev_len), d.sym, d.extra));
            } else {
                store_icf(matches + q, ICF_LIT_WORD_BASE + in[q]);
            }
            prev_len = len;
            prev_dist = dist;
        }
        h = hk[MAP_LANES - 1];
    }
    *carry = {prev_len, prev_dist, h};
}

uint64_t gen_icf_map_lh1_04(vexa_zstream *stream, deflate_icf *matches, uint64_t input_size)
{
    return gen_icf_map_lh1_04(stream, matches, input_size, kernels().map_groups);
}

uint64_t gen_icf_map_lh1_04(vexa_zstream *stream, deflate_icf *matches, uint64_t input_size,
                            map_groups_fn groups)
{
    vexa_zstate *st = &stream->internal_state;
    auto *lb = reinterpret_cast<level_buf *>(stream->level_buf);
    uint16_t *table = lb->hash_map.hash_table;
    const uint32_t hash_mask = st->hash_mask;
    const uint32_t dist_mask = st->dist_mask;
    const uint8_t *in = stream->next_in;
    const uint32_t s = stream->total_in;
    const uint32_t n = static_cast<uint32_t>((input_size - VEXA_LOOK_AHEAD + 7) & ~uint64_t{7});

    // Invariant: positions s..s+n are hashed and compared 8 bytes on; n is at
    // most input_size - 281, so every read stays inside the chunk.
    const uint32_t h = compute_hash_mad(hash_input(in)) & hash_mask;
    const uint32_t first = table[h];
    table[h] = static_cast<uint16_t>(s);
    map_carry carry{0, 1, h};
    if (st->has_hist == HIST_NONE) {
        st->has_hist = HIST_VALID;
    } else {
        carry.dist = ((((s - 1) - first) & 0xFFFF) & dist_mask) + 1;
        carry.len = len8(in, carry.dist);
    }

    groups(in, s, n, table, hash_mask, dist_mask, matches, &carry);
    // The position after the map keeps its candidate rather than itself.
    table[carry.hash] = static_cast<uint16_t>(s + n - carry.dist);
    return n;
}

// ---- long matches ----

namespace {

// Bit i of marks set when entry i (< n) is marked long; entries up to
// n + 63 may be read (they lie inside the map and its overflow area).
template <bool Avx2, bool Avx512 = false>
void mark_long_entries(const deflate_icf *m, int64_t n, uint64_t *marks)
{
    for (int64_t i = 0; i < n; i += 64) {
        uint64_t bits = 0;
#ifdef TARVO_X86_KERNELS
        if constexpr (Avx512)
            bits = mark_long_entries_avx512(m + i);
        else if constexpr (Avx2)
            bits = mark_long_entries_avx2(m + i);
        else
#endif
            for (int64_t j = 0; j < 64; j++)
                bits |= uint64_t{m[i + j].lit_len > LONG_MARK} << j;
        if (n - i < 64)
            bits &= (uint64_t{1} << (n - i)) - 1;
        marks[i / 64] = bits;
    }
}

// The fill of a long match of length len at m[0], whose map has avail
// entries from m on: in groups of eight, entry j takes word | min(f, 512)
// with f = len - j + 254 when j < sure or f > 256 and f is above its
// lit_len; stops after a group that took nothing.
void fill_long_match(deflate_icf *m, int64_t avail, int64_t len, uint32_t word, int64_t sure)
{
    for (int64_t i = 0;; i += MAP_LANES) {
        bool wrote = false;
        for (int64_t j = i; j < i + MAP_LANES && j < avail; j++) {
            const int64_t f = len - j + 254;
            if (j < sure || (f > FILL_MIN && f > m[j].lit_len)) {
                const uint32_t ll = static_cast<uint32_t>(f < FILL_MAX ? f : FILL_MAX);
                store_icf(m + j, word | ll);
                wrote = true;
            }
        }
        if (!wrote || i + MAP_LANES >= avail)
            break;
    }
}

// Measures the marked match at k and fills its tail; returns its length.
// Where no earlier fill reached (fresh), entries hold at most 262, so the
// entries with f above that are taken without a test.
template <bool Avx2>
int64_t extend_long_match(const uint8_t *in, int64_t n, int64_t bound, deflate_icf *matches, int64_t k, bool fresh)
{
    const auto [word, dist] = long_match_at(matches + k);
    const uint8_t *const a = in + k + 8;
    const uint32_t max = static_cast<uint32_t>(bound - k - 8);
    // Entries from n on are never read (the next chunk rewrites them), so the
    // fill stops at the map's end.
    const int64_t avail = n - k;
#ifdef TARVO_X86_KERNELS
    // (The AVX2 form measures fresh matches in scan_fresh_long_avx2.)
    if constexpr (Avx2) {
        const int64_t len = 8 + count_equal_bytes_avx2(a, a - dist, max);
        fill_long_match_avx2(matches + k, avail, len, word);
        return len;
    }
#endif
    const int64_t len = 8 + count_equal_bytes(a, a - dist, max);
    fill_long_match(matches + k, avail, len, word, fresh ? std::min(len - 8, avail) : 0);
    return len;
}

template <bool Avx2, bool Avx512 = false>
void set_long_icf_impl(const uint8_t *next_in, uint64_t processed, uint64_t input_size, deflate_icf *matches)
{
    const int64_t n = static_cast<int64_t>(processed);
    const int64_t bound = std::min<int64_t>(static_cast<int64_t>(input_size), n + 258);
    // Groups of eight from c while c < n - 7: the first marked entry of the
    // groups from c on is the first mark at or after c. A fill never
    // reaches its resume point (it writes f > 256 only, below len - 2), so
    // the marks taken before any fill hold for every group scanned, and
    // every match found there starts a fresh fill.
    // One word more than the map needs, zero: the scan reads the marks 64
    // bits at a time from any byte.
    uint64_t marks[ICF_MAP_SIZE / 64 + 1];
    mark_long_entries<Avx2, Avx512>(matches, n, marks);
    marks[(n + 63) / 64] = 0;
    int64_t c = 0;
#ifdef TARVO_X86_KERNELS
    if constexpr (Avx512)
        c = scan_fresh_long_avx512(next_in, n, bound, matches, marks);
    else if constexpr (Avx2)
        c = scan_fresh_long_avx2(next_in, n, bound, matches, marks);
#endif
    c = scan_marked_groups(marks, c, n,
                           [&](int64_t k) { return extend_long_match<Avx2>(next_in, n, bound, matches, k, true); });
    // The last entries one by one, with their current values: a fill may
    // have reached them.
    while (c < n) {
        if (matches[c].lit_len > LONG_MARK) {
            const int64_t len = extend_long_match<Avx2>(next_in, n, bound, matches, c, false);
            c += std::min(len, n - c);
        } else {
            c++;
        }
    }
}

} // namespace

void set_long_icf_fg_04_portable(const uint8_t *next_in, uint64_t processed, uint64_t input_size,
                                 deflate_icf *matches)
{
    set_long_icf_impl<false>(next_in, processed, input_size, matches);
}

#ifdef TARVO_X86_KERNELS
void set_long_icf_fg_04_avx2(const uint8_t *next_in, uint64_t processed, uint64_t input_size,
                             deflate_icf *matches)
{
    set_long_icf_impl<true>(next_in, processed, input_size, matches);
}

void set_long_icf_fg_04_avx512(const uint8_t *next_in, uint64_t processed, uint64_t input_size,
                               deflate_icf *matches)
{
    set_long_icf_impl<true, true>(next_in, processed, input_size, matches);
}
#endif

void set_long_icf_fg_04(const uint8_t *next_in, uint64_t processed, uint64_t input_size,
                        deflate_icf *matches)
{
    kernels().set_long(next_in, processed, input_size, matches);
}

// ---- greedy walk ----

deflate_icf *compress_icf_map_g(vexa_zstream *stream, deflate_icf *matches_next,
                                deflate_icf *matches_end)
{
    auto *lb = reinterpret_cast<level_buf *>(stream->level_buf);
    vexa_mod_hist *hist = &lb->hist;
    deflate_icf *out = lb->icf_buf_next;
    deflate_icf *const out_end = out + lb->icf_buf_avail_out / 4;
    deflate_icf *p = matches_next;

    auto count = [&](const deflate_icf &e) {
        hist->ll_hist[e.lit_len]++;
        if (is_match(e.lit_len))
            hist->d_hist[e.lit_dist]++;
    };
    auto advance = [](const deflate_icf &e) -> uint32_t {
        return is_match(e.lit_len) ? e.lit_len - LEN_OFFSET : 1;
    };

    // Entries as whole words: lit_len in bits 0-9, lit_dist in bits 10-18.
    // After a literal, the records and counts are made without branches on
    // the next entry's kind, which follows no pattern: both words are
    // stored (there is room for two records) and out moves by the records
    // really made.
    // Runs of literals (tables) go four entries per branch once two steps
    // in a row have made two-literal records: when none of the next four
    // has lit_len bit 8 or 9 set (a map match has one of them), they are
    // the two two-literal records two steps would make, the last step also
    // needing room for two records. Tested after every two-literal record,
    // the short runs of binary code lost more to the test than they gained.
    auto four_literals = [&]() {
        if (p + 4 > matches_end || out + 2 >= out_end)
            return false;
        uint64_t w0, w1;
        std::memcpy(&w0, p, 8);
        std::memcpy(&w1, p + 2, 8);
        constexpr uint64_t kind_bits = 0x0000030000000300;
        return ((w0 | w1) & kind_bits) == 0;
    };
    // The next step's two entries are loaded from this step's start and
    // advance in one address (p + ll - 254 folds into the load), and p is
    // moved apart from them: a step after a match then waits for the load
    // and a mask, not for two more additions. Entries up to 258 past the
    // map's end lie in the overflow area; what is loaded there is not used.
    auto hide = [](uint64_t v) {
        asm("" : "+r"(v));
        return v;
    };
    bool after_pair = false;
    if (p + 1 < matches_end && out + 1 < out_end) {
        uint32_t w0 = load_icf(p), w1 = load_icf(p + 1);
        for (;;) {
            const uint32_t ll0 = w0 & 0x3FF, ll1 = w1 & 0x3FF;
            hist->ll_hist[ll0]++;
            if (is_match(ll0)) {
                store_icf(out++, w0);
                hist->d_hist[(w0 >> 10) & 0x1FF]++;
                const deflate_icf *at = p;
                w0 = entry_at<-static_cast<int>(LEN_OFFSET)>(at, ll0);
                w1 = entry_at<1 - static_cast<int>(LEN_OFFSET)>(at, ll0);
                p += hide(ll0) - LEN_OFFSET;
                after_pair = false;
            } else {
                const uint32_t m1 = is_match(ll1);
                // Two literals: e1's byte + 31 in place of e0's lit_dist of 30.
                store_icf(out, w0 + (((ll1 + 1) << 10) & (m1 - 1)));
                store_icf(out + 1, w1);
                out += 1 + m1;
                hist->ll_hist[ll1]++;
                // A branch kept as one (the empty asm stops its conversion to a
                // select): predicted, it lets the next entries load without
                // waiting for these. The distance is counted in it: counted
                // without a branch, every two-literal record added 0 to one
                // counter, each addition waiting for the one before.
                if (m1) {
                    hist->d_hist[(w1 >> 10) & 0x1FF]++;
                    const deflate_icf *at = p;
                    w0 = entry_at<1 - static_cast<int>(LEN_OFFSET)>(at, ll1);
                    w1 = entry_at<2 - static_cast<int>(LEN_OFFSET)>(at, ll1);
                    p += 1 + hide(ll1) - LEN_OFFSET;
                    after_pair = false;
                } else {
                    asm volatile("");
                    p += 2;
                    while (after_pair && four_literals()) {
                        for (int k = 0; k < 2; k++) {
                            const uint32_t a = load_icf(p + 2 * k), b = load_icf(p + 2 * k + 1);
                            store_icf(out + k, a + (((b & 0xFF) + 1) << 10));
                            hist->ll_hist[a & 0xFF]++;
                            hist->ll_hist[b & 0xFF]++;
                        }
                        p += 4;
                        out += 2;
                    }
                    after_pair = true;
                    w0 = load_icf(p);
                    w1 = load_icf(p + 1);
                }
            }
            if (!(p + 1 < matches_end && out + 1 < out_end))
                break;
        }
    }
    while (p < matches_end && out < out_end) {
        *out++ = *p;
        count(*p);
        p += advance(*p);
    }

    lb->icf_buf_avail_out = static_cast<uint64_t>(out_end - out) * 4;
    lb->icf_buf_next = out;
    stream->internal_state.block_end += static_cast<uint32_t>(p - matches_next);
    if (p > matches_end && matches_next < matches_end) {
        // The last match ran past the map: the next chunk starts behind it.
        const uint32_t over = static_cast<uint32_t>(p - matches_end);
        stream->next_in += over;
        stream->total_in += over;
        stream->avail_in -= over;
    }
    return p;
}

// ---- body ----

void icf_body_lazyhash1_fillgreedy_greedy(vexa_zstream *stream)
{
    vexa_zstate *st = &stream->internal_state;
    auto *lb = reinterpret_cast<level_buf *>(stream->level_buf);
    hash_map_buf *hm = &lb->hash_map;

    deflate_icf *p = compress_icf_map_g(stream, hm->matches_next, hm->matches_end);
    while (p >= hm->matches_end && stream->avail_in > VEXA_LOOK_AHEAD) {
        const uint32_t size = std::min<uint32_t>(stream->avail_in, ICF_MAP_SIZE);
        const uint64_t n = gen_icf_map_lh1_04(stream, hm->matches, size);
        set_long_icf_fg_04(stream->next_in, n, size, hm->matches);
        // Mapped bytes count as consumed; block_end follows as records are made.
        stream->next_in += n;
        stream->total_in += static_cast<uint32_t>(n);
        stream->avail_in -= static_cast<uint32_t>(n);
        hm->matches_end = hm->matches + n;
        p = compress_icf_map_g(stream, hm->matches, hm->matches_end);
    }
    hm->matches_next = p;

    if (lb->icf_buf_avail_out == 0)
        st->state = ZSTATE_CREATE_HDR;
    else if (stream->avail_in <= VEXA_LOOK_AHEAD && (stream->end_of_stream || stream->flush))
        st->state = ZSTATE_FLUSH_READ_BUFFER;
}

} // namespace tarvo
