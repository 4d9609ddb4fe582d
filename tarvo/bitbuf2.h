// SPDX-License-Identifier: MIT
// bitbuf2.h - the LSB-first bit writer shared by every deflate writer.
//
// Pending bits live in one 64-bit word; a flush is a single unaligned 8-byte
// store followed by advancing the output by the whole bytes it held. The 8
// bytes of slack at the end of every output buffer (m_out_end) are what make
// that store always safe; slop bytes beyond m_out_buf are overwritten later.
#pragma once

#include <cstdint>

#include "tarvo_lib.h"
#include "unaligned.h"

namespace tarvo {

inline void init(BitBuf2 *me)
{
    me->m_bits = 0;
    me->m_bit_count = 0;
}

// Pending bits are kept, so up to 7 bits carry over from the previous buffer.
inline void set_buf(BitBuf2 *me, uint8_t *buf, uint32_t len)
{
    me->m_out_buf = me->m_out_start = buf;
    me->m_out_end = buf + len - 8;
}

inline bool is_full(const BitBuf2 *me) { return me->m_out_buf > me->m_out_end; }

inline uint8_t *buffer_ptr(const BitBuf2 *me) { return me->m_out_buf; }

inline uint32_t buffer_used(const BitBuf2 *me)
{
    return static_cast<uint32_t>(me->m_out_buf - me->m_out_start);
}

inline uint32_t buffer_bits_used(const BitBuf2 *me)
{
    return buffer_used(me) * 8 + me->m_bit_count;
}

// Caller guarantees m_bit_count + count <= 64.
inline void write_bits_unsafe(BitBuf2 *me, uint64_t code, uint32_t count)
{
    me->m_bits |= code << me->m_bit_count;
    me->m_bit_count += count;
}

inline void flush_bits(BitBuf2 *me)
{
    store_le_u64(me->m_out_buf, me->m_bits);
    const uint32_t bytes = me->m_bit_count / 8;
    me->m_out_buf += bytes;
    me->m_bits = bytes == 8 ? 0 : me->m_bits >> (bytes * 8);
    me->m_bit_count &= 7;
}

inline void write_bits(BitBuf2 *me, uint64_t code, uint32_t count)
{
    write_bits_unsafe(me, code, count);
    flush_bits(me);
}

// Completes the last partial byte with zero bits.
inline void flush(BitBuf2 *me)
{
    if (me->m_bit_count) {
        store_le_u64(me->m_out_buf, me->m_bits);
        me->m_out_buf += (me->m_bit_count + 7) / 8;
    }
    me->m_bits = 0;
    me->m_bit_count = 0;
}

inline void write_bits_flush(BitBuf2 *me, uint64_t code, uint32_t count)
{
    write_bits_unsafe(me, code, count);
    flush(me);
}

// Committing whole bytes early or late never changes the byte stream.
inline void check_space(BitBuf2 *me, uint32_t num_bits)
{
    if (me->m_bit_count + num_bits > 64)
        flush_bits(me);
}

} // namespace tarvo
