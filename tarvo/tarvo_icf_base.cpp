// tarvo_icf_base.cpp - the tails of levels 1 to 3 and the level dispatch of
// the record-building kernels.
//
// A tail codes the last bytes of a flushed or finished stream one position at
// a time into records. Levels 1-2 and level 3 differ only in the hash, so one
// template serves both; the record buffer is tested before a position is
// hashed, so a full buffer leaves the table exactly as the records describe.
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

namespace tarvo {

namespace {

template <class H>
[[gnu::always_inline]] inline void icf_finish_impl(vexa_zstream *stream)
{
    vexa_zstate *st = &stream->internal_state;
    auto *lb = reinterpret_cast<level_buf *>(stream->level_buf);
    uint16_t *table = lb->hash_hist.hash_table;   // every level's table starts here
    const uint32_t hash_mask = st->hash_mask;
    const uint32_t dist_mask = st->dist_mask;
    const uint8_t *in = stream->next_in;
    const uint32_t avail_in = stream->avail_in;
    const uint32_t pos0 = stream->total_in;
    deflate_icf *out = lb->icf_buf_next;
    const uint64_t avail = lb->icf_buf_avail_out;
    deflate_icf *const out_end = out + avail / 4;
    vexa_mod_hist *hist = &lb->hist;

    uint32_t i = 0;
    while (avail_in - i >= 4) {
        if (out >= out_end)
            goto buffer_full;
        {
            const uint32_t h = H::hash(hash_input(in + i)) & hash_mask;
            const uint32_t pos = pos0 + i;
            const uint32_t prev = table[h];
            table[h] = static_cast<uint16_t>(pos);
            const uint32_t dist = (pos - prev) & 0xFFFF;
            if (dist >= 1 && dist <= dist_mask) {
                const uint32_t max = avail_in - i < 258 ? avail_in - i : 258;
                const uint32_t len = count_equal_bytes(in + i, in + i - dist, max);
                if (len >= 4) {
                    uint32_t sym, extra;
                    get_dist_icf_code(dist, &sym, &extra);
                    store_icf(out++, icf_word(get_len_icf_code(len), sym, extra));
                    hist->ll_hist[len + LEN_OFFSET]++;
                    hist->d_hist[sym]++;
                    i += len;
                    continue;
                }
            }
            store_icf(out++, ICF_LIT_WORD_BASE + in[i]);
            hist->ll_hist[in[i]]++;
            i++;
        }
    }
    while (i < avail_in) {
        if (out >= out_end)
            goto buffer_full;
        store_icf(out++, ICF_LIT_WORD_BASE + in[i]);
        hist->ll_hist[in[i]]++;
        i++;
    }
    if (stream->end_of_stream || stream->flush)
        st->state = ZSTATE_CREATE_HDR;
    goto store;

buffer_full:
    st->state = ZSTATE_CREATE_HDR;
store:
    stream->next_in += i;
    stream->avail_in -= i;
    stream->total_in += i;
    st->block_end = stream->total_in;
    lb->icf_buf_avail_out = avail - static_cast<uint64_t>(out - lb->icf_buf_next) * 4;
    lb->icf_buf_next = out;
    if (i > 0)
        st->has_hist = HIST_VALID;
}

struct icf_finish {
    template <class H>
    [[gnu::always_inline]] static void run(vexa_zstream *stream)
    {
        icf_finish_impl<H>(stream);
    }
};

} // namespace

void vexa_deflate_icf_finish_hash_hist_base_portable(vexa_zstream *stream)
{
    crc_form_portable::run<icf_finish>(stream);
}
#ifdef TARVO_X86_KERNELS
void vexa_deflate_icf_finish_hash_hist_base_sse42(vexa_zstream *stream)
{
    crc_form_sse42::run<icf_finish>(stream);
}
#endif

void vexa_deflate_icf_finish_hash_hist_base(vexa_zstream *stream) { kernels().icf_finish_01(stream); }

void vexa_deflate_icf_finish_hash_map_base(vexa_zstream *stream)
{
    icf_finish_impl<mad_hash>(stream);
}

// ---- dispatch by level ----

void vexa_deflate_icf_body(vexa_zstream *stream)
{
    if (stream->level == 3)
        icf_body_lazyhash1_fillgreedy_greedy(stream);
    else
        vexa_deflate_icf_body_hash_hist_01(stream);
}

void vexa_deflate_icf_finish(vexa_zstream *stream)
{
    if (stream->level == 3)
        vexa_deflate_icf_finish_hash_map_base(stream);
    else
        vexa_deflate_icf_finish_hash_hist_base(stream);
}

} // namespace tarvo
