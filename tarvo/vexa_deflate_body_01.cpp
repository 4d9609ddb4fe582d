// vexa_deflate_body_01.cpp - the level-0 body: search and code in one pass.
//
// Speed comes from three habits: two positions are looked at per step (their
// hashes are formed together and the second position's candidate is tried
// when the first has none), every candidate is judged by one 8-byte
// comparison before any byte-wise work, and all codes of a step go out with
// one 64-bit store. Runs of up to 4128 equal bytes are measured once and
// coded as a chain of 258-byte matches at the same distance.
#include "bitbuf2.h"
#include "tarvo_base.h"

namespace {

constexpr uint32_t MAX_RUN = 16 * 258;   // longest stretch measured at once
constexpr uint32_t CUT_LEN = 263;        // above this a match is cut into 258 pieces

template <class H>
[[gnu::always_inline]] inline uint32_t hash_at(const uint8_t *p, uint32_t mask)
{
    return H::hash(hash_input(p)) & mask;
}

template <class H>
[[gnu::always_inline]] inline void enter(uint16_t *head, const uint8_t *in, uint32_t i,
                                         uint32_t pos0, uint32_t mask)
{
    head[hash_at<H>(in + i, mask)] = static_cast<uint16_t>(pos0 + i);
}

// Appends a code to the step's word; the caller writes the word once.
inline void add(uint64_t *word, uint32_t *n, code_bits c)
{
    *word |= c.code << *n;
    *n += c.len;
}

// write_bits for a step's word: the table bound (one literal, length and
// distance in at most 56 bits) and the at most 7 pending bits keep the total
// below 64, so whole bytes never fill the accumulator and the shift is plain.
[[gnu::always_inline]] inline void write_step(BitBuf2 *bb, uint64_t word, uint32_t n)
{
    const uint64_t bits = bb->m_bits | word << bb->m_bit_count;
    const uint32_t count = bb->m_bit_count + n;
    store_le_u64(bb->m_out_buf, bits);
    bb->m_out_buf += count / 8;
    bb->m_bits = bits >> (count & ~7u);
    bb->m_bit_count = count & 7;
}

template <class H>
[[gnu::always_inline]] inline void body_impl(vexa_zstream *stream)
{
    vexa_zstate *st = &stream->internal_state;
    const bool ending = stream->end_of_stream || stream->flush;
    if (stream->avail_in == 0) {
        st->state = ending ? ZSTATE_FLUSH_READ_BUFFER : ZSTATE_BODY;
        return;
    }

    const vexa_hufftables *t = stream->hufftables;
    uint16_t *head = st->head;
    const uint32_t hash_mask = st->hash_mask;
    const uint32_t dist_mask = st->dist_mask;
    const uint8_t *in = stream->next_in;
    const uint32_t end = stream->avail_in;
    const uint32_t pos0 = stream->total_in;
    const int64_t limit = static_cast<int64_t>(end) - (ending ? 16 : VEXA_LOOK_AHEAD);

    st->has_eob = 0;
    BitBuf2 bb = st->bitbuf;
    set_buf(&bb, stream->next_out, stream->avail_out);

    // Invariant: positions below the limit have at least 16 bytes behind
    // them, enough for every hash and 8-byte comparison of a step; the
    // candidate bytes lie at most dist_mask + 1 before, which the caller keeps
    // readable. A store is made only while bb is not full.
    uint32_t i = 0;
    bool reached_limit = false;
    if (static_cast<int64_t>(i) >= limit) {
        reached_limit = true;
        goto store;
    }
    if (st->has_hist == HIST_NONE) {
        // The first byte of a history has nothing to refer to.
        if (is_full(&bb))
            goto store;
        const code_bits c = level0_lit_code(t, in[0]);
        write_bits(&bb, c.code, c.len);
        enter<H>(head, in, 0, pos0, hash_mask);
        st->has_hist = HIST_VALID;
        i = 1;
        if (static_cast<int64_t>(i) >= limit) {
            reached_limit = true;
            goto store;
        }
    }

    for (;;) {
        if (is_full(&bb))
            goto store;
        const uint8_t *p = in + i;
        const uint32_t pos = pos0 + i;
        // One load serves the hashes of p and p+1 (and, after a match, of
        // p+2 to p+4) and the first comparison.
        const uint64_t v = load_le_u64(p);
        const uint32_t h0 = H::hash(static_cast<uint32_t>(v)) & hash_mask;
        const uint32_t h1 = H::hash(static_cast<uint32_t>(v >> 8)) & hash_mask;
        const uint32_t a0 = head[h0];
        head[h0] = static_cast<uint16_t>(pos);
        const uint32_t a1 = head[h1];
        head[h1] = static_cast<uint16_t>(pos + 1);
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
            uint64_t word = 0;
            uint32_t n = 0;
            add(&word, &n, level0_lit_code(t, p[0]));
            add(&word, &n, level0_lit_code(t, p[1]));
            write_step(&bb, word, n);
            i += 2;
            if (static_cast<int64_t>(i) >= limit) {
                reached_limit = true;
                goto store;
            }
            continue;
        }

        // Emission: a literal first when the match is at p+1, then the
        // length and distance; long matches as 258-byte pieces.
        uint64_t word = 0;
        uint32_t n = 0;
        if (q != i)
            add(&word, &n, level0_lit_code(t, p[0]));
        const code_bits dc = level0_dist_code(t, dist);
        uint32_t coded = 0;
        if (len <= CUT_LEN) {
            coded = len <= 258 ? len : 258;
            add(&word, &n, level0_len_code(t, coded));
            add(&word, &n, dc);
            write_step(&bb, word, n);
        } else {
            uint32_t remaining = len;
            bool full = false;
            while (remaining > CUT_LEN) {
                add(&word, &n, level0_len_code(t, 258));
                add(&word, &n, dc);
                write_step(&bb, word, n);
                word = 0;
                n = 0;
                coded += 258;
                remaining -= 258;
                if (is_full(&bb)) {
                    full = true;
                    break;
                }
            }
            if (!full) {
                const uint32_t last = remaining <= 258 ? remaining : 258;
                add(&word, &n, level0_len_code(t, last));
                add(&word, &n, dc);
                write_step(&bb, word, n);
                coded += last;
            }
        }
        const uint32_t e = q + coded;

        // Only the first positions of a match, and the last four before a
        // long match's end, are entered.
        head[H::hash(static_cast<uint32_t>(v >> 16)) & hash_mask] = static_cast<uint16_t>(pos + 2);
        head[H::hash(static_cast<uint32_t>(v >> 24)) & hash_mask] = static_cast<uint16_t>(pos + 3);
        if (q != i && len <= CUT_LEN)
            head[H::hash(static_cast<uint32_t>(v >> 32)) & hash_mask] = static_cast<uint16_t>(pos + 4);
        if (len > CUT_LEN && static_cast<int64_t>(e) < limit) {
            enter<H>(head, in, e - 4, pos0, hash_mask);
            enter<H>(head, in, e - 3, pos0, hash_mask);
            enter<H>(head, in, e - 2, pos0, hash_mask);
            enter<H>(head, in, e - 1, pos0, hash_mask);
        }
        i = e;
        if (is_full(&bb))
            goto store;
        if (static_cast<int64_t>(i) >= limit) {
            reached_limit = true;
            goto store;
        }
    }

store:
    if (reached_limit)
        st->state = ending ? ZSTATE_FLUSH_READ_BUFFER : ZSTATE_BODY;
    if (i > 0)
        st->has_hist = HIST_VALID;
    const uint32_t written = buffer_used(&bb);
    st->bitbuf = bb;
    stream->next_out += written;
    stream->avail_out -= written;
    stream->total_out += written;
    stream->next_in += i;
    stream->avail_in -= i;
    stream->total_in += i;
}

#ifdef TARVO_HAS_SSE42_PATH
__attribute__((target("sse4.2"))) void body_sse42(vexa_zstream *stream)
{
    body_impl<crc_hash_sse42>(stream);
}
#endif

} // namespace

void vexa_deflate_body_01_path(vexa_zstream *stream, crc_path path)
{
#ifdef TARVO_HAS_SSE42_PATH
    if (use_sse42(path))
        return body_sse42(stream);
#endif
    (void)path;
    body_impl<crc_hash_portable>(stream);
}

void vexa_deflate_body_01(vexa_zstream *stream)
{
    vexa_deflate_body_01_path(stream, crc_path::automatic);
}
