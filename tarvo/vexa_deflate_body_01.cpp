// SPDX-License-Identifier: MIT
// vexa_deflate_body_01.cpp - the level-0 body: search and code in one pass.
//
// Speed comes from three habits: two positions are looked at per step (their
// hashes are formed together and the second position's candidate is tried
// when the first has none), every candidate is judged by one 8-byte
// comparison before any byte-wise work, and all codes of a step go out with
// one 64-bit store. Runs of up to 4128 equal bytes are measured once and
// coded as a chain of 258-byte matches at the same distance. Each step's
// next position waits on a serial chain (bytes, hash, table slot,
// candidate, comparison), so what follows a decision is ordered for it: the
// probe of the step two positions on, whose table writes every outcome
// makes, goes out before the decision; the rules pick the match by selects,
// both short-match ends are formed while they choose, and in large calls a
// match's codes go out only after the next step's probe. The loop runs
// short of registers, so one comparison per step stands for the limit and
// full-output tests and, in calls large enough to repay it, the code tables
// and the hash table are first copied onto the stack; that keeps the writer
// in registers and addresses both tables from the stack pointer.
#include <type_traits>

#include "bitbuf2.h"
#include "tarvo_base.h"

namespace tarvo {

namespace {

constexpr uint32_t USUAL_HASH_MASK = 8191;

// write_bits for a step's word, on a writer held in locals: the table bound
// (one literal, length and distance in at most 56 bits) and the at most 7
// pending bits keep the total below 64, so whole bytes never fill the
// accumulator and the shift is plain.
[[gnu::always_inline]] inline void put(uint8_t **o, uint64_t *acc, uint32_t *cnt, uint64_t w, uint32_t n)
{
    const uint64_t bits = *acc | w << *cnt;
    const uint32_t c = *cnt + n;
    store_le_u64(*o, bits);
    *o += c / 8;
    *acc = bits >> (c & ~7u);
    *cnt = c & 7;
}

// ---- the code tables as the loop reads them ----
//
// Two sources with one interface: lit(b) gives a literal's code above its
// bit count in the low byte, len(l) the packed length entry of length l (3 to 258),
// dist(x) the code of distance x + 1. Large calls gather everything onto the
// stack first, so that the loop addresses it from the stack pointer and keeps
// a register more, and a distance costs one load; small calls read the
// stream's tables directly and skip the few thousand instructions of the
// gathering.

// Code and bit count (low byte) of each distance symbol, code from bit 32;
// the two shortest distances have packed entries.
inline void dist_codes_by_symbol(const vexa_hufftables *t, uint64_t by_sym[30])
{
    for (uint32_t s = 0; s < 30; s++) {
        const uint64_t code = s < 2 ? t->dist_table[s] >> 5 : t->dcodes[s];
        const uint64_t n = s < 2 ? t->dist_table[s] & 0x1F : t->dcodes_sizes[s];
        by_sym[s] = n | code << 32;
    }
}

// A literal's code above its bit count in the low byte.
inline uint32_t lit_code(const vexa_hufftables *t, uint32_t b)
{
    return t->lit_table_sizes[b] | static_cast<uint32_t>(t->lit_table[b]) << 8;
}

// Symbol and extra-bit count (symbol | count << 8) of the two-level distance
// index: x itself below 256, 256 + (x >> 7) above, where the symbol and the
// count depend on x >> 7 alone.
struct dist_symbols {
    uint16_t ent[512];
};

constexpr dist_symbols make_dist_symbols()
{
    dist_symbols t{};
    for (uint32_t i = 0; i < 512; i++) {
        const dist_code c = get_dist_code((i < 256 ? i : (i - 256) << 7) + 1);
        t.ent[i] = static_cast<uint16_t>(c.sym | c.extra_bits << 8);
    }
    return t;
}

inline constexpr dist_symbols dist_syms = make_dist_symbols();
static_assert(dist_syms.ent[0] == 0 && dist_syms.ent[4] == (4 | 1 << 8));
static_assert(dist_syms.ent[255] == (15 | 6 << 8) && dist_syms.ent[256 + (32767 >> 7)] == (29 | 13 << 8));

struct gathered_codes {
    uint32_t lit_[256];
    uint32_t len_[259]; // by length; 0 to 2 unused
    // By the two-level index: code bit count in byte 0, code and extra bit
    // counts summed in byte 2, and from bit 32 the code less the symbol's
    // first distance shifted above it (negative): the extra value of x is x
    // less that first distance, so x shifted up and added makes the whole
    // code without masking out the extra bits.
    uint64_t dist_[512];

    explicit gathered_codes(const vexa_hufftables *t)
    {
        for (uint32_t b = 0; b < 256; b++)
            lit_[b] = lit_code(t, b);
        for (uint32_t i = 0; i < 256; i++)
            len_[i + 3] = t->len_table[i];
        len_[0] = len_[1] = len_[2] = 0;
        uint64_t by_sym[30];
        dist_codes_by_symbol(t, by_sym);
        for (uint32_t i = 0; i < 512; i++) {
            const uint32_t se = dist_syms.ent[i];
            const uint64_t c = by_sym[se & 0xFF];
            const uint32_t n = static_cast<uint32_t>(c & 0xFF);
            const uint32_t first = rfc_dist_base[se & 0xFF] - 1;
            const int64_t k = static_cast<int64_t>(c >> 32) - (static_cast<int64_t>(first) << n);
            dist_[i] = n | static_cast<uint64_t>(n + (se >> 8)) << 16 | static_cast<uint64_t>(k) << 32;
        }
    }
    uint32_t lit(uint32_t b) const { return lit_[b]; }
    uint32_t len(size_t l) const { return len_[l]; }
    code_bits dist(uint32_t x) const
    {
        const uint64_t e = dist_[x < 256 ? x : 256 + (x >> 7)];
        // The difference taken back with its sign makes the sum 64-bit
        // without a zero extension.
        const int64_t k = static_cast<int64_t>(e) >> 32;
        const uint64_t code = static_cast<uint64_t>(k + (static_cast<int64_t>(x) << (e & 63)));
        return {code, static_cast<uint32_t>(e >> 16) & 0xFF};
    }
};

struct direct_codes {
    const vexa_hufftables *t;
    uint64_t by_sym[30];

    explicit direct_codes(const vexa_hufftables *tables) : t(tables) { dist_codes_by_symbol(t, by_sym); }
    uint32_t lit(uint32_t b) const { return lit_code(t, b); }
    uint32_t len(size_t l) const { return t->len_table[l - 3]; }
    code_bits dist(uint32_t x) const
    {
        const dist_code d = get_dist_code(x + 1);
        const uint64_t c = by_sym[d.sym];
        const uint32_t n = static_cast<uint32_t>(c & 0xFF);
        return {(c >> 32) | static_cast<uint64_t>(d.extra) << n, n + d.extra_bits};
    }
};

// The two literals at p.
template <class CODES>
[[gnu::always_inline]] inline void put_literals2(const CODES &codes, const uint8_t *p, uint8_t **o, uint64_t *acc,
                                                 uint32_t *cnt)
{
    const uint32_t e0 = codes.lit(p[0]), e1 = codes.lit(p[1]);
    const uint64_t w = (e0 >> 8) | static_cast<uint64_t>(e1 >> 8) << (e0 & 63);
    put(o, acc, cnt, w, (e0 + e1) & 0xFF);
}

// Calls with at least this much input gather their tables.
constexpr uint32_t GATHER_MIN = 16384;

template <class CODES>
using table_for = std::conditional_t<std::is_same_v<CODES, gathered_codes>, stack_table<VEXA_HASH_LEVEL0_SIZE>, stream_table>;

// USUAL: the masks of the usual stream (8192-entry table, 32 KiB window),
// known at compile time so that the loop has two registers more.
template <class H, bool USUAL, class CODES>
[[gnu::always_inline]] inline void body_impl(vexa_zstream *stream)
{
    vexa_zstate *st = &stream->internal_state;
    const bool ending = stream->end_of_stream || stream->flush;
    if (stream->avail_in == 0) {
        st->state = ending ? ZSTATE_FLUSH_READ_BUFFER : ZSTATE_BODY;
        return;
    }

    const vexa_hufftables *t = stream->hufftables;
    uint16_t *const head = st->head;
    const uint32_t hash_mask = USUAL ? USUAL_HASH_MASK : st->hash_mask;
    // The mask also keeps differences of positions to 16 bits.
    const uint32_t dist_mask = USUAL ? USUAL_DIST_MASK : st->dist_mask & 0xFFFF;
    const uint8_t *const in = stream->next_in;
    const uint8_t *const end = in + stream->avail_in;
    const uint32_t pos0 = stream->total_in;
    const int64_t limit_i = static_cast<int64_t>(stream->avail_in) - (ending ? 16 : VEXA_LOOK_AHEAD);

    st->has_eob = 0;
    BitBuf2 bb = st->bitbuf;
    set_buf(&bb, stream->next_out, stream->avail_out);

    // Invariant: positions below the limit have at least 16 bytes behind
    // them, enough for every hash and 8-byte comparison of a step; the
    // candidate bytes lie at most dist_mask + 1 before, which the caller keeps
    // readable. A store is made only while the output is not full.
    const uint8_t *p = in;
    bool reached_limit = false;
    if (limit_i <= 0) {
        reached_limit = true;
        goto store;
    }
    if (st->has_hist == HIST_NONE) {
        // The first byte of a history has nothing to refer to.
        if (is_full(&bb))
            goto store;
        const code_bits c = level0_lit_code(t, in[0]);
        write_bits(&bb, c.code, c.len);
        head[hash_at<H>(in, hash_mask)] = static_cast<uint16_t>(pos0);
        st->has_hist = HIST_VALID;
        p = in + 1;
        if (limit_i <= 1) {
            reached_limit = true;
            goto store;
        }
    }

    {
        const uint8_t *const limit = in + limit_i;
        const CODES codes(t);
        // The writer lives in registers for the whole loop.
        uint8_t *o = bb.m_out_buf;
        uint8_t *const out_end = bb.m_out_end;
        uint64_t acc = bb.m_bits;
        uint32_t cnt = bb.m_bit_count;
        // Stream position of p, mod 2^32, is its address plus delta.
        table_for<CODES> tab(head, pos0 - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in)));
        // One comparison per step stands for the limit and the full output:
        // stop is the least of the limit and a room bound. No code is longer
        // than 16 bits per input byte it covers (a literal takes at most 15,
        // a literal, length and distance at most 56 for 5 bytes), so with R
        // bytes of room the output is not full while the position has moved
        // at most R / 2. Only past stop are the two tests made one by one.
        const uint8_t *stop = p;
        // The codes of a match of up to 263 bytes go out after the next
        // step's probe: after a mispredicted decision the next position's
        // loads then come first in the stream of instructions to refetch.
        // The order of the codes is the same; at stop they go out before
        // the output is tested. Codes are pending only while the output is
        // not full, so the store stays inside it (an empty put after the
        // probe stores too, where p < stop says the same). Small calls,
        // where the extra store per step does not pay, write at once.
        constexpr bool defer = std::is_same_v<CODES, gathered_codes>;
        uint64_t pend_w = 0;
        uint32_t pend_n = 0;
        const auto emit = [&](uint64_t w, uint32_t n) {
            if constexpr (defer) {
                pend_w = w;
                pend_n = n;
            } else {
                put(&o, &acc, &cnt, w, n);
            }
        };
        for (;;) {
            if (p >= stop) {
                if (pend_n) {
                    put(&o, &acc, &cnt, pend_w, pend_n);
                    pend_w = 0;
                    pend_n = 0;
                }
                if (o > out_end)
                    break;
                if (p >= limit) {
                    reached_limit = true;
                    break;
                }
                const size_t half_room = static_cast<size_t>(out_end - o) / 2;
                stop = static_cast<size_t>(limit - p) <= half_room ? limit : p + half_room + 1;
            }
            step_probe probe = probe_step<H>(tab, p, hash_mask, dist_mask);
            if constexpr (defer) {
                put(&o, &acc, &cnt, pend_w, pend_n);
                pend_w = 0;
                pend_n = 0;
            }

            // The positions p+2 and p+3 are entered after every step, match
            // or literals, so the next literal step's probe is made before
            // this step is decided: after a mispredicted decision that was
            // two literals, the next decision waits for no loads.
            // Unrolled twice, so that each probe stays in its registers.
            for (;;) {
                if (p + 2 >= stop)
                    goto near_stop;
                {
                    const step_probe b = probe_step<H>(tab, p + 2, hash_mask, dist_mask);
                    if (!two_literals(probe))
                        goto decided;
                    put_literals2(codes, p, &o, &acc, &cnt);
                    p += 2;
                    if (p + 2 >= stop) {
                        probe = b;
                        goto near_stop;
                    }
                    const step_probe a = probe_step<H>(tab, p + 2, hash_mask, dist_mask);
                    if (!two_literals(b)) {
                        probe = b;
                        goto decided;
                    }
                    put_literals2(codes, p, &o, &acc, &cnt);
                    p += 2;
                    probe = a;
                }
            }
        near_stop:
            // No look-ahead past the stop: the limit may lie there.
            if (two_literals(probe)) {
                put_literals2(codes, p, &o, &acc, &cnt);
                p += 2;
                continue;
            }
            // Each hash from its own load: the bytes are in cache.
            enter<H>(tab, p + 2, hash_mask);
            enter<H>(tab, p + 3, hash_mask);
        decided:
            // The match of the step, chosen without a branch per rule: at p
            // when p has 8 equal bytes, or 4 and p+1 not 8.
            const bool long0 = probe.x0 == 0;
            const bool at_p = long0 | ((probe.x1 != 0) & (static_cast<uint32_t>(probe.x0) == 0));
            const uint64_t x = at_p ? probe.x0 : probe.x1;
            const uint32_t dist = probe.window - (at_p ? probe.y0 : probe.y1);
            const uint8_t *const q = p + (at_p ? 0 : 1);

            // Emission: a literal first when the match is at p+1, then the
            // length and distance; long matches as 258-byte pieces.
            const uint32_t e = codes.lit(p[0]);
            uint64_t w = at_p ? 0 : e >> 8;
            uint32_t n = at_p ? 0 : e & 0xFF;
            const code_bits dc = codes.dist(dist - 1);
            if (x != 0) {
                // 4 to 7 bytes: the length is the count of equal low bytes.
                // Neither difference is zero here, so both positions' ends
                // are formed while the rules choose, and the choice is the
                // last step before the next position.
                const uint32_t len0 = static_cast<uint32_t>(__builtin_ctzll(probe.x0)) / 8;
                const uint32_t len1 = static_cast<uint32_t>(__builtin_ctzll(probe.x1)) / 8;
                const uint8_t *const end0 = p + len0;
                const uint8_t *const end1 = p + 1 + len1;
                const uint32_t len = at_p ? len0 : len1;
                // Only the first positions of a match are entered.
                if (!at_p)
                    enter<H>(tab, p + 4, hash_mask);
                const uint32_t le = codes.len(len);
                w |= static_cast<uint64_t>(le >> 5) << n;
                n += le & 0x1F;
                w |= dc.code << n;
                emit(w, n + dc.len);
                p = at_p ? end0 : end1;
                continue;
            }
            const uint32_t left = static_cast<uint32_t>(end - q);
            const uint32_t len = count_equal_bytes_past_8(q, q - dist, left < MAX_RUN ? left : MAX_RUN);
            if (len <= CUT_LEN) {
                if (!at_p)
                    enter<H>(tab, p + 4, hash_mask);
                const uint32_t coded = len <= 258 ? len : 258;
                const uint32_t le = codes.len(coded);
                w |= static_cast<uint64_t>(le >> 5) << n;
                n += le & 0x1F;
                w |= dc.code << n;
                emit(w, n + dc.len);
                p = q + coded;
            } else {
                const uint32_t l258 = codes.len(258);
                const uint64_t piece = static_cast<uint64_t>(l258 >> 5) | dc.code << (l258 & 0x1F);
                const uint32_t piece_n = (l258 & 0x1F) + dc.len;
                uint32_t remaining = len;
                p = q;
                bool full = false;
                while (remaining > CUT_LEN) {
                    put(&o, &acc, &cnt, w | piece << n, n + piece_n);
                    w = 0;
                    n = 0;
                    p += 258;
                    remaining -= 258;
                    if (o > out_end) {
                        full = true;
                        break;
                    }
                }
                if (!full) {
                    const uint32_t last = remaining <= 258 ? remaining : 258;
                    const uint32_t le = codes.len(last);
                    put(&o, &acc, &cnt, static_cast<uint64_t>(le >> 5) | dc.code << (le & 0x1F),
                        (le & 0x1F) + dc.len);
                    p += last;
                }
                // The last four positions before a long match's end are
                // entered too, where the next step may look for them.
                if (p < limit) {
                    enter<H>(tab, p - 4, hash_mask);
                    enter<H>(tab, p - 3, hash_mask);
                    enter<H>(tab, p - 2, hash_mask);
                    enter<H>(tab, p - 1, hash_mask);
                }
            }
        }
        tab.close();
        bb.m_out_buf = o;
        bb.m_bits = acc;
        bb.m_bit_count = cnt;
    }

store:
    if (reached_limit)
        st->state = ending ? ZSTATE_FLUSH_READ_BUFFER : ZSTATE_BODY;
    const uint32_t i = static_cast<uint32_t>(p - in);
    if (i > 0)
        st->has_hist = HIST_VALID;
    put_back_writer(stream, bb);
    advance_in(stream, i);
}

template <class H, class CODES>
[[gnu::always_inline]] inline void body_any(vexa_zstream *stream)
{
    const vexa_zstate *st = &stream->internal_state;
    if (st->hash_mask == USUAL_HASH_MASK && st->dist_mask == USUAL_DIST_MASK)
        body_impl<H, true, CODES>(stream);
    else
        body_impl<H, false, CODES>(stream);
}

// The body of one table source, compiled per CRC-32C form.
template <class CODES>
struct body {
    template <class H>
    [[gnu::always_inline]] static void run(vexa_zstream *stream)
    {
        body_any<H, CODES>(stream);
    }
};

template <class FORM>
void body_01(vexa_zstream *stream)
{
    if (stream->avail_in < GATHER_MIN)
        return FORM::template run<body<direct_codes>>(stream);
    FORM::template run<body<gathered_codes>>(stream);
}

} // namespace

void vexa_deflate_body_01_portable(vexa_zstream *stream) { body_01<crc_form_portable>(stream); }
#ifdef TARVO_X86_KERNELS
void vexa_deflate_body_01_sse42(vexa_zstream *stream) { body_01<crc_form_sse42>(stream); }
void vexa_deflate_body_01_bmi2(vexa_zstream *stream) { body_01<crc_form_bmi2>(stream); }
#endif

void vexa_deflate_body_01(vexa_zstream *stream) { kernels().body_01(stream); }

} // namespace tarvo
