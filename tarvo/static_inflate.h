// SPDX-License-Identifier: MIT
// static_inflate.h - the decode tables of the decompressor: the RFC 1951
// base tables, the layout of the decode entries, the builders that fill a
// block's tables, and the prebuilt tables of the fixed code of RFC 1951 and
// of the default block header that level 0 writes (blocks that use either
// code decode with these in place instead of building tables).
//
// The builders are constexpr so that the same code fills a block's tables at
// run time and the prebuilt tables (static_inflate.cpp) at compile time. They
// touch a huff_code only through its whole 32-bit view (code in the low 24
// bits, length in the top byte), which keeps them valid in constant
// evaluation. Every write they make is bounded by the fixed table sizes of the
// record: a set of lengths whose second-level entries would not fit is refused
// with INFLATE_BAD_BLOCK instead of being written past the table.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hufftables_c.h"
#include "tarvo_level_buf_structs.h"
#include "tarvo_lib.h"
#include "unaligned.h"

namespace tarvo {

// ---- RFC 1951 base tables ----

struct rfc1951_tables {
    uint8_t dist_extra_bit_count[32];
    uint32_t dist_start[32];
    uint8_t len_extra_bit_count[32];
    uint16_t len_start[32];
};

constexpr rfc1951_tables make_rfc1951_tables()
{
    rfc1951_tables t{};
    for (uint32_t i = 0; i < 30; i++) {
        t.dist_extra_bit_count[i] = rfc_dist_extra[i];
        t.dist_start[i] = rfc_dist_base[i];
    }
    for (uint32_t i = 0; i < 29; i++) {
        t.len_extra_bit_count[i] = rfc_length_extra[i];
        t.len_start[i] = rfc_length_base[i];
    }
    t.len_start[29] = 259;
    return t;
}

inline constexpr rfc1951_tables rfc_lookup_table = make_rfc1951_tables();
static_assert(rfc_lookup_table.dist_start[29] == 24577 && rfc_lookup_table.dist_start[30] == 0);
static_assert(rfc_lookup_table.len_start[28] == 258 && rfc_lookup_table.len_start[29] == 259);

// ---- entry layouts ----

// Literal/length first level.
constexpr uint32_t LIT_SHORT_BITS = 12;
constexpr uint32_t LIT_LONG_FLAG = 1u << 25;
constexpr uint32_t LIT_SYM_COUNT_SHIFT = 26;
constexpr uint32_t LIT_LEN_SHIFT = 28;
// Distance and code-length first level.
constexpr uint32_t SMALL_SHORT_BITS = 10;
constexpr uint32_t SMALL_LONG_FLAG = 1u << 10;
constexpr uint32_t SMALL_LEN_SHIFT = 11;
// Symbol given to a second-level literal/length pattern without a code.
constexpr uint32_t INVALID_SYMBOL = 1023;

// Bits of a first-level distance entry's code and extra bits together; 0
// for a second-level pointer, a bits-needed entry or a pattern without a
// code. The fast loop reads them from a table of its own beside the entries.
constexpr uint8_t dist_code_bits(uint16_t d)
{
    const uint16_t dl = static_cast<uint16_t>(d >> SMALL_LEN_SHIFT);
    const uint16_t sum = static_cast<uint16_t>(dl + ((d >> 5) & 0x1F));
    const uint16_t keep = (d & SMALL_LONG_FLAG) == 0 && dl != 0 ? 0xFF : 0;
    return static_cast<uint8_t>(sum & keep);
}

// Expanded literal/length index to symbol: index 513 (code 285) is length 258.
constexpr uint32_t index_to_sym(uint32_t index)
{
    return index == 513 ? 512 : index;
}

// ---- huff_code access (whole view only) ----

constexpr uint32_t hc_code(const huff_code &h)
{
    return h.code_and_length & 0xFFFFFF;
}
constexpr uint32_t hc_len(const huff_code &h)
{
    return h.code_and_length >> 24;
}
constexpr void hc_set(huff_code &h, uint32_t code, uint32_t len)
{
    h.code_and_length = code | len << 24;
}

// ---- canonical codes ----

// Appends to out the indices below n (n at most 8 below the readable end of
// lens) whose length is not 0, in order; returns their number. Eight lengths
// are looked at in one word: the symbols a block uses are a small, irregular
// part of the alphabet, and a test per symbol mispredicts or waits on the
// one before.
template <class Index>
constexpr uint32_t gather_used(const uint8_t *lens, uint32_t n, Index *out)
{
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    uint32_t k = 0;
    for (uint32_t base = 0; base < n; base += 8) {
        uint64_t v = 0;
        if (std::is_constant_evaluated()) {
            for (uint32_t j = 0; j < 8; j++)
                v |= uint64_t{lens[base + j]} << (8 * j);
        } else {
            v = load_le_u64(lens + base); // the compiler does not merge the byte loads
        }
        // The top bit of every byte that is not 0.
        uint64_t used = (((v & low7) + low7) | v) & ~low7;
        if (n - base < 8)
            used &= (uint64_t{1} << (8 * (n - base))) - 1;
        for (; used != 0; used &= used - 1)
            out[k++] = static_cast<Index>(base + (static_cast<uint32_t>(std::countr_zero(used)) >> 3));
    }
    return k;
}

// Canonical codes (bit-reversed) for the n records whose lengths are set;
// count[l] is the number of codes of length l. Over-subscribed lengths are
// refused, incomplete ones accepted.
constexpr int set_codes(huff_code *codes, uint32_t n, const uint16_t *count)
{
    uint32_t next_code[16] = {};
    canonical_first_codes(count, next_code);
    if (next_code[15] + count[15] > (1u << 15))
        return INFLATE_BAD_BLOCK;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t l = hc_len(codes[i]);
        if (l != 0)
            hc_set(codes[i], bit_reverse(static_cast<uint16_t>(next_code[l]++), l), l);
    }
    return INFLATE_OK;
}

// Literal/length codes with the length codes expanded: record 257 + k is
// match length k + 3 coded as its length code followed by its extra bits.
// count holds the codes per length (index 0-15), expand the corrections that
// turn it into expanded code words per total length (index 0-22). code_list
// receives the record indices sorted by total length, then index. With lens
// (n lengths), the lengths are taken from there instead of the records, and
// only the listed records are written: the table builder reads no other.
// Internal linkage: the two forms are reached only through the wrappers below.
template <bool from_lens>
static constexpr int expand_lit_len_codes(huff_code *codes, uint32_t n, const uint16_t *count, const uint16_t *expand,
                                   uint32_t *code_list, const uint8_t *lens)
{
    auto length_of = [&](uint32_t i) -> uint32_t {
        if constexpr (from_lens)
            return i < n ? lens[i] : 0;
        else
            return hc_len(codes[i]);
    };
    uint32_t next_code[16] = {};
    canonical_first_codes(count, next_code);
    if (next_code[15] + count[15] > (1u << 15))
        return INFLATE_BAD_BLOCK;

    uint32_t count_total[23] = {};
    for (uint32_t t = 1; t < 22; t++)
        count_total[t + 1] = count_total[t] + static_cast<uint16_t>(count[t] + expand[t]);

    uint32_t saved[29] = {}; // lengths of the length codes
    for (uint32_t k = 0; k < 29; k++)
        saved[k] = length_of(257 + k);
    if constexpr (!from_lens)
        for (uint32_t i = 257; i < 514; i++)
            codes[i].code_and_length = 0;

    // The used symbols are gathered first, without a branch on each: which
    // ones a block uses is irregular, and such a branch mispredicts often.
    uint32_t used_syms[257]; // written before read, up to n_used
    uint32_t n_used = 0;
    if constexpr (from_lens) {
        if (n >= 257) // the lengths the header reader gives, with room behind them
            n_used = gather_used(lens, 257, used_syms);
    }
    if (!from_lens || n < 257) {
        for (uint32_t sym = 0; sym < 257; sym++) {
            used_syms[n_used] = sym;
            n_used += length_of(sym) != 0 ? 1 : 0;
        }
    }
    for (uint32_t k = 0; k < n_used; k++) {
        const uint32_t sym = used_syms[k];
        const uint32_t l = length_of(sym);
        hc_set(codes[sym], bit_reverse(static_cast<uint16_t>(next_code[l]++), l), l);
        code_list[count_total[l]++] = sym;
    }

    uint32_t x = 257;
    for (uint32_t k = 0; k < 29; k++) {
        const uint32_t e = rfc_length_extra[k];
        const uint32_t l = saved[k];
        if (l == 0) {
            x += 1u << e;
            continue;
        }
        const uint32_t c = bit_reverse(static_cast<uint16_t>(next_code[l]++), l);
        for (uint32_t j = 0; j < (1u << e); j++, x++) {
            hc_set(codes[x], c | j << l, l + e);
            code_list[count_total[l + e] + j] = x;
        }
        count_total[l + e] += 1u << e;
    }
    return INFLATE_OK;
}

constexpr int set_and_expand_lit_len_huffcode(huff_code *codes, uint32_t n, const uint16_t *count,
                                              const uint16_t *expand, uint32_t *code_list)
{
    return expand_lit_len_codes<false>(codes, n, count, expand, code_list, nullptr);
}

constexpr int set_and_expand_lit_len_huffcode(huff_code *codes, uint32_t n, const uint16_t *count,
                                              const uint16_t *expand, uint32_t *code_list, const uint8_t *lens)
{
    return expand_lit_len_codes<true>(codes, n, count, expand, code_list, lens);
}

// ---- literal/length table ----

// Tables of a call's own for a short last block of one symbol per entry:
// the literal/length first level of 10 bits is a quarter of the record's
// (4 KB to fill instead of 16 KB, which is a large part of a small
// message's decode), at the price of more codes in the second level; the
// distance table sits beside it, so that the loop reaches both from one
// base register. The first-level entries have a shape of their own, with
// the bits a symbol takes in the low six bits, so that taking them is one
// shift by the entry and the next lookup waits on that shift alone:
//   a literal:     SHORT_LIT_LITERAL (the top bit), bits 8-15 the byte;
//   a length:      SHORT_LIT_LENGTH, bits 16-24 the length code's base
//                  (3-258), bits 8-13 its code length, bits 0-5 its code
//                  and extra bits together (the loop reads the extra bits:
//                  length codes are not expanded into one code per match
//                  length, which would cost a set-up of 256 codes, most of
//                  them long enough for the second level);
//   end of block:  SHORT_LIT_END;
//   a pointer:     SHORT_LIT_POINTER, bits 0-5 clear, bits 8-13 the bits
//                  that index the group, bits 16-25 its offset in the
//                  second level, which is laid out as the record's;
//   else 0.
constexpr uint32_t SHORT_LIT_BITS = 10;
// The first level a block takes when none of its literal/length codes is
// longer (2 KB to fill); the table is the same, its first half used.
constexpr uint32_t SHORT_LIT_BITS_NARROW = 9;
constexpr uint32_t SHORT_LIT_LONG = 1024;
constexpr uint32_t SHORT_LIT_LITERAL = 1u << 31;
constexpr uint32_t SHORT_LIT_LENGTH = 1u << 30;
constexpr uint32_t SHORT_LIT_END = 1u << 29;
constexpr uint32_t SHORT_LIT_POINTER = 1u << 28;
struct short_lit_table {
    uint32_t short_code_lookup[1u << SHORT_LIT_BITS];
    uint16_t long_code_lookup[SHORT_LIT_LONG];
};

// The entry of sym (0-285; 257-285 are length codes) whose code has bits
// bits.
constexpr uint32_t short_lit_entry(uint32_t sym, uint32_t bits)
{
    if (sym < 256)
        return SHORT_LIT_LITERAL | sym << 8 | bits;
    if (sym == 256)
        return SHORT_LIT_END | bits;
    const uint32_t k = sym - 257;
    return SHORT_LIT_LENGTH | uint32_t{rfc_length_base[k]} << 16 | bits << 8 | (bits + rfc_length_extra[k]);
}

// Canonical codes (bit-reversed) for the n literal/length lengths, the
// length codes left whole, as short_lit_table takes them (count[l] codes of
// length l); code_list receives the symbols sorted by length, then symbol.
// lens needs 8 readable bytes past 256 when n > 256 (gather_used).
constexpr int set_short_lit_codes(huff_code *codes, uint32_t n, const uint16_t *count, uint32_t *code_list,
                                  const uint8_t *lens)
{
    uint32_t next_code[16] = {};
    canonical_first_codes(count, next_code);
    if (next_code[15] + count[15] > (1u << 15))
        return INFLATE_BAD_BLOCK;
    uint32_t pos[16] = {};
    for (uint32_t l = 1; l < 15; l++)
        pos[l + 1] = pos[l] + count[l];
    uint32_t used[286]; // written before read, up to n_used
    uint32_t n_used = gather_used(lens, n < 256 ? n : 256, used);
    for (uint32_t sym = 256; sym < n; sym++) {
        used[n_used] = sym;
        n_used += lens[sym] != 0 ? 1 : 0;
    }
    for (uint32_t k = 0; k < n_used; k++) {
        const uint32_t sym = used[k];
        const uint32_t l = lens[sym];
        hc_set(codes[sym], bit_reverse(static_cast<uint16_t>(next_code[l]++), l), l);
        code_list[pos[l]++] = sym;
    }
    return INFLATE_OK;
}


// The doubling's copy of bytes bytes (a power of two) to right after
// from, in 16-byte blocks where it is that long: a copy of a size known only
// at run time otherwise becomes a string instruction, whose start-up alone
// is several times the copy of a few entries, once per code length.
inline void copy_doubling(void *to, const void *from, size_t bytes)
{
    auto *d = static_cast<unsigned char *>(to);
    const auto *s = static_cast<const unsigned char *>(from);
    if (bytes < 16) {
        uint64_t w = 0;
        if (bytes == 8) {
            std::memcpy(&w, s, 8);
            std::memcpy(d, &w, 8);
        } else if (bytes == 4) {
            std::memcpy(&w, s, 4);
            std::memcpy(d, &w, 4);
        } else {
            std::memcpy(&w, s, 2);
            std::memcpy(d, &w, 2);
        }
        return;
    }
    for (size_t o = 0; o < bytes; o += 16) {
        uint64_t a = 0;
        uint64_t b = 0;
        std::memcpy(&a, s + o, 8);
        std::memcpy(&b, s + o + 8, 8);
        std::memcpy(d + o, &a, 8);
        std::memcpy(d + o + 8, &b, 8);
    }
}

// The first level is filled by doubling: a block copy per code length.
template <class Entry>
constexpr void copy_entries(Entry *to, const Entry *from, uint32_t n)
{
    if (std::is_constant_evaluated()) {
        for (uint32_t j = 0; j < n; j++)
            to[j] = from[j];
    } else {
        copy_doubling(to, from, n * sizeof *to);
    }
}

// Fills the literal/length table from expanded records. exp_count[t] is the
// number of listed codes of total length t (1-21). multisym 0 allows three
// symbols per entry, 1 two, 2 one. Returns the number of second-level
// entries used, or INFLATE_BAD_BLOCK when they would not fit.
// The first level is indexed by B bits (the record's 12, or fewer for a
// table of a call's own, see short_lit_table), the second level holds LONG
// entries.
template <uint32_t B, uint32_t LONG, class Table>
constexpr int make_lit_len_table(Table *table, huff_code *codes, const uint16_t *exp_count, const uint32_t *code_list,
                                 uint32_t multisym)
{
    // A short block's own entries (short_lit_table) hold one symbol each.
    constexpr bool own_shape = std::is_same_v<Table, short_lit_table>;
    if (own_shape)
        multisym = 2;
    auto single = [](uint32_t sym, uint32_t bits) {
        return own_shape ? short_lit_entry(sym, bits) : sym | 1u << LIT_SYM_COUNT_SHIFT | bits << LIT_LEN_SHIFT;
    };
    uint32_t *entry = table->short_code_lookup;
    uint32_t start[23] = {};
    uint32_t total = 0;
    for (uint32_t t = 1; t < 22; t++) {
        start[t] = total;
        total += exp_count[t];
    }
    start[22] = total;
    if (total == 0) {
        for (uint32_t i = 0; i < (1u << B); i++)
            entry[i] = 0;
        return 0;
    }
    uint32_t stop[23] = {}; // one past the listed codes of each total length
    for (uint32_t t = 1; t < 22; t++)
        stop[t] = start[t] + exp_count[t];
    stop[22] = total;
    auto code_of = [&](uint32_t pos) { return hc_code(codes[code_list[pos]]); };
    auto end_of = [&](uint32_t len) { return stop[len]; };

    uint32_t m = hc_len(codes[code_list[0]]);
    if (m > B + 1)
        m = B + 1;
    for (uint32_t i = 0; i < (1u << (m - 1)); i++)
        entry[i] = 0;
    // The first-level lengths that have codes: sequences are only formed
    // from them. Within one length i every write lands on an index of its
    // own (the codes are prefix-free), so skipping the empty ones changes
    // nothing.
    uint32_t present[B + 1] = {};
    uint32_t n_present = 0;
    for (uint32_t l = m; l <= B; l++)
        if (exp_count[l] != 0)
            present[n_present++] = l;

    for (uint32_t i = m; i <= B; i++) {
        const uint32_t half = 1u << (i - 1);
        copy_entries(entry + half, entry, half);

        for (uint32_t p = start[i]; p < end_of(i); p++)
            entry[code_of(p)] = single(index_to_sym(code_list[p]), i);

        if (multisym != 2) {
            for (uint32_t k1 = 0; k1 < n_present && present[k1] + m <= i; k1++) {
                const uint32_t l1 = present[k1];
                const uint32_t l2 = i - l1;
                if (exp_count[l2] == 0)
                    continue;
                for (uint32_t p1 = start[l1]; p1 < end_of(l1); p1++) {
                    const uint32_t s1 = code_list[p1];
                    if (s1 >= 256)
                        break;
                    const uint32_t c1 = code_of(p1);
                    for (uint32_t p2 = start[l2]; p2 < end_of(l2); p2++)
                        entry[c1 | code_of(p2) << l1] = s1 | index_to_sym(code_list[p2]) << 8 |
                                                        2u << LIT_SYM_COUNT_SHIFT | i << LIT_LEN_SHIFT;
                }
            }
        }

        if (multisym == 0 && i >= 3 * m) {
            for (uint32_t k1 = 0; k1 < n_present && present[k1] + 2 * m <= i; k1++) {
                const uint32_t l1 = present[k1];
                for (uint32_t p1 = start[l1]; p1 < end_of(l1); p1++) {
                    const uint32_t s1 = code_list[p1];
                    if (s1 >= 256)
                        break;
                    const uint32_t c1 = code_of(p1);
                    for (uint32_t k2 = 0; k2 < n_present && l1 + present[k2] + m <= i; k2++) {
                        const uint32_t l2 = present[k2];
                        const uint32_t l3 = i - l1 - l2;
                        if (exp_count[l3] == 0)
                            continue;
                        for (uint32_t p2 = start[l2]; p2 < end_of(l2); p2++) {
                            const uint32_t s2 = code_list[p2];
                            if (s2 >= 256)
                                break;
                            const uint32_t c12 = c1 | code_of(p2) << l1;
                            for (uint32_t p3 = start[l3]; p3 < end_of(l3); p3++) {
                                const uint32_t s3 = index_to_sym(code_list[p3]);
                                if (s3 > 511)
                                    break;
                                entry[c12 | code_of(p3) << (l1 + l2)] = s1 | s2 << 8 | s3 << 16 |
                                                                        3u << LIT_SYM_COUNT_SHIFT |
                                                                        i << LIT_LEN_SHIFT;
                            }
                        }
                    }
                }
            }
        }
    }

    // Codes longer than the first level: one group per shared low B bits,
    // in the order of their first listed member, sized by its longest
    // member (the last listed); shorter members are replicated in it. The
    // first-level entry of such a prefix is still 0 (no shorter code begins
    // it), so it holds the group number while the groups are collected.
    constexpr uint32_t low_mask = (1u << B) - 1;
    // Written before they are read, up to the number of groups.
    uint32_t group_low[514];
    uint32_t group_bits[514];
    uint32_t group_offset[514];
    uint32_t groups = 0;
    for (uint32_t p = start[B + 1]; p < total; p++) {
        const uint32_t low = code_of(p) & low_mask;
        if (entry[low] == 0) {
            group_low[groups] = low;
            entry[low] = ++groups;
        }
        group_bits[entry[low] - 1] = hc_len(codes[code_list[p]]);
    }
    uint32_t used = 0;
    for (uint32_t g = 0; g < groups; g++) {
        const uint32_t size = 1u << (group_bits[g] - B);
        if (used + size > LONG)
            return INFLATE_BAD_BLOCK;
        for (uint32_t k = 0; k < size; k++)
            table->long_code_lookup[used + k] = 0;
        group_offset[g] = used;
        used += size;
    }
    for (uint32_t p = start[B + 1]; p < total; p++) {
        const uint32_t idx = code_list[p];
        const uint32_t g = entry[code_of(p) & low_mask] - 1;
        const uint32_t size = 1u << (group_bits[g] - B);
        const uint32_t l = hc_len(codes[idx]);
        const uint16_t value = static_cast<uint16_t>(index_to_sym(idx) | l << 10);
        uint16_t *group = table->long_code_lookup + group_offset[g];
        for (uint32_t k = code_of(p) >> B; k < size; k += 1u << (l - B))
            group[k] = value;
    }
    for (uint32_t g = 0; g < groups; g++)
        entry[group_low[g]] = own_shape ? SHORT_LIT_POINTER | group_bits[g] << 8 | group_offset[g] << 16
                                        : group_offset[g] | group_bits[g] << LIT_SYM_COUNT_SHIFT | LIT_LONG_FLAG;
    return static_cast<int>(used);
}

constexpr int make_inflate_huff_code_lit_len(inflate_huff_code_large *table, huff_code *codes,
                                             const uint16_t *exp_count, const uint32_t *code_list,
                                             uint32_t multisym)
{
    return make_lit_len_table<LIT_SHORT_BITS, VEXA_INFLATE_LIT_LONG>(table, codes, exp_count, code_list, multisym);
}

// Its distance table has an 8-bit first level (1 KB instead of 2 KB) of
// entries of its own shape, so that a match takes its distance without a
// load of the base and reaches the next lookup with one shift:
//   a code:     bits 0-5 its length plus its extra-bit count, bits 8-11 its
//               length, bits 16-30 its distance base;
//   a pointer:  SHORT_DIST_POINTER, bits 8-11 the bits that index the
//               group, bits 16-24 its offset in the second level;
//   else 0 (no code, or a code past a limited window).
// The second level is laid out as the record's.
constexpr uint32_t SHORT_DIST_BITS = 8;
constexpr uint32_t SHORT_DIST_LONG = 512;
constexpr uint32_t SHORT_DIST_POINTER = 1u << 15;
struct short_dist_table {
    uint32_t short_code_lookup[1u << SHORT_DIST_BITS];
    uint16_t long_code_lookup[SHORT_DIST_LONG];
};
struct short_block_tables {
    short_lit_table lit;
    short_dist_table dist;
};

// ---- distance and code-length tables ----

// Shared by the distance and the code-length builders: n records, count[l]
// codes of length l, symbols at or above limit become bits-needed entries.
// with_extra stores the distance extra-bit count in bits 5-9.
// The first level is indexed by B bits (the record's 10, or fewer for a
// table of a call's own), the second level holds LONG entries (at most 512:
// a pointer has 9 bits of offset).
// A first level of 32-bit entries (short_dist_table) takes the distance
// base beside the entry.
template <uint32_t B, uint32_t LONG, class Table>
constexpr int make_small_table(Table *table, const huff_code *codes, uint32_t n, const uint16_t *count,
                               uint32_t limit, bool with_extra)
{
    static_assert(LONG <= 512);
    auto *entry = table->short_code_lookup;
    using entry_type = std::remove_reference_t<decltype(*entry)>;
    constexpr bool wide = sizeof(entry_type) == 4;
    // value is the record's entry
    auto first = [&](uint32_t value, uint32_t s) -> entry_type {
        if constexpr (wide) {
            const uint32_t l = value >> SMALL_LEN_SHIFT;
            if ((value & SMALL_LONG_FLAG) != 0)
                return SHORT_DIST_POINTER | l << 8 | (value & 0x1FF) << 16;
            if (l == 0 || s >= limit || !with_extra)
                return 0;
            return (l + rfc_lookup_table.dist_extra_bit_count[s]) | l << 8 | rfc_lookup_table.dist_start[s] << 16;
        } else {
            return static_cast<entry_type>(value);
        }
    };
    uint32_t list[32] = {};
    uint32_t start[17] = {};
    uint32_t total = 0;
    for (uint32_t l = 1; l < 16; l++) {
        start[l] = total;
        total += count[l];
    }
    start[16] = total;
    if (total == 0 || total > 32) {
        for (uint32_t i = 0; i < (1u << B); i++)
            entry[i] = 0;
        for (uint32_t i = 0; i < LONG; i++)
            table->long_code_lookup[i] = 0;
        return total == 0 ? 0 : INFLATE_BAD_BLOCK;
    }
    {
        uint32_t fill[16] = {};
        for (uint32_t s = 0; s < n; s++) {
            const uint32_t l = hc_len(codes[s]);
            if (l != 0 && l < 16 && fill[l] < count[l])
                list[start[l] + fill[l]++] = s;
        }
    }
    auto code_of = [&](uint32_t pos) { return hc_code(codes[list[pos]]) & 0xFFFF; };
    auto value_of = [&](uint32_t s, uint32_t len, uint32_t len_shift) -> uint16_t {
        if (s >= limit)
            return static_cast<uint16_t>(len);
        const uint32_t x = with_extra ? rfc_lookup_table.dist_extra_bit_count[s] : 0;
        return static_cast<uint16_t>(s | x << 5 | len << len_shift);
    };

    uint32_t m = hc_len(codes[list[0]]);
    if (m > B + 1)
        m = B + 1;
    for (uint32_t i = 0; i < (1u << (m - 1)); i++)
        entry[i] = 0;
    for (uint32_t i = m; i <= B; i++) {
        const uint32_t half = 1u << (i - 1);
        if (std::is_constant_evaluated()) {
            for (uint32_t j = 0; j < half; j++)
                entry[half + j] = entry[j];
        } else {
            copy_doubling(entry + half, entry, half * sizeof *entry);
        }
        for (uint32_t p = start[i]; p < start[i + 1]; p++)
            entry[code_of(p)] = first(value_of(list[p], i, SMALL_LEN_SHIFT), list[p]);
    }

    bool placed[32] = {};
    uint32_t used = 0;
    for (uint32_t p = start[B + 1]; p < total; p++) {
        if (placed[p])
            continue;
        const uint32_t low = code_of(p) & ((1u << B) - 1);
        uint32_t b = hc_len(codes[list[p]]);
        for (uint32_t q = p + 1; q < total; q++)
            if (!placed[q] && (code_of(q) & ((1u << B) - 1)) == low)
                b = hc_len(codes[list[q]]);
        const uint32_t size = 1u << (b - B);
        if (used + size > LONG)
            return INFLATE_BAD_BLOCK;
        uint16_t *group = table->long_code_lookup + used;
        for (uint32_t k = 0; k < size; k++)
            group[k] = 0;
        for (uint32_t q = p; q < total; q++) {
            if (placed[q] || (code_of(q) & ((1u << B) - 1)) != low)
                continue;
            const uint32_t l = hc_len(codes[list[q]]);
            const uint16_t value = value_of(list[q], l, 10);
            for (uint32_t k = code_of(q) >> B; k < size; k += 1u << (l - B))
                group[k] = value;
            placed[q] = true;
        }
        entry[low] = first(used | SMALL_LONG_FLAG | b << SMALL_LEN_SHIFT, limit);
        used += size;
    }
    return static_cast<int>(used);
}

constexpr int make_inflate_huff_code_small(inflate_huff_code_small *table, const huff_code *codes, uint32_t n,
                                           const uint16_t *count, uint32_t limit, bool with_extra)
{
    return make_small_table<SMALL_SHORT_BITS, VEXA_INFLATE_DIST_LONG>(table, codes, n, count, limit, with_extra);
}

// Distance table; limit is 2 * hist_bits for a limited window, else 30.
constexpr int make_inflate_huff_code_dist(inflate_huff_code_small *table, const huff_code *codes, uint32_t n,
                                          const uint16_t *count, uint32_t limit)
{
    return make_inflate_huff_code_small(table, codes, n, count, limit, true);
}

// Code-length alphabet table (19 symbols, lengths at most 7).
constexpr int make_inflate_huff_code_header(inflate_huff_code_small *table, const huff_code *codes,
                                            const uint16_t *count, uint32_t limit)
{
    return make_inflate_huff_code_small(table, codes, 19, count, limit, false);
}

// ---- tables from plain lengths (prebuilt tables, tests) ----

// Literal/length table from n lengths (n may be 288: symbols 286 and 287 take
// code space but get no entries); of the record's shape, or another (B
// first-level bits, LONG second-level entries).
template <uint32_t B = LIT_SHORT_BITS, uint32_t LONG = VEXA_INFLATE_LIT_LONG, class Table>
constexpr int build_lit_len_table(Table *table, const uint8_t *lengths, uint32_t n, uint32_t multisym)
{
    huff_code codes[514] = {};
    for (auto &c : codes)
        c.code_and_length = 0;
    uint16_t count[23] = {};
    uint16_t expand[23] = {};
    uint32_t code_list[516] = {};
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t l = lengths[i];
        count[l]++;
        if (i >= 286)
            continue;
        hc_set(codes[i], 0, l);
        if (i >= 264 && l != 0) {
            const uint32_t e = rfc_length_extra[i - 257];
            expand[l]--;
            expand[l + e] += static_cast<uint16_t>(1u << e);
        }
    }
    if constexpr (std::is_same_v<Table, short_lit_table>) {
        uint8_t lens[286 + 8] = {};
        for (uint32_t i = 0; i < n && i < 286; i++)
            lens[i] = lengths[i];
        uint16_t lit_count[23] = {};
        for (uint32_t i = 0; i < n && i < 286; i++)
            lit_count[lengths[i]]++;
        if (const int r = set_short_lit_codes(codes, n < 286 ? n : 286, lit_count, code_list, lens))
            return r;
        return make_lit_len_table<B, LONG>(table, codes, lit_count, code_list, multisym);
    }
    if (const int r = set_and_expand_lit_len_huffcode(codes, n < 286 ? n : 286, count, expand, code_list))
        return r;
    uint16_t exp_count[23] = {};
    for (uint32_t t = 1; t < 23; t++)
        exp_count[t] = static_cast<uint16_t>(count[t] + expand[t]);
    return make_lit_len_table<B, LONG>(table, codes, exp_count, code_list, multisym);
}

// Distance table from n lengths (n at most 32), of the record's shape or another.
template <uint32_t B = SMALL_SHORT_BITS, uint32_t LONG = VEXA_INFLATE_DIST_LONG, class Table>
constexpr int build_dist_table(Table *table, const uint8_t *lengths, uint32_t n, uint32_t limit)
{
    huff_code codes[32] = {};
    uint16_t count[16] = {};
    for (uint32_t i = 0; i < n; i++) {
        hc_set(codes[i], 0, lengths[i]);
        count[lengths[i]]++;
    }
    if (const int r = set_codes(codes, n, count))
        return r;
    return make_small_table<B, LONG>(table, codes, n, count, limit, true);
}

// ---- the prebuilt tables ----

// dist_code_bits (above) of every first-level distance entry.
struct inflate_dist_bits {
    uint8_t bits[VEXA_INFLATE_DIST_SHORT];
};

// One code's tables side by side, so that a loop reaches all of them from
// one base address.
struct prebuilt_decode_tables {
    inflate_huff_code_large lit;
    inflate_huff_code_small dist;
    inflate_dist_bits dist_bits;
};

// Fixed code: 288 literal/length lengths, 32 five-bit distance codes (codes
// 30 and 31 are bits-needed entries).
extern const prebuilt_decode_tables fixed_decode_tables;
// hufftables_default's header code, at most two symbols per entry.
extern const prebuilt_decode_tables pregen_decode_tables;

inline constexpr const inflate_huff_code_large &static_lit_huff_code = fixed_decode_tables.lit;
inline constexpr const inflate_huff_code_small &static_dist_huff_code = fixed_decode_tables.dist;
inline constexpr const inflate_dist_bits &static_dist_code_bits = fixed_decode_tables.dist_bits;
inline constexpr const inflate_huff_code_large &pregen_lit_huff_code = pregen_decode_tables.lit;
inline constexpr const inflate_huff_code_small &pregen_dist_huff_code = pregen_decode_tables.dist;
inline constexpr const inflate_dist_bits &pregen_dist_code_bits = pregen_decode_tables.dist_bits;

} // namespace tarvo
