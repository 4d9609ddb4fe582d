// SPDX-License-Identifier: MIT
// tarvo_icf_base.cpp - the tails of levels 1 to 3 and the level dispatch of
// the record-building kernels.
//
// A tail codes the last bytes of a flushed or finished stream one position at
// a time into records: the loop of the level-0 tail (greedy_tail in
// tarvo_base.h) with records for an emitter. Levels 1-2 and level 3 differ
// only in the hash, so one template serves both; the record buffer is tested
// before a position is hashed, so a full buffer leaves the table exactly as
// the records describe.
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

namespace tarvo {

namespace {

// The tail's records, while the record buffer has room for one.
struct icf_tail_out {
    icf_out out;
    deflate_icf *end;

    bool full() const { return out.next >= end; }
    void lit(uint8_t b) { out.lit(b); }
    void match(uint32_t len, uint32_t dist) { out.match(len, get_dist_code(dist)); }
};

template <class H>
[[gnu::always_inline]] inline void icf_finish_impl(vexa_zstream *stream)
{
    vexa_zstate *st = &stream->internal_state;
    auto *lb = reinterpret_cast<level_buf *>(stream->level_buf);
    const uint64_t avail = lb->icf_buf_avail_out;
    icf_tail_out out{{lb->icf_buf_next, &lb->hist}, lb->icf_buf_next + avail / 4};
    bool full;
    // Every level's table starts at the same place.
    const uint32_t i = greedy_tail<H>(lb->hash_hist.hash_table, st->hash_mask, st->dist_mask, stream->next_in,
                                      stream->avail_in, stream->total_in, out, full);
    if (full || stream->end_of_stream || stream->flush)
        st->state = ZSTATE_CREATE_HDR;
    advance_in(stream, i);
    st->block_end = stream->total_in;
    lb->icf_buf_avail_out = avail - static_cast<uint64_t>(out.out.next - lb->icf_buf_next) * 4;
    lb->icf_buf_next = out.out.next;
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
