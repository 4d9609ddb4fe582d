// SPDX-License-Identifier: MIT
// inflate_private_tables.cpp - the decode loop of long calls, which reads
// tables of its own shape (inflate_private_tables.h) built from the block's
// tables when the call starts.
//
// What makes it fast where literals and matches alternate without a pattern
// (binary code, text), which is where a branch per symbol mispredicts most:
//  - every group takes the same path: its literals are stored, a distance is
//    decoded from the bits after its codes and a 32-byte copy is made; an
//    entry of literals only has length 0, consumes no distance bits (its
//    distance entry is masked to 0, its control picked to take no bits)
//    and copies zeros from a constant, so whether a group ends in a match
//    decides no branch;
//  - per lookup one bit-field extract by the entry's control for the next
//    index, beside one shift by it for the bits after, the next entry
//    loaded before the copy; the bit count is only ever looked at in its
//    low 6 bits, so the controls are taken off whole;
//  - branches are left only for what is rare: a code longer than the first
//    level, a match longer than 32 bytes or overlapping its source, and the
//    limits of the buffers, counted in groups as in the fast loop;
//  - where literals come in long runs (tables), which a branch predicts well
//    and where a distance on every group costs more than it saves, stretches
//    of output go to the loop's form with a branch on literals (one lookup
//    per literal entry, up to four entries per refill); every 256-1024 groups
//    count their matches and runs of literals to tell, from a word with a
//    bit per group.
// It stops at the same group boundaries as the fast loop and leaves the
// record as the fast loop does, so results, counters and resumability are
// those of the careful loop.
#include "inflate_private_tables.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "inflate_bits.h"
#include "inflate_copy.h"
#include "unaligned.h"

namespace tarvo {

namespace {

[[gnu::always_inline]] inline void build_private(private_decode_tables *pt, const inflate_huff_code_large *lit,
                                                 const inflate_huff_code_small *dist)
{
    for (uint32_t i = 0; i < VEXA_INFLATE_LIT_SHORT; i++) {
        uint32_t c;
        pt->entry[PRIVATE_LIT_AT + i] = private_lit_entry(lit->short_code_lookup[i], &c);
        pt->ctrl[PRIVATE_LIT_AT + i] = static_cast<uint16_t>(c);
    }
    for (uint32_t i = 0; i < VEXA_INFLATE_DIST_SHORT; i++) {
        const uint16_t r = dist->short_code_lookup[i];
        pt->entry[i] = private_dist_entry(r);
        pt->ctrl[i] = static_cast<uint16_t>(private_dist_ctrl(r));
    }
}

} // namespace

void build_private_tables_portable(private_decode_tables *pt, const inflate_huff_code_large *lit,
                                   const inflate_huff_code_small *dist)
{
    build_private(pt, lit, dist);
}

#ifdef TARVO_X86_KERNELS
[[gnu::target("avx2")]] void build_private_tables_avx2(private_decode_tables *pt, const inflate_huff_code_large *lit,
                                                       const inflate_huff_code_small *dist)
{
    build_private(pt, lit, dist);
}

[[gnu::target("avx2,avx512f,avx512vl,avx512bw,avx512cd")]] void
build_private_tables_avx512(private_decode_tables *pt, const inflate_huff_code_large *lit,
                            const inflate_huff_code_small *dist)
{
    build_private(pt, lit, dist);
}
#endif

namespace {

// Input: a group refills 8 bytes at next_in and consumes at most 48 bits
// (a 20-bit length with extra bits, then 15 + 13 bits of distance), 6 bytes.
constexpr uint32_t PRIVATE_IN_MIN = 8;
// Output: a group writes 4 bytes at next_out, then up to 2 literals on, a
// copy of whole chunks that ends at most 32 bytes past the match's end; it
// moves on by at most 2 + 258 bytes.
constexpr uint32_t PRIVATE_OUT_MIN = 4 + 2 + 258 + 32;
constexpr uint32_t PRIVATE_GROUP_OUT = 2 + 258;
// Every run of this many groups counts its matches and runs of literals;
// where literals come in long runs the next LITERAL_STRETCH bytes of output
// go to the loop's form with a branch on literals.
constexpr uint32_t PRIVATE_RUN = 1024;
constexpr uint32_t LITERAL_STRETCH = 131072;

alignas(64) constexpr uint8_t zero_bytes[32] = {};

// 32 bytes in registers (one with AVX2, two otherwise). Byte-aligned, so
// that the loop's frame needs no realigning.
typedef uint8_t chunk32 __attribute__((vector_size(32), aligned(1)));

// A literal/length code longer than the first level, in the private shape;
// 0 for a pattern the careful loop must see (end of block, no code).
[[gnu::always_inline]] inline uint32_t long_lit_entry(const inflate_huff_code_large *t, uint64_t bits)
{
    const uint32_t r = t->short_code_lookup[bits & ((1u << LIT_SHORT_BITS) - 1)];
    if ((r & LIT_LONG_FLAG) == 0)
        return 0;
    const uint32_t b = (r >> LIT_SYM_COUNT_SHIFT) & 0x3F;
    const uint32_t index = (r & 0x1FFFFFF) + static_cast<uint32_t>((bits & ((uint64_t{1} << b) - 1)) >> LIT_SHORT_BITS);
    if (index >= VEXA_INFLATE_LIT_LONG)
        return 0;
    const uint32_t e = t->long_code_lookup[index];
    const uint32_t used = e >> 10;
    const uint32_t sym = e & 0x3FF;
    if (used == 0 || sym == 256 || sym > 512)
        return 0;
    return sym < 256 ? private_lit_fields(used, 1, sym, 0) : private_lit_fields(used, 0, 0, sym - 254);
}

// The same for a distance code, with its control in *ctrl; 0 for a
// bits-needed entry or no code.
[[gnu::always_inline]] inline uint32_t long_dist_entry(const inflate_huff_code_small *t, uint64_t bits, uint32_t *ctrl)
{
    const uint16_t r = t->short_code_lookup[bits & ((1u << SMALL_SHORT_BITS) - 1)];
    if ((r & SMALL_LONG_FLAG) == 0)
        return 0;
    const uint32_t b = static_cast<uint32_t>(r - SMALL_LONG_FLAG) >> SMALL_LEN_SHIFT;
    const uint32_t index = (r & 0x1FF) + static_cast<uint32_t>((bits & ((uint64_t{1} << b) - 1)) >> SMALL_SHORT_BITS);
    if (index >= VEXA_INFLATE_DIST_LONG)
        return 0;
    const uint16_t v = t->long_code_lookup[index];
    const uint32_t l = v >> 10;
    const uint32_t sym = v & 0x1F;
    if (l == 0 || sym > 29)
        return 0;
    *ctrl = private_dist_ctrl_fields(l, (v >> 5) & 0x1F);
    return private_dist_fields(l, sym);
}

// A match the 32-byte copy cannot make: longer than 32 bytes, or
// overlapping its source (len > dist). Whole chunks, each reading only
// bytes that are final by then; writes at most 31 bytes past out + len.
[[gnu::always_inline]] inline void copy_long(uint8_t *out, const uint8_t *src, uint32_t dist, uint32_t len)
{
    uint8_t *const end = out + len;
    if (dist >= 32) {
        do {
            std::memcpy(out, src, 32);
            out += 32;
            src += 32;
        } while (out < end);
    } else if (dist >= 16) {
        do {
            std::memcpy(out, src, 16);
            out += 16;
            src += 16;
        } while (out < end);
    } else {
        copy_match_near(out, src, end, dist);
    }
}

// when != 0 ? a : b, without a branch (a conditional move where the form is
// for x86, which the compiler might otherwise turn into a branch).
template <bool x86, typename T>
[[gnu::always_inline]] inline T pick_if(uint32_t when, T a, T b)
{
#ifdef TARVO_X86_KERNELS
    if constexpr (x86) {
        asm("test %1, %1\n\tcmovz %2, %0" : "+r"(a) : "r"(when), "r"(b) : "cc");
        return a;
    }
#endif
    return when != 0 ? a : b;
}

// ~0 when length != 0, else 0; adds the bit to the history of matches h.
template <bool x86>
[[gnu::always_inline]] inline uint32_t note_match(uint32_t length, uint64_t &h)
{
#ifdef TARVO_X86_KERNELS
    if constexpr (x86) {
        // neg sets the carry for length != 0; sbb and adc take it.
        uint32_t keep;
        asm("neg %1\n\tsbb %0, %0\n\tadc %2, %2" : "=r"(keep), "+r"(length), "+r"(h) : : "cc");
        return keep;
    }
#endif
    h = h << 1 | (length != 0);
    return 0u - static_cast<uint32_t>(length != 0);
}

// The loop's state, in registers once the group below is inlined.
struct private_regs {
    uint64_t bits;
    uint32_t len;
    uint32_t c; // the control at the next bits
    uint32_t e; // the entry at the next bits
    const uint8_t *in;
    uint8_t *out;
};

// One group: the literals of entry e, then its match, if any. Returns false,
// having changed nothing but bytes past out, for a group left to the
// careful loop. checked: out may lie less than 32768 bytes after
// history_start.
template <bool checked, bool bmi2, bool runs_form>
[[gnu::always_inline]] inline bool private_group(private_regs &r, uint64_t &hist, const private_decode_tables *pt,
                                                 const inflate_huff_code_large *lit,
                                                 const inflate_huff_code_small *dist, uintptr_t history_addr)
{
    uint32_t c = r.c;
    uint32_t e = r.e;
    if constexpr (runs_form) {
        // Where literals come in long runs a branch predicts them well, and
        // the next entry then waits on one lookup instead of two. The branch
        // is on the control, so that it is decided as soon as the entry is
        // loaded (a longer code has a control of 0).
        if (c >= PRIVATE_NEXT_LIT) {
            uint64_t bits = r.bits;
            uint32_t len = r.len;
            uint8_t *out = r.out;
            // Up to four entries of literals only go out before the
            // refill: at most 12 bits each, 48 in all, what a group may
            // take; the 16 stream bits above them give the next lookup.
            int k = 0;
            do {
                const size_t at = field_of<bmi2>(bits, c);
                store_le_u32(out, e >> 8);
                out += (e >> 6) & 3;
                bits = shift_by_entry<bmi2>(bits, c);
                len -= c;
                c = pt->lit_ctrl(at);
                e = pt->lit(at);
            } while (++k < 4 && c >= PRIVATE_NEXT_LIT);
            r.c = c;
            r.e = e;
            r.bits = bits | load_le_u64(r.in) << (len & 63);
            r.in += 7 - ((len >> 3) & 7);
            r.len = len | 56;
            r.out = out;
            return true;
        }
    }
    if ((c & 0xFF) == 0) [[unlikely]] {
        e = long_lit_entry(lit, r.bits);
        if (e == 0)
            return false;
        c = private_lit_ctrl(e);
    }
    // The next lookup's index: a distance pattern after a match length, the
    // next literal/length pattern after literals only.
    const size_t at = field_of<bmi2>(r.bits, c);
    const uint64_t b = shift_by_entry<bmi2>(r.bits, c);
    const uint32_t payload = e >> 8;
    const uint32_t n8 = (e >> 3) & 0x18; // 8 x the literals
    // The literals go out 4 bytes at a time; the bytes past them are
    // rewritten by the copy or the next group.
    store_le_u32(r.out, payload);
    const uint32_t length = payload >> n8;
    uint8_t *const match_out = r.out + (n8 >> 3);
    if constexpr (runs_form) {
        // A literal of a code longer than the first level, then up to two
        // entries of literals only.
        if (length == 0) [[unlikely]] {
            uint64_t bits = b;
            uint32_t len = r.len - c;
            uint8_t *out = match_out;
            uint32_t next_c = pt->lit_ctrl(at);
            uint32_t next = pt->lit(at);
            // Two more entries of literals only (at most 12 bits each after
            // at most 15; 41 or more are left, and a group still takes at
            // most 48 bits) go out before the refill.
            for (int k = 0; k < 2 && (next_c >> 8) == LIT_SHORT_BITS; k++) {
                const size_t at2 = field_of<bmi2>(bits, next_c);
                store_le_u32(out, next >> 8);
                out += (next >> 6) & 3;
                bits = shift_by_entry<bmi2>(bits, next_c);
                len -= next_c;
                next_c = pt->lit_ctrl(at2);
                next = pt->lit(at2);
            }
            r.c = next_c;
            r.e = next;
            r.bits = bits | load_le_u64(r.in) << (len & 63);
            r.in += 7 - ((len >> 3) & 7);
            r.len = len | 56;
            r.out = out;
            return true;
        }
    }
    // An entry of literals only takes no distance: its distance entry is
    // masked to 0 and its control to that of a distance of no bits.
    // Which groups were matches, newest lowest (the loop counts them).
    const uint32_t keep = runs_form ? ~0u : note_match<bmi2>(length, hist);
    uint32_t dc = pt->dist_ctrl(at);
    if constexpr (!runs_form)
        dc = pick_if<bmi2>(length, dc, PRIVATE_NEXT_LIT);
    uint32_t d = pt->dist(at) & keep;
    if (dc == 0) [[unlikely]] {
        d = long_dist_entry(dist, b, &dc);
        if (d == 0)
            return false;
    }
    const uint64_t b_next = shift_by_entry<bmi2>(b, dc);
    const size_t at_next = field_of<bmi2>(b, dc);
    // The extra bits: the code and extra bits (bzhi by the control reads
    // its low byte), shifted by the code length.
    const size_t distance = (d >> 8) + static_cast<size_t>(shift_by_entry<bmi2>(low_bits_of<bmi2>(b, dc & 0xFF), d));
    const uintptr_t from = reinterpret_cast<uintptr_t>(match_out) - distance;
    if (checked && from < history_addr)
        return false;

    r.bits = b_next;
    // Only the low 6 bits of len count (see private_loop): the controls are
    // taken off whole.
    const uint32_t len = r.len - c - dc;
    r.c = pt->lit_ctrl(at_next);
    r.e = pt->lit(at_next);
    // Refill: whole bytes only, 56-63 bits counted afterwards. All 64 bits
    // of the buffer are then stream bits: those above len are the first
    // bits of the bytes at in, loaded again by the next refill.
    r.bits |= load_le_u64(r.in) << (len & 63);
    r.in += 7 - ((len >> 3) & 7);
    r.len = len | 56;
    if (length > 32 || length > distance) [[unlikely]] {
        copy_long(match_out, reinterpret_cast<const uint8_t *>(from), static_cast<uint32_t>(distance), length);
    } else {
        // A group of literals only copies zeros: a load from its own output
        // would wait for the literals' store.
        // The source may overlap the 32 bytes written (length <= distance
        // < 32): all of it is loaded before anything is stored.
        const uint8_t *src = reinterpret_cast<const uint8_t *>(from);
        if constexpr (!runs_form)
            src = pick_if<bmi2>(length, src, zero_bytes);
        chunk32 chunk;
        std::memcpy(&chunk, src, 32);
        std::memcpy(match_out, &chunk, 32);
    }
    r.out = match_out + length;
    return true;
}

// Invariant at every group, as in the fast loop: len >= 56 counted bits and
// all 64 buffered bits are stream bits, so the at least 16 left after a
// group give the next lookup before the refill; groups left > 0 guarantees
// that the group's refill stays inside the input and its writes inside the
// output. Once 32768 bytes lie between history_start and out no distance
// can reach before history_start, and the groups from there on skip that
// test.
template <bool bmi2, bool runs_form>
[[gnu::always_inline]] inline int private_loop(inflate_state *state, const uint8_t *history_start,
                                               const private_decode_tables *pt, const inflate_huff_code_large *lit,
                                               const inflate_huff_code_small *dist)
{
    private_regs r{state->read_in, static_cast<uint32_t>(state->read_in_length), 0, 0, state->next_in,
                   state->next_out};
    const uint8_t *const in_limit = r.in + (state->avail_in - PRIVATE_IN_MIN);
    uint8_t *const out_limit = r.out + (state->avail_out - PRIVATE_OUT_MIN);
    // A match reaches back at most 32768 bytes, and the caller makes sure
    // that history_start lies above that, so out - dist never wraps.
    const uintptr_t history_addr = reinterpret_cast<uintptr_t>(history_start);
    int stop = PRIVATE_STOP_ROOM;

    // Inside the loop only the low 6 bits of len count (56-63 after every
    // refill); a full buffer gives its last byte back to the input instead
    // (the bits stay: they are that byte's), so that len fits them.
    if (r.len >= 64) {
        r.len = 56;
        --r.in;
    } else {
        r.bits |= load_le_u64(r.in) << r.len;
        r.in += (r.len ^ 63) >> 3;
        r.len |= 56;
    }
    r.c = pt->lit_ctrl(r.bits & ((1u << LIT_SHORT_BITS) - 1));
    r.e = pt->lit(r.bits & ((1u << LIT_SHORT_BITS) - 1));

    // In runs of PRIVATE_RUN groups, each counting its matches and the
    // matches that end a run of literals, 64 groups at a time. Near the end
    // of the room (a run counts 260 bytes a group, so the last 66 KB give
    // runs too short to judge) the counts of consecutive runs add up until
    // they are enough.
    uint32_t counted = 0;
    uint32_t matches = 0;
    uint32_t runs = 0;
    while (r.in <= in_limit && r.out <= out_limit) {
        const size_t run = 1 + std::min({static_cast<size_t>(in_limit - r.in) / 6,
                                         static_cast<size_t>(out_limit - r.out) / PRIVATE_GROUP_OUT,
                                         size_t{PRIVATE_RUN - 1}});
        size_t groups = run;
        do {
            const size_t part = std::min(groups, size_t{64});
            groups -= part;
            size_t k = part;
            uint64_t hist = 0;
            bool ok = true;
            if (reinterpret_cast<uintptr_t>(r.out) - history_addr < VEXA_HIST_SIZE) {
                do
                    ok = private_group<true, bmi2, runs_form>(r, hist, pt, lit, dist, history_addr);
                while (ok && --k != 0);
            } else {
                do
                    ok = private_group<false, bmi2, runs_form>(r, hist, pt, lit, dist, history_addr);
                while (ok && --k != 0);
            }
            if (!ok) {
                stop = PRIVATE_STOP_CODE;
                goto done;
            }
            if constexpr (!runs_form) {
                // A match whose older neighbour was literals only (the
                // part's first group counts as following literals).
                matches += static_cast<uint32_t>(std::popcount(hist));
                runs += static_cast<uint32_t>(std::popcount(hist & ~(hist >> 1)));
            }
        } while (groups != 0);
        // Measured on binary code, tables and text: where fewer than 16 in
        // 100 groups end a run of literals and fewer than 3 in 10 are
        // matches, the plain loop's branch mispredicts rarely enough to
        // win; text, with more matches, stays in this form.
        if constexpr (!runs_form) {
            counted += static_cast<uint32_t>(run);
            const uint32_t n = counted;
            if (n >= PRIVATE_RUN / 4) {
                if (100 * runs < 16 * n && 10 * matches < 3 * n) {
                    stop = PRIVATE_STOP_LITERALS;
                    break;
                }
                counted = matches = runs = 0;
            }
        }
    }
done:
    const uint32_t produced = static_cast<uint32_t>(r.out - state->next_out);
    state->next_out = r.out;
    state->avail_out -= produced;
    state->total_out += produced;
    r.len &= 63;
    state->read_in = r.bits & ((uint64_t{1} << r.len) - 1);
    state->read_in_length = static_cast<int32_t>(r.len);
    state->avail_in -= static_cast<uint32_t>(r.in - state->next_in);
    state->next_in = const_cast<uint8_t *>(r.in);
    return stop;
}

} // namespace

// Cache-line aligned, so that where the loop lands in the instruction stream
// does not depend on the code around it.
[[gnu::aligned(64)]] int decode_private_portable(inflate_state *state, const uint8_t *history_start,
                                                  const private_decode_tables *pt, const inflate_huff_code_large *lit,
                                                  const inflate_huff_code_small *dist)
{
    return private_loop<false, false>(state, history_start, pt, lit, dist);
}

[[gnu::aligned(64)]] int decode_private_runs_portable(inflate_state *state, const uint8_t *history_start,
                                                      const private_decode_tables *pt,
                                                      const inflate_huff_code_large *lit,
                                                      const inflate_huff_code_small *dist)
{
    return private_loop<false, true>(state, history_start, pt, lit, dist);
}

#ifdef TARVO_X86_KERNELS
// With AVX2 the 32-byte copy is one load and one store.
[[gnu::aligned(64), gnu::target("bmi,bmi2,popcnt,avx2")]] int
decode_private_avx2(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                    const inflate_huff_code_large *lit, const inflate_huff_code_small *dist)
{
    return private_loop<true, false>(state, history_start, pt, lit, dist);
}

[[gnu::aligned(64), gnu::target("bmi,bmi2,popcnt,avx2")]] int
decode_private_runs_avx2(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                         const inflate_huff_code_large *lit, const inflate_huff_code_small *dist)
{
    return private_loop<true, true>(state, history_start, pt, lit, dist);
}

[[gnu::aligned(64), gnu::target("bmi,bmi2,popcnt")]] int
decode_private_bmi2(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                    const inflate_huff_code_large *lit, const inflate_huff_code_small *dist)
{
    return private_loop<true, false>(state, history_start, pt, lit, dist);
}

[[gnu::aligned(64), gnu::target("bmi,bmi2,popcnt")]] int
decode_private_runs_bmi2(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                         const inflate_huff_code_large *lit, const inflate_huff_code_small *dist)
{
    return private_loop<true, true>(state, history_start, pt, lit, dist);
}
#endif

[[gnu::noinline]] bool decode_with_private_tables(inflate_state *state, const inflate_huff_code_large *lit,
                                                  const inflate_huff_code_small *dist,
                                                  const uint8_t *history_start, const decode_fast_loops *fast)
{
    if (state->avail_in < PRIVATE_IN_MIN || state->avail_out < PRIVATE_OUT_MIN || state->read_in_length < 0)
        return false;
    private_decode_tables pt;
    fast->build(&pt, lit, dist);
    for (;;) {
        const int stop = fast->wide(state, history_start, &pt, lit, dist);
        if (stop != PRIVATE_STOP_LITERALS)
            return stop == PRIVATE_STOP_CODE;
        // Literals come in long runs here: the loop's form with a branch on
        // literals takes the next stretch, or the rest of the room.
        const uint32_t room = state->avail_out;
        if (state->avail_in < PRIVATE_IN_MIN || state->read_in_length < 0)
            return false;
        const uint32_t stretch = room < LITERAL_STRETCH + PRIVATE_OUT_MIN ? room : LITERAL_STRETCH;
        state->avail_out = stretch;
        const int runs_stop = fast->wide_runs(state, history_start, &pt, lit, dist);
        state->avail_out += room - stretch;
        if (runs_stop == PRIVATE_STOP_CODE)
            return true;
        if (stretch == room || state->avail_in < PRIVATE_IN_MIN || state->read_in_length < 0)
            return false;
    }
}

} // namespace tarvo
