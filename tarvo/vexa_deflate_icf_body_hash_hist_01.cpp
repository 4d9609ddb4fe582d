// SPDX-License-Identifier: MIT
// vexa_deflate_icf_body_hash_hist_01.cpp - the level-1/2 body: the level-0
// search, writing intermediate records and counting them instead of coding.
//
// It keeps the two-position step of level 0 and adds two things that matter
// for throughput: two literals share one record (halving the record traffic
// of incompressible data), and after 2048 bytes without a match it codes runs
// of 32 to 128 literals without hashing at all, the runs growing while the
// data stays incompressible and stopping at the first match. As at level 0,
// calls large enough to repay it work on a stack copy of the hash table,
// which spares the loop the table and position-offset registers.
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

namespace tarvo {

namespace {

constexpr uint32_t RUN_GAP = 2048;       // matchless bytes before literal runs start

// Calls with at least this much input work on a copy of the hash table.
constexpr uint32_t COPY_MIN = 16384;

// Where the body's steps must stop to test the limit, the threshold and the
// record buffer one by one: lim_room is the least of the limit and the last
// position up to which the buffer cannot fill, stop also takes the threshold.
struct run_stops {
    uintptr_t lim_room;
    uintptr_t stop;
};

// From position p with the buffer not full (next at or before full_rec).
[[gnu::always_inline]] inline run_stops stops_at(uintptr_t p, const deflate_icf *next, uintptr_t full_rec,
                                                 uintptr_t limit, uintptr_t threshold)
{
    const uintptr_t room = (full_rec - reinterpret_cast<uintptr_t>(next)) / sizeof(deflate_icf);
    const uintptr_t room_end = p + 2 * room;
    const uintptr_t lim_room = room_end < limit ? room_end : limit;
    return {lim_room, lim_room < threshold ? lim_room : threshold};
}

// USUAL: the masks of the usual stream (the level's whole table, 32 KiB
// window), known at compile time so that the loop has two registers more.
template <class H, uint32_t USUAL_HASH_MASK, bool USUAL, class TABLE>
[[gnu::always_inline]] inline void icf_body_impl(vexa_zstream *stream)
{
    vexa_zstate *st = &stream->internal_state;
    const bool ending = stream->end_of_stream || stream->flush;
    if (stream->avail_in == 0) {
        if (ending)
            st->state = ZSTATE_CREATE_HDR;
        return;
    }
    st->has_eob = 0;

    auto *lb = reinterpret_cast<level_buf *>(stream->level_buf);
    // Level 1's table starts at the same place.
    uint16_t *const head = lb->hash_hist.hash_table;
    const uint32_t hash_mask = USUAL ? USUAL_HASH_MASK : st->hash_mask;
    // The mask also keeps differences of positions to 16 bits.
    const uint32_t dist_mask = USUAL ? USUAL_DIST_MASK : st->dist_mask & 0xFFFF;
    const uint8_t *const in = stream->next_in;
    const uint8_t *const end = in + stream->avail_in;
    const uint32_t pos0 = stream->total_in;
    const int64_t limit_i = static_cast<int64_t>(stream->avail_in) - (ending ? 16 : VEXA_LOOK_AHEAD);
    deflate_icf *const out_start = lb->icf_buf_next;
    const uint64_t avail = lb->icf_buf_avail_out;
    // Full once fewer than 8 bytes (two records) remain: used bytes 4k above
    // avail - 8, that is the next record beyond entry floor((avail - 8) / 4).
    const int64_t full_mark = static_cast<int64_t>(avail) - 8;
    const uintptr_t full_rec = reinterpret_cast<uintptr_t>(out_start) +
                               static_cast<uintptr_t>((full_mark >> 2) * static_cast<int64_t>(sizeof(deflate_icf)));
    icf_out out{out_start, &lb->hist};
    auto is_full = [&] { return reinterpret_cast<uintptr_t>(out.next) > full_rec; };
    auto used = [&] { return static_cast<int64_t>(out.next - out_start) * 4; };

    // Invariant as at level 0: a step at position p <= limit reads at most
    // 16 bytes on, and candidates lie at most dist_mask + 1 before.
    const uint8_t *p = in;
    bool reached_limit = false;
    if (limit_i <= 0)
        goto at_limit;
    if (st->has_hist == HIST_NONE) {
        if (is_full())
            goto buffer_full;
        head[hash_at<H>(in, hash_mask)] = static_cast<uint16_t>(pos0);
        out.lit(in[0]);
        st->has_hist = HIST_VALID;
        p = in + 1;
        if (limit_i <= 1)
            goto at_limit;
    }

    {
        const uint8_t *const limit = in + limit_i;
        // Literal runs begin once p passes the threshold (an address; it may
        // lie beyond the input).
        uintptr_t threshold = reinterpret_cast<uintptr_t>(in) + RUN_GAP;
        uint32_t counter = 0;   // literal-run counter, read as signed 32 bits
        // Stream position of p, mod 2^32, is its address plus delta.
        TABLE tab(head, pos0 - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in)));
        // One comparison per step stands for three tests (limit, threshold,
        // full buffer): stop is the least of the limit, the threshold and a
        // room bound up to which the buffer cannot fill. Every step writes at
        // most one record per two bytes it consumes, so from p with R records
        // of room the buffer is not full while the position is at most p +
        // 2R. Only past stop are the tests made one by one.
        const uintptr_t limit_u = reinterpret_cast<uintptr_t>(limit);
        run_stops stops{};
        if (is_full())
            goto tab_full;
        stops = stops_at(reinterpret_cast<uintptr_t>(p), out.next, full_rec, limit_u, threshold);

        for (;;) {
            const step_probe probe = probe_step<H>(tab, p, hash_mask, dist_mask);

            step_match found;
            if (!match_by_rules(p, end, probe, found)) {
                out.pair(p[0], p[1]);
                p += 2;
                if (reinterpret_cast<uintptr_t>(p) <= stops.stop)
                    continue;
                if (p > limit)
                    goto tab_limit;
                if (reinterpret_cast<uintptr_t>(p) <= threshold) {
                    if (is_full())
                        goto tab_full;
                    stops = stops_at(reinterpret_cast<uintptr_t>(p), out.next, full_rec, limit_u, threshold);
                    continue;
                }

                // ---- literal run ----
                const int32_t c = static_cast<int32_t>(counter + 1);
                uint32_t run, gap;
                if (c < 0) {
                    run = 32;
                    gap = RUN_GAP;
                    counter = 0;
                } else if (c > 560) {
                    run = 128;
                    gap = 0;
                    counter = 560;
                } else if (c >= 64) {
                    run = static_cast<uint32_t>(2 * (c > 512 ? c : 512) - 992) & ~31u;
                    gap = 0;
                    counter = static_cast<uint32_t>(c);
                } else {
                    run = 32;
                    gap = c < 12 ? RUN_GAP >> c : 0;
                    counter = static_cast<uint32_t>(c);
                }
                const int64_t free_bytes = full_mark + 4 - used();
                if (free_bytes < 2 * static_cast<int64_t>(run) || static_cast<uint64_t>(end - p) < run) {
                    // Not enough room for a whole run: pairs to the end of the call.
                    for (;;) {
                        if (p >= limit)
                            goto tab_limit;
                        if (is_full())
                            goto tab_full;
                        out.pair(p[0], p[1]);
                        p += 2;
                    }
                }
                for (uint32_t k = 0; k < run; k += 2)
                    out.pair(p[k], p[k + 1]);
                p += run;
                if (p >= limit)
                    goto tab_limit;
                threshold = reinterpret_cast<uintptr_t>(p) + gap;
                if (is_full())
                    goto tab_full;
                stops = stops_at(reinterpret_cast<uintptr_t>(p), out.next, full_rec, limit_u, threshold);
                continue;
            }

            const auto [q, dist, len] = found;

            if (q != p)
                out.lit(p[0]);
            const dist_code dc = get_dist_code(dist);
            // The common length is tested first, so that it takes one
            // comparison; 259 to 263 bytes are rare.
            if (__builtin_expect(len <= 258, 1) || len <= CUT_LEN) {
                // Each hash from its own load: the bytes are in cache.
                enter<H>(tab, p + 2, hash_mask);
                enter<H>(tab, p + 3, hash_mask);
                if (q != p)
                    enter<H>(tab, p + 4, hash_mask);
                // A branch, not a selection: the next step's load waits for
                // p.
                uint32_t coded = len;
                if (__builtin_expect(len > 258, 0)) {
                    coded = 258;
                    asm volatile("");
                }
                out.match(coded, dc);
                p = q + coded;
                // A match ends any literal stretch; long runs of one match do
                // not count, they say nothing about the data around them.
                threshold = reinterpret_cast<uintptr_t>(p) + RUN_GAP;
                counter -= coded;
                // The new threshold lies beyond p, so only the limit or the
                // room bound can stop here. stop is left as it was: it can
                // only lie short of the new threshold, and a literal step
                // that passes it then takes the tests one by one and
                // renews it, about once per RUN_GAP bytes.
                if (reinterpret_cast<uintptr_t>(p) <= stops.lim_room)
                    continue;
                if (p > limit)
                    goto tab_limit;
                if (is_full())
                    goto tab_full;
                stops = stops_at(reinterpret_cast<uintptr_t>(p), out.next, full_rec, limit_u, threshold);
                continue;
            }
            // A long match: its table writes follow its records, so a buffer
            // that fills inside it ends the call with none of them made (the
            // table survives into the next block, which must not see them).
            const uint8_t *const step = p;
            uint32_t remaining = len;
            p = q;
            while (remaining > CUT_LEN) {
                out.match(258, dc);
                p += 258;
                remaining -= 258;
                if (is_full())
                    goto tab_full;
            }
            {
                const uint32_t last = remaining <= 258 ? remaining : 258;
                out.match(last, dc);
                p += last;
            }
            enter<H>(tab, step + 2, hash_mask);
            enter<H>(tab, step + 3, hash_mask);
            // The last four positions before a long match's end are entered
            // too, where the next step may look for them.
            if (p < limit) {
                enter<H>(tab, p - 4, hash_mask);
                enter<H>(tab, p - 3, hash_mask);
                enter<H>(tab, p - 2, hash_mask);
                enter<H>(tab, p - 1, hash_mask);
            }
            if (p >= limit)
                goto tab_limit;
            if (is_full())
                goto tab_full;
            stops = stops_at(reinterpret_cast<uintptr_t>(p), out.next, full_rec, limit_u, threshold);
        }
    tab_full:
        tab.close();
        goto buffer_full;
    tab_limit:
        tab.close();
        goto at_limit;
    }

buffer_full:
    st->state = ZSTATE_CREATE_HDR;
    goto store;
at_limit:
    reached_limit = true;
store:
    if (reached_limit)
        st->state = ending ? ZSTATE_FLUSH_READ_BUFFER : ZSTATE_BODY;
    const uint32_t i = static_cast<uint32_t>(p - in);
    if (i > 0)
        st->has_hist = HIST_VALID;
    advance_in(stream, i);
    st->block_end = stream->total_in;
    lb->icf_buf_next = out.next;
    lb->icf_buf_avail_out = avail - static_cast<uint64_t>(used());
}

// The form of a call: the usual masks with the table copied or left in
// place, or any masks. Only level 1's table is copied: level 2's 64 KiB copy
// would ask callers for that much stack and measured no faster.
enum class form { copied1, usual1, usual2, any };

// The body of one form of call, compiled per CRC-32C form.
template <form F>
struct icf_body {
    template <class H>
    [[gnu::always_inline]] static void run(vexa_zstream *stream)
    {
        constexpr uint32_t M1 = LVL1_HASH_SIZE - 1, M2 = LVL2_HASH_SIZE - 1;
        if constexpr (F == form::copied1)
            icf_body_impl<H, M1, true, stack_table<LVL1_HASH_SIZE>>(stream);
        else if constexpr (F == form::usual1)
            icf_body_impl<H, M1, true, stream_table>(stream);
        else if constexpr (F == form::usual2)
            icf_body_impl<H, M2, true, stream_table>(stream);
        else
            icf_body_impl<H, 0, false, stream_table>(stream);
    }
};

template <class FORM>
void icf_body_01(vexa_zstream *stream)
{
    const vexa_zstate *st = &stream->internal_state;
    const bool large = stream->avail_in >= COPY_MIN;
    if (st->dist_mask == USUAL_DIST_MASK && st->hash_mask == LVL2_HASH_SIZE - 1)
        return FORM::template run_flat<icf_body<form::usual2>>(stream);
    if (st->dist_mask == USUAL_DIST_MASK && st->hash_mask == LVL1_HASH_SIZE - 1)
        return large ? FORM::template run_flat<icf_body<form::copied1>>(stream)
                     : FORM::template run_flat<icf_body<form::usual1>>(stream);
    FORM::template run_flat<icf_body<form::any>>(stream);
}

} // namespace

void vexa_deflate_icf_body_hash_hist_01_portable(vexa_zstream *stream) { icf_body_01<crc_form_portable>(stream); }
#ifdef TARVO_X86_KERNELS
void vexa_deflate_icf_body_hash_hist_01_sse42(vexa_zstream *stream) { icf_body_01<crc_form_sse42>(stream); }
void vexa_deflate_icf_body_hash_hist_01_bmi2(vexa_zstream *stream) { icf_body_01<crc_form_bmi2>(stream); }
#endif

void vexa_deflate_icf_body_hash_hist_01(vexa_zstream *stream) { kernels().icf_body_01(stream); }

} // namespace tarvo
