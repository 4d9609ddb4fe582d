// SPDX-License-Identifier: MIT
// tarvo_inflate.cpp - the decompressor: bit input, block headers, block
// bodies, gzip/zlib wrappers and the one-shot and streaming drivers.
//
// Three things make it fast and resumable:
//  - a 64-bit bit buffer refilled 8 bytes at a time, so one refill covers a
//    whole symbol group (literal/length with extra bits, distance with extra);
//  - two-level tables whose first level decodes whole match lengths and up to
//    three literals per lookup (tarvo_inflate.h);
//  - every item that may straddle calls either rolls back to its start (a
//    symbol group) or is gathered in tmp_in_buffer (headers, trailers), and
//    output that found no room waits in the overflow fields, so a call can
//    stop at any byte and the next one resumes exactly.
// Calls long enough to pay for it decode with tables of their own shape
// (inflate_private_tables.cpp), built from the block's tables and read by a
// loop without a branch on literal or match. A short last block decodes
// with tables of the call's own whose literal/length first level is
// shorter (short_block_tables), which is quicker to fill, and whose entries
// are shaped for its own loop (short_loop); the record's are built only
// when the block goes on past the call.
// The streaming driver decodes into the record's 64 KiB buffer while it holds
// undelivered output or too little history, and otherwise straight into the
// caller's buffer; the last 32 KiB are kept as history across calls.
#include <algorithm>
#include <cstring>

#include "cpu_dispatch.h"
#include "inflate_bits.h"
#include "inflate_copy.h"
#include "inflate_private_tables.h"
#include "static_inflate.h"
#include "tarvo_checksums.h"
#include "tarvo_inflate.h"
#include "unaligned.h"

// The C entry points (vexa_*) stay global; what they share with the other
// files of the library is defined in namespace tarvo.
using namespace tarvo;

namespace {

// A null buffer is accepted only with a size of 0.
inline bool buffers_valid(const inflate_state *s)
{
    return (s->next_in != nullptr || s->avail_in == 0) && (s->next_out != nullptr || s->avail_out == 0);
}

constexpr uint32_t HIST_SIZE = VEXA_HIST_SIZE;
constexpr uint32_t DECODE_AREA = 65536; // decoding into tmp_out_buffer stops here
constexpr uint32_t SINGLE_SYM_LIMIT = 2048;
// A short last block with less input than this builds the record's tables
// at once: the loops could decode too little of it with a table of its own.
constexpr uint32_t SHORT_TABLE_IN_MIN = 32;
constexpr uint32_t DOUBLE_SYM_LIMIT = 4096;
constexpr uint32_t CHECK_STEP = INFLATE_CHECK_STEP; // output into the caller's buffer between check value updates
constexpr uint32_t OVERFLOW_ROOM = 512;    // more than the longest overflow (3 literals and a match)

// Code-length code lengths are sent in this order.
constexpr uint8_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint64_t low_bits(uint32_t n)
{
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

} // namespace

// ---- bit input ----

void tarvo::inflate_in_load(inflate_state *state)
{
    int32_t len = state->read_in_length;
    // A negative count means the input already ran out inside an item; the
    // reader is about to report it, and no input is left to add.
    if (len >= 64 || len < 0)
        return;
    if (state->avail_in >= 8) {
        const uint32_t n = static_cast<uint32_t>(64 - len) / 8; // bytes that fit entirely
        const uint64_t v = load_le_u64(state->next_in) & low_bits(8 * n);
        state->read_in |= v << len;
        state->next_in += n;
        state->avail_in -= n;
        state->read_in_length = len + static_cast<int32_t>(8 * n);
        return;
    }
    while (len <= 56 && state->avail_in > 0) {
        state->read_in |= uint64_t{*state->next_in++} << len;
        state->avail_in--;
        len += 8;
    }
    state->read_in_length = len;
}

uint64_t tarvo::inflate_in_read_bits_unsafe(inflate_state *state, uint32_t bit_count)
{
    const uint64_t v = state->read_in & low_bits(bit_count);
    state->read_in >>= bit_count;
    state->read_in_length -= static_cast<int32_t>(bit_count);
    return v;
}

uint64_t tarvo::inflate_in_read_bits(inflate_state *state, uint32_t bit_count)
{
    inflate_in_load(state);
    return inflate_in_read_bits_unsafe(state, bit_count);
}

// ---- init and reset ----

void vexa_inflate_reset(inflate_state *state)
{
    state->read_in = 0;
    state->read_in_length = 0;
    state->total_out = 0;
    state->block_state = VEXA_BLOCK_NEW_HDR;
    state->dict_length = 0;
    state->bfinal = 0;
    state->crc = 0;
    state->type0_block_len = 0;
    state->write_overflow_lits = 0;
    state->write_overflow_len = 0;
    state->copy_overflow_length = 0;
    state->copy_overflow_distance = 0;
    state->wrapper_flag = 0;
    state->tmp_in_size = 0;
    state->tmp_out_valid = 0;
    state->tmp_out_processed = 0;
}

// A reset that also forgets the caller's buffers and settings.
void vexa_inflate_init(inflate_state *state)
{
    vexa_inflate_reset(state);
    state->next_out = nullptr;
    state->avail_out = 0;
    state->next_in = nullptr;
    state->avail_in = 0;
    state->crc_flag = 0;
    state->hist_bits = 0;
}

// ---- block headers ----

void tarvo::setup_static_header(inflate_state *state)
{
    std::memcpy(&state->lit_huff_code, &static_lit_huff_code, sizeof static_lit_huff_code);
    std::memcpy(&state->dist_huff_code, &static_dist_huff_code, sizeof static_dist_huff_code);
    state->block_state = VEXA_BLOCK_CODED;
}

void tarvo::setup_pregen_header(inflate_state *state)
{
    std::memcpy(&state->lit_huff_code, &pregen_lit_huff_code, sizeof pregen_lit_huff_code);
    std::memcpy(&state->dist_huff_code, &pregen_dist_huff_code, sizeof pregen_dist_huff_code);
    state->block_state = VEXA_BLOCK_CODED;
}

namespace {

// The tables a coded block decodes with: the record's own, or, for the fixed
// code and the default header, the prebuilt ones read where they are, which
// spares a block two table copies (21 KB). A call that ends inside a block
// decoded with prebuilt tables copies them into the record first
// (settle_tables), so that the next call, which knows only the record,
// resumes with the same tables; a block that ends within the call leaves the
// record's tables as they were.
enum class table_kind { record, fixed, pregen };

struct dynamic_lengths;

struct block_tables {
    const inflate_huff_code_large *lit;
    const inflate_huff_code_small *dist;
    table_kind kind;
    // Every direct entry holds one symbol: the fixed code's tables, and
    // record tables this call built with one symbol per entry (a later
    // call, which knows only the record, does not know it).
    bool single;
    // A short last block whose tables are not in the record yet: the block
    // is decoded with tables of the call's own, built from these lengths,
    // and the record's are built only if the block does not end within the
    // call.
    const dynamic_lengths *unbuilt;
};

inline block_tables record_tables(const inflate_state *state)
{
    return {&state->lit_huff_code, &state->dist_huff_code, table_kind::record, false, nullptr};
}

constexpr block_tables fixed_tables{&static_lit_huff_code, &static_dist_huff_code, table_kind::fixed, true, nullptr};
constexpr block_tables pregen_tables{&pregen_lit_huff_code, &pregen_dist_huff_code, table_kind::pregen, false,
                                     nullptr};

int build_dynamic_tables(inflate_state *state, const dynamic_lengths &h);

void settle_tables(inflate_state *state, block_tables *t)
{
    if (t->unbuilt != nullptr) {
        if (state->block_state == VEXA_BLOCK_CODED)
            build_dynamic_tables(state, *t->unbuilt); // complete codes: never refused
        t->unbuilt = nullptr;
    }
    if (t->kind == table_kind::record)
        return;
    if (state->block_state == VEXA_BLOCK_CODED) {
        std::memcpy(&state->lit_huff_code, t->lit, sizeof state->lit_huff_code);
        std::memcpy(&state->dist_huff_code, t->dist, sizeof state->dist_huff_code);
    }
    *t = record_tables(state);
}

} // namespace

// The default header begins at a byte boundary (its own 3 block-type bits
// were just read), so what is left of it continues byte-aligned in the input.
int tarvo::header_matches_pregen(inflate_state *state)
{
    const vexa_hufftables &h = hufftables_default;
    const int32_t len = state->read_in_length;
    if (len < 0 || (len + 3) % 8 != 0)
        return 0;
    const uint32_t k = static_cast<uint32_t>(len + 3) / 8;
    const uint32_t count = h.deflate_hdr_count;
    const uint32_t x = h.deflate_hdr_extra_bits;
    if (k > count || state->avail_in < count - k + (x != 0 ? 1 : 0))
        return 0;
    const uint64_t seen = (load_le_u64(h.deflate_hdr) >> 3) & low_bits(static_cast<uint32_t>(len));
    if ((state->read_in & low_bits(static_cast<uint32_t>(len))) != seen)
        return 0;
    if (std::memcmp(state->next_in, h.deflate_hdr + k, count - k) != 0)
        return 0;
    const uint32_t mask = (1u << x) - 1;
    if (x != 0 && (state->next_in[count - k] & mask) != (h.deflate_hdr[count] & mask))
        return 0;
    state->next_in += count - k;
    state->avail_in -= count - k;
    state->read_in = 0;
    state->read_in_length = 0;
    inflate_in_read_bits(state, x);
    return 1;
}

namespace {

// The code-length table of a header is the reader's own: its codes have at
// most 7 bits, so 128 entries decode exactly what the 1024-entry record
// form would, at an eighth of the filling. Each entry describes the whole
// step, the symbol's repeat bits included, so that the reader takes a step
// without a branch on the kind of symbol (which no predictor guesses):
//  bits 0-5   code and repeat bits together (0: a pattern without a code;
//             the low six bits, so a shift by the entry takes them out)
//  bits 8-10  code length (the repeat bits follow the code)
//  bits 11-17 mask of the repeat bits
//  bits 18-25 repeat count before the repeat bits (1 for a length)
//  bit  26    the length is the previous one (symbol 16)
//  bits 27-31 the length written (0-15; 0 for the zero runs 17 and 18)
constexpr uint32_t CL_BITS = 7;
constexpr uint32_t CL_PREV = 1u << 26;

constexpr uint32_t code_length_step(uint32_t sym, uint32_t l)
{
    constexpr uint8_t extra[3] = {2, 3, 7};
    constexpr uint8_t base[3] = {3, 3, 11};
    if (sym < 16)
        return (l | l << 8 | 1u << 18 | sym << 27);
    const uint32_t x = extra[sym - 16];
    return (l + x) | l << 8 | ((1u << x) - 1) << 11 | uint32_t{base[sym - 16]} << 18 | (sym == 16 ? CL_PREV : 0);
}

// Filled by doubling, as the block tables are: once the entries of the
// codes up to i bits are in the first 2^i, they repeat over the next 2^i
// (patterns no code begins stay 0).
void make_code_length_table(uint32_t *table, const huff_code *codes)
{
    uint8_t by_len[CL_BITS + 1][19]; // written before read, up to n[l]
    uint32_t n[CL_BITS + 1] = {};
    for (uint32_t s = 0; s < 19; s++) {
        const uint32_t l = hc_len(codes[s]); // at most 7
        by_len[l][n[l]++] = static_cast<uint8_t>(s);
    }
    table[0] = 0;
    for (uint32_t i = 1; i <= CL_BITS; i++) {
        const uint32_t half = 1u << (i - 1);
        for (uint32_t j = 0; j < half; j++)
            table[half + j] = table[j];
        for (uint32_t k = 0; k < n[i]; k++) {
            const uint32_t sym = by_len[i][k];
            table[hc_code(codes[sym])] = code_length_step(sym, i);
        }
    }
}

} // namespace

namespace {

// The number of each of the n lengths, and, given codes, records with the
// lengths (codes still 0). Four counts taken in turn: with one, a run of
// equal lengths (zeros above all) makes every increment wait for the store
// of the one before, which costs more than the rest of the header.
template <bool with_records>
void set_and_count_lengths(huff_code *codes, const uint8_t *lens, uint32_t n, uint16_t *count)
{
    uint16_t part[4][16] = {};
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (uint32_t k = 0; k < 4; k++) {
            const uint32_t l = lens[i + k];
            if constexpr (with_records)
                hc_set(codes[i + k], 0, l);
            part[k][l]++;
        }
    }
    for (; i < n; i++) {
        const uint32_t l = lens[i];
        if constexpr (with_records)
            hc_set(codes[i], 0, l);
        part[0][l]++;
    }
    for (uint32_t l = 0; l < 16; l++)
        count[l] = static_cast<uint16_t>(part[0][l] + part[1][l] + part[2][l] + part[3][l]);
}

} // namespace

namespace {

// The code lengths of a dynamic header, read and checked; the tables are
// built from them when the block needs them (build_dynamic_tables).
struct dynamic_lengths {
    // The flat sequence: room for a repeat that runs past the end, and for
    // the 8 bytes every step of the reader writes.
    uint8_t lens[286 + 30 + 1 + 138 + 8];
    uint32_t lit_end;       // 257 + HLIT
    uint32_t hdist;
    uint16_t all_count[16]; // lengths of both parts
    uint32_t multisym;
    vexa_block_state state_before; // block_state when the header began
    bool pending;                  // the tables are not built yet (a tiny block)
    bool tiny_ok;                  // set by the caller: a tiny block may wait for its tables
};

int read_dynamic_lengths(inflate_state *state, dynamic_lengths *h)
{
    inflate_in_load(state);
    if (state->read_in_length < 14)
        return INFLATE_END_OF_INPUT;
    const uint32_t hlit = static_cast<uint32_t>(inflate_in_read_bits_unsafe(state, 5));
    const uint32_t hdist = static_cast<uint32_t>(inflate_in_read_bits_unsafe(state, 5));
    const uint32_t hclen = static_cast<uint32_t>(inflate_in_read_bits_unsafe(state, 4));
    if (hlit > 29 || hdist > 29)
        return INFLATE_BAD_BLOCK;

    huff_code cl_codes[19];
    for (auto &c : cl_codes)
        c.code_and_length = 0;
    uint16_t code_count[16] = {};
    for (uint32_t i = 0; i < hclen + 4; i++) {
        if (i == 4)
            inflate_in_load(state);
        const uint32_t l = static_cast<uint32_t>(inflate_in_read_bits_unsafe(state, 3));
        hc_set(cl_codes[code_length_order[i]], 0, l);
        code_count[l]++;
    }
    if (state->read_in_length < 0)
        return INFLATE_END_OF_INPUT;
    if (code_count[0] == hclen + 4)
        return INFLATE_BAD_BLOCK;
    if (set_codes(cl_codes, 19, code_count) != INFLATE_OK)
        return INFLATE_BAD_BLOCK;
    uint32_t cl_table[1u << CL_BITS];
    make_code_length_table(cl_table, cl_codes);

    // Lengths are read in one logical sequence of 257 + HLIT literal/length
    // lengths and 1 + HDIST distance lengths, first into a flat array (a
    // repeat may run from one part into the other), then counted; the
    // distance part lives at record 286 so that the expansion of the length
    // codes has room.
    const uint32_t lit_end = 257 + hlit;
    const uint32_t total = lit_end + hdist + 1;
    uint8_t *const lens = h->lens;
    std::memset(lens, 0, sizeof h->lens);
    h->lit_end = lit_end;
    h->hdist = hdist;
    uint64_t bits = state->read_in;
    int32_t avail = state->read_in_length;
    // As inflate_in_load, on the copy while 8 input bytes are there.
    auto refill = [&] {
        if (avail >= 0 && state->avail_in >= 8) {
            const uint32_t n = static_cast<uint32_t>(64 - avail) / 8;
            bits |= (load_le_u64(state->next_in) & low_bits(8 * n)) << avail;
            state->next_in += n;
            state->avail_in -= n;
            avail += static_cast<int32_t>(8 * n);
            return;
        }
        state->read_in = bits;
        state->read_in_length = avail;
        inflate_in_load(state);
        bits = state->read_in;
        avail = state->read_in_length;
    };
    auto leave = [&](int ret) {
        state->read_in = bits;
        state->read_in_length = avail;
        return ret;
    };

    // Each step writes 8 copies of its length at pos: the repeat needs at
    // most 6, and what lies past it is rewritten by the next step (a zero
    // run writes its zeros too), so everything below pos is final. The
    // lengths are counted as they come, the distance part taken off later.
    uint16_t *const all_count = h->all_count;
    std::memset(all_count, 0, sizeof h->all_count);
    uint32_t pos = 0;
    int32_t prev = -1;
    while (pos < total) {
        if (avail <= 15)
            refill();
        const uint32_t e = cl_table[bits & ((1u << CL_BITS) - 1)];
        const uint32_t step_bits = e & 0x3F;
        const uint32_t rep = ((e >> 18) & 0xFF) + static_cast<uint32_t>((bits >> ((e >> 8) & 7)) & ((e >> 11) & 0x7F));
        if (avail < static_cast<int32_t>(step_bits) || step_bits == 0) [[unlikely]] {
            // The input ended inside the step, or no code: as the code
            // alone would have told.
            const uint32_t l = (e >> 8) & 7;
            if (avail < static_cast<int32_t>(l)) {
                bits >>= l;
                avail -= static_cast<int32_t>(l);
                return leave(pos > 256 && lens[256] == 0 ? INFLATE_BAD_BLOCK : INFLATE_END_OF_INPUT);
            }
            if (l == 0)
                return leave(INFLATE_BAD_BLOCK);
            // Only the repeat bits are missing: the step goes ahead with
            // zeros, and the next one (or the end) reports it.
        }
        bits >>= step_bits;
        avail -= static_cast<int32_t>(step_bits);
        const bool use_prev = (e & CL_PREV) != 0;
        if (use_prev && (prev < 0 || pos + rep > total)) [[unlikely]]
            return leave(INFLATE_BAD_BLOCK);
        const uint32_t value = use_prev ? static_cast<uint32_t>(prev) : e >> 27;
        prev = static_cast<int32_t>(value);
        store_le_u64(lens + pos, 0x0101010101010101ull * value);
        all_count[value] = static_cast<uint16_t>(all_count[value] + rep);
        pos += rep;
    }
    state->read_in = bits;
    state->read_in_length = avail;
    if (pos > total)
        return INFLATE_BAD_BLOCK;
    if (lens[256] == 0)
        return INFLATE_BAD_BLOCK;
    if (state->read_in_length < 0)
        return INFLATE_END_OF_INPUT;
    return INFLATE_OK;
}

// The distance table of the block into table (the record's, or a call's
// own); dist_count receives the distance code lengths' counts.
template <uint32_t B, uint32_t LONG, class Table>
int build_dynamic_dist(Table *table, const inflate_state *state, const dynamic_lengths &h, uint16_t *dist_count)
{
    huff_code codes[30];
    set_and_count_lengths<true>(codes, h.lens + h.lit_end, h.hdist + 1, dist_count);
    for (uint32_t j = h.hdist + 1; j < 30; j++)
        hc_set(codes[j], 0, 0);
    dist_count[0] = static_cast<uint16_t>(dist_count[0] + 29 - h.hdist);
    if (set_codes(codes, 30, dist_count) != INFLATE_OK)
        return INFLATE_BAD_BLOCK;
    const uint32_t limit = state->hist_bits >= 1 && state->hist_bits <= 14 ? 2 * state->hist_bits : 30;
    if (make_small_table<B, LONG>(table, codes, 30, dist_count, limit, true) < 0)
        return INFLATE_BAD_BLOCK;
    return INFLATE_OK;
}

// The literal/length table of the block into table (the record's, or a
// short_lit_table), given the distance counts of build_dynamic_dist.
template <uint32_t B, uint32_t LONG, class Table>
int build_dynamic_lit(Table *table, const dynamic_lengths &h, const uint16_t *dist_count)
{
    const uint8_t *const lens = h.lens;
    const uint32_t lit_end = h.lit_end;

    // The literal/length lengths stay in the flat array, from which the
    // expansion takes them and writes only the records it lists.
    huff_code codes[514];
    uint16_t lit_count[23] = {};
    uint32_t code_list[516];
    if constexpr (std::is_same_v<Table, short_lit_table>) {
        // Length codes whole (short_lit_table).
        for (uint32_t l = 0; l < 16; l++)
            lit_count[l] = static_cast<uint16_t>(h.all_count[l] - dist_count[l]);
        if (set_short_lit_codes(codes, lit_end, lit_count, code_list, lens) != INFLATE_OK ||
            make_lit_len_table<B, LONG>(table, codes, lit_count, code_list, 2) < 0)
            return INFLATE_BAD_BLOCK;
        return INFLATE_OK;
    }
    uint16_t lit_expand[23] = {};
    for (uint32_t i = 264; i < lit_end; i++) {
        const uint32_t l = lens[i];
        if (l != 0) {
            const uint32_t e = rfc_length_extra[i - 257];
            lit_expand[l]--;
            lit_expand[l + e] += static_cast<uint16_t>(1u << e);
        }
    }
    for (uint32_t l = 0; l < 16; l++)
        lit_count[l] = static_cast<uint16_t>(h.all_count[l] - dist_count[l]);
    lit_count[0] = static_cast<uint16_t>(lit_count[0] + 29 - h.hdist);

    if (set_and_expand_lit_len_huffcode(codes, lit_end, lit_count, lit_expand, code_list, lens) != INFLATE_OK)
        return INFLATE_BAD_BLOCK;
    uint16_t exp_count[23] = {};
    for (uint32_t t = 1; t < 23; t++)
        exp_count[t] = static_cast<uint16_t>(lit_count[t] + lit_expand[t]);
    if (make_lit_len_table<B, LONG>(table, codes, exp_count, code_list, h.multisym) < 0)
        return INFLATE_BAD_BLOCK;
    return INFLATE_OK;
}

// Both tables of the block into the record.
int build_dynamic_tables(inflate_state *state, const dynamic_lengths &h)
{
    uint16_t dist_count[16] = {};
    if (build_dynamic_dist<SMALL_SHORT_BITS, VEXA_INFLATE_DIST_LONG>(&state->dist_huff_code, state, h, dist_count) !=
        INFLATE_OK)
        return INFLATE_BAD_BLOCK;
    if (build_dynamic_lit<LIT_SHORT_BITS, VEXA_INFLATE_LIT_LONG>(&state->lit_huff_code, h, dist_count) != INFLATE_OK)
        return INFLATE_BAD_BLOCK;
    state->block_state = VEXA_BLOCK_CODED;
    return INFLATE_OK;
}

} // namespace

int tarvo::read_dynamic_header(inflate_state *state, uint32_t multisym)
{
    dynamic_lengths h;
    if (const int ret = read_dynamic_lengths(state, &h))
        return ret;
    h.multisym = multisym;
    return build_dynamic_tables(state, h);
}

namespace {

// Whether both codes of the header are complete (a distance code may also
// have one code or none). Only such codes are decoded before their tables
// exist: the builders refuse no complete code, so building them later
// cannot turn the header into an error.
bool codes_complete(const dynamic_lengths &h)
{
    uint32_t lit = 0, dist = 0, dist_codes = 0;
    for (uint32_t i = h.lit_end; i < h.lit_end + h.hdist + 1; i++) {
        const uint32_t l = h.lens[i];
        dist += l != 0 ? 1u << (15 - l) : 0;
        dist_codes += l != 0 ? 1 : 0;
    }
    for (uint32_t l = 1; l < 16; l++)
        lit += static_cast<uint32_t>(h.all_count[l]) << (15 - l);
    lit -= dist;
    return lit == 1u << 15 && (dist == 1u << 15 || dist_codes <= 1);
}

int setup_dynamic_header_with(inflate_state *state, block_tables *t, dynamic_lengths *lazy)
{
    if (state->avail_in > hufftables_default.deflate_hdr_count + 8 && header_matches_pregen(state)) {
        *t = pregen_tables;
        state->block_state = VEXA_BLOCK_CODED;
        return INFLATE_OK;
    }
    *t = record_tables(state);
    // Multi-symbol entries do not pay for themselves in a short last block.
    uint32_t multisym = 0;
    if (state->bfinal == 1) {
        if (state->avail_in <= SINGLE_SYM_LIMIT)
            multisym = 2;
        else if (state->avail_in <= DOUBLE_SYM_LIMIT)
            multisym = 1;
    }
    dynamic_lengths own;
    dynamic_lengths *const h = lazy != nullptr ? lazy : &own;
    h->pending = false;
    h->state_before = state->block_state;
    if (const int ret = read_dynamic_lengths(state, h))
        return ret;
    h->multisym = multisym;
    t->single = multisym == 2;
    if (lazy != nullptr && codes_complete(*h)) {
        if (h->tiny_ok) {
            h->pending = true;
            state->block_state = VEXA_BLOCK_CODED;
            return INFLATE_OK;
        }
        // A short last block: tables of its own (decode_short_block).
        if (multisym == 2 && state->avail_in >= SHORT_TABLE_IN_MIN) {
            t->unbuilt = h;
            state->block_state = VEXA_BLOCK_CODED;
            return INFLATE_OK;
        }
    }
    return build_dynamic_tables(state, *h);
}

int read_header_with(inflate_state *state, block_tables *t, dynamic_lengths *lazy = nullptr)
{
    state->bfinal = static_cast<uint32_t>(inflate_in_read_bits(state, 1));
    const uint32_t btype = static_cast<uint32_t>(inflate_in_read_bits(state, 2));
    if (state->read_in_length < 0)
        return INFLATE_END_OF_INPUT;

    switch (btype) {
    case 0: {
        inflate_in_load(state);
        const uint32_t n = static_cast<uint32_t>(state->read_in_length) / 8;
        if (n < 4)
            return INFLATE_END_OF_INPUT;
        state->read_in >>= state->read_in_length % 8;
        const uint32_t len = static_cast<uint32_t>(state->read_in & 0xFFFF);
        const uint32_t nlen = static_cast<uint32_t>((state->read_in >> 16) & 0xFFFF);
        state->read_in = n > 4 ? state->read_in >> 32 : 0;
        state->read_in_length = static_cast<int32_t>(8 * n - 32);
        if (len != (~nlen & 0xFFFF))
            return INFLATE_BAD_BLOCK;
        state->type0_block_len = static_cast<int32_t>(len);
        state->block_state = VEXA_BLOCK_TYPE0;
        return INFLATE_OK;
    }
    case 1:
        *t = fixed_tables;
        state->block_state = VEXA_BLOCK_CODED;
        return INFLATE_OK;
    case 2:
        return setup_dynamic_header_with(state, t, lazy);
    default:
        return INFLATE_BAD_BLOCK;
    }
}

// A header that does not fit in this call's input is saved whole in
// tmp_in_buffer and parsed again from its first bit when more arrives.
int read_header_stateful_with(inflate_state *state, block_tables *t, dynamic_lengths *lazy = nullptr)
{
    const uint64_t read_in = state->read_in;
    const int32_t read_in_length = state->read_in_length;
    uint8_t *const next_in = state->next_in;
    const uint32_t avail_in = state->avail_in;
    const bool resumed = state->block_state == VEXA_BLOCK_HDR;
    const uint32_t saved = static_cast<uint32_t>(state->tmp_in_size);

    if (resumed) {
        const uint32_t copy = std::min(VEXA_INFLATE_TMP_IN_SIZE - saved, avail_in);
        if (copy != 0)
            std::memcpy(state->tmp_in_buffer + saved, next_in, copy);
        state->next_in = state->tmp_in_buffer;
        state->avail_in = saved + copy;
    }
    const int ret = read_header_with(state, t, lazy);
    if (resumed) {
        const int64_t used = (state->next_in - state->tmp_in_buffer) - static_cast<int64_t>(saved);
        const uint32_t b = used > 0 ? static_cast<uint32_t>(used) : 0;
        state->next_in = next_in + b;
        state->avail_in = avail_in - b;
    }
    if (ret == INFLATE_END_OF_INPUT) {
        state->read_in = read_in;
        state->read_in_length = read_in_length;
        // An incomplete header is shorter than the buffer (at most 2286 bits);
        // the bound only guards the copy.
        const uint32_t copy = std::min(VEXA_INFLATE_TMP_IN_SIZE - saved, avail_in);
        if (copy != 0)
            std::memmove(state->tmp_in_buffer + saved, next_in, copy);
        state->tmp_in_size = static_cast<int16_t>(saved + copy);
        state->next_in = next_in + copy;
        state->avail_in = avail_in - copy;
        state->block_state = VEXA_BLOCK_HDR;
    } else {
        state->tmp_in_size = 0;
    }
    return ret;
}

} // namespace

// The record-only forms: prebuilt tables are copied into the record.
int tarvo::setup_dynamic_header(inflate_state *state)
{
    block_tables t = record_tables(state);
    const int ret = setup_dynamic_header_with(state, &t, nullptr);
    settle_tables(state, &t);
    return ret;
}

int tarvo::read_header(inflate_state *state)
{
    block_tables t = record_tables(state);
    const int ret = read_header_with(state, &t);
    settle_tables(state, &t);
    return ret;
}

int tarvo::read_header_stateful(inflate_state *state)
{
    block_tables t = record_tables(state);
    const int ret = read_header_stateful_with(state, &t);
    settle_tables(state, &t);
    return ret;
}

// ---- block bodies ----

namespace {

// Literal/length lookup: up to three packed symbols and their bit count.
// Returns false for a first-level pattern without a code.
inline bool decode_next_lit_len(inflate_state *state, const inflate_huff_code_large &t, uint32_t *syms,
                                uint32_t *sym_count)
{
    const uint32_t e = t.short_code_lookup[state->read_in & ((1u << LIT_SHORT_BITS) - 1)];
    uint32_t bits;
    if ((e & LIT_LONG_FLAG) == 0) {
        bits = e >> LIT_LEN_SHIFT;
        *sym_count = (e >> LIT_SYM_COUNT_SHIFT) & 3;
        *syms = e & 0x1FFFFFF;
        if (bits == 0 || *sym_count == 0)
            return false;
    } else {
        const uint32_t b = (e >> LIT_SYM_COUNT_SHIFT) & 0x3F;
        const uint32_t index = (e & 0x1FFFFFF) + static_cast<uint32_t>((state->read_in & low_bits(b)) >> LIT_SHORT_BITS);
        const uint16_t e2 = index < VEXA_INFLATE_LIT_LONG ? t.long_code_lookup[index] : 0;
        bits = e2 >> 10;
        *syms = bits == 0 ? INVALID_SYMBOL : (e2 & 0x3FF);
        *sym_count = 1;
    }
    state->read_in >>= bits;
    state->read_in_length -= static_cast<int32_t>(bits);
    return true;
}

// Distance lookup; length 0 is a bits-needed entry carrying its bit count.
inline void decode_next_dist(inflate_state *state, const inflate_huff_code_small &t, uint32_t *sym, uint32_t *len)
{
    const uint16_t e = t.short_code_lookup[state->read_in & ((1u << SMALL_SHORT_BITS) - 1)];
    uint16_t v = e;
    uint32_t l;
    if ((e & SMALL_LONG_FLAG) == 0) {
        l = e >> SMALL_LEN_SHIFT;
    } else {
        const uint32_t b = static_cast<uint32_t>(e - SMALL_LONG_FLAG) >> SMALL_LEN_SHIFT;
        const uint32_t index = (e & 0x1FF) + static_cast<uint32_t>((state->read_in & low_bits(b)) >> SMALL_SHORT_BITS);
        v = index < VEXA_INFLATE_DIST_LONG ? t.long_code_lookup[index] : 0;
        l = v >> 10;
    }
    *sym = v & 0x1F;
    *len = l;
    if (l != 0) {
        state->read_in >>= l;
        state->read_in_length -= static_cast<int32_t>(l);
    }
}

// Copy of a match; overlapping copies take every byte from `dist` before it.
inline void copy_match(uint8_t *out, uint32_t dist, uint32_t len)
{
    const uint8_t *src = out - dist;
    if (len <= dist) {
        std::memcpy(out, src, len);
    } else if (dist >= 16) {
        uint32_t i = 0;
        for (; i + 16 <= len; i += 16)
            std::memcpy(out + i, src + i, 16);
        for (; i < len; i++)
            out[i] = src[i];
    } else {
        for (uint32_t i = 0; i < len; i++)
            out[i] = src[i];
    }
}

} // namespace

// ---- fast loop ----

namespace {

// The fast loop runs while every byte a symbol group may touch is surely
// inside the caller's buffers, and stops short of anything unusual:
//  - input: one 8-byte refill per group at next_in, so 8 bytes must remain;
//    a refill leaves 56-63 bits buffered, enough for the largest group
//    (a 20-bit length with extra bits, then 15 + 13 bits of distance);
//  - output: a group writes at most two literals and a 258-byte match whose
//    copy runs in whole 8- or 16-byte chunks (48 bytes at least), i.e. up to
//    2 + 258 + 15 bytes from next_out; the bytes past the group's end are
//    overwritten later, so free output space past next_out may be scribbled
//    on, but nothing past avail_out;
//  - the end of block, every invalid code and a lookback error are left to
//    the careful loop, which decodes that group again from its first bit and
//    so reports and leaves everything exactly as it does on its own.
// Bits above read_in_length may hold the stream's next bits inside the loop
// (a refill ORs a byte that is not yet counted); they are cleared on exit.
// The point where the bit buffer is refilled does not show outside: any
// refill with 8 input bytes at hand leaves the buffer ending at the same
// stream byte, so the careful loop's first refill puts both paths level.
constexpr uint32_t FAST_IN_MIN = 8;
constexpr uint32_t FAST_OUT_MIN = 2 + 258 + 15;
static_assert(FAST_OUT_MIN >= 2 + 48);
constexpr uint32_t NEAR_END_OUT_MIN = 8;
// A direct entry of one literal: symbol bits 8-24, the pointer flag and the
// count's upper bit clear, a count of 1. Its bit count is never 0 (the
// builders make no such entry; the tests check).
constexpr uint32_t ONE_LITERAL_MASK = 0x0FFFFF00;
constexpr uint32_t ONE_LITERAL = 1u << LIT_SYM_COUNT_SHIFT;
// A direct entry of one symbol (bits 0-9).
constexpr uint32_t ONE_SYMBOL_MASK = LIT_LONG_FLAG | 3u << LIT_SYM_COUNT_SHIFT;
constexpr uint32_t ONE_SYMBOL = 1u << LIT_SYM_COUNT_SHIFT;
// One-literal entries decoded on one refill: 4 x 12 bits leave 8 or more
// counted bits, and the 16 bits above the 48 taken are stream bits, which
// the lookup after the last one reads.
constexpr uint32_t ONE_LITERAL_RUN = 4;
// The same in short_loop, whose first-level codes have at most 10 bits.
constexpr uint32_t SHORT_LITERAL_RUN = 5;
static_assert(SHORT_LITERAL_RUN * SHORT_LIT_BITS + SHORT_LIT_BITS <= 64 && SHORT_LITERAL_RUN <= NEAR_END_OUT_MIN);

// Bytes from src = out - dist, len of them (3-258), dist <= bytes written
// before out. Writes whole chunks, the first 48 bytes unconditionally when
// dist >= 16 so that most matches take no loop branch: up to 45 bytes past
// out + len for short matches, 15 for long ones. Reads only bytes that are
// final by then.
[[gnu::always_inline]] inline void copy_match_wide(uint8_t *out, const uint8_t *src, uint32_t dist, uint32_t len)
{
    uint8_t *const end = out + len;
    if (dist >= 16) {
        std::memcpy(out, src, 16);
        std::memcpy(out + 16, src + 16, 16);
        std::memcpy(out + 32, src + 32, 16);
        out += 48;
        src += 48;
        while (out < end) {
            std::memcpy(out, src, 16);
            out += 16;
            src += 16;
        }
    } else {
        copy_match_near(out, src, end, dist);
    }
}

// The low n bits of v for n < 64, without low_bits' test for 64.
[[gnu::always_inline]] inline uint64_t low_part(uint64_t v, uint32_t n)
{
    return v & ((uint64_t{1} << n) - 1);
}

// A call with this much room makes the table of dist_code_bits (a few
// thousand instructions); with less, making it costs more than it saves.
constexpr uint32_t TABLE_OUT_MIN = 16384;
constexpr uint32_t TABLE_IN_MIN = 4096;
// Calls with this much room decode with tables of their own shape
// (inflate_private_tables.h), after a first stretch of WARM_UP_OUT bytes
// of output in the plain loop, which spares a block that ends in it the
// build (flushed streams of short blocks would take up to twice as long).
// A block after one of LONG_BLOCK_OUT bytes or more in the same call
// starts in the private loop at once: the stretch costs a long block ~1%.
constexpr uint32_t PRIVATE_OUT_MIN = 16384;
constexpr uint32_t PRIVATE_IN_MIN = 4096;
constexpr uint32_t WARM_UP_OUT = 1024;
constexpr uint32_t LONG_BLOCK_OUT = 4096;
// Below this much room the near-end form takes the whole call: the plain
// form counts each group as 260 bytes of output, so in a short output it
// keeps running out of counted groups, and every recount ends in a
// mispredicted exit from the inner loop (~9% of a 4 KiB call).
constexpr uint32_t PLAIN_OUT_MIN = TABLE_OUT_MIN;
static_assert(PLAIN_OUT_MIN >= FAST_OUT_MIN && PLAIN_OUT_MIN <= PRIVATE_OUT_MIN);
static_assert(WARM_UP_OUT >= FAST_OUT_MIN);

// The refill of the fast loops (fast_loop tells what it leaves): 8 bytes
// at once, or, in the tail form, a byte at a time as inflate_in_load does.
template <bool tail>
[[gnu::always_inline]] inline void refill_bits(uint64_t &bits, uint32_t &len, const uint8_t *&in,
                                               const uint8_t *in_end)
{
    if constexpr (tail) {
        while (len <= 56 && in < in_end) {
            bits |= uint64_t{*in++} << len;
            len += 8;
        }
    } else {
        bits |= load_le_u64(in) << len;
        in += (len ^ 63) >> 3; // 63 - len
        len |= 56;
    }
}

// What a fast loop leaves in the record when it stops at in and out.
[[gnu::always_inline]] inline void leave_fast_loop(inflate_state *state, const uint8_t *in, uint8_t *out,
                                                   uint64_t bits, uint32_t len)
{
    const uint32_t produced = static_cast<uint32_t>(out - state->next_out);
    state->next_out = out;
    state->avail_out -= produced;
    state->total_out += produced;
    state->read_in = bits & low_bits(len);
    state->read_in_length = static_cast<int32_t>(len);
    state->avail_in -= static_cast<uint32_t>(in - state->next_in);
    state->next_in = const_cast<uint8_t *>(in);
}

// The loop itself, compiled twice: for any x86-64 and with BMI2 (shifts by
// a register without the count register, bzhi), chosen at run time; and in
// each with and without the distance bits table.
// The prebuilt tables are addressed as the constants they are, so each
// kind of tables has its loop, and none needs a register more than the
// record's.
//
// near_end is the form for the last stretch of output (and for outputs too
// short for the plain form): instead of counting groups against the output
// room, it checks each group's writes against the end of the output, before
// the group changes anything, and leaves the group to the careful loop when
// they might not fit. It keeps small messages out of the careful loop.
template <bool with_table, table_kind K, bool near_end = false, bool tail = false,
          bool single = K == table_kind::fixed>
[[gnu::always_inline]] inline void fast_loop(inflate_state *state, const uint8_t *history_start)
{
    constexpr uint32_t lit_bits = LIT_SHORT_BITS;
    constexpr uint32_t lit_long = VEXA_INFLATE_LIT_LONG;
    constexpr uint32_t dist_bits = SMALL_SHORT_BITS;
    constexpr uint32_t dist_long = VEXA_INFLATE_DIST_LONG;
    const inflate_state *const st = state; // the record's tables
    // A prebuilt set from one base register, like the record's (left to
    // itself the compiler forms the constant addresses anew in the loop).
    const prebuilt_decode_tables *pre = K == table_kind::pregen ? &pregen_decode_tables : &fixed_decode_tables;
    if constexpr (K != table_kind::record)
        asm("" : "+r"(pre));
    const inflate_huff_code_large &lit_table = K == table_kind::record ? st->lit_huff_code : pre->lit;
    const inflate_huff_code_small &dist_table = K == table_kind::record ? st->dist_huff_code : pre->dist;
    const uint8_t *in = state->next_in;
    const uint8_t *const in_limit = tail ? in : in + (state->avail_in - FAST_IN_MIN);
    const uint8_t *const in_end = in + state->avail_in;
    uint8_t *out = state->next_out;
    uint8_t *const out_end = out + state->avail_out;
    uint8_t *const out_limit = out_end - (near_end ? NEAR_END_OUT_MIN : FAST_OUT_MIN);
    // The last address a near-end copy may end at (it writes up to 48
    // bytes past its end); the output lies above history_start, so at
    // 32768 or more, and this never wraps.
    const uintptr_t copy_end_limit = reinterpret_cast<uintptr_t>(out_end) - 48;
    uint64_t bits = state->read_in;
    uint32_t len = static_cast<uint32_t>(state->read_in_length); // 0-64
    // A match reaches back at most 32768 bytes, and the caller makes sure
    // that history_start lies above that, so out - dist never wraps.
    const uintptr_t history_addr = reinterpret_cast<uintptr_t>(history_start);

    // Valid for len <= 63: whole bytes only, 56-63 bits counted afterwards.
    // All 64 bits of the buffer are then stream bits: those above len are
    // the first bits of the bytes at in, loaded again by the next refill.
    //
    // The tail form takes over from the near-end form when fewer than 8
    // input bytes are left (in a gzip or zlib member mostly its trailer,
    // which would otherwise leave a short message's last symbols to the
    // careful loop): it refills a byte at a time as inflate_in_load does,
    // the bits above len are then zeros where the stream has bits, so each
    // group first looks up its entry again, and it stops once fewer than
    // 48 bits are counted.
    auto refill = [&] { refill_bits<tail>(bits, len, in, in_end); };
    auto lookup = [&](uint64_t b) { return lit_table.short_code_lookup[b & ((1u << lit_bits) - 1)]; };
    auto dist_lookup = [&](uint64_t b) {
        return static_cast<uint32_t>(dist_table.short_code_lookup[b & ((1u << dist_bits) - 1)]);
    };

    // With the table, a match finds its distance code's bits in one load
    // beside the entry's, instead of taking two fields of the entry once it
    // has arrived, on the path to the next lookup.
    // Prebuilt tables come with theirs.
    uint8_t own_bits[with_table && K == table_kind::record ? VEXA_INFLATE_DIST_SHORT : 1];
    if constexpr (with_table && K == table_kind::record) {
        for (uint32_t i = 0; i < VEXA_INFLATE_DIST_SHORT; i++)
            own_bits[i] = dist_code_bits(dist_table.short_code_lookup[i]);
    }
    // Read only with the table.
    auto bits_of = [&](uint64_t b) -> uint32_t {
        const uint32_t i = static_cast<uint32_t>(b & (VEXA_INFLATE_DIST_SHORT - 1));
        if constexpr (!with_table)
            return 0;
        else if constexpr (K != table_kind::record)
            return pre->dist_bits.bits[i];
        else
            return own_bits[i];
    };

    if (len < 64)
        refill();
    uint32_t e = lookup(bits);

    // Invariant at every group: len >= 56 counted bits (a group needs at
    // most 48) and all 64 buffered bits are stream bits, so the 16 or more
    // left after a group already give the next lookup, before the refill;
    // e is the entry at the next bits; groups left > 0 guarantees that the
    // group's refill stays inside the input and its writes inside the
    // output. A group moves in by at most 6 bytes (48 bits) and out by at
    // most 260, so from in <= in_limit and out <= out_limit on, that many
    // groups fit before the limits must be looked at again.
    while (tail || (in <= in_limit && out <= out_limit)) {
        // The near-end form checks both limits at each group instead (a
        // recount ends in a mispredicted exit, which short calls notice).
        size_t groups = near_end || tail ? 0
                                 : 1 + std::min(static_cast<size_t>(in_limit - in) / 6,
                                                static_cast<size_t>(out_limit - out) / 260);
        do {
            // Two entries of literals write at most 7 bytes.
            if constexpr (tail) {
                if (out > out_limit || len < 48)
                    goto done;
                e = lookup(bits);
            } else if (near_end && (out > out_limit || in > in_limit)) {
                goto done;
            }
            // Entries of one literal, as short blocks' single-symbol tables
            // are made of, in a run of up to ONE_LITERAL_RUN before the
            // refill: a test and a byte store each, with none of the
            // general entry's fields taken out and no distance lookup
            // fetched for nothing.
            if (single && (e & ONE_LITERAL_MASK) == ONE_LITERAL) {
                for (uint32_t k = 0;;) {
                    *out++ = static_cast<uint8_t>(e);
                    const uint32_t u = e >> LIT_LEN_SHIFT;
                    bits >>= u;
                    len -= u;
                    e = lookup(bits);
                    if (++k == ONE_LITERAL_RUN || (e & ONE_LITERAL_MASK) != ONE_LITERAL)
                        break;
                }
                refill();
                continue;
            }
            // The table builders make direct entries that are either 0 or
            // hold 1-3 symbols, all but the last literals, and distance
            // entries with a code length only for codes 0-29; the tests
            // check both.
            uint32_t last; // the entry's last symbol
            uint8_t *match_out;
            uint32_t used;
            uint64_t b;
            uint32_t d, d_bits;
            if (single && (e & ONE_SYMBOL_MASK) == ONE_SYMBOL && (e & 0x3FF) > 256) {
                // A direct entry of one length, as the fixed code's and
                // short blocks' are: none of the general entry's fields.
                last = e & 0x3FF;
                match_out = out;
                used = e >> LIT_LEN_SHIFT;
                b = bits >> used;
                d = dist_lookup(b);
                d_bits = bits_of(b);
            } else {
                const uint32_t n8 = (e >> (LIT_SYM_COUNT_SHIFT - 3)) & 0x18; // 8 x the symbol count
                const uint32_t syms = e & 0x3FFFFFF;                          // with the pointer flag
                // Every symbol but the last is a literal. They go out 4 bytes at
                // a time; the bytes past them are rewritten by the match or the
                // next group.
                store_le_u32(out, syms);
                // For a direct entry, the bits after its codes; the entries
                // there are fetched before the literal/match decision, so a
                // mispredicted decision does not also wait for these loads.
                used = e >> LIT_LEN_SHIFT;
                b = bits >> used;
                d = dist_lookup(b);
                d_bits = bits_of(b);
                const uint32_t e_lit = lookup(b); // the next entry if these were literals
                if ((syms >> n8) == 0) {
                    if (used == 0)
                        goto done;
                    out += n8 >> 3;
                    bits = b;
                    len -= used;
                    e = e_lit;
                    // Literals often come in runs: a second literal-only entry
                    // (at most 12 more bits, 40 or more are left) goes out
                    // before the refill.
                    const uint32_t n8_2 = (e >> (LIT_SYM_COUNT_SHIFT - 3)) & 0x18;
                    const uint32_t syms_2 = e & 0x3FFFFFF;
                    if ((syms_2 >> n8_2) == 0 && e != 0) {
                        store_le_u32(out, syms_2);
                        used = e >> LIT_LEN_SHIFT;
                        bits >>= used;
                        len -= used;
                        out += n8_2 >> 3;
                        e = lookup(bits);
                    }
                    refill();
                    continue;
                }
                if ((e & LIT_LONG_FLAG) == 0) {
                    last = syms >> (n8 - 8);
                    match_out = out + (n8 >> 3) - 1;
                } else {
                    const uint32_t lb = (e >> LIT_SYM_COUNT_SHIFT) & 0x3F;
                    const uint32_t index = (e & 0x1FFFFFF) + static_cast<uint32_t>(low_part(bits, lb) >> lit_bits);
                    if (index >= lit_long)
                        goto done;
                    const uint32_t e2 = lit_table.long_code_lookup[index];
                    used = e2 >> 10;
                    if (used == 0)
                        goto done;
                    last = e2 & 0x3FF;
                    if (last < 256) { // a long literal code: at most 15 bits
                        *out++ = static_cast<uint8_t>(last);
                        bits >>= used;
                        len -= used;
                        e = lookup(bits);
                        refill();
                        continue;
                    }
                    if (last > 512)
                        goto done;
                    match_out = out;
                    b = bits >> used;
                    d = dist_lookup(b);
                    d_bits = bits_of(b);
                }
            }
            if (last == 256) { // end of block (a direct entry ends in a symbol up to 512)
                // The block ends here. In the fixed code's loop a
                // fixed-code block that follows is decoded on (its header
                // is 3 bits, well inside the group's budget), so that runs
                // of short fixed-code blocks do not go round the block loop.
                // Ending here rather than in the careful loop matters to
                // short messages, whose every call ends a block.
                out = match_out;
                bits >>= used;
                len -= used;
                const uint32_t bfinal = state->bfinal;
                if (K != table_kind::fixed || bfinal != 0 || (bits & 6) != 2) {
                    // Left as the careful loop leaves it, which refills at
                    // the group's start: that takes one byte more than the
                    // refill here when 56 bits were counted (its bits are
                    // buffered already).
                    if (!tail && len + used == 56) {
                        len += 8;
                        ++in;
                    }
                    state->block_state = bfinal != 0 ? VEXA_BLOCK_INPUT_DONE : VEXA_BLOCK_NEW_HDR;
                    goto done;
                }
                state->bfinal = static_cast<uint32_t>(bits & 1);
                bits >>= 3;
                len -= 3;
                e = lookup(bits);
                refill();
                continue;
            }

            uint64_t b_next;
            uint32_t e_next;
            size_t dist;
            uint32_t d_used; // the distance code's bits and its extra bits
            {
                // The entry's own extra-bit count keeps the table load of the
                // base off the path to the next lookup; with the table, the code
                // and its extra bits are shifted out at once, which keeps the
                // entry's fields off that path too.
                uint32_t dl = d >> SMALL_LEN_SHIFT;
                uint32_t dx = 0;
                uint64_t b_extra = 0;
                if constexpr (with_table) {
                    b_next = b >> d_bits;
                } else {
                    dx = (d >> 5) & 0x1F;
                    b_extra = b >> dl;
                    b_next = b_extra >> dx;
                }
                e_next = lookup(b_next);
                if (with_table ? d_bits == 0 : (d & SMALL_LONG_FLAG) != 0) { // second level, or (table) none
                    if ((d & SMALL_LONG_FLAG) == 0)
                        goto done;
                    const uint32_t db = (d - SMALL_LONG_FLAG) >> SMALL_LEN_SHIFT;
                    const uint32_t index = (d & 0x1FF) + static_cast<uint32_t>(low_part(b, db) >> dist_bits);
                    if (index >= dist_long)
                        goto done;
                    d = dist_table.long_code_lookup[index];
                    dl = d >> 10;
                    dx = (d >> 5) & 0x1F;
                    d_bits = dl + dx;
                    b_extra = b >> dl;
                    b_next = b_extra >> dx;
                    e_next = lookup(b_next);
                    if (with_table && dl == 0)
                        goto done;
                }
                if constexpr (with_table) {
                    dx = (d >> 5) & 0x1F;
                    b_extra = b >> dl;
                } else if (dl == 0) { // bits-needed entry or no code
                    goto done;
                }
                // The extra bits are what shifting them out took away: two
                // instructions where a mask takes four.
                dist = rfc_lookup_table.dist_start[d & 0x1F] + (b_extra - (b_next << dx));
                d_used = with_table ? d_bits : dl + dx;
            }
            // As addresses, so that the copy's source is the value tested.
            const uintptr_t from = reinterpret_cast<uintptr_t>(match_out) - dist;
            if (from < history_addr)
                goto done;

            const uint32_t length = last - 254;
            // A copy writes at most 48 bytes past its end (see copy_match_wide).
            if (near_end && reinterpret_cast<uintptr_t>(match_out) + length > copy_end_limit)
                goto done;

            bits = b_next;
            len -= used + d_used;
            e = e_next;
            refill();
            // Settles the refilled buffer before the copy; left alone, the
            // compiler moves that work below the copy, where it runs short
            // of registers and spills.
            asm("" : "+r"(bits), "+r"(len), "+r"(in));
            copy_match_wide(match_out, reinterpret_cast<const uint8_t *>(from), static_cast<uint32_t>(dist), length);
            out = match_out + length;
        } while (near_end || tail || --groups != 0);
    }
done:
    leave_fast_loop(state, in, out, bits, len);
}

// The loop of a short last block's own tables (short_block_tables): the
// near-end form of fast_loop and, with tail, its form for the last input
// bytes, on entries of one symbol whose bit count is their low six bits.
// Like fast_loop it leaves each group that is unusual (a code it does not
// decode here, a lookback error, writes that might not fit) to the careful
// loop from its first bit, and ends the block where the careful loop
// would, so that the block goes on from the record's tables exactly.
template <bool tail, bool bmi2, uint32_t B>
[[gnu::always_inline]] inline void short_loop(inflate_state *state, const uint8_t *history_start,
                                              const short_block_tables *own)
{
    static_assert(B <= SHORT_LIT_BITS);
    const short_lit_table &lit_table = own->lit;
    const short_dist_table &dist_table = own->dist;
    const uint8_t *in = state->next_in;
    const uint8_t *const in_end = in + state->avail_in;
    const uint8_t *const in_limit = tail ? in : in_end - FAST_IN_MIN;
    uint8_t *out = state->next_out;
    uint8_t *const out_end = out + state->avail_out;
    uint8_t *const out_limit = out_end - NEAR_END_OUT_MIN;
    const uintptr_t copy_end_limit = reinterpret_cast<uintptr_t>(out_end) - 48; // as in fast_loop
    uint64_t bits = state->read_in;
    uint32_t len = static_cast<uint32_t>(state->read_in_length); // 0-64
    const uintptr_t history_addr = reinterpret_cast<uintptr_t>(history_start);

    auto refill = [&] { refill_bits<tail>(bits, len, in, in_end); };
    auto lookup = [&](uint64_t b) { return lit_table.short_code_lookup[b & ((1u << B) - 1)]; };
    auto dist_lookup = [&](uint64_t b) { return dist_table.short_code_lookup[b & ((1u << SHORT_DIST_BITS) - 1)]; };

    if (len < 64)
        refill();
    uint32_t e = lookup(bits);
    // At every group 56 or more bits are counted (48 in the tail form,
    // which looks its entry up again), as in fast_loop.
    for (;;) {
        if constexpr (tail) {
            if (out > out_limit || len < 48)
                break;
            e = lookup(bits);
        } else if (out > out_limit || in > in_limit) {
            break;
        }
    decode:
        if ((e & SHORT_LIT_LITERAL) != 0) {
            // A run of literals before the refill, each one shift by its
            // entry and a byte store: SHORT_LITERAL_RUN first-level codes
            // (at most 50 bits, and 10 for the next lookup, all stream
            // bits), four in the tail form, where 48 bits are counted.
            for (uint32_t k = 0; k < (tail ? 4 : SHORT_LITERAL_RUN); k++) {
                *out++ = static_cast<uint8_t>(e >> 8);
                bits >>= e & 0x3F;
                len -= e & 0x3F;
                e = lookup(bits);
                if ((e & SHORT_LIT_LITERAL) == 0)
                    break;
            }
            refill();
            continue;
        }
        if ((e & SHORT_LIT_LENGTH) == 0) [[unlikely]] {
            if ((e & SHORT_LIT_POINTER) != 0) {
                // A longer code: its second-level entry as a first-level one.
                const uint32_t lb = (e >> 8) & 0x3F;
                const uint32_t index =
                    ((e >> 16) & 0x3FF) + static_cast<uint32_t>(low_part(bits, lb) >> B);
                if (index >= SHORT_LIT_LONG)
                    break;
                const uint32_t e2 = lit_table.long_code_lookup[index];
                const uint32_t sym = e2 & 0x3FF;
                const uint32_t used = e2 >> 10;
                if (used == 0 || sym > 285)
                    break;
                if (sym < 256) { // alone: a run counts on first-level codes
                    *out++ = static_cast<uint8_t>(sym);
                    bits >>= used;
                    len -= used;
                    e = lookup(bits);
                    refill();
                    continue;
                }
                e = short_lit_entry(sym, used);
                goto decode;
            }
            if ((e & SHORT_LIT_END) != 0) {
                const uint32_t used = e & 0x3F;
                bits >>= used;
                len -= used;
                // Left as the careful loop leaves it (see fast_loop).
                if (!tail && len + used == 56) {
                    len += 8;
                    ++in;
                }
                state->block_state = state->bfinal != 0 ? VEXA_BLOCK_INPUT_DONE : VEXA_BLOCK_NEW_HDR;
            }
            break;
        }

        // A match: the distance entry's bits to shift out are its low
        // bits too (short_dist_table).
        const uint32_t used = e & 0x3F;
        const uint64_t b = bits >> used;
        const uint32_t d = dist_lookup(b);
        const uint32_t all = d & 0x3F;
        uint64_t b_next = b >> all;
        uint32_t e_next = lookup(b_next);
        size_t dist;
        uint32_t d_used;
        if ((d & SHORT_DIST_POINTER) != 0) [[unlikely]] {
            const uint32_t db = (d >> 8) & 0x3F;
            const uint32_t index = ((d >> 16) & 0x1FF) + static_cast<uint32_t>(low_part(b, db) >> SHORT_DIST_BITS);
            if (index >= SHORT_DIST_LONG)
                break;
            const uint32_t d2 = dist_table.long_code_lookup[index];
            const uint32_t dl = d2 >> 10;
            const uint32_t dx = (d2 >> 5) & 0x1F;
            const uint64_t b_extra = b >> dl;
            b_next = b_extra >> dx;
            e_next = lookup(b_next);
            if (dl == 0)
                break;
            dist = rfc_lookup_table.dist_start[d2 & 0x1F] + (b_extra - (b_next << dx));
            d_used = dl + dx;
        } else {
            const uint32_t dl = (d >> 8) & 0x3F;
            if (dl == 0) // no code, or past a limited window
                break;
            dist = (d >> 16) + (low_bits_by_entry<bmi2>(b, d) >> dl);
            d_used = all;
        }
        const uintptr_t from = reinterpret_cast<uintptr_t>(out) - dist;
        if (from < history_addr)
            break;
        // The length code's base and its extra bits, which follow its code.
        const uint32_t length =
            ((e >> 16) & 0x1FF) + static_cast<uint32_t>(low_bits_by_entry<bmi2>(bits, e) >> ((e >> 8) & 0x3F));
        if (reinterpret_cast<uintptr_t>(out) + length > copy_end_limit)
            break;
        bits = b_next;
        len -= used + d_used;
        e = e_next;
        refill();
        asm("" : "+r"(bits), "+r"(len), "+r"(in)); // as in fast_loop
        copy_match_wide(out, reinterpret_cast<const uint8_t *>(from), static_cast<uint32_t>(dist), length);
        out += length;
    }
    leave_fast_loop(state, in, out, bits, len);
}

// Cache-line aligned, so that where the loop lands in the instruction
// stream does not depend on the code around it.
template <bool with_table, table_kind K, bool near_end = false, bool tail = false,
          bool single = K == table_kind::fixed>
[[gnu::aligned(64)]] void fast_loop_base(inflate_state *state, const uint8_t *history_start)
{
    fast_loop<with_table, K, near_end, tail, single>(state, history_start);
}

// The near-end and tail forms with a short last block's own tables, of a
// first level of B bits.
template <bool tail, uint32_t B>
[[gnu::aligned(64)]] void short_loop_base(inflate_state *state, const uint8_t *history_start,
                                          const short_block_tables *own)
{
    short_loop<tail, false, B>(state, history_start, own);
}

#ifdef TARVO_X86_KERNELS
template <bool with_table, table_kind K, bool near_end = false, bool single = K == table_kind::fixed>
[[gnu::aligned(64), gnu::target("bmi2")]] void fast_loop_bmi2(inflate_state *state, const uint8_t *history_start)
{
    fast_loop<with_table, K, near_end, false, single>(state, history_start);
}

template <uint32_t B>
[[gnu::aligned(64), gnu::target("bmi2")]] void short_loop_bmi2(inflate_state *state, const uint8_t *history_start,
                                                              const short_block_tables *own)
{
    short_loop<false, true, B>(state, history_start, own);
}
#endif

static_assert(static_cast<int>(table_kind::record) == 0 && static_cast<int>(table_kind::fixed) == 1 &&
              static_cast<int>(table_kind::pregen) == 2);

#ifdef TARVO_X86_KERNELS
// The BMI2 loops of every kind of tables, with the long-call kernels of a
// processor (BMI2 alone, or AVX2).
constexpr decode_fast_loops bmi2_loops(decode_private_fn wide, decode_private_fn wide_runs, build_private_fn build)
{
    return {
        {
            {fast_loop_bmi2<false, table_kind::record>, fast_loop_bmi2<true, table_kind::record>},
            {fast_loop_bmi2<false, table_kind::fixed>, fast_loop_bmi2<true, table_kind::fixed>},
            {fast_loop_bmi2<false, table_kind::pregen>, fast_loop_bmi2<true, table_kind::pregen>},
        },
        {fast_loop_bmi2<false, table_kind::record, true>, fast_loop_bmi2<false, table_kind::fixed, true>,
         fast_loop_bmi2<false, table_kind::pregen, true>},
        fast_loop_bmi2<false, table_kind::record, true, true>,
        {short_loop_bmi2<SHORT_LIT_BITS_NARROW>, short_loop_bmi2<SHORT_LIT_BITS>},
        wide,
        wide_runs,
        build,
    };
}
#endif

} // namespace

extern constexpr decode_fast_loops tarvo::decode_fast_portable{
    {
        {fast_loop_base<false, table_kind::record>, fast_loop_base<true, table_kind::record>},
        {fast_loop_base<false, table_kind::fixed>, fast_loop_base<true, table_kind::fixed>},
        {fast_loop_base<false, table_kind::pregen>, fast_loop_base<true, table_kind::pregen>},
    },
    {fast_loop_base<false, table_kind::record, true>, fast_loop_base<false, table_kind::fixed, true>,
     fast_loop_base<false, table_kind::pregen, true>},
    fast_loop_base<false, table_kind::record, true, false, true>,
    {short_loop_base<false, SHORT_LIT_BITS_NARROW>, short_loop_base<false, SHORT_LIT_BITS>},
    decode_private_portable,
    decode_private_runs_portable,
    build_private_tables_portable,
};

#ifdef TARVO_X86_KERNELS
extern constexpr decode_fast_loops tarvo::decode_fast_bmi2 =
    bmi2_loops(decode_private_bmi2, decode_private_runs_bmi2, build_private_tables_portable);

// The BMI2 forms with the loop of long calls and its table build for AVX2.
extern constexpr decode_fast_loops tarvo::decode_fast_avx2 =
    bmi2_loops(decode_private_avx2, decode_private_runs_avx2, build_private_tables_avx2);

extern constexpr decode_fast_loops tarvo::decode_fast_avx512 =
    bmi2_loops(decode_private_avx2, decode_private_runs_avx2, build_private_tables_avx512);
#endif

namespace {

// The tail form of each kind of tables; one for every processor, as it
// decodes no more than the last few input bytes.
constexpr decode_fast_fn tail_loops[3] = {fast_loop_base<false, table_kind::record, true, true>,
                                          fast_loop_base<false, table_kind::fixed, true, true>,
                                          fast_loop_base<false, table_kind::pregen, true, true>};
constexpr decode_fast_fn tail_loop_single = fast_loop_base<false, table_kind::record, true, true, true>;

// The loops for as far as they go; false when one stopped for good (end of
// block, an unusual code).
bool decode_huffman_code_block_wide(inflate_state *state, const block_tables &tables,
                                    const uint8_t *history_start, const decode_fast_loops *fast, bool warm_up)
{
    if (state->avail_out >= PLAIN_OUT_MIN) {
        if (state->avail_out >= PRIVATE_OUT_MIN && state->avail_in >= PRIVATE_IN_MIN) {
            // The first stretch in the plain loop: a block that ends in it
            // never pays for the private tables.
            if (warm_up) {
                const uint32_t room = state->avail_out;
                state->avail_out = WARM_UP_OUT;
                fast->loop[static_cast<int>(tables.kind)][0](state, history_start);
                const uint32_t left = state->avail_out;
                state->avail_out += room - WARM_UP_OUT;
                if (left >= FAST_OUT_MIN || state->block_state != VEXA_BLOCK_CODED) // stopped at a code or for input
                    return false;
            }
            if (decode_with_private_tables(state, tables.lit, tables.dist, history_start, fast))
                return false;
            if (state->avail_in < FAST_IN_MIN || state->read_in_length < 0)
                return true;
        }
        const bool table = state->avail_out >= TABLE_OUT_MIN && state->avail_in >= TABLE_IN_MIN;
        fast->loop[static_cast<int>(tables.kind)][table](state, history_start);
        // The plain loop stops with its last stretch of output or input,
        // or for good (end of block, an unusual code).
        if (state->block_state != VEXA_BLOCK_CODED)
            return false;
        if (state->avail_in < FAST_IN_MIN)
            return true;
    }
    if (tables.single && tables.kind == table_kind::record)
        fast->near_end_single(state, history_start);
    else
        fast->near_end[static_cast<int>(tables.kind)](state, history_start);
    return true;
}

void decode_huffman_code_block_fast(inflate_state *state, const block_tables &tables,
                                    const uint8_t *history_start, const decode_fast_loops *fast, bool warm_up)
{
    if (state->avail_out < NEAR_END_OUT_MIN || state->read_in_length < 0)
        return;
    // The loop tests a match's source address against history_start.
    if (reinterpret_cast<uintptr_t>(history_start) < HIST_SIZE)
        return;
    if (state->avail_in >= FAST_IN_MIN && !decode_huffman_code_block_wide(state, tables, history_start, fast, warm_up))
        return;
    if (state->block_state != VEXA_BLOCK_CODED || state->avail_in >= FAST_IN_MIN ||
        state->avail_out < NEAR_END_OUT_MIN || state->read_in_length < 48)
        return;
    const bool single = tables.single && tables.kind == table_kind::record;
    (single ? tail_loop_single : tail_loops[static_cast<int>(tables.kind)])(state, history_start);
}

// A short last block with tables of its own, on its own frame (8 KB of
// tables). The loops stop where the record's would, at a symbol's first
// bit (every entry holds one symbol in both literal/length tables); when
// the block goes on past them (the result is then false), the caller
// builds the record's tables (once this frame is gone), and the careful
// loop and the next call go on with them exactly as they would have. The
// codes are complete, so no builder refuses them.
[[gnu::noinline]] bool decode_short_block(inflate_state *state, const dynamic_lengths &h,
                                          const uint8_t *history_start, const decode_fast_loops *fast)
{
    short_block_tables own;
    uint16_t dist_count[16] = {};
    // Too many long codes for either second level: the record's tables.
    if (build_dynamic_dist<SHORT_DIST_BITS, SHORT_DIST_LONG>(&own.dist, state, h, dist_count) != INFLATE_OK)
        return false;
    // No literal/length code longer than 9 bits (most small messages): a
    // first level of 9 bits holds them all.
    bool narrow = true;
    for (uint32_t l = SHORT_LIT_BITS_NARROW + 1; l < 16; l++)
        narrow &= h.all_count[l] == dist_count[l];
    if ((narrow ? build_dynamic_lit<SHORT_LIT_BITS_NARROW, SHORT_LIT_LONG>(&own.lit, h, dist_count)
                : build_dynamic_lit<SHORT_LIT_BITS, SHORT_LIT_LONG>(&own.lit, h, dist_count)) != INFLATE_OK)
        return false;
    if (state->avail_out >= NEAR_END_OUT_MIN && state->read_in_length >= 0 &&
        reinterpret_cast<uintptr_t>(history_start) >= HIST_SIZE) {
        if (state->avail_in >= FAST_IN_MIN)
            fast->short_near_end[narrow ? 0 : 1](state, history_start, &own);
        if (state->block_state == VEXA_BLOCK_CODED && state->avail_in < FAST_IN_MIN &&
            state->avail_out >= NEAR_END_OUT_MIN && state->read_in_length >= 48)
            (narrow ? short_loop_base<true, SHORT_LIT_BITS_NARROW> : short_loop_base<true, SHORT_LIT_BITS>)(
                state, history_start, &own);
    }
    return state->block_state != VEXA_BLOCK_CODED;
}

} // namespace

// ---- careful loop ----

namespace {

// Where a call stands in its input and output; a decode that must start
// again from there puts the record back with restore().
struct stream_point {
    uint8_t *next_in;
    uint32_t avail_in;
    uint64_t read_in;
    int32_t read_in_length;
    uint8_t *next_out;
    uint32_t avail_out;
    uint32_t total_out;

    explicit stream_point(const inflate_state *s)
        : next_in(s->next_in), avail_in(s->avail_in), read_in(s->read_in), read_in_length(s->read_in_length),
          next_out(s->next_out), avail_out(s->avail_out), total_out(s->total_out)
    {
    }
    void restore(inflate_state *s) const
    {
        s->next_in = next_in;
        s->avail_in = avail_in;
        s->read_in = read_in;
        s->read_in_length = read_in_length;
        s->next_out = next_out;
        s->avail_out = avail_out;
        s->total_out = total_out;
    }
};

// One group at a time, refilling with whatever input is left and checking
// every byte of output space; resumable at any point.
int decode_huffman_code_block_careful(inflate_state *state, const block_tables &tables,
                                      const uint8_t *history_start)
{
    while (state->block_state == VEXA_BLOCK_CODED) {
        // Rollback point: a group whose codes are not all in the input is
        // decoded again from here by the next call.
        inflate_in_load(state);
        const stream_point start(state);
        auto rollback = [&] {
            start.restore(state);
            state->write_overflow_lits = 0;
            state->write_overflow_len = 0;
            return INFLATE_END_OF_INPUT;
        };

        uint32_t syms = 0;
        uint32_t n = 0;
        if (!decode_next_lit_len(state, *tables.lit, &syms, &n))
            return INFLATE_BAD_SYMBOL;
        if (state->read_in_length < 0)
            return rollback();

        // Literals of the entry; the last symbol may be anything.
        uint32_t pending = 0; // literals left waiting in write_overflow_lits
        while (n > 1 || syms < 256) {
            if (state->avail_out == 0) {
                state->write_overflow_lits = static_cast<int32_t>(syms);
                const uint32_t last = syms >> (8 * (n - 1));
                if (last < 256) {
                    state->write_overflow_len = static_cast<int32_t>(n);
                    return INFLATE_OUTPUT_FULL;
                }
                state->write_overflow_len = static_cast<int32_t>(n - 1);
                if (last == 256) {
                    state->block_state = state->bfinal == 1 ? VEXA_BLOCK_INPUT_DONE : VEXA_BLOCK_NEW_HDR;
                    return INFLATE_OUTPUT_FULL;
                }
                pending = n - 1;
                syms = last;
                n = 1;
                break;
            }
            *state->next_out++ = static_cast<uint8_t>(syms);
            state->avail_out--;
            state->total_out++;
            syms >>= 8;
            if (--n == 0)
                break;
        }
        if (n == 0)
            continue;

        if (syms == 256) {
            state->block_state = state->bfinal == 1 ? VEXA_BLOCK_INPUT_DONE : VEXA_BLOCK_NEW_HDR;
            break;
        }
        if (syms > 512)
            return INFLATE_BAD_SYMBOL;
        const uint32_t repeat_length = syms - 254;

        if (state->read_in_length <= 15)
            inflate_in_load(state);
        uint32_t dsym = 0;
        uint32_t dlen = 0;
        decode_next_dist(state, *tables.dist, &dsym, &dlen);
        if (dlen == 0) {
            state->read_in_length -= static_cast<int32_t>(dsym);
            if (state->read_in_length >= 0)
                return INFLATE_BAD_SYMBOL;
            return rollback();
        }
        if (state->read_in_length < 0)
            return rollback();
        if (dsym > 29)
            return INFLATE_BAD_SYMBOL;
        if (state->read_in_length <= 63)
            inflate_in_load(state);
        const uint32_t extra = static_cast<uint32_t>(
            inflate_in_read_bits_unsafe(state, rfc_lookup_table.dist_extra_bit_count[dsym]));
        if (state->read_in_length < 0)
            return rollback();
        const uint32_t dist = rfc_lookup_table.dist_start[dsym] + extra;

        // Literals still waiting for output space precede the match.
        const size_t written = static_cast<size_t>(state->next_out - history_start) + pending;
        if (dist > written)
            return INFLATE_BAD_LOOKBACK;

        uint32_t copy = repeat_length;
        if (state->avail_out < repeat_length) {
            state->copy_overflow_distance = static_cast<int32_t>(dist);
            state->copy_overflow_length = static_cast<int32_t>(repeat_length - state->avail_out);
            copy = state->avail_out;
        }
        if (copy != 0)
            copy_match(state->next_out, dist, copy);
        state->next_out += copy;
        state->avail_out -= copy;
        state->total_out += copy;
        if (state->copy_overflow_length != 0)
            return INFLATE_OUTPUT_FULL;
    }
    return INFLATE_OK;
}

// warm_up: whether a long call starts the block in the plain loop
// (decode_huffman_code_block_wide).
int decode_coded_block(inflate_state *state, block_tables &tables, const uint8_t *history_start,
                       const decode_fast_loops *fast, bool warm_up = true)
{
    state->copy_overflow_length = 0;
    state->copy_overflow_distance = 0;
    if (state->block_state != VEXA_BLOCK_CODED)
        return INFLATE_OK;
    if (tables.unbuilt != nullptr) {
        const dynamic_lengths &h = *tables.unbuilt;
        tables.unbuilt = nullptr;
        if (fast != nullptr && decode_short_block(state, h, history_start, fast))
            return INFLATE_OK;
        build_dynamic_tables(state, h);
    }
    if (fast != nullptr)
        decode_huffman_code_block_fast(state, tables, history_start, fast, warm_up);
    return decode_huffman_code_block_careful(state, tables, history_start);
}

} // namespace

int tarvo::decode_huffman_code_block(inflate_state *state, const uint8_t *history_start, const decode_fast_loops *fast)
{
    block_tables tables = record_tables(state);
    const int ret = decode_coded_block(state, tables, history_start, fast);
    settle_tables(state, &tables);
    return ret;
}

int tarvo::decode_huffman_code_block_stateless(inflate_state *state, const uint8_t *history_start)
{
    return decode_huffman_code_block(state, history_start, kernels().decode_fast);
}

int tarvo::decode_literal_block(inflate_state *state)
{
    const uint32_t b = state->read_in_length > 0 ? static_cast<uint32_t>(state->read_in_length) / 8 : 0;
    uint32_t left = static_cast<uint32_t>(state->type0_block_len);
    uint32_t n;
    vexa_block_state next;
    if (state->avail_out >= left) {
        n = left;
        next = state->bfinal == 1 ? VEXA_BLOCK_INPUT_DONE : VEXA_BLOCK_NEW_HDR;
    } else {
        n = state->avail_out;
        next = VEXA_BLOCK_TYPE0;
    }
    if (uint64_t{b} + state->avail_in < n) {
        n = b + state->avail_in;
        next = VEXA_BLOCK_TYPE0;
    }
    state->block_state = next;

    uint32_t from_bits = std::min(n, b);
    for (uint32_t i = 0; i < from_bits; i++) {
        state->next_out[i] = static_cast<uint8_t>(state->read_in);
        state->read_in >>= 8;
    }
    if (from_bits == b) {
        state->read_in = 0;
        state->read_in_length = 0;
    } else {
        state->read_in_length -= static_cast<int32_t>(8 * from_bits);
    }
    if (n > from_bits)
        std::memcpy(state->next_out + from_bits, state->next_in, n - from_bits);
    state->next_out += n;
    state->avail_out -= n;
    state->next_in += n - from_bits;
    state->avail_in -= n - from_bits;
    left -= n;
    state->type0_block_len = static_cast<int32_t>(left);
    state->total_out += n;

    if (state->avail_in == 0 && state->read_in_length < 8 && state->block_state != VEXA_BLOCK_INPUT_DONE)
        return INFLATE_END_OF_INPUT;
    if (left != 0 && state->avail_out == 0)
        return INFLATE_OUTPUT_FULL;
    return INFLATE_OK;
}

// ---- tiny dynamic blocks ----

namespace {

// Streams made of many dynamic blocks that each carry a few symbols spend
// nearly all their time building tables (the 4096-entry first level alone
// is 16 KB of stores per block). While the blocks of a pass keep being that
// short, a new block with complete codes is first decoded straight from its
// code lengths, a bit at a time in canonical order. Only when it is longer
// than TINY_BLOCK_SYMBOLS, or meets anything unusual (the ends of input or
// output, a distance the table would refuse, a lookback error), is all it
// did undone and the tables built, so that the loops decode the block from
// its first bit as they always would. A block that ends in the attempt
// leaves the record as decoding it with its tables does: the bit buffer is
// refilled where the careful loop refills it, at the start of each table
// entry's symbols (the entry holds the longest run of up to multisym's
// symbols, all but the last literals, that fits in the first level), and
// the tables of a finished block are never read again.
constexpr uint32_t TINY_BLOCK_SYMBOLS = 16;
constexpr uint32_t TINY_BLOCK_OUT = 32; // output of a built block that counts as tiny

// One code in canonical order: counts per length and the symbols sorted by
// length, then value.
struct canonical_code {
    uint16_t count[16];
    uint16_t sym[286 + 1]; // one past the last symbol is written over
};

// From n lengths whose counts per length are given. The symbols are
// gathered without a branch on each, then sorted by one pass over the
// gathered ones per length in use: placing each through a running offset
// per length instead makes every symbol wait for the store of the one
// before it when lengths repeat, as they mostly do.
void make_canonical(canonical_code *c, const uint8_t *lens, uint32_t n, const uint16_t *count)
{
    uint16_t used[286]; // written before read, up to n_used
    const uint32_t n_used = gather_used(lens, n, used);
    uint32_t at = 0;
    c->count[0] = 0;
    for (uint32_t l = 1; l < 16; l++) {
        c->count[l] = count[l];
        if (count[l] == 0)
            continue;
        for (uint32_t k = 0; k < n_used; k++) {
            c->sym[at] = used[k];
            at += lens[used[k]] == l ? 1 : 0;
        }
    }
}

// The symbol the bits begin with and its code length; -1 when none (the
// code is then incomplete).
int canonical_peek(const canonical_code &c, uint64_t b, uint32_t *len)
{
    uint32_t code = 0, first = 0, index = 0;
    for (uint32_t l = 1; l < 16; l++) {
        code |= static_cast<uint32_t>(b & 1);
        b >>= 1;
        const uint32_t count = c.count[l];
        if (code - first < count) {
            *len = l;
            return c.sym[index + code - first];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

// Takes n bits that must be buffered.
bool take_bits(inflate_state *state, uint32_t n)
{
    if (static_cast<int32_t>(n) > state->read_in_length)
        return false;
    inflate_in_read_bits_unsafe(state, n);
    return true;
}

// Decodes the whole block from its lengths, or returns false with the
// record to be restored by the caller.
bool decode_tiny_block(inflate_state *state, const dynamic_lengths &h, const uint8_t *history_start)
{
    canonical_code lit, dist;
    uint16_t lit_count[16], dist_count[16] = {};
    for (uint32_t i = h.lit_end; i < h.lit_end + h.hdist + 1; i++)
        dist_count[h.lens[i]]++;
    for (uint32_t l = 0; l < 16; l++)
        lit_count[l] = static_cast<uint16_t>(h.all_count[l] - dist_count[l]);
    make_canonical(&lit, h.lens, h.lit_end, lit_count);
    make_canonical(&dist, h.lens + h.lit_end, h.hdist + 1, dist_count);
    const uint32_t limit = state->hist_bits >= 1 && state->hist_bits <= 14 ? 2 * state->hist_bits : 30;
    const uint32_t entry_max = 3 - h.multisym; // symbols per first-level entry
    uint32_t entry_bits = 0;
    uint32_t entry_syms = entry_max; // the next symbol begins an entry
    for (uint32_t k = 0; k < TINY_BLOCK_SYMBOLS; k++) {
        uint32_t code_len;
        const int sym = canonical_peek(lit, state->read_in, &code_len);
        if (sym < 0)
            return false;
        const uint32_t lk = static_cast<uint32_t>(sym) - 257; // for a length symbol
        const uint32_t extra_bits = sym > 256 ? rfc_lookup_table.len_extra_bit_count[lk] : 0;
        const uint32_t bits = code_len + extra_bits;
        // The same entry as the literals before it?
        bool joins = entry_syms < entry_max && entry_bits + bits <= LIT_SHORT_BITS;
        if (joins && entry_syms == 2 && sym > 256) {
            // A third symbol must be at most 511 as an expanded length.
            const uint32_t extra = static_cast<uint32_t>((state->read_in >> code_len) & ((1u << extra_bits) - 1));
            joins = sym != 285 && rfc_lookup_table.len_start[lk] + extra + 254 <= 511;
        }
        if (!joins) {
            inflate_in_load(state);
            entry_bits = 0;
            entry_syms = 0;
        }
        if (!take_bits(state, code_len))
            return false;
        entry_bits += bits;
        // Only literals are followed by more symbols of the entry.
        entry_syms = sym < 256 ? entry_syms + 1 : entry_max;
        if (sym < 256) {
            if (state->avail_out == 0)
                return false;
            *state->next_out++ = static_cast<uint8_t>(sym);
            state->avail_out--;
            state->total_out++;
            continue;
        }
        if (sym == 256) {
            state->block_state = state->bfinal == 1 ? VEXA_BLOCK_INPUT_DONE : VEXA_BLOCK_NEW_HDR;
            state->copy_overflow_length = 0;
            state->copy_overflow_distance = 0;
            return true;
        }
        const uint32_t length_extra = static_cast<uint32_t>(state->read_in & ((1u << extra_bits) - 1));
        if (!take_bits(state, extra_bits))
            return false;
        const uint32_t length = rfc_lookup_table.len_start[lk] + length_extra;
        inflate_in_load(state);
        const int dsym = canonical_peek(dist, state->read_in, &code_len);
        if (dsym < 0 || static_cast<uint32_t>(dsym) >= limit || !take_bits(state, code_len))
            return false;
        inflate_in_load(state);
        const uint32_t dx = rfc_lookup_table.dist_extra_bit_count[dsym];
        const uint32_t distance = rfc_lookup_table.dist_start[dsym] + static_cast<uint32_t>(state->read_in & ((1u << dx) - 1));
        if (!take_bits(state, dx) || distance > static_cast<size_t>(state->next_out - history_start) ||
            state->avail_out < length)
            return false;
        copy_match(state->next_out, distance, length);
        state->next_out += length;
        state->avail_out -= length;
        state->total_out += length;
    }
    return false;
}

// A block whose tables were left unbuilt: decoded at once when tiny, else
// (and *tiny becomes false) the record is put back at the block's first bit
// and the tables are built.
int decode_tiny_or_build(inflate_state *state, dynamic_lengths *h, const uint8_t *history_start, bool *tiny)
{
    h->pending = false;
    const stream_point start(state);
    if (decode_tiny_block(state, *h, history_start))
        return INFLATE_OK;
    start.restore(state);
    *tiny = false;
    if (build_dynamic_tables(state, *h) != INFLATE_OK) {
        state->block_state = h->state_before;
        return INFLATE_BAD_BLOCK;
    }
    return INFLATE_OK;
}

// Follows which blocks of a pass are tiny: a dynamic block whose tables
// were built and that gave at most TINY_BLOCK_OUT bytes lets the next
// dynamic block try the tiny form; one of LONG_BLOCK_OUT bytes or more lets
// the next block skip the warm-up stretch of long calls.
struct tiny_watch {
    bool tiny = false;
    bool long_block = false; // the last built dynamic block gave LONG_BLOCK_OUT bytes or more
    const uint8_t *block_out = nullptr; // next_out where a built dynamic block began
    dynamic_lengths lengths;

    // Lengths kept for a block whose tables wait: a tiny one, or a short
    // last block's (block_tables::unbuilt).
    dynamic_lengths *lazy()
    {
        lengths.tiny_ok = tiny;
        return &lengths;
    }

    // After a header read with lazy().
    int after_header(inflate_state *state, const block_tables &t, const uint8_t *history_start)
    {
        block_out = nullptr;
        if (state->block_state != VEXA_BLOCK_CODED || t.kind != table_kind::record)
            return INFLATE_OK;
        int ret = INFLATE_OK;
        if (tiny && lengths.pending)
            ret = decode_tiny_or_build(state, &lengths, history_start, &tiny);
        if (state->block_state == VEXA_BLOCK_CODED)
            block_out = state->next_out;
        return ret;
    }

    // After a coded block's body returned OK.
    void after_body(const inflate_state *state)
    {
        if (block_out != nullptr && state->block_state != VEXA_BLOCK_CODED) {
            tiny = state->next_out - block_out <= static_cast<ptrdiff_t>(TINY_BLOCK_OUT);
            long_block = state->next_out - block_out >= static_cast<ptrdiff_t>(LONG_BLOCK_OUT);
            block_out = nullptr;
        }
    }
};

} // namespace

// ---- wrapper headers ----

namespace {

// n bytes of a fixed-size item, gathered in tmp_in_buffer across calls;
// nullptr while the item is incomplete (all input is then saved).
const uint8_t *fixed_size_read(inflate_state *state, uint32_t n)
{
    const uint32_t saved = static_cast<uint32_t>(state->tmp_in_size);
    if (saved + state->avail_in < n) {
        if (state->avail_in != 0)
            std::memcpy(state->tmp_in_buffer + saved, state->next_in, state->avail_in);
        state->tmp_in_size = static_cast<int16_t>(saved + state->avail_in);
        state->next_in += state->avail_in;
        state->avail_in = 0;
        return nullptr;
    }
    if (saved == 0) {
        const uint8_t *p = state->next_in;
        state->next_in += n;
        state->avail_in -= n;
        return p;
    }
    const uint32_t take = n - saved;
    std::memcpy(state->tmp_in_buffer + saved, state->next_in, take);
    state->next_in += take;
    state->avail_in -= take;
    state->tmp_in_size = 0;
    return state->tmp_in_buffer;
}

// A zero-terminated header field (name or comment) copied into buf (or
// skipped when buf is null); count is the number of characters so far.
int read_header_string(inflate_state *state, char *buf, uint32_t buf_len, int full_result)
{
    const uint32_t count = static_cast<uint32_t>(state->count);
    const uint32_t room = buf_len > count ? buf_len - count : 0;
    uint32_t len;
    if (buf != nullptr && room <= state->avail_in) {
        const void *z = room != 0 ? std::memchr(state->next_in, 0, room) : nullptr;
        len = z ? static_cast<uint32_t>(static_cast<const uint8_t *>(z) - state->next_in) : room;
        if (len != 0)
            std::memcpy(buf + count, state->next_in, len);
        state->next_in += len;
        state->avail_in -= len;
        state->count = static_cast<int32_t>(count + len);
        if (len == room)
            return full_result;
    } else {
        const void *z = state->avail_in != 0 ? std::memchr(state->next_in, 0, state->avail_in) : nullptr;
        len = z ? static_cast<uint32_t>(static_cast<const uint8_t *>(z) - state->next_in) : state->avail_in;
        if (buf != nullptr && len != 0)
            std::memcpy(buf + count, state->next_in, len);
        state->next_in += len;
        state->avail_in -= len;
        state->count = static_cast<int32_t>(count + len);
    }
    if (state->avail_in == 0)
        return INFLATE_END_OF_INPUT;
    state->next_in++;
    state->avail_in--;
    state->count = 0;
    if (buf != nullptr)
        buf[count + len] = 0;
    return INFLATE_OK;
}

} // namespace

int vexa_read_gzip_header(inflate_state *state, vexa_gzip_header *gz_hdr)
{
    if (state->next_in == nullptr && state->avail_in != 0)
        return INFLATE_BAD_PARAM;
    const vexa_block_state st = state->block_state;
    if (st != VEXA_BLOCK_NEW_HDR && (st < VEXA_GZIP_EXTRA_LEN || st > VEXA_GZIP_HCRC))
        return INFLATE_OK;

    // The header CRC covers every header byte consumed, across calls.
    const uint8_t *start = state->next_in;
    if (st == VEXA_BLOCK_NEW_HDR && state->tmp_in_size == 0)
        gz_hdr->hcrc = 0;
    auto stop = [&](vexa_block_state at, int result) {
        gz_hdr->hcrc = crc32_gzip_refl(gz_hdr->hcrc, start, static_cast<uint64_t>(state->next_in - start));
        state->block_state = at;
        return result;
    };

    uint32_t flags = gz_hdr->flags;
    uint32_t stage = st;
    if (st == VEXA_BLOCK_NEW_HDR) {
        state->count = 0;
        const uint8_t *p = fixed_size_read(state, 10);
        if (p == nullptr)
            return stop(VEXA_BLOCK_NEW_HDR, INFLATE_END_OF_INPUT);
        gz_hdr->time = load_le_u32(p + 4);
        gz_hdr->xflags = p[8];
        gz_hdr->os = p[9];
        if (p[0] != 31 || p[1] != 139)
            return INFLATE_BAD_WRAPPER;
        if (p[2] != 8)
            return INFLATE_BAD_METHOD;
        flags = gz_hdr->flags = p[3];
        gz_hdr->text = flags & 1;
        if (flags & 4) {
            stage = VEXA_GZIP_EXTRA_LEN;
        } else {
            gz_hdr->extra_len = 0;
            stage = VEXA_GZIP_NAME;
        }
    }
    if (stage == VEXA_GZIP_EXTRA_LEN) {
        const uint8_t *p = fixed_size_read(state, 2);
        if (p == nullptr)
            return stop(VEXA_GZIP_EXTRA_LEN, INFLATE_END_OF_INPUT);
        gz_hdr->extra_len = load_le_u16(p);
        state->count = static_cast<int32_t>(gz_hdr->extra_len);
        stage = VEXA_GZIP_EXTRA;
    }
    if (stage == VEXA_GZIP_EXTRA) {
        const uint32_t count = static_cast<uint32_t>(state->count);
        const uint32_t offset = gz_hdr->extra_len - count;
        const uint32_t n = std::min(state->avail_in, count);
        const uint32_t room = gz_hdr->extra_buf_len > offset ? gz_hdr->extra_buf_len - offset : 0;
        if (gz_hdr->extra != nullptr && room < n) {
            if (room != 0)
                std::memcpy(gz_hdr->extra + offset, state->next_in, room);
            state->next_in += room;
            state->avail_in -= room;
            state->count = static_cast<int32_t>(count - room);
            return stop(VEXA_GZIP_EXTRA, INFLATE_EXTRA_BUF_FULL);
        }
        if (gz_hdr->extra != nullptr && n != 0)
            std::memcpy(gz_hdr->extra + offset, state->next_in, n);
        state->next_in += n;
        state->avail_in -= n;
        state->count = static_cast<int32_t>(count - n);
        if (state->count != 0)
            return stop(VEXA_GZIP_EXTRA, INFLATE_END_OF_INPUT);
        stage = VEXA_GZIP_NAME;
    }
    if (stage == VEXA_GZIP_NAME) {
        if (flags & 8) {
            const int r = read_header_string(state, gz_hdr->name, gz_hdr->name_buf_len, INFLATE_NAME_BUF_FULL);
            if (r != INFLATE_OK)
                return stop(VEXA_GZIP_NAME, r);
        }
        stage = VEXA_GZIP_COMMENT;
    }
    if (stage == VEXA_GZIP_COMMENT) {
        if (flags & 16) {
            const int r =
                read_header_string(state, gz_hdr->comment, gz_hdr->comment_buf_len, INFLATE_COMMENT_BUF_FULL);
            if (r != INFLATE_OK)
                return stop(VEXA_GZIP_COMMENT, r);
        }
        stage = VEXA_GZIP_HCRC;
    }
    if (flags & 2) {
        if (st != VEXA_GZIP_HCRC)
            gz_hdr->hcrc = crc32_gzip_refl(gz_hdr->hcrc, start, static_cast<uint64_t>(state->next_in - start));
        const uint8_t *p = fixed_size_read(state, 2);
        if (p == nullptr) {
            state->block_state = VEXA_GZIP_HCRC;
            return INFLATE_END_OF_INPUT;
        }
        if (load_le_u16(p) != (gz_hdr->hcrc & 0xFFFF))
            return INFLATE_BAD_CHECKSUM;
    }
    state->wrapper_flag = 1;
    state->block_state = VEXA_BLOCK_NEW_HDR;
    return INFLATE_OK;
}

int vexa_read_zlib_header(inflate_state *state, vexa_zlib_header *z_hdr)
{
    if (state->next_in == nullptr && state->avail_in != 0)
        return INFLATE_BAD_PARAM;
    const vexa_block_state st = state->block_state;
    if (st == VEXA_BLOCK_NEW_HDR) {
        z_hdr->dict_flag = 0;
        const uint8_t *p = fixed_size_read(state, 2);
        if (p == nullptr)
            return INFLATE_END_OF_INPUT;
        const uint32_t cmf = p[0];
        const uint32_t flg = p[1];
        z_hdr->info = cmf >> 4;
        z_hdr->level = flg >> 6;
        z_hdr->dict_flag = (flg >> 5) & 1;
        if ((cmf & 15) != 8)
            return INFLATE_BAD_METHOD;
        if ((cmf * 256 + flg) % 31 != 0)
            return INFLATE_BAD_CHECKSUM;
        if (z_hdr->dict_flag) {
            const uint8_t *d = fixed_size_read(state, 4);
            if (d == nullptr) {
                state->block_state = VEXA_ZLIB_DICT;
                return INFLATE_END_OF_INPUT;
            }
            z_hdr->dict_id = load_le_u32(d);
        }
    } else if (st == VEXA_ZLIB_DICT) {
        const uint8_t *d = fixed_size_read(state, 4);
        if (d == nullptr)
            return INFLATE_END_OF_INPUT;
        z_hdr->dict_id = load_le_u32(d);
        z_hdr->dict_flag = 1;
    } else {
        return INFLATE_OK;
    }
    state->wrapper_flag = 1;
    state->block_state = VEXA_BLOCK_NEW_HDR;
    return INFLATE_OK;
}

// ---- trailers ----

namespace {

// Moves the whole bytes of the bit buffer (after the padding of the last
// DEFLATE byte) into tmp_in_buffer, ahead of the input still at next_in.
void bits_to_tmp_in(inflate_state *state)
{
    if (state->read_in_length < 8)
        return;
    state->read_in >>= state->read_in_length % 8;
    const uint32_t bytes = static_cast<uint32_t>(state->read_in_length) / 8;
    for (uint32_t i = 0; i < bytes && state->tmp_in_size < VEXA_INFLATE_TMP_IN_SIZE; i++) {
        state->tmp_in_buffer[state->tmp_in_size++] = static_cast<uint8_t>(state->read_in);
        state->read_in >>= 8;
    }
    state->read_in = 0;
    state->read_in_length = 0;
}

} // namespace

int tarvo::check_gzip_checksum(inflate_state *state)
{
    uint8_t bytes[8];
    const uint8_t *p;
    if (state->read_in_length >= 64) {
        store_le_u64(bytes, state->read_in);
        state->read_in = 0;
        state->read_in_length = 0;
        p = bytes;
    } else {
        bits_to_tmp_in(state);
        p = fixed_size_read(state, 8);
        if (p == nullptr) {
            state->block_state = VEXA_CHECKSUM_CHECK;
            return INFLATE_END_OF_INPUT;
        }
    }
    state->block_state = VEXA_BLOCK_FINISH;
    if (load_le_u32(p) != state->crc || load_le_u32(p + 4) != state->total_out)
        return INFLATE_BAD_CHECKSUM;
    return INFLATE_OK;
}

int tarvo::check_zlib_checksum(inflate_state *state)
{
    uint8_t bytes[4];
    const uint8_t *p;
    if (state->read_in_length >= 32) {
        state->read_in >>= state->read_in_length % 8;
        state->read_in_length -= state->read_in_length % 8;
        store_le_u32(bytes, static_cast<uint32_t>(state->read_in));
        state->read_in = state->read_in_length > 32 ? state->read_in >> 32 : 0;
        state->read_in_length -= 32;
        p = bytes;
    } else {
        bits_to_tmp_in(state);
        p = fixed_size_read(state, 4);
        if (p == nullptr) {
            state->block_state = VEXA_CHECKSUM_CHECK;
            return INFLATE_END_OF_INPUT;
        }
    }
    state->block_state = VEXA_BLOCK_FINISH;
    if (load_be_u32(p) != state->crc)
        return INFLATE_BAD_CHECKSUM;
    return INFLATE_OK;
}

namespace {

bool is_gzip_kind(uint32_t crc_flag)
{
    return crc_flag == WRAPPER_GZIP || crc_flag == WRAPPER_GZIP_TRAILER_CHECK;
}

bool is_zlib_trailer_kind(uint32_t crc_flag)
{
    return crc_flag == WRAPPER_ZLIB || crc_flag == WRAPPER_ZLIB_TRAILER_CHECK;
}

// End of the data: converts the check value and checks the trailer, if any.
int finish_stream(inflate_state *state)
{
    const uint32_t f = state->crc_flag;
    if (is_gzip_kind(f))
        return check_gzip_checksum(state);
    if (f == WRAPPER_ZLIB || f == WRAPPER_ZLIB_TRAILER_CHECK || f == WRAPPER_ZLIB_NO_HDR) {
        state->crc = adler_from_am1(state->crc);
        if (f != WRAPPER_ZLIB_NO_HDR)
            return check_zlib_checksum(state);
    }
    return INFLATE_OK;
}

// Runs of empty blocks that are not the last cost a few instructions each:
// a fixed-code block holding only its end-of-block code (10 bits) and a
// stored block of length 0. They leave the record as decoding them would
// (the tables of a finished block are never read again). The last block of
// a run is left to the block loop: the bit buffer is then where it was when
// that block began, and the header reader's first refill puts it where
// decoding the run one block at a time would have it (a refill fills from
// the consumed position on, whatever was buffered), so every field after
// the run is as the careful path leaves it. Only at a block boundary,
// before a header is begun.
void skip_empty_blocks(inflate_state *state)
{
    uint64_t bits = state->read_in;
    int32_t len = state->read_in_length;
    uint8_t *in = state->next_in;
    uint32_t avail = state->avail_in;
    if (len < 0)
        return;
    // The state at the start of the last empty block seen.
    uint64_t last_bits = 0;
    int32_t last_len = -1;
    uint8_t *last_in = in;
    uint32_t last_avail = avail;
    bool stored = false; // an empty stored block was passed over
    for (;;) {
        if (len < 48 && avail >= 8) { // as inflate_in_load, on the copy
            const uint32_t n = static_cast<uint32_t>(64 - len) / 8;
            bits |= (load_le_u64(in) & low_bits(8 * n)) << len;
            in += n;
            avail -= n;
            len += static_cast<int32_t>(8 * n);
        }
        const uint64_t b = bits;
        const int32_t l = len;
        if (l >= 10 && (b & 0x3FF) == 0x002) { // BFINAL 0, BTYPE 1, code 256 (seven 0 bits)
            bits = b >> 10;
            len = l - 10;
        } else {
            if (l < 35 || (b & 7) != 0) // BFINAL 0, BTYPE 0, and LEN/NLEN buffered
                break;
            // The buffer ends on a byte boundary: LEN starts a whole number
            // of bytes before its end.
            const int32_t after = (l - 3) & ~7;
            const uint64_t v = b >> (l - after);
            if (after < 32 || (v & 0xFFFFFFFF) != 0xFFFF0000)
                break;
            bits = v >> 32;
            len = after - 32;
        }
        if (last_len >= 0)
            stored |= (last_bits & 7) == 0;
        last_bits = b;
        last_len = l;
        last_in = in;
        last_avail = avail;
    }
    if (last_len < 0 || last_in == nullptr)
        return; // no empty block: the record is left as it was
    state->read_in = last_bits;
    state->read_in_length = last_len;
    state->next_in = last_in;
    state->avail_in = last_avail;
    if (stored)
        state->type0_block_len = 0;
}

// ---- streaming driver ----

int block_loop_with(inflate_state *state, block_tables *tables, const uint8_t *history_start,
                    const decode_fast_loops *fast, tiny_watch &watch)
{
    for (;;) {
        int ret;
        switch (state->block_state) {
        case VEXA_BLOCK_NEW_HDR:
        case VEXA_BLOCK_HDR:
            if (fast == nullptr) {
                ret = read_header_stateful_with(state, tables);
                break;
            }
            if (state->block_state == VEXA_BLOCK_NEW_HDR)
                skip_empty_blocks(state);
            ret = read_header_stateful_with(state, tables, watch.lazy());
            if (ret == INFLATE_OK)
                ret = watch.after_header(state, *tables, history_start);
            break;
        case VEXA_BLOCK_TYPE0:
            ret = decode_literal_block(state);
            break;
        case VEXA_BLOCK_CODED:
            ret = decode_coded_block(state, *tables, history_start, fast, !watch.long_block);
            if (ret == INFLATE_OK)
                watch.after_body(state);
            break;
        default: // input done, or a state no block is read in
            return INFLATE_OK;
        }
        if (ret != INFLATE_OK)
            return ret;
    }
}

int block_loop(inflate_state *state, block_tables *tables, const uint8_t *history_start, const decode_fast_loops *fast)
{
    tiny_watch watch;
    const int ret = block_loop_with(state, tables, history_start, fast, watch);
    // A table still waiting for the watch's lengths is built before they go
    // (a block's body always follows its header in the loop, so none does).
    if (tables->unbuilt != nullptr) {
        if (state->block_state == VEXA_BLOCK_CODED)
            build_dynamic_tables(state, *tables->unbuilt);
        tables->unbuilt = nullptr;
    }
    return ret;
}

// Writes pending overflow at out: literals first, then the match that
// followed them (copied relative to the position after the literals).
uint8_t *flush_overflow(inflate_state *state, uint8_t *out)
{
    if (state->write_overflow_len != 0) {
        uint32_t lits = static_cast<uint32_t>(state->write_overflow_lits);
        for (int32_t i = 0; i < state->write_overflow_len; i++, lits >>= 8)
            *out++ = static_cast<uint8_t>(lits);
        state->total_out += static_cast<uint32_t>(state->write_overflow_len);
        state->write_overflow_lits = 0;
        state->write_overflow_len = 0;
    }
    if (state->copy_overflow_length != 0) {
        const uint32_t len = static_cast<uint32_t>(state->copy_overflow_length);
        const uint32_t dist = static_cast<uint32_t>(state->copy_overflow_distance);
        for (uint32_t i = 0; i < len; i++, out++)
            *out = *(out - dist);
        state->total_out += len;
        state->copy_overflow_length = 0;
        state->copy_overflow_distance = 0;
    }
    return out;
}

// One step of output of a pass that writes to the caller's buffer, so that
// the check value is taken over output still in the cache: at most
// CHECK_STEP bytes, and always more than an overflow short of the caller's
// end, so that what did not fit in the step goes out at once, as it would
// have without the step's end; *more tells that the step's end stopped
// decode. The results are those of one pass.
template <class F>
int decode_step(inflate_state *state, F decode, bool *more)
{
    const uint32_t room = state->avail_out;
    const uint32_t step = room > CHECK_STEP + OVERFLOW_ROOM ? CHECK_STEP : room;
    state->avail_out = step;
    int ret = decode();
    state->avail_out += room - step;
    *more = ret == INFLATE_OUTPUT_FULL && step != room;
    if (*more) {
        uint8_t *const out = flush_overflow(state, state->next_out);
        state->avail_out -= static_cast<uint32_t>(out - state->next_out);
        state->next_out = out;
        ret = INFLATE_OK;
    }
    return ret;
}

// Gzip header read by vexa_inflate itself: FLG and the running header CRC
// must survive between calls, and the record has no fields for them, so
// they wait at the end of tmp_in_buffer (the header's own items use at most
// its first 10 bytes).
constexpr uint32_t GZIP_SAVE_AT = VEXA_INFLATE_TMP_IN_SIZE - 8;

int read_own_gzip_header(inflate_state *state)
{
    vexa_gzip_header hdr;
    vexa_gzip_header_init(&hdr);
    if (state->block_state != VEXA_BLOCK_NEW_HDR || state->tmp_in_size != 0) {
        hdr.flags = load_le_u32(state->tmp_in_buffer + GZIP_SAVE_AT);
        hdr.hcrc = load_le_u32(state->tmp_in_buffer + GZIP_SAVE_AT + 4);
    }
    const int ret = vexa_read_gzip_header(state, &hdr);
    if (ret == INFLATE_END_OF_INPUT) {
        store_le_u32(state->tmp_in_buffer + GZIP_SAVE_AT, hdr.flags);
        store_le_u32(state->tmp_in_buffer + GZIP_SAVE_AT + 4, hdr.hcrc);
    }
    return ret;
}

} // namespace

int vexa_inflate(inflate_state *state)
{
    if (!buffers_valid(state))
        return INFLATE_BAD_PARAM;
    return inflate_stateful(state, kernels().decode_fast);
}

int tarvo::inflate_stateful(inflate_state *state, const decode_fast_loops *fast)
{
    uint8_t *const start_out = state->next_out;
    const uint32_t caller_avail = state->avail_out;

    if (state->wrapper_flag == 0) {
        if (state->crc_flag == WRAPPER_GZIP) {
            const int ret = read_own_gzip_header(state);
            if (ret < 0)
                return ret;
            if (ret != INFLATE_OK)
                return INFLATE_OK;
        } else if (state->crc_flag == WRAPPER_ZLIB) {
            vexa_zlib_header hdr;
            vexa_zlib_header_init(&hdr);
            const int ret = vexa_read_zlib_header(state, &hdr);
            if (ret < 0)
                return ret;
            if (ret != INFLATE_OK)
                return INFLATE_OK;
            if (hdr.dict_flag) {
                state->dict_id = hdr.dict_id;
                return INFLATE_DICT_NEEDED;
            }
        }
    }

    if (state->block_state == VEXA_CHECKSUM_CHECK) {
        int ret = INFLATE_OK;
        if (is_gzip_kind(state->crc_flag))
            ret = check_gzip_checksum(state);
        else if (is_zlib_trailer_kind(state->crc_flag))
            ret = check_zlib_checksum(state);
        return ret == INFLATE_END_OF_INPUT ? INFLATE_OK : ret;
    }
    if (state->block_state == VEXA_BLOCK_FINISH)
        return INFLATE_OK;

    uint8_t *const buf = state->tmp_out_buffer;
    // Undelivered bytes count as output while decoding; taken off at the end.
    state->total_out += static_cast<uint32_t>(state->tmp_out_valid - state->tmp_out_processed);

    // Internal pass: into tmp_out_buffer, where history and dictionary live.
    int ret = INFLATE_OK;
    block_tables tables = record_tables(state);
    if (state->tmp_out_valid < static_cast<int32_t>(DECODE_AREA)) {
        state->next_out = buf + state->tmp_out_valid;
        state->avail_out = DECODE_AREA - static_cast<uint32_t>(state->tmp_out_valid);
        ret = block_loop(state, &tables, buf, fast);
        state->tmp_out_valid = static_cast<int32_t>(flush_overflow(state, state->next_out) - buf);
        state->next_out = start_out;
        state->avail_out = caller_avail;
    }

    // Delivery of what the buffer holds.
    {
        const uint32_t n = std::min(static_cast<uint32_t>(state->tmp_out_valid - state->tmp_out_processed),
                                    state->avail_out);
        if (n != 0)
            std::memcpy(state->next_out, buf + state->tmp_out_processed, n);
        state->next_out += n;
        state->avail_out -= n;
        state->tmp_out_processed += static_cast<int32_t>(n);
    }

    if (ret == INFLATE_BAD_BLOCK || ret == INFLATE_BAD_SYMBOL || ret == INFLATE_BAD_LOOKBACK) {
        settle_tables(state, &tables);
        state->total_out -= static_cast<uint32_t>(state->tmp_out_valid - state->tmp_out_processed);
        state->crc = update_checksum(state->crc, state->crc_flag, start_out,
                                     static_cast<uint64_t>(state->next_out - start_out));
        return ret;
    }

    // Direct pass: at least 32 KiB of this call's output (or all output so
    // far) lies before next_out, so matches never need the internal history.
    const uint8_t *checked = start_out;
    if (state->tmp_out_processed == state->tmp_out_valid) {
        for (bool more = true; more;) {
            ret = decode_step(state, [&] { return block_loop(state, &tables, start_out, fast); }, &more);
            state->crc = update_checksum(state->crc, state->crc_flag, checked,
                                         static_cast<uint64_t>(state->next_out - checked));
            checked = state->next_out;
        }
    }
    settle_tables(state, &tables);
    const uint32_t delivered = caller_avail - state->avail_out;
    state->crc = update_checksum(state->crc, state->crc_flag, checked, static_cast<uint64_t>(state->next_out - checked));

    // History for the next call.
    const bool ending = state->block_state == VEXA_BLOCK_INPUT_DONE &&
                        state->write_overflow_len + state->copy_overflow_length + state->tmp_out_valid <=
                            static_cast<int32_t>(VEXA_BUFFER_SIZE);
    if (!ending) {
        if (state->tmp_out_processed == state->tmp_out_valid && delivered >= HIST_SIZE) {
            std::memcpy(buf, state->next_out - HIST_SIZE, HIST_SIZE);
            state->tmp_out_valid = state->tmp_out_processed = static_cast<int32_t>(HIST_SIZE);
        } else if (state->tmp_out_processed >= static_cast<int32_t>(HIST_SIZE)) {
            const int32_t shift =
                std::min(state->tmp_out_valid - static_cast<int32_t>(HIST_SIZE), state->tmp_out_processed);
            std::memmove(buf, buf + shift, static_cast<size_t>(state->tmp_out_valid - shift));
            state->tmp_out_valid -= shift;
            state->tmp_out_processed -= shift;
        }
    }
    state->tmp_out_valid = static_cast<int32_t>(flush_overflow(state, buf + state->tmp_out_valid) - buf);

    if (state->block_state == VEXA_BLOCK_INPUT_DONE && state->tmp_out_processed == state->tmp_out_valid) {
        state->block_state = VEXA_BLOCK_FINISH;
        ret = finish_stream(state);
    }

    state->total_out -= static_cast<uint32_t>(state->tmp_out_valid - state->tmp_out_processed);
    return ret == INFLATE_END_OF_INPUT || ret == INFLATE_OUTPUT_FULL ? INFLATE_OK : ret;
}

// ---- one-shot inflate and preset dictionary ----

int vexa_inflate_stateless(inflate_state *state)
{
    if (!buffers_valid(state))
        return INFLATE_BAD_PARAM;
    return inflate_stateless(state, kernels().decode_fast);
}

int tarvo::inflate_stateless(inflate_state *state, const decode_fast_loops *fast)
{
    uint8_t *const start = state->next_out;
    state->read_in = 0;
    state->read_in_length = 0;
    state->block_state = VEXA_BLOCK_NEW_HDR;
    state->dict_length = 0;
    state->bfinal = 0;
    state->total_out = 0;
    state->crc = 0;
    state->hist_bits = 0;
    state->tmp_in_size = 0;
    state->write_overflow_lits = 0;
    state->write_overflow_len = 0;

    if (state->crc_flag == WRAPPER_GZIP) {
        vexa_gzip_header hdr;
        vexa_gzip_header_init(&hdr);
        const int r = vexa_read_gzip_header(state, &hdr);
        if (r != INFLATE_OK)
            return r;
    } else if (state->crc_flag == WRAPPER_ZLIB) {
        vexa_zlib_header hdr;
        vexa_zlib_header_init(&hdr);
        const int r = vexa_read_zlib_header(state, &hdr);
        if (r != INFLATE_OK)
            return r;
        if (hdr.dict_flag) {
            state->dict_id = hdr.dict_id;
            return INFLATE_DICT_NEEDED;
        }
    }

    // The check value is taken a step at a time (decode_step).
    uint32_t check = 0;
    const uint8_t *checked = start;
    int ret = INFLATE_OK;
    block_tables tables = record_tables(state);
    tiny_watch watch;
    while (state->block_state != VEXA_BLOCK_FINISH) {
        if (state->block_state == VEXA_BLOCK_NEW_HDR) {
            if (fast != nullptr) {
                skip_empty_blocks(state);
                ret = read_header_with(state, &tables, watch.lazy());
                if (ret == INFLATE_OK)
                    ret = watch.after_header(state, tables, start);
            } else {
                ret = read_header_with(state, &tables);
            }
            if (ret != INFLATE_OK)
                break;
        }
        bool more;
        ret = decode_step(
            state,
            [&] {
                return state->block_state == VEXA_BLOCK_TYPE0
                           ? decode_literal_block(state)
                           : decode_coded_block(state, tables, start, fast, !watch.long_block);
            },
            &more);
        check = update_checksum(check, state->crc_flag, checked, static_cast<uint64_t>(state->next_out - checked));
        checked = state->next_out;
        if (ret != INFLATE_OK)
            break;
        watch.after_body(state);
        if (state->block_state == VEXA_BLOCK_INPUT_DONE)
            state->block_state = VEXA_BLOCK_FINISH;
    }

    settle_tables(state, &tables);
    // Whole bytes still in the bit buffer belong to the input after the stream.
    const uint32_t back = state->read_in_length > 0 ? static_cast<uint32_t>(state->read_in_length) / 8 : 0;
    state->next_in -= back;
    state->avail_in += back;
    state->read_in = 0;
    state->read_in_length = 0;
    if (ret != INFLATE_OK)
        return ret;

    state->crc = check;
    return finish_stream(state);
}

int vexa_inflate_set_dict(inflate_state *state, const uint8_t *dict, uint32_t dict_len)
{
    if (state->block_state != VEXA_BLOCK_NEW_HDR || state->tmp_out_valid != state->tmp_out_processed)
        return INFLATE_BAD_STATE;
    if (dict == nullptr && dict_len != 0)
        return INFLATE_BAD_STATE; // as the deflate side refuses a missing dictionary
    const uint32_t n = std::min(dict_len, HIST_SIZE);
    if (n != 0)
        std::memcpy(state->tmp_out_buffer, dict + (dict_len - n), n);
    state->tmp_out_valid = state->tmp_out_processed = static_cast<int32_t>(n);
    state->dict_length = n;
    return INFLATE_OK;
}
