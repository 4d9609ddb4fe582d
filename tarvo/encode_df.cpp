// SPDX-License-Identifier: MIT
// encode_df.cpp - the level-1-to-3 hot loop: intermediate records to bits.
//
// The expanded length entries and the shared literal/distance view make every
// record one 32-bit load and two table loads, with no branch on the record
// kind: its three fields are joined into one word of at most 48 bits, ORed
// above the pending bits and committed with one 8-byte store. Large calls
// first regather the tables into separate arrays of codes, shift counts and
// totals, so that the loop loads each field ready instead of taking it out
// of a packed entry. The writer is kept in locals for the whole loop. The
// same source is built a second time for BMI2 (shifts without the count
// register, fields taken out of the record in one instruction), chosen at
// run time.
#include "encode_df.h"

#include "cpu_dispatch.h"
#include "huffman.h"

namespace tarvo {

namespace {

// The codes as the loop reads them: for a literal/length entry the code
// (with its extra bits) and its bit count; for a distance/literal entry the
// code, its bit count (where the record's extra bits go) and the total with
// the extra bits. Counts apart from codes cost loads, which have ports to
// spare, instead of the shifts and masks that would take them out of one
// word; the loop is bound by its arithmetic.
struct len_entry {
    uint64_t code;
    uint32_t bits;
};
struct dist_entry {
    uint64_t code;
    uint32_t bits, total;
};

inline len_entry len_of(const hufftables_icf *t, uint32_t i)
{
    // Length entries: code_and_extra:24 | length2:8.
    const uint32_t e = t->lit_len_table[i].code_and_length;
    return {e & 0xFFFFFF, e >> 24};
}

inline dist_entry dist_of(const hufftables_icf *t, uint32_t i)
{
    // Distance/literal entries: code:16 | extra_bit_count:8 | length:8.
    const uint32_t e = t->dist_lit_table[i].code_and_length;
    const uint32_t n = e >> 24;
    return {e & 0xFFFF, n, n + ((e >> 16) & 0xFF)};
}

// Large calls gather the entries once, field by field; small ones form them
// on the fly and skip the 800 entries of the gathering.
struct gathered_words {
    uint64_t len_code[513];    // by lit_len
    uint32_t len_bits[513];
    uint64_t dist_code[288];   // by lit_dist
    uint32_t dist_bits[288];
    uint32_t dist_total[288];

    explicit gathered_words(const hufftables_icf *t)
    {
        for (uint32_t i = 0; i < 513; i++) {
            const len_entry e = len_of(t, i);
            len_code[i] = e.code;
            len_bits[i] = e.bits;
        }
        for (uint32_t i = 0; i < 288; i++) {
            const dist_entry e = dist_of(t, i);
            dist_code[i] = e.code;
            dist_bits[i] = e.bits;
            dist_total[i] = e.total;
        }
    }
    len_entry len(uint64_t i) const { return {len_code[i], len_bits[i]}; }
    dist_entry dist(uint64_t i) const { return {dist_code[i], dist_bits[i], dist_total[i]}; }
};

// FIELDS takes the fields out of the packed entries too.
template <class FIELDS>
struct direct_words {
    const hufftables_icf *t;

    len_entry len(uint64_t i) const
    {
        const uint32_t e = t->lit_len_table[i].code_and_length;
        return {FIELDS::low24(e), FIELDS::top8(e)};
    }
    dist_entry dist(uint64_t i) const
    {
        const uint32_t e = t->dist_lit_table[i].code_and_length;
        const uint32_t n = FIELDS::top8(e);
        return {e & 0xFFFF, n, n + FIELDS::third8(e)};
    }
};

// The record's distance/literal index and extra bits. The BMI build takes
// each in one instruction that leaves the record in its register (bextr,
// shrx); the compiler would spend a copy and two or one shifts.
struct plain_fields {
    static uint64_t dist_index(uint32_t w) { return (w >> 10) & 0x1FF; }
    static uint64_t extra(uint32_t w) { return w >> 19; }
    static uint64_t low24(uint32_t e) { return e & 0xFFFFFF; }
    static uint32_t top8(uint32_t e) { return e >> 24; }
    static uint32_t third8(uint32_t e) { return (e >> 16) & 0xFF; }
};

#ifdef TARVO_X86_KERNELS
struct bmi_fields {
    // 64-bit forms, so that no zero extension follows.
    [[gnu::always_inline]] static uint64_t dist_index(uint32_t w)
    {
        uint64_t r;
        asm("bextr %2, %1, %0" : "=r"(r) : "r"(static_cast<uint64_t>(w)), "r"(uint64_t{9u << 8 | 10u}));
        return r;
    }
    [[gnu::always_inline]] static uint64_t extra(uint32_t w)
    {
        uint64_t r;
        asm("shrx %2, %1, %0" : "=r"(r) : "r"(static_cast<uint64_t>(w)), "r"(uint64_t{19}));
        return r;
    }
    // The table entries' fields, likewise in one instruction each.
    [[gnu::always_inline]] static uint64_t low24(uint32_t e)
    {
        uint64_t r;
        asm("bzhi %2, %1, %0" : "=r"(r) : "r"(static_cast<uint64_t>(e)), "r"(uint64_t{24}));
        return r;
    }
    [[gnu::always_inline]] static uint32_t top8(uint32_t e)
    {
        uint64_t r;
        asm("shrx %2, %1, %0" : "=r"(r) : "r"(static_cast<uint64_t>(e)), "r"(uint64_t{24}));
        return static_cast<uint32_t>(r);
    }
    [[gnu::always_inline]] static uint32_t third8(uint32_t e)
    {
        uint64_t r;
        asm("bextr %2, %1, %0" : "=r"(r) : "r"(static_cast<uint64_t>(e)), "r"(uint64_t{8u << 8 | 16u}));
        return static_cast<uint32_t>(r);
    }
};
#endif

// Calls with at least this many records and bytes of room gather the words.
constexpr ptrdiff_t GATHER_MIN_RECORDS = 2048;
constexpr ptrdiff_t GATHER_MIN_ROOM = 4096;

template <class FIELDS, class WORDS>
[[gnu::always_inline]] inline deflate_icf *encode_loop(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                                       const WORDS &words)
{
    uint8_t *o = bb->m_out_buf;
    uint8_t *const out_end = bb->m_out_end;
    uint64_t acc = bb->m_bits;
    uint32_t cnt = bb->m_bit_count;
    // A record adds at most 20 + 15 + 13 = 48 bits to at most 7 pending ones,
    // and the 8-byte store at o <= out_end stays inside the output.
    auto one = [&](uint32_t w) {
        const len_entry l = words.len(w & 0x3FF);
        const dist_entry d = words.dist(FIELDS::dist_index(w));
        const uint64_t dist_part = d.code | FIELDS::extra(w) << d.bits;
        const uint64_t word = l.code | dist_part << l.bits;
        // The record's own count first: cnt carries the dependence from
        // record to record, and one addition on it is enough.
        uint32_t n = l.bits + d.total;
        asm("" : "+r"(n));
        const uint32_t c = cnt + n;
        const uint64_t bits = acc | word << cnt;
        store_le_u64(o, bits);
        o += c / 8;
        acc = bits >> (c & ~7u);
        cnt = c & 7;
    };
    // Eight records per turn while 42 bytes of room remain: each of the first
    // seven advances the output by at most 6 bytes, so the later ones would
    // have passed the room test too. (Eight measure a few per cent faster
    // than four; sixteen no faster.)
    constexpr ptrdiff_t TURN = 8, TURN_ROOM = 6 * (TURN - 1);   // as written out below
    if (end_in - next_in >= TURN && out_end - o >= TURN_ROOM) {
        deflate_icf *const last_turn = end_in - TURN;
        const uint8_t *const room_turn = out_end - TURN_ROOM;
        do {
            one(load_icf(next_in));
            one(load_icf(next_in + 1));
            one(load_icf(next_in + 2));
            one(load_icf(next_in + 3));
            one(load_icf(next_in + 4));
            one(load_icf(next_in + 5));
            one(load_icf(next_in + 6));
            one(load_icf(next_in + 7));
            next_in += TURN;
        } while (next_in <= last_turn && o <= room_turn);
    }
    while (next_in != end_in && o <= out_end)
        one(load_icf(next_in++));
    bb->m_out_buf = o;
    bb->m_bits = acc;
    bb->m_bit_count = cnt;
    return next_in;
}

template <class FIELDS>
[[gnu::always_inline]] inline deflate_icf *encode_impl(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                                       const hufftables_icf *hufftables)
{
    if (next_in >= end_in)
        return next_in;
    if (end_in - next_in >= GATHER_MIN_RECORDS && bb->m_out_end - bb->m_out_buf >= GATHER_MIN_ROOM)
        return encode_loop<FIELDS>(next_in, end_in, bb, gathered_words(hufftables));
    return encode_loop<FIELDS>(next_in, end_in, bb, direct_words<FIELDS>{hufftables});
}

} // namespace

deflate_icf *encode_deflate_icf_portable(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                         const hufftables_icf *t)
{
    return encode_impl<plain_fields>(next_in, end_in, bb, t);
}

#ifdef TARVO_X86_KERNELS
__attribute__((target("bmi,bmi2"))) deflate_icf *encode_deflate_icf_bmi2(deflate_icf *next_in, deflate_icf *end_in,
                                                                          BitBuf2 *bb, const hufftables_icf *t)
{
    return encode_impl<bmi_fields>(next_in, end_in, bb, t);
}
#endif

deflate_icf *encode_deflate_icf(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                const hufftables_icf *hufftables)
{
    return kernels().encode_icf(next_in, end_in, bb, hufftables);
}

} // namespace tarvo
