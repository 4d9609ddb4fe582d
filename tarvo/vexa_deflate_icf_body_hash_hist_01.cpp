// vexa_deflate_icf_body_hash_hist_01.cpp - the level-1/2 body: the level-0
// search, writing intermediate records and counting them instead of coding.
//
// It keeps the two-position step of level 0 and adds two things that matter
// for throughput: two literals share one record (halving the record traffic
// of incompressible data), and after 2048 bytes without a match it codes runs
// of 32 to 128 literals without hashing at all, the runs growing while the
// data stays incompressible and stopping at the first match.
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"

namespace {

constexpr uint32_t MAX_RUN = 16 * 258;   // longest stretch measured at once
constexpr uint32_t CUT_LEN = 263;        // above this a match is cut into 258 pieces
constexpr uint32_t RUN_GAP = 2048;       // matchless bytes before literal runs start

template <class H>
[[gnu::always_inline]] inline uint32_t hash_at(const uint8_t *p, uint32_t mask)
{
    return H::hash(hash_input(p)) & mask;
}

template <class H>
[[gnu::always_inline]] inline void enter(uint16_t *table, const uint8_t *in, uint32_t i,
                                         uint32_t pos0, uint32_t mask)
{
    table[hash_at<H>(in + i, mask)] = static_cast<uint16_t>(pos0 + i);
}

// Record writer with the histogram beside it: every record is counted at once.
struct icf_out {
    deflate_icf *next;
    vexa_mod_hist *hist;

    void lit(uint8_t b)
    {
        store_icf(next++, ICF_LIT_WORD_BASE + b);
        hist->ll_hist[b]++;
    }
    void pair(uint8_t b1, uint8_t b2)
    {
        store_icf(next++, icf_word(b1, b2 + 31u, 0));
        hist->ll_hist[b1]++;
        hist->ll_hist[b2]++;
    }
    void match(uint32_t len, uint32_t sym, uint32_t extra)
    {
        store_icf(next++, icf_word(get_len_icf_code(len), sym, extra));
        hist->ll_hist[len + LEN_OFFSET]++;
        hist->d_hist[sym]++;
    }
};

template <class H>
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
    uint16_t *table = lb->hash_hist.hash_table;   // level 1's table starts at the same place
    const uint32_t hash_mask = st->hash_mask;
    const uint32_t dist_mask = st->dist_mask;
    const uint8_t *in = stream->next_in;
    const uint32_t end = stream->avail_in;
    const uint32_t pos0 = stream->total_in;
    const int64_t limit = static_cast<int64_t>(end) - (ending ? 16 : VEXA_LOOK_AHEAD);
    deflate_icf *const out_start = lb->icf_buf_next;
    const uint64_t avail = lb->icf_buf_avail_out;
    // Full once fewer than 8 bytes (two records) remain.
    const int64_t full_mark = static_cast<int64_t>(avail) - 8;
    icf_out out{out_start, &lb->hist};
    auto used = [&] { return static_cast<int64_t>(out.next - out_start) * 4; };

    // Invariant as at level 0: a step at position i <= limit reads at most
    // 16 bytes on, and candidates lie at most dist_mask + 1 before.
    uint32_t i = 0;
    bool reached_limit = false;
    int64_t threshold;
    uint32_t counter = 0;   // literal-run counter, read as signed 32 bits
    if (static_cast<int64_t>(i) >= limit)
        goto at_limit;
    threshold = RUN_GAP;
    if (st->has_hist == HIST_NONE) {
        if (used() > full_mark)
            goto buffer_full;
        enter<H>(table, in, 0, pos0, hash_mask);
        out.lit(in[0]);
        st->has_hist = HIST_VALID;
        i = 1;
        if (static_cast<int64_t>(i) >= limit)
            goto at_limit;
    }

    for (;;) {
        if (used() > full_mark)
            goto buffer_full;
        const uint8_t *p = in + i;
        const uint32_t pos = pos0 + i;
        // One load serves the hashes of p and p+1 (and, after a match, of
        // p+2 to p+4) and the first comparison.
        const uint64_t v = load_le_u64(p);
        const uint32_t h0 = H::hash(static_cast<uint32_t>(v)) & hash_mask;
        const uint32_t h1 = H::hash(static_cast<uint32_t>(v >> 8)) & hash_mask;
        const uint32_t a0 = table[h0];
        table[h0] = static_cast<uint16_t>(pos);
        const uint32_t a1 = table[h1];
        table[h1] = static_cast<uint16_t>(pos + 1);
        const uint32_t d0 = (((pos - 1 - a0) & 0xFFFF) & dist_mask) + 1;
        const uint32_t d1 = (((pos - a1) & 0xFFFF) & dist_mask) + 1;
        const uint64_t x0 = v ^ load_le_u64(p - d0);
        const uint64_t x1 = load_le_u64(p + 1) ^ load_le_u64(p + 1 - d1);

        uint32_t q, dist, len;
        if (x0 == 0 || x1 == 0) {
            q = x0 == 0 ? i : i + 1;
            dist = x0 == 0 ? d0 : d1;
            const uint32_t max = end - q < MAX_RUN ? end - q : MAX_RUN;
            len = 8 + count_equal_bytes(in + q + 8, in + q + 8 - dist, max - 8);
        } else if (static_cast<uint32_t>(x0) == 0) {
            q = i;
            dist = d0;
            len = static_cast<uint32_t>(__builtin_ctzll(x0)) / 8;
        } else if (static_cast<uint32_t>(x1) == 0) {
            q = i + 1;
            dist = d1;
            len = static_cast<uint32_t>(__builtin_ctzll(x1)) / 8;
        } else {
            out.pair(p[0], p[1]);
            i += 2;
            if (static_cast<int64_t>(i) > limit)
                goto at_limit;
            if (static_cast<int64_t>(i) <= threshold)
                continue;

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
            if (free_bytes < 2 * static_cast<int64_t>(run) || end - i < run) {
                // Not enough room for a whole run: pairs to the end of the call.
                for (;;) {
                    if (static_cast<int64_t>(i) >= limit)
                        goto at_limit;
                    if (used() > full_mark)
                        goto buffer_full;
                    out.pair(in[i], in[i + 1]);
                    i += 2;
                }
            }
            for (uint32_t k = 0; k < run; k += 2)
                out.pair(in[i + k], in[i + k + 1]);
            i += run;
            if (static_cast<int64_t>(i) >= limit)
                goto at_limit;
            threshold = static_cast<int64_t>(i) + gap;
            continue;
        }

        if (q != i)
            out.lit(p[0]);
        uint32_t sym, extra;
        get_dist_icf_code(dist, &sym, &extra);
        uint32_t coded = 0;
        bool full = false;
        if (len <= CUT_LEN) {
            coded = len <= 258 ? len : 258;
            out.match(coded, sym, extra);
        } else {
            uint32_t remaining = len;
            while (remaining > CUT_LEN) {
                out.match(258, sym, extra);
                coded += 258;
                remaining -= 258;
                if (used() > full_mark) {
                    full = true;
                    break;
                }
            }
            if (!full) {
                const uint32_t last = remaining <= 258 ? remaining : 258;
                out.match(last, sym, extra);
                coded += last;
            }
        }
        const uint32_t e = q + coded;

        table[H::hash(static_cast<uint32_t>(v >> 16)) & hash_mask] = static_cast<uint16_t>(pos + 2);
        table[H::hash(static_cast<uint32_t>(v >> 24)) & hash_mask] = static_cast<uint16_t>(pos + 3);
        if (q != i && len <= CUT_LEN)
            table[H::hash(static_cast<uint32_t>(v >> 32)) & hash_mask] = static_cast<uint16_t>(pos + 4);
        if (len > CUT_LEN && static_cast<int64_t>(e) < limit) {
            enter<H>(table, in, e - 4, pos0, hash_mask);
            enter<H>(table, in, e - 3, pos0, hash_mask);
            enter<H>(table, in, e - 2, pos0, hash_mask);
            enter<H>(table, in, e - 1, pos0, hash_mask);
        }
        i = e;
        if (full)
            goto buffer_full;
        if (len <= CUT_LEN) {
            // A match ends any literal stretch; long runs of one match do not
            // count, they say nothing about the data around them.
            threshold = static_cast<int64_t>(i) + RUN_GAP;
            counter -= coded;
            if (static_cast<int64_t>(i) > limit)
                goto at_limit;
        } else if (static_cast<int64_t>(i) >= limit) {
            goto at_limit;
        }
    }

buffer_full:
    st->state = ZSTATE_CREATE_HDR;
    goto store;
at_limit:
    reached_limit = true;
store:
    if (reached_limit)
        st->state = ending ? ZSTATE_FLUSH_READ_BUFFER : ZSTATE_BODY;
    if (i > 0)
        st->has_hist = HIST_VALID;
    stream->next_in += i;
    stream->avail_in -= i;
    stream->total_in += i;
    st->block_end = stream->total_in;
    lb->icf_buf_next = out.next;
    lb->icf_buf_avail_out = avail - static_cast<uint64_t>(used());
}

#ifdef TARVO_HAS_SSE42_PATH
__attribute__((target("sse4.2"))) void icf_body_sse42(vexa_zstream *stream)
{
    icf_body_impl<crc_hash_sse42>(stream);
}
#endif

} // namespace

void vexa_deflate_icf_body_hash_hist_01_path(vexa_zstream *stream, crc_path path)
{
#ifdef TARVO_HAS_SSE42_PATH
    if (use_sse42(path))
        return icf_body_sse42(stream);
#endif
    (void)path;
    icf_body_impl<crc_hash_portable>(stream);
}

void vexa_deflate_icf_body_hash_hist_01(vexa_zstream *stream)
{
    vexa_deflate_icf_body_hash_hist_01_path(stream, crc_path::automatic);
}
