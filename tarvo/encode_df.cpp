// encode_df.cpp - the level-1-to-3 hot loop: intermediate records to bits.
//
// The expanded length entries and the shared literal/distance view make every
// record one 32-bit load and two table loads, with no branch on the record
// kind: its three fields are joined into one word of at most 48 bits, ORed
// above the pending bits and committed with one 8-byte store. The writer is
// kept in locals for the whole loop. The same source is built a second time
// for BMI2 (shifts without the count register), chosen at run time.
#include "encode_df.h"

#include "cpu_dispatch.h"
#include "huffman.h"

namespace {

[[gnu::always_inline]] inline deflate_icf *encode_impl(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                                       const hufftables_icf *hufftables)
{
    if (next_in >= end_in)
        return next_in;
    uint8_t *o = bb->m_out_buf;
    uint8_t *const out_end = bb->m_out_end;
    uint64_t acc = bb->m_bits;
    uint32_t cnt = bb->m_bit_count;
    // A record adds at most 20 + 15 + 13 = 48 bits to at most 7 pending ones,
    // and the 8-byte store at o <= out_end stays inside the output.
    auto one = [&](uint32_t w) {
        const uint32_t l = hufftables->lit_len_table[w & 0x3FF].code_and_length;
        const uint32_t d = hufftables->dist_lit_table[(w >> 10) & 0x1FF].code_and_length;
        // Entry layouts: length entries code_and_extra:24 | length2:8;
        // distance/literal entries code:16 | extra_bit_count:8 | length:8.
        const uint32_t ln = l >> 24;
        const uint32_t dn = d >> 24;
        const uint64_t word = (l & 0xFFFFFF) | static_cast<uint64_t>(d & 0xFFFF) << ln |
                              static_cast<uint64_t>(w >> 19) << (ln + dn);
        const uint64_t bits = acc | word << cnt;
        const uint32_t c = cnt + ln + dn + ((d >> 16) & 0xFF);
        store_le_u64(o, bits);
        o += c / 8;
        acc = bits >> (c & ~7u);
        cnt = c & 7;
    };
    // Two records per turn while 6 bytes of room remain: the first advances
    // the output by at most 6 bytes, so the second would have passed the
    // room test too.
    while (end_in - next_in >= 2 && out_end - o >= 6) {
        one(load_icf(next_in));
        one(load_icf(next_in + 1));
        next_in += 2;
    }
    while (next_in != end_in && o <= out_end)
        one(load_icf(next_in++));
    bb->m_out_buf = o;
    bb->m_bits = acc;
    bb->m_bit_count = cnt;
    return next_in;
}

deflate_icf *encode_portable(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb, const hufftables_icf *t)
{
    return encode_impl(next_in, end_in, bb, t);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("bmi,bmi2"))) deflate_icf *encode_bmi2(deflate_icf *next_in, deflate_icf *end_in,
                                                              BitBuf2 *bb, const hufftables_icf *t)
{
    return encode_impl(next_in, end_in, bb, t);
}
#define TARVO_HAS_BMI2_ENCODER 1
#endif

} // namespace

deflate_icf *encode_deflate_icf_path(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                     hufftables_icf *hufftables, encode_path path)
{
#ifdef TARVO_HAS_BMI2_ENCODER
    if (path != encode_path::portable && cpu_features_get().bmi2)
        return encode_bmi2(next_in, end_in, bb, hufftables);
#endif
    (void)path;
    return encode_portable(next_in, end_in, bb, hufftables);
}

deflate_icf *encode_deflate_icf(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                hufftables_icf *hufftables)
{
    return encode_deflate_icf_path(next_in, end_in, bb, hufftables, encode_path::automatic);
}
