// encode_df.cpp - the level-1-to-3 hot loop: intermediate records to bits.
//
// The expanded length entries and the shared literal/distance view make every
// record two table loads and three unflushed appends, with no branch on the
// record kind; one 8-byte store per record commits the whole bytes.
#include "encode_df.h"

deflate_icf *encode_deflate_icf(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                hufftables_icf *hufftables)
{
    if (next_in >= end_in)
        return next_in;
    BitBuf2 b = *bb; // kept in registers, written back once
    // A record adds at most 20 + 15 + 13 = 48 bits to at most 7 pending ones,
    // and the 8-byte store at m_out_buf <= m_out_end stays inside the output.
    while (!is_full(&b)) {
        const huff_code lsym = hufftables->lit_len_table[next_in->lit_len];
        const huff_code dsym = hufftables->dist_lit_table[next_in->lit_dist];
        write_bits_unsafe(&b, lsym.code_and_extra, lsym.length2);
        write_bits_unsafe(&b, dsym.code, dsym.length);
        write_bits_unsafe(&b, next_in->dist_extra, dsym.extra_bit_count);
        flush_bits(&b);
        if (++next_in == end_in)
            break;
    }
    *bb = b;
    return next_in;
}
