// tarvo_base.cpp - level-0 tail and the hashing of history installed outside
// the input (preset dictionaries).
//
// The tail codes the last few hundred bytes of a flushed or finished stream
// one position at a time and closes the block with the end-of-block code; it
// is short-lived, so it is a plain loop. Like every CRC-hashing kernel it is a
// template over the hash policy, instantiated once per CRC-32C form, so the
// SSE4.2 instruction is inlined where the processor has it.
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

template <class H>
[[gnu::always_inline]] inline void finish_impl(vexa_zstream *stream)
{
    vexa_zstate *st = &stream->internal_state;
    const vexa_hufftables *t = stream->hufftables;
    uint16_t *head = st->head;
    const uint32_t hash_mask = st->hash_mask;
    const uint32_t dist_mask = st->dist_mask;
    const uint8_t *in = stream->next_in;
    const uint32_t avail = stream->avail_in;
    const uint32_t pos0 = stream->total_in;
    BitBuf2 bb = st->bitbuf;
    set_buf(&bb, stream->next_out, stream->avail_out);

    // Invariant: every symbol is one write of at most 56 + 7 bits, made only
    // while the output pointer is at or before m_out_end.
    uint32_t i = 0;
    bool done = false;
    while (avail - i >= 4) {
        if (is_full(&bb))
            goto store;
        {
            const uint32_t h = H::hash(hash_input(in + i)) & hash_mask;
            const uint32_t pos = pos0 + i;
            const uint32_t prev = head[h];
            head[h] = static_cast<uint16_t>(pos);
            const uint32_t dist = (pos - prev) & 0xFFFF;
            if (dist >= 1 && dist <= dist_mask) {
                const uint32_t max = avail - i < 258 ? avail - i : 258;
                const uint32_t len = count_equal_bytes(in + i, in + i - dist, max);
                if (len >= 4) {
                    const code_bits lc = level0_len_code(t, len);
                    const code_bits dc = level0_dist_code(t, dist);
                    write_bits_unsafe(&bb, lc.code | (dc.code << lc.len), lc.len + dc.len);
                    flush_bits(&bb);
                    i += len;
                    continue;
                }
            }
            const code_bits c = level0_lit_code(t, in[i]);
            write_bits(&bb, c.code, c.len);
            i++;
        }
    }
    while (i < avail) {
        if (is_full(&bb))
            goto store;
        const code_bits c = level0_lit_code(t, in[i]);
        write_bits(&bb, c.code, c.len);
        i++;
    }
    if (!is_full(&bb)) {
        const code_bits c = level0_lit_code(t, 256);
        write_bits(&bb, c.code, c.len);
        done = true;
    }

store:
    const uint32_t written = buffer_used(&bb);
    st->bitbuf = bb;
    stream->next_out += written;
    stream->avail_out -= written;
    stream->total_out += written;
    stream->next_in += i;
    stream->avail_in -= i;
    stream->total_in += i;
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
