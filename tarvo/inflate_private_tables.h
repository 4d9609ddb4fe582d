// SPDX-License-Identifier: MIT
// inflate_private_tables.h - the decode tables that a long call builds for
// itself from a block's tables, and the loop that reads them
// (inflate_private_tables.cpp).
//
// The record's first-level entries are shaped for the careful loop; this
// loop wants the bits to consume in the low bits (one shift by the entry
// itself), the literals and the match length where one shift takes either
// out, and the distance's base, code length and extra-bit count in one word.
// Entries are converted one for one, so both loops see the same codes; only
// codes longer than a first level and the end of block leave the shape, and
// the loop reads those from the record's tables.
#pragma once

#include <cstdint>

#include "cpu_dispatch.h"
#include "static_inflate.h"
#include "tarvo_lib.h"

namespace tarvo {

// Literal/length entry, one per 12-bit pattern:
//   bits 0-5  bits of the entry's codes and extra bits (1-12); 0: none of
//             the forms below (a longer code, the end of block, no code)
//   bits 6-7  literals in the entry (0-3)
//   bits 8-31 the literals, first lowest, then the match length (3-258)
//             when the entry ends in one: payload >> (8 x literals) is the
//             length, 0 for an entry of literals only.
// Distance entry, one per 10-bit pattern:
//   bits 0-7   code length (so that shifting by the entry takes the code's
//              bits off the code and extra bits)
//   bits 8-31  base distance
//   0 where the pattern is no direct code.
// Beside every entry, a 16-bit control: the bits it takes (bits 0-7; a
// distance's code and extra bits together) and the width of the lookup
// that follows (bits 8-15): 12 after literals only, 10 after a match length,
// 12 after a distance; 0 where the entry is 0 or no direct code. The index
// of the next lookup and the bits after the entry are then one bit-field
// extract and one shift by the control each, side by side, so that a group
// waits on two loads and two single-cycle steps.
constexpr uint32_t PRIVATE_USED_MASK = 63;
constexpr uint32_t PRIVATE_NEXT_LIT = LIT_SHORT_BITS << 8;
constexpr uint32_t PRIVATE_NEXT_DIST = SMALL_SHORT_BITS << 8;

// The distance patterns come first, so that the distance lookup an entry of
// literals only makes (whose result it throws away) with a 12-bit index
// stays inside the arrays.
constexpr uint32_t PRIVATE_LIT_AT = VEXA_INFLATE_DIST_SHORT;
constexpr uint32_t PRIVATE_ENTRIES = VEXA_INFLATE_DIST_SHORT + VEXA_INFLATE_LIT_SHORT;

struct private_decode_tables {
    uint16_t ctrl[PRIVATE_ENTRIES];
    uint32_t entry[PRIVATE_ENTRIES];

    // Indexes as size_t, so that the offsets become displacements.
    uint32_t lit(size_t i) const { return entry[PRIVATE_LIT_AT + i]; }
    uint32_t dist(size_t i) const { return entry[i]; }
    uint32_t lit_ctrl(size_t i) const { return ctrl[PRIVATE_LIT_AT + i]; }
    uint32_t dist_ctrl(size_t i) const { return ctrl[i]; }
};

// A literal/length entry in this shape, nlits literals and then a match of
// length len (0: none); 0 when the literals and the length do not fit.
constexpr uint32_t private_lit_fields(uint32_t bits, uint32_t nlits, uint32_t lits, uint32_t len)
{
    const uint32_t payload = lits | len << (8 * nlits);
    return payload >= 1u << 24 ? 0 : bits | nlits << 6 | payload << 8;
}

// The entry for a record entry r. Without branches, so that the loop over a
// table vectorizes: with n symbols the last sits at 8 (n - 1), and taking
// 254 off it there turns a length symbol into its length in place.
constexpr uint32_t private_lit_entry(uint32_t r, uint32_t *ctrl = nullptr)
{
    const uint32_t n = (r >> LIT_SYM_COUNT_SHIFT) & 3;
    const uint32_t bits = r >> LIT_LEN_SHIFT;
    const uint32_t syms = r & 0x1FFFFFF;
    const uint32_t at = (8 * n - 8) & 31;
    const uint32_t last = syms >> at;
    const uint32_t lits_only = 0u - static_cast<uint32_t>(last < 256);
    const uint32_t match = 0u - static_cast<uint32_t>(last - 257 < 256);
    const uint32_t nlits = n + ~lits_only; // one less before a match
    const uint32_t payload = syms - ((254u << at) & ~lits_only);
    const uint32_t keep = (0u - static_cast<uint32_t>(((r & LIT_LONG_FLAG) == 0) & (n != 0) & (bits != 0) &
                                                      (payload < 1u << 24))) &
                          (lits_only | match);
    // The control from the same fields (the build takes both at once).
    if (ctrl != nullptr)
        *ctrl = (bits + PRIVATE_NEXT_DIST + (lits_only & (PRIVATE_NEXT_LIT - PRIVATE_NEXT_DIST))) & keep;
    return (bits | nlits << 6 | payload << 8) & keep;
}

// RFC 1951 base distance of code sym (0-29), as a formula (the table build
// vectorizes it).
constexpr uint32_t dist_base(uint32_t sym)
{
    return sym < 4 ? sym + 1 : ((2 + (sym & 1)) << ((sym >> 1) - 1)) + 1;
}

// The control beside a literal/length entry e.
constexpr uint32_t private_lit_ctrl(uint32_t e)
{
    const uint32_t used = e & PRIVATE_USED_MASK;
    const bool lits_only = ((e >> 8) >> ((e >> 3) & 0x18)) == 0;
    return used == 0 ? 0 : used | (lits_only ? PRIVATE_NEXT_LIT : PRIVATE_NEXT_DIST);
}

// A distance code's entry and control.
constexpr uint32_t private_dist_fields(uint32_t code_len, uint32_t sym)
{
    return code_len | dist_base(sym) << 8;
}

constexpr uint32_t private_dist_ctrl_fields(uint32_t code_len, uint32_t extra)
{
    return (code_len + extra) | PRIVATE_NEXT_LIT;
}

constexpr bool private_dist_direct(uint16_t r)
{
    return ((r & SMALL_LONG_FLAG) == 0) & ((r >> SMALL_LEN_SHIFT) != 0) & ((r & 0x1F) <= 29);
}

constexpr uint32_t private_dist_entry(uint16_t r)
{
    return private_dist_direct(r) ? private_dist_fields(r >> SMALL_LEN_SHIFT, r & 0x1F) : 0;
}

constexpr uint32_t private_dist_ctrl(uint16_t r)
{
    return private_dist_direct(r) ? private_dist_ctrl_fields(r >> SMALL_LEN_SHIFT, (r >> 5) & 0x1F) : 0;
}

// Both tables from a block's tables (the record's or a prebuilt set), in
// the forms of decode_fast_loops::build (the same code, vectorized for AVX2
// and AVX-512).
void build_private_tables_portable(private_decode_tables *pt, const inflate_huff_code_large *lit,
                                   const inflate_huff_code_small *dist);
#ifdef TARVO_X86_KERNELS
void build_private_tables_avx2(private_decode_tables *pt, const inflate_huff_code_large *lit,
                               const inflate_huff_code_small *dist);
// The same on 512-bit vectors: about half the time of the AVX2 form (1.2
// against 2.6 us), which a block of zlib's (some 36 KB of output) notices.
void build_private_tables_avx512(private_decode_tables *pt, const inflate_huff_code_large *lit,
                                 const inflate_huff_code_small *dist);
#endif

// Decodes with tables built for the call, as the fast loop does: while
// every byte a group may touch is inside the caller's buffers, stopping
// before any group it leaves to the careful loop. Where literals come in
// long runs it hands stretches of output to its form with a branch on
// literals (fast->wide_runs). Returns
// true when it stopped at a group for the careful loop (the end of block, an
// invalid code, a lookback error), false when the buffers ran short. The
// tables take 30 KiB of stack.
bool decode_with_private_tables(inflate_state *state, const inflate_huff_code_large *lit,
                                const inflate_huff_code_small *dist, const uint8_t *history_start,
                                const decode_fast_loops *fast);

// Why the loop stopped: the buffers ran short, a group for the careful
// loop, or a run of groups that were nearly all literals.
enum : int { PRIVATE_STOP_ROOM, PRIVATE_STOP_CODE, PRIVATE_STOP_LITERALS };

// The loop's forms (decode_fast_loops::wide and ::wide_runs).
int decode_private_portable(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                            const inflate_huff_code_large *lit, const inflate_huff_code_small *dist);
int decode_private_runs_portable(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                                 const inflate_huff_code_large *lit, const inflate_huff_code_small *dist);
#ifdef TARVO_X86_KERNELS
int decode_private_bmi2(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                        const inflate_huff_code_large *lit, const inflate_huff_code_small *dist);
int decode_private_avx2(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                        const inflate_huff_code_large *lit, const inflate_huff_code_small *dist);
int decode_private_runs_bmi2(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                             const inflate_huff_code_large *lit, const inflate_huff_code_small *dist);
int decode_private_runs_avx2(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                             const inflate_huff_code_large *lit, const inflate_huff_code_small *dist);
#endif

} // namespace tarvo
