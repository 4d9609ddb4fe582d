// SPDX-License-Identifier: MIT
// tarvo_base.h - the match finders' header: the two hash functions and the
// CRC-32C forms the kernels are compiled in, the match-finder kernels the
// deflate engine calls with their per-form twins, the routines that hash
// history installed outside the input, and the pieces the kernels share.
//
// Every kernel works on the stream record alone: it reads the input window
// and the level's hash table, writes codes (level 0) or intermediate records
// (levels 1-3), and advances the stream counters.
#pragma once

#include <algorithm>
#include <cstdint>

#include "bitbuf2.h"
#include "cpu_dispatch.h"
#include "huffman.h"
#include "tarvo_checksums.h"
#include "tarvo_level_buf_structs.h"
#include "tarvo_lib.h"
#include "unaligned.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef TARVO_X86_KERNELS
#include <nmmintrin.h>
#endif

namespace tarvo {

// ---- the two hash functions ----
//
// compute_hash_crc is one CRC-32C step. Processors with SSE4.2 do it in one
// instruction; everywhere else a table-driven twin gives the same value. The
// finders are templates over a hash policy (crc_hash_sse42 /
// crc_hash_portable), compiled once per CRC-32C form below, so the
// instruction is inlined into the hot loop of the SSE4.2 forms;
// cpu_dispatch.cpp chooses the form.

// Reflected Castagnoli polynomial.
constexpr uint32_t CRC32C_POLY = 0x82F63B78u;

struct crc32c_table_t {
    uint32_t v[256];
};

constexpr crc32c_table_t make_crc32c_table()
{
    crc32c_table_t t{};
    for (uint32_t i = 0; i < 256; i++)
        t.v[i] = crc_byte_refl(i, CRC32C_POLY);
    return t;
}

inline constexpr crc32c_table_t crc32c_table = make_crc32c_table();
static_assert(crc32c_table.v[1] == 0xF26B8303u);
static_assert(crc32c_table.v[128] == 0x82F63B78u);

// One CRC-32C step over the 4 bytes of w in little-endian memory order,
// accumulator 0, no final inversion.
constexpr uint32_t compute_hash_crc(uint32_t w)
{
    uint32_t c = 0;
    for (int k = 0; k < 4; k++) {
        c = crc32c_table.v[(c ^ w) & 0xFF] ^ (c >> 8);
        w >>= 8;
    }
    return c;
}

#ifdef TARVO_X86_KERNELS
__attribute__((target("sse4.2"))) inline uint32_t compute_hash_crc_sse42(uint32_t w)
{
    return _mm_crc32_u32(0, w);
}
#endif

// ---- multiply-add hash (level 3) ----

constexpr int32_t HASH_MAD_LOW_MULT = -6069;
constexpr int32_t HASH_MAD_HIGH_MULT = -26703;

constexpr uint32_t hash_mad_round(uint32_t x)
{
    const int32_t lo = static_cast<int16_t>(x & 0xFFFF);
    const int32_t hi = static_cast<int16_t>(x >> 16);
    // 32-bit two's-complement products and sum, done unsigned to wrap.
    return static_cast<uint32_t>(lo) * static_cast<uint32_t>(HASH_MAD_LOW_MULT) +
           static_cast<uint32_t>(hi) * static_cast<uint32_t>(HASH_MAD_HIGH_MULT);
}

constexpr uint32_t compute_hash_mad(uint32_t w) { return hash_mad_round(hash_mad_round(w)); }

// ---- hash policies and the CRC-32C forms of a kernel ----

// Hash policies for the kernel templates; the CRC-32C ones give identical
// values.
struct crc_hash_portable {
    static uint32_t hash(uint32_t w) { return compute_hash_crc(w); }
};
#ifdef TARVO_X86_KERNELS
struct crc_hash_sse42 {
    __attribute__((target("sse4.2"))) static uint32_t hash(uint32_t w) { return _mm_crc32_u32(0, w); }
};
#endif
struct mad_hash {
    static uint32_t hash(uint32_t w) { return compute_hash_mad(w); }
};

// A kernel written once, as K::template run<H>(args) always inlined, becomes
// one function per form: portable, SSE4.2, and BMI2 (the SSE4.2 form built
// for BMI2 as well: flag-free shifts and bit-field extracts in the coding
// arithmetic). Each instance is a function of its own, so that the register
// allocation of each loop is its own; run_flat also inlines every helper
// into it.
struct crc_form_portable {
    template <class K, class... A>
    [[gnu::noinline]] static void run(A... a)
    {
        K::template run<crc_hash_portable>(a...);
    }
    template <class K, class... A>
    [[gnu::noinline, gnu::flatten]] static void run_flat(A... a)
    {
        K::template run<crc_hash_portable>(a...);
    }
};
#ifdef TARVO_X86_KERNELS
struct crc_form_sse42 {
    template <class K, class... A>
    [[gnu::noinline, gnu::target("sse4.2")]] static void run(A... a)
    {
        K::template run<crc_hash_sse42>(a...);
    }
    template <class K, class... A>
    [[gnu::noinline, gnu::flatten, gnu::target("sse4.2")]] static void run_flat(A... a)
    {
        K::template run<crc_hash_sse42>(a...);
    }
};
struct crc_form_bmi2 {
    template <class K, class... A>
    [[gnu::noinline, gnu::target("sse4.2,bmi,bmi2")]] static void run(A... a)
    {
        K::template run<crc_hash_sse42>(a...);
    }
    template <class K, class... A>
    [[gnu::noinline, gnu::flatten, gnu::target("sse4.2,bmi,bmi2")]] static void run_flat(A... a)
    {
        K::template run<crc_hash_sse42>(a...);
    }
};
#endif




// ---- level 0: codes straight into the output ----
void vexa_deflate_body_01(vexa_zstream *stream);
void vexa_deflate_finish_base(vexa_zstream *stream);

// ---- levels 1-3: intermediate records into level_buf ----
// Dispatchers by level: level 3 runs the match-map finder, levels 1-2 the
// hash finder.
void vexa_deflate_icf_body(vexa_zstream *stream);
void vexa_deflate_icf_finish(vexa_zstream *stream);

void vexa_deflate_icf_body_hash_hist_01(vexa_zstream *stream);
void vexa_deflate_icf_finish_hash_hist_base(vexa_zstream *stream);
void icf_body_lazyhash1_fillgreedy_greedy(vexa_zstream *stream);
void vexa_deflate_icf_finish_hash_map_base(vexa_zstream *stream);

// ---- level 3: the steps of the match-map finder ----
// Builds the map of one chunk of input_size (> 288) bytes at next_in into
// matches; returns the number of entries N (a multiple of 8). Moves no input.
uint64_t gen_icf_map_lh1_04(vexa_zstream *stream, deflate_icf *matches, uint64_t input_size);
// The same with the groups kernel given (a kernel_table's map_groups).
uint64_t gen_icf_map_lh1_04(vexa_zstream *stream, deflate_icf *matches, uint64_t input_size,
                            map_groups_fn groups);
// Extends the 8-byte matches of a map of N entries to their full length and
// writes their tails into the entries they cover.
void set_long_icf_fg_04(const uint8_t *next_in, uint64_t processed, uint64_t input_size,
                        deflate_icf *matches);
// Greedy walk from map entries to records; returns the first entry not
// consumed (beyond end when the last match runs past the map).
deflate_icf *compress_icf_map_g(vexa_zstream *stream, deflate_icf *matches_next,
                                deflate_icf *matches_end);

// What the map builder carries from one group of eight to the next: the
// length and distance found at the last position hashed, and its hash.
struct map_carry {
    uint32_t len;
    uint32_t dist;
    uint32_t hash;
};
// The groups of positions s+1 to s+n of the map builder, writing map entries
// 0 to n-1; carry comes in with position s and leaves with position s+n.
// Both forms give the same table and map.
void gen_icf_map_groups_portable(const uint8_t *in, uint32_t s, uint32_t n, uint16_t *table, uint32_t hash_mask,
                                 uint32_t dist_mask, deflate_icf *matches, map_carry *carry);
// set_long_icf_fg_04 in its two forms.
void set_long_icf_fg_04_portable(const uint8_t *next_in, uint64_t processed, uint64_t input_size,
                                 deflate_icf *matches);
#ifdef TARVO_X86_KERNELS
void set_long_icf_fg_04_avx2(const uint8_t *next_in, uint64_t processed, uint64_t input_size,
                             deflate_icf *matches);
// The same with the fresh fills of scan_fresh_long_avx512.
void set_long_icf_fg_04_avx512(const uint8_t *next_in, uint64_t processed, uint64_t input_size,
                               deflate_icf *matches);
// AVX2 pieces (tarvo_icf_body_avx2.cpp).
void gen_icf_map_groups_avx2(const uint8_t *in, uint32_t s, uint32_t n, uint16_t *table, uint32_t hash_mask,
                             uint32_t dist_mask, deflate_icf *matches, map_carry *carry);
// The map builder's groups two at a time with 512-bit vectors
// (tarvo_icf_body_avx512.cpp).
void gen_icf_map_groups_avx512(const uint8_t *in, uint32_t s, uint32_t n, uint16_t *table, uint32_t hash_mask,
                               uint32_t dist_mask, deflate_icf *matches, map_carry *carry);
// The fill of a long match of length len at m[0], whose map has avail
// entries from m on: in groups of eight, entry j takes word | min(f, 512)
// with f = len - j + 254 when f > 256 and f is above its lit_len; stops
// after a group that took nothing.
void fill_long_match_avx2(deflate_icf *m, int64_t avail, int64_t len, uint32_t word);
// scan_marked_groups from entry 0 (n entries in the map, input from in,
// matches measured up to bound), each match filled where no earlier fill
// reached; may read and rewrite unchanged up to 40 entries past n. Returns
// where it stopped. marks holds a zero word after the map's last.
int64_t scan_fresh_long_avx2(const uint8_t *in, int64_t n, int64_t bound, deflate_icf *matches,
                             const uint64_t *marks);
// scan_fresh_long_avx2 with 512-bit fills (tarvo_icf_body_avx512.cpp).
int64_t scan_fresh_long_avx512(const uint8_t *in, int64_t n, int64_t bound, deflate_icf *matches,
                               const uint64_t *marks);
// Bit j set when entry j of the 64 from m on is marked long (lit_len > 261);
// the second with 512-bit compares.
uint64_t mark_long_entries_avx2(const deflate_icf *m);
uint64_t mark_long_entries_avx512(const deflate_icf *m);
// count_equal_bytes, 32 bytes per step.
uint32_t count_equal_bytes_avx2(const uint8_t *a, const uint8_t *b, uint32_t max);
#endif

// ---- history hashing ----
// Clears the level's table and enters dict[0..dict_len), the history that
// ends just before total_in; sets has_hist to HIST_VALID.
void vexa_deflate_hash(vexa_zstream *stream, const uint8_t *dict, uint32_t dict_len);
// Enter every position of a block (but its last three) into a table.
void vexa_deflate_hash_crc_01(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                              const uint8_t *dict, uint32_t dict_len);
void vexa_deflate_hash_mad_base(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                                const uint8_t *dict, uint32_t dict_len);

// ---- the CRC-32C forms of the kernels above ----
// The plain entry points run the form cpu_dispatch.cpp chose; tests run the
// forms side by side (kernels_for) and expect identical output.
void vexa_deflate_body_01_portable(vexa_zstream *stream);
void vexa_deflate_finish_base_portable(vexa_zstream *stream);
void vexa_deflate_icf_body_hash_hist_01_portable(vexa_zstream *stream);
void vexa_deflate_icf_finish_hash_hist_base_portable(vexa_zstream *stream);
void vexa_deflate_hash_crc_01_portable(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                                       const uint8_t *dict, uint32_t dict_len);
#ifdef TARVO_X86_KERNELS
void vexa_deflate_body_01_sse42(vexa_zstream *stream);
void vexa_deflate_body_01_bmi2(vexa_zstream *stream);
void vexa_deflate_finish_base_sse42(vexa_zstream *stream);
void vexa_deflate_icf_body_hash_hist_01_sse42(vexa_zstream *stream);
void vexa_deflate_icf_body_hash_hist_01_bmi2(vexa_zstream *stream);
void vexa_deflate_icf_finish_hash_hist_base_sse42(vexa_zstream *stream);
void vexa_deflate_hash_crc_01_sse42(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                                    const uint8_t *dict, uint32_t dict_len);
#endif

// ---- the level-3 long-match pass, both forms ----

// The first marked entry in [c, end), or end; bit i of marks stands for
// entry i.
inline int64_t next_mark(const uint64_t *marks, int64_t c, int64_t end)
{
    uint64_t w = static_cast<uint64_t>(c) / 64;
    uint64_t bits = marks[w] & (~uint64_t{0} << (c % 64));
    while (!bits) {
        if (static_cast<int64_t>(++w * 64) >= end)
            return end;
        bits = marks[w];
    }
    return std::min<int64_t>(static_cast<int64_t>(w * 64 + __builtin_ctzll(bits)), end);
}

// The long-match pass's scan of groups of eight from entry c while c < n - 7
// (n entries in the map): each marked match found is measured and filled by
// measure(k), which returns its length, and the scan resumes past it.
// Returns where it stopped.
template <class MEASURE>
[[gnu::always_inline]] inline int64_t scan_marked_groups(const uint64_t *marks, int64_t c, int64_t n,
                                                         MEASURE &&measure)
{
    while (c < n - 7) {
        const int64_t groups_end = c + ((n - 7 - c + 7) & ~int64_t{7});
        const int64_t k = next_mark(marks, c, groups_end);
        if (k == groups_end)
            return groups_end;
        c = k + std::min<int64_t>(measure(k), (n - 7) - k);
    }
    return c;
}

// A marked entry's match: the word every fill entry starts from (the entry
// less its lit_len) and the distance it names.
struct long_match_start {
    uint32_t word, dist;
};

inline long_match_start long_match_at(const deflate_icf *m)
{
    const uint32_t word = load_icf(m) & ~uint32_t{0x3FF};
    return {word, rfc_dist_base[(word >> 10) & 0x1FF] + (word >> 19)};
}

// ---- helpers shared by the kernels ----

// Number of leading equal bytes of a and b, at most max; 16 bytes per step
// where SSE2 is part of the base instruction set, then 8, then 1.
inline uint32_t count_equal_bytes(const uint8_t *a, const uint8_t *b, uint32_t max)
{
    uint32_t n = 0;
#ifdef __SSE2__
    while (n + 16 <= max) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + n));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + n));
        const uint32_t ne = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFF;
        if (ne)
            return n + static_cast<uint32_t>(__builtin_ctz(ne));
        n += 16;
    }
#endif
    while (n + 8 <= max) {
        const uint64_t x = load_le_u64(a + n) ^ load_le_u64(b + n);
        if (x)
            return n + static_cast<uint32_t>(__builtin_ctzll(x)) / 8;
        n += 8;
    }
    while (n < max && a[n] == b[n])
        n++;
    return n;
}

// Number of leading equal bytes of a and b, at most max, where the first 8
// are known to be equal. The 32 bytes after them are compared at once, so
// that most matches end without a loop exit the predictor has to guess.
inline uint32_t count_equal_bytes_past_8(const uint8_t *a, const uint8_t *b, uint32_t max)
{
#ifdef __SSE2__
    if (max >= 40) {
        const auto eq = [&](uint32_t at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + at));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + at));
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        };
        const uint32_t ne = ~(eq(8) | eq(24) << 16);
        if (ne)
            return 8 + static_cast<uint32_t>(__builtin_ctz(ne));
        return 40 + count_equal_bytes(a + 40, b + 40, max - 40);
    }
#endif
    return 8 + count_equal_bytes(a + 8, b + 8, max - 8);
}

// The 4 bytes at p as the little-endian word every hash is taken over.
inline uint32_t hash_input(const uint8_t *p) { return load_le_u32(p); }

// Moves the stream's input on by n bytes, as a kernel that has taken them.
inline void advance_in(vexa_zstream *stream, uint32_t n)
{
    stream->next_in += n;
    stream->avail_in -= n;
    stream->total_in += n;
}

// Puts a level-0 kernel's writer back into the stream, its output taken.
inline void put_back_writer(vexa_zstream *stream, const BitBuf2 &bb)
{
    const uint32_t written = buffer_used(&bb);
    stream->internal_state.bitbuf = bb;
    stream->next_out += written;
    stream->avail_out -= written;
    stream->total_out += written;
}

// ---- records with the histogram beside them (levels 1-3) ----

// Record writer: every record is counted at once.
struct icf_out {
    deflate_icf *next;
    vexa_mod_hist *hist;

    void lit(uint8_t b)
    {
        store_icf(next++, ICF_LIT_WORD_BASE + b);
        hist->ll_hist[b]++;
    }
    void pair(uint32_t b1, uint32_t b2)
    {
        store_icf(next++, icf_word(b1, b2 + 31u, 0));
        hist->ll_hist[b1]++;
        hist->ll_hist[b2]++;
    }
    void match(uint32_t len, dist_code d)
    {
        store_icf(next++, icf_word(get_len_icf_code(len), d.sym, d.extra));
        hist->ll_hist[len + LEN_OFFSET]++;
        hist->d_hist[d.sym]++;
    }
};

// ---- the greedy tail of every level ----

// Codes avail bytes from in (stream position pos0) one position at a time:
// a match of 4 to 258 bytes where the position's candidate in table gives
// one, else a literal; the last three bytes are literals. out says whether
// it is full, tested before a position is hashed, so that a full output
// leaves the table as the codes made describe, and takes lit(b) and
// match(len, dist). Returns the bytes coded; full tells whether out filled
// first.
template <class H, class OUT>
[[gnu::always_inline]] inline uint32_t greedy_tail(uint16_t *table, uint32_t hash_mask, uint32_t dist_mask,
                                                   const uint8_t *in, uint32_t avail, uint32_t pos0, OUT &out,
                                                   bool &full)
{
    full = true;
    uint32_t i = 0;
    while (avail - i >= 4) {
        if (out.full())
            return i;
        const uint32_t h = H::hash(hash_input(in + i)) & hash_mask;
        const uint32_t pos = pos0 + i;
        const uint32_t prev = table[h];
        table[h] = static_cast<uint16_t>(pos);
        const uint32_t dist = (pos - prev) & 0xFFFF;
        if (dist >= 1 && dist <= dist_mask) {
            const uint32_t max = avail - i < 258 ? avail - i : 258;
            const uint32_t len = count_equal_bytes(in + i, in + i - dist, max);
            if (len >= 4) {
                out.match(len, dist);
                i += len;
                continue;
            }
        }
        out.lit(in[i]);
        i++;
    }
    while (i < avail) {
        if (out.full())
            return i;
        out.lit(in[i]);
        i++;
    }
    full = false;
    return i;
}

// ---- the hash table as the two-position bodies read it ----
//
// Two forms with one interface: slot(h) is the entry of hash value h, and
// pos(p) the 16-bit value that stands for the byte at p. The stream's table
// holds stream positions, the address plus a per-call delta. Large calls copy
// it onto the stack with every entry shifted by that delta, so that an entry
// is the low 16 bits of an address: the loop then needs neither a register
// for the table nor one for the delta. Differences of entries, all the loop
// uses, are the same in both forms; close() puts the table back.
struct stream_table {
    uint16_t *head;
    uint32_t delta;

    stream_table(uint16_t *h, uint32_t d) : head(h), delta(d) {}
    uint16_t &slot(uint32_t h) { return head[h]; }
    uint32_t pos(const uint8_t *p) const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + delta; }
    void close() {}
};

template <uint32_t N>
struct stack_table {
    alignas(64) uint16_t ent[N];
    uint16_t *head;
    uint32_t delta;

    stack_table(uint16_t *h, uint32_t d) : head(h), delta(d)
    {
        for (uint32_t i = 0; i < N; i++)
            ent[i] = static_cast<uint16_t>(head[i] - delta);
    }
    uint16_t &slot(uint32_t h) { return ent[h]; }
    uint32_t pos(const uint8_t *p) const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
    void close()
    {
        for (uint32_t i = 0; i < N; i++)
            head[i] = static_cast<uint16_t>(ent[i] + delta);
    }
};

// ---- the two-position step of the level-0 and level-1/2 bodies ----

constexpr uint32_t MAX_RUN = 16 * 258; // longest stretch measured at once
constexpr uint32_t CUT_LEN = 263;      // above this a match is cut into 258 pieces
constexpr uint32_t USUAL_DIST_MASK = 32767;

// The hash of the 4 bytes at p, masked.
template <class H>
[[gnu::always_inline]] inline uint32_t hash_at(const uint8_t *p, uint32_t mask)
{
    return H::hash(hash_input(p)) & mask;
}

// Enters the position of the byte at p into the table.
template <class H, class TABLE>
[[gnu::always_inline]] inline void enter(TABLE &tab, const uint8_t *p, uint32_t mask)
{
    tab.slot(hash_at<H>(p, mask)) = static_cast<uint16_t>(tab.pos(p));
}

// What one step learns about positions p and p+1.
struct step_probe {
    uint64_t x0, x1; // 8 bytes at p and at p+1 xor those at their candidates
    // The candidates' offsets from the first byte of each position's window:
    // distance d = dist_mask + 1 - y. Distances are formed only for a match.
    uint32_t y0, y1;
    uint32_t window; // dist_mask + 1
};

// Hashes p and p+1, swaps both positions into tab, and compares each with
// the candidate it displaced.
template <class H, class TABLE>
[[gnu::always_inline]] inline step_probe probe_step(TABLE &tab, const uint8_t *p, uint32_t hash_mask,
                                                    uint32_t dist_mask)
{
    const uint64_t v = load_le_u64(p);
    const uint32_t pos = tab.pos(p);
    const uint32_t h0 = H::hash(static_cast<uint32_t>(v)) & hash_mask;
    const uint32_t h1 = H::hash(load_le_u32(p + 1)) & hash_mask;
    // pos + 1 is formed once, for the store and the offset: one subtraction
    // on the way to the candidate's load.
    const uint32_t pos1 = pos + 1;
    const uint32_t a0 = tab.slot(h0);
    tab.slot(h0) = static_cast<uint16_t>(pos);
    const uint32_t a1 = tab.slot(h1);
    tab.slot(h1) = static_cast<uint16_t>(pos1);
    // The candidates as offsets from the first byte of each position's
    // window: one subtraction and one mask each on the path from the table to
    // the compared bytes, the window start folding into the load's address.
    const uint32_t y0 = (a0 - pos) & dist_mask;
    const uint32_t y1 = (a1 - pos1) & dist_mask;
    const uintptr_t w0 = reinterpret_cast<uintptr_t>(p) - 1 - dist_mask;
    uint64_t x0 = v ^ load_le_u64(reinterpret_cast<const uint8_t *>(w0 + y0));
    uint64_t x1 = load_le_u64(p + 1) ^ load_le_u64(reinterpret_cast<const uint8_t *>(w0 + 1 + y1));
    // Only the differences live on: without the barrier the level-1/2 loop
    // keeps the strings too (2% more instructions there, 0.5% fewer at level 0).
    asm("" : "+r"(x0), "+r"(x1));
    return {x0, x1, y0, y1, dist_mask + 1};
}

// True when neither position has 4 bytes in common with its candidate.
[[gnu::always_inline]] inline bool two_literals(const step_probe &s)
{
    return static_cast<uint32_t>(s.x0) != 0 && static_cast<uint32_t>(s.x1) != 0;
}

struct step_match {
    const uint8_t *q; // where the match starts: p or p+1
    uint32_t dist, len;
};

// The first rule that applies: 8 bytes at p, 8 at p+1, 4 at p, 4 at p+1;
// false for two literals. The tests go in the order of the rules: the 8-byte
// ones rarely succeed and are well predicted, which leaves the near-random
// choice between a short match and two literals to the last two branches
// (testing the 4-byte rules first makes the same decisions with more
// mispredictions). end bounds the measured length.
[[gnu::always_inline]] inline bool match_by_rules(const uint8_t *p, const uint8_t *end, const step_probe &s,
                                                  step_match &m)
{
    const auto longer = [end](const uint8_t *q, uint32_t dist) -> step_match {
        const uint32_t left = static_cast<uint32_t>(end - q);
        return {q, dist, count_equal_bytes_past_8(q, q - dist, left < MAX_RUN ? left : MAX_RUN)};
    };
    if (s.x0 == 0)
        m = longer(p, s.window - s.y0);
    else if (s.x1 == 0)
        m = longer(p + 1, s.window - s.y1);
    else if (static_cast<uint32_t>(s.x0) == 0)
        m = {p, s.window - s.y0, static_cast<uint32_t>(__builtin_ctzll(s.x0)) / 8};
    else if (static_cast<uint32_t>(s.x1) == 0)
        m = {p + 1, s.window - s.y1, static_cast<uint32_t>(__builtin_ctzll(s.x1)) / 8};
    else
        return false;
    return true;
}

// The match of a step for which two_literals is false.
[[gnu::always_inline]] inline step_match first_match(const uint8_t *p, const uint8_t *end, const step_probe &s)
{
    step_match m{};
    match_by_rules(p, end, s, m);
    return m;
}

} // namespace tarvo
