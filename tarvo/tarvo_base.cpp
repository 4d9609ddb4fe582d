// SPDX-License-Identifier: MIT
// tarvo_base.cpp - level-0 tail and the hashing of history installed outside
// the input (preset dictionaries).
//
// The tail codes the last few hundred bytes of a flushed or finished stream
// one position at a time and closes the block with the end-of-block code; it
// is short-lived, so it is the plain loop every level's tail shares
// (greedy_tail in tarvo_base.h) with codes for an emitter. Like every
// CRC-hashing kernel it is a template over the hash policy, instantiated once
// per CRC-32C form, so the SSE4.2 instruction is inlined where the processor
// has it.
#include <cstring>

#include "bitbuf2.h"
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

namespace tarvo {

// ---- history hashing ----

namespace {

template <class H>
[[gnu::always_inline]] inline void hash_block(uint16_t *table, uint32_t hash_mask,
                                              uint32_t current_index, const uint8_t *dict,
                                              uint32_t dict_len)
{
    if (dict_len < 4)
        return;
    // A later position overwrites an earlier one with the same hash.
    const uint32_t first = current_index - dict_len;
    for (uint32_t k = 0; k + 4 <= dict_len; k++)
        table[H::hash(hash_input(dict + k)) & hash_mask] = static_cast<uint16_t>(first + k);
}

struct crc_block {
    template <class H>
    [[gnu::always_inline]] static void run(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                                           const uint8_t *dict, uint32_t dict_len)
    {
        hash_block<H>(table, hash_mask, current_index, dict, dict_len);
    }
};

} // namespace

void vexa_deflate_hash_crc_01_portable(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                                       const uint8_t *dict, uint32_t dict_len)
{
    crc_form_portable::run<crc_block>(table, hash_mask, current_index, dict, dict_len);
}

#ifdef TARVO_X86_KERNELS
void vexa_deflate_hash_crc_01_sse42(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                                    const uint8_t *dict, uint32_t dict_len)
{
    crc_form_sse42::run<crc_block>(table, hash_mask, current_index, dict, dict_len);
}
#endif

void vexa_deflate_hash_crc_01(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                              const uint8_t *dict, uint32_t dict_len)
{
    kernels().hash_crc_01(table, hash_mask, current_index, dict, dict_len);
}

void vexa_deflate_hash_mad_base(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                                const uint8_t *dict, uint32_t dict_len)
{
    hash_block<mad_hash>(table, hash_mask, current_index, dict, dict_len);
}

void vexa_deflate_hash(vexa_zstream *stream, const uint8_t *dict, uint32_t dict_len)
{
    vexa_zstate *st = &stream->internal_state;
    auto *lb = reinterpret_cast<level_buf *>(stream->level_buf);
    uint16_t *table = st->head;
    size_t entries = VEXA_HASH_LEVEL0_SIZE;
    switch (stream->level) {
    case 1: table = lb->hash8k.hash_table; entries = LVL1_HASH_SIZE; break;
    case 2: table = lb->hash_hist.hash_table; entries = LVL2_HASH_SIZE; break;
    case 3: table = lb->hash_map.hash_table; entries = LVL3_HASH_SIZE; break;
    default: break;
    }
    // 0xFFFF everywhere: position -1, which every finder rejects or verifies.
    memset(table, 0xFF, entries * sizeof(uint16_t));
    if (stream->level == 3)
        vexa_deflate_hash_mad_base(table, st->hash_mask, stream->total_in, dict, dict_len);
    else
        vexa_deflate_hash_crc_01(table, st->hash_mask, stream->total_in, dict, dict_len);
    st->has_hist = HIST_VALID;
}

// ---- level-0 tail ----

namespace {

// The tail's codes, straight into the output. Every symbol is one write of
// at most 56 + 7 bits, made only while the output pointer is at or before
// m_out_end.
struct level0_tail_out {
    BitBuf2 &bb;
    const vexa_hufftables *t;

    bool full() const { return is_full(&bb); }
    void lit(uint32_t b)
    {
        const code_bits c = level0_lit_code(t, b);
        write_bits(&bb, c.code, c.len);
    }
    void match(uint32_t len, uint32_t dist)
    {
        const code_bits lc = level0_len_code(t, len);
        const code_bits dc = level0_dist_code(t, dist);
        write_bits_unsafe(&bb, lc.code | (dc.code << lc.len), lc.len + dc.len);
        flush_bits(&bb);
    }
};

template <class H>
[[gnu::always_inline]] inline void finish_impl(vexa_zstream *stream)
{
    vexa_zstate *st = &stream->internal_state;
    BitBuf2 bb = st->bitbuf;
    set_buf(&bb, stream->next_out, stream->avail_out);
    level0_tail_out out{bb, stream->hufftables};
    bool full;
    const uint32_t i = greedy_tail<H>(st->head, st->hash_mask, st->dist_mask, stream->next_in, stream->avail_in,
                                      stream->total_in, out, full);
    // The end-of-block code closes the block once everything is coded.
    bool done = false;
    if (!full && !out.full()) {
        out.lit(256);
        done = true;
    }
    put_back_writer(stream, bb);
    advance_in(stream, i);
    if (i > 0)
        st->has_hist = HIST_VALID;
    if (done) {
        st->has_eob = 1;
        st->state = stream->end_of_stream == 1 ? ZSTATE_TRL : ZSTATE_SYNC_FLUSH;
    }
}

struct finish {
    template <class H>
    [[gnu::always_inline]] static void run(vexa_zstream *stream)
    {
        finish_impl<H>(stream);
    }
};

} // namespace

void vexa_deflate_finish_base_portable(vexa_zstream *stream) { crc_form_portable::run<finish>(stream); }
#ifdef TARVO_X86_KERNELS
void vexa_deflate_finish_base_sse42(vexa_zstream *stream) { crc_form_sse42::run<finish>(stream); }
#endif

void vexa_deflate_finish_base(vexa_zstream *stream) { kernels().finish_01(stream); }

} // namespace tarvo
