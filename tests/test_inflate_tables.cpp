// SPDX-License-Identifier: MIT
// test_inflate_tables.cpp - the decode table builders: the prebuilt tables
// decode as the tables built from a header with the same lengths, lookups
// decode what the lengths say, and bad lengths are refused without writing
// outside the tables.
#include <algorithm>
#include <array>
#include <cstring>

#include "static_inflate.h"
#include "tarvo_inflate.h"
#include "test_inflate_util.h"

namespace {

// Decodes the header at in (starting with its block-type bits) through the
// table-building path and returns the record.
std::unique_ptr<inflate_state> read_header_bytes(const uint8_t *in, uint32_t n, uint32_t multisym)
{
    auto st = new_inflate(0);
    st->next_in = const_cast<uint8_t *>(in);
    st->avail_in = n;
    inflate_in_read_bits(st.get(), 3);
    EXPECT_EQ(read_dynamic_header(st.get(), multisym), INFLATE_OK);
    return st;
}

size_t count_entries(const inflate_huff_code_large &t, uint32_t symbols)
{
    size_t n = 0;
    for (uint32_t e : t.short_code_lookup)
        if ((e & LIT_LONG_FLAG) == 0 && ((e >> LIT_SYM_COUNT_SHIFT) & 3) == symbols)
            n++;
    return n;
}

} // namespace

TEST(InflateTables, PregenEqualsTheDefaultHeaderDecoded)
{
    const vexa_hufftables &h = hufftables_default;
    auto st = read_header_bytes(h.deflate_hdr, h.deflate_hdr_count + 1, 1);
    EXPECT_EQ(std::memcmp(&st->lit_huff_code, &pregen_lit_huff_code, sizeof pregen_lit_huff_code), 0);
    EXPECT_EQ(std::memcmp(&st->dist_huff_code, &pregen_dist_huff_code, sizeof pregen_dist_huff_code), 0);
    // The header ends where the stored bit count says.
    EXPECT_EQ(8 * (st->next_in - h.deflate_hdr) - st->read_in_length, 8 * h.deflate_hdr_count + h.deflate_hdr_extra_bits);

    // Three symbols per entry give exactly one triple more (two spaces and
    // the length-4 match); one symbol per entry gives no pairs.
    auto st0 = read_header_bytes(h.deflate_hdr, h.deflate_hdr_count + 1, 0);
    EXPECT_EQ(count_entries(st0->lit_huff_code, 3), 1u);
    EXPECT_EQ(count_entries(pregen_lit_huff_code, 3), 0u);
    auto st2 = read_header_bytes(h.deflate_hdr, h.deflate_hdr_count + 1, 2);
    EXPECT_EQ(count_entries(st2->lit_huff_code, 2), 0u);
    EXPECT_GT(count_entries(pregen_lit_huff_code, 2), 0u);
}

namespace {

// Every literal, every length 3-258 and every distance code at both ends of
// its extra range, coded with canonical codes of the given lengths in a fixed
// or a dynamic block; *expect receives what the block decodes to.
bytes every_symbol_block(const std::vector<uint8_t> &ll, const std::vector<uint8_t> &dl, bool dynamic, bytes *expect)
{
    bit_writer w;
    if (dynamic) {
        put_dynamic_header(w, true, ll, dl);
    } else {
        w.put(1, 1);
        w.put(1, 2);
    }
    code_writer c(w, ll, dl);
    expect->clear();
    auto match = [&](uint32_t len, uint32_t dist) {
        c.match(len, dist);
        for (uint32_t i = 0; i < len; i++)
            expect->push_back((*expect)[expect->size() - dist]);
    };
    for (uint32_t b = 0; b < 256; b++) {
        c.symbol(b);
        expect->push_back(static_cast<uint8_t>(b));
    }
    for (uint32_t len = 3; len <= 258; len++)
        match(len, 1 + (len * 37) % static_cast<uint32_t>(expect->size()));
    for (uint32_t k = 0; k < 30; k++) {
        match(3, tdist_base[k]);
        match(4, tdist_base[k] + (1u << tdist_extra[k]) - 1);
    }
    c.symbol(256);
    return w.finish();
}

} // namespace

// Fixed blocks decode through the prebuilt tables; a dynamic block whose
// header sends the same lengths (all but the unused symbols 286/287) has its
// tables built at run time, packing up to three symbols per entry. Both must
// give the same bytes, in one call and one byte of input or output at a time.
TEST(InflateTables, PrebuiltFixedTablesDecodeLikeTablesBuiltFromAHeader)
{
    const std::vector<uint8_t> ll = fixed_ll_lengths(), dl = fixed_dist_lengths();
    bytes expect_fixed, expect_dynamic;
    const bytes fixed = every_symbol_block(ll, dl, false, &expect_fixed);
    const bytes dynamic = every_symbol_block(std::vector<uint8_t>(ll.begin(), ll.begin() + 286), dl, true,
                                             &expect_dynamic);
    ASSERT_EQ(expect_fixed, expect_dynamic);
    ASSERT_GT(expect_fixed.size(), 32768u); // the largest distances are reached
    bytes z;
    ASSERT_TRUE(zlib_decode(fixed, zwrap::raw, &z));
    ASSERT_EQ(z, expect_fixed);
    for (const auto &[name, stream] : {std::pair{"fixed", &fixed}, {"dynamic", &dynamic}}) {
        for (const auto &[mi, mo] : {std::pair{0, 0}, {1, 7}, {9, 1}}) {
            SCOPED_TRACE(testing::Message() << name << " slices " << mi << "/" << mo);
            const stream_result r = inflate_all(*stream, WRAPPER_DEFLATE, 11, static_cast<size_t>(mi),
                                                static_cast<size_t>(mo));
            EXPECT_EQ(r.ret, INFLATE_OK);
            EXPECT_TRUE(r.finished);
            EXPECT_TRUE(r.out == expect_fixed);
        }
        auto st = new_inflate(WRAPPER_DEFLATE);
        bytes out(expect_fixed.size());
        st->next_in = const_cast<uint8_t *>(stream->data());
        st->avail_in = static_cast<uint32_t>(stream->size());
        st->next_out = out.data();
        st->avail_out = static_cast<uint32_t>(out.size());
        EXPECT_EQ(vexa_inflate_stateless(st.get()), INFLATE_OK) << name;
        EXPECT_TRUE(out == expect_fixed) << name;
    }
}

// What the fixed tables hold beyond the symbols a stream can send.
TEST(InflateTables, FixedTablesLeaveUnusedCodesEmpty)
{
    // All fixed entries hold one symbol; symbols 286/287 leave their 8-bit
    // patterns empty; code 284 with extra value 31 decodes length 258.
    EXPECT_EQ(count_entries(static_lit_huff_code, 2) + count_entries(static_lit_huff_code, 3), 0u);
    EXPECT_EQ(static_lit_huff_code.short_code_lookup[bit_reverse(0xC6, 8)], 0u);
    EXPECT_EQ(static_lit_huff_code.short_code_lookup[bit_reverse(0xC7, 8)], 0u);
    const uint32_t c284 = bit_reverse(0xC4, 8) | 31u << 8; // 13 bits
    const uint32_t e = static_lit_huff_code.short_code_lookup[c284 & 0xFFF];
    ASSERT_TRUE(e & LIT_LONG_FLAG);
    const uint32_t b = (e >> LIT_SYM_COUNT_SHIFT) & 0x3F;
    const uint16_t e2 = static_lit_huff_code.long_code_lookup[(e & 0x1FFFFFF) + ((c284 & ((1u << b) - 1)) >> 12)];
    EXPECT_EQ(e2 & 0x3FF, 512);
    EXPECT_EQ(e2 >> 10, 13);
}

TEST(InflateTables, SmallTableCases)
{
    auto t = std::make_unique<inflate_huff_code_small>();
    // One used distance code of length 1: half the entries decode it.
    uint8_t one[30] = {};
    one[3] = 1;
    ASSERT_EQ(build_dist_table(t.get(), one, 30, 30), 0);
    size_t used = 0;
    for (uint16_t e : t->short_code_lookup) {
        if (e != 0) {
            EXPECT_EQ(e, 3 | 1 << SMALL_LEN_SHIFT);
            used++;
        }
    }
    EXPECT_EQ(used, 512u);

    // hist_bits 9: codes 18-29 become bits-needed entries carrying their length.
    uint8_t five[30];
    std::memset(five, 5, 30);
    five[0] = five[1] = 4; // a complete code: 2 x 4 bits + 28 x 5 bits
    ASSERT_EQ(build_dist_table(t.get(), five, 30, 18), 0);
    const std::vector<uint32_t> codes = msb_codes(std::vector<uint8_t>(five, five + 30));
    for (uint32_t s = 0; s < 30; s++) {
        const uint16_t e = t->short_code_lookup[bit_reverse(static_cast<uint16_t>(codes[s]), five[s])];
        if (s < 18)
            EXPECT_EQ(e, s | rfc_dist_extra[s] << 5 | five[s] << SMALL_LEN_SHIFT) << s;
        else
            EXPECT_EQ(e, five[s]) << s;
    }

    // Every code 15 bits long: no first-level entry is direct.
    uint8_t fifteen[30];
    std::memset(fifteen, 15, 30);
    ASSERT_GE(build_dist_table(t.get(), fifteen, 30, 30), 0);
    for (uint16_t e : t->short_code_lookup)
        EXPECT_TRUE(e == 0 || (e & SMALL_LONG_FLAG));

    // Over-subscribed: two codes of length 1 and one more.
    uint8_t over[30] = {1, 1, 3};
    EXPECT_EQ(build_dist_table(t.get(), over, 30, 30), INFLATE_BAD_BLOCK);
}

TEST(InflateTables, LongCodesThatDoNotFitAreRefused)
{
    // An incomplete distance code of 8 x 11, 7 x 12, 7 x 13, 5 x 14 and 3 x 15
    // bits spreads its long codes over prefixes whose groups need 84
    // second-level entries; the record has 80. It is refused (complete codes
    // need at most 48), and nothing is written past the table.
    struct guarded {
        inflate_huff_code_small t;
        uint16_t guard[64];
    };
    auto g = std::make_unique<guarded>();
    std::memset(g->guard, 0xA5, sizeof g->guard);
    uint8_t lens[30];
    int i = 0;
    for (const auto &[len, n] : {std::pair{11, 8}, {12, 7}, {13, 7}, {14, 5}, {15, 3}})
        for (int k = 0; k < n; k++)
            lens[i++] = static_cast<uint8_t>(len);
    EXPECT_EQ(build_dist_table(&g->t, lens, 30, 30), INFLATE_BAD_BLOCK);
    for (uint16_t v : g->guard)
        ASSERT_EQ(v, 0xA5A5);

    // Literal/length: 286 codes of 15 bits (an incomplete code) fit or are
    // refused, never overrun.
    struct guarded_large {
        inflate_huff_code_large t;
        uint16_t guard[64];
    };
    auto big = std::make_unique<guarded_large>();
    std::memset(big->guard, 0xA5, sizeof big->guard);
    std::vector<uint8_t> ll(286, 15);
    const int r = build_lit_len_table(&big->t, ll.data(), 286, 0);
    EXPECT_TRUE(r == INFLATE_BAD_BLOCK || (r >= 0 && r <= VEXA_INFLATE_LIT_LONG)) << r;
    for (uint16_t v : big->guard)
        ASSERT_EQ(v, 0xA5A5);
}

TEST(InflateTables, EveryCompleteCodeFits)
{
    // The decoder takes a dynamic block with complete codes as valid before
    // it has built its tables (tiny blocks are decoded from the lengths);
    // so no complete code may be refused for want of second-level room.
    // Random complete codes, grown by splitting leaves, the deepest ones
    // most often and laid on the length codes with the most extra bits.
    const uint64_t seed = 1618;
    std::printf("complete codes seed %llu\n", static_cast<unsigned long long>(seed));
    test_rng rng(seed);
    auto table = std::make_unique<inflate_huff_code_large>();
    auto dist_table = std::make_unique<inflate_huff_code_small>();
    int most = 0; // second-level entries of the fullest table
    for (int iter = 0; iter < 3000; iter++) {
        const uint32_t n = static_cast<uint32_t>(rng.range(2, iter % 2 ? 286 : 30));
        std::vector<uint8_t> leaves = {1, 1};
        while (leaves.size() < n) {
            // Mostly the deepest leaf that can still split.
            size_t pick = rng.range(0, leaves.size() - 1);
            if (rng.range(0, 3) != 0)
                for (size_t k = 0; k < leaves.size(); k++)
                    if (leaves[k] < 15 && (leaves[pick] >= 15 || leaves[k] > leaves[pick]))
                        pick = k;
            if (leaves[pick] >= 15)
                break;
            leaves[pick]++;
            leaves.push_back(leaves[pick]);
        }
        std::sort(leaves.begin(), leaves.end(), std::greater<>());
        if (n <= 30) {
            std::vector<uint8_t> d(30, 0);
            for (size_t k = 0; k < leaves.size() && k < 30; k++)
                d[29 - k] = leaves[k];
            if (leaves.size() <= 30) {
                ASSERT_GE(build_dist_table(dist_table.get(), d.data(), 30, 30), 0) << "iteration " << iter;
            }
            continue;
        }
        // The longest codes on the length codes from 285 down (most extra
        // bits first), the rest on random other symbols.
        std::vector<uint8_t> ll(286, 0);
        std::vector<uint32_t> order;
        for (uint32_t sym = 284; sym >= 257; sym--)
            order.push_back(sym);
        std::vector<uint32_t> rest;
        for (uint32_t sym = 0; sym < 257; sym++)
            rest.push_back(sym);
        rest.push_back(285);
        for (size_t k = rest.size(); k > 1; k--)
            std::swap(rest[k - 1], rest[rng.range(0, k - 1)]);
        order.insert(order.end(), rest.begin(), rest.end());
        for (size_t k = 0; k < leaves.size(); k++)
            ll[order[k]] = leaves[k];
        for (uint32_t multisym = 0; multisym < 3; multisym++) {
            const int used = build_lit_len_table(table.get(), ll.data(), 286, multisym);
            ASSERT_GE(used, 0) << "iteration " << iter;
            most = std::max(most, used);
        }
    }
    std::printf("at most %d of %d second-level entries\n", most, VEXA_INFLATE_LIT_LONG);
}

TEST(InflateTables, IncompleteCodeDecodesWhatItHas)
{
    // Literals 'a' (1 bit) and end of block (2 bits): pattern 11 is uncovered.
    std::vector<uint8_t> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 2;
    auto t = std::make_unique<inflate_huff_code_large>();
    ASSERT_GE(build_lit_len_table(t.get(), lit.data(), 257, 0), 0);
    // 'a' 'a' EOB -> bits 0 0 10: entry of index 0b0100 holds a, a, EOB.
    const uint32_t e = t->short_code_lookup[0b0100];
    EXPECT_EQ((e >> LIT_SYM_COUNT_SHIFT) & 3, 3u);
    EXPECT_EQ(e & 0x1FFFFFF, 'a' | 'a' << 8 | 256 << 16);
    EXPECT_EQ(e >> LIT_LEN_SHIFT, 4u);
    EXPECT_EQ(t->short_code_lookup[0b11], 0u);
}

// ---- what the fast decode loop takes for granted ----

namespace {

// Complete codes from random splits of a leaf (depth <= max_len), spread
// over random symbols; some leaves are dropped to leave the code incomplete.
std::vector<uint8_t> random_lengths(test_rng &rng, uint32_t n, uint32_t max_len, bool incomplete)
{
    std::vector<uint32_t> leaves = {0};
    const uint32_t want = static_cast<uint32_t>(rng.range(2, n));
    while (leaves.size() < want) {
        const size_t i = rng.range(0, leaves.size() - 1);
        if (leaves[i] >= max_len)
            continue;
        leaves[i]++;
        leaves.push_back(leaves[i]);
    }
    std::vector<uint8_t> lengths(n, 0);
    std::vector<uint32_t> symbols(n);
    for (uint32_t i = 0; i < n; i++)
        symbols[i] = i;
    for (uint32_t i = n - 1; i > 0; i--)
        std::swap(symbols[i], symbols[rng.range(0, i)]);
    for (size_t i = 0; i < leaves.size(); i++)
        if (!incomplete || rng.range(0, 7) != 0)
            lengths[symbols[i]] = static_cast<uint8_t>(leaves[i]);
    return lengths;
}

} // namespace

TEST(InflateTables, EntriesHaveTheShapesTheFastLoopRelies)
{
    // Direct literal/length entries are 0 or hold 1-3 symbols with a code
    // length, all but the last literals; distance entries with a code length
    // carry a code of 0-29 and its own extra-bit count. Checked on the
    // prebuilt tables and on tables built from random lengths, whose single
    // codes must also decode through both levels.
    auto check_lit = [](const inflate_huff_code_large &t, const char *what) {
        for (uint32_t i = 0; i < VEXA_INFLATE_LIT_SHORT; i++) {
            const uint32_t e = t.short_code_lookup[i];
            if (e == 0 || (e & LIT_LONG_FLAG) != 0)
                continue;
            const uint32_t n = (e >> LIT_SYM_COUNT_SHIFT) & 3, len = e >> LIT_LEN_SHIFT;
            ASSERT_TRUE(n >= 1 && len >= 1 && len <= 12) << what << " entry " << i;
            for (uint32_t k = 0; k + 1 < n; k++)
                ASSERT_LT((e >> (8 * k)) & 0xFF, 256u) << what;
            // The last symbol, with nothing above it.
            ASSERT_LE((e & 0x1FFFFFF) >> (8 * (n - 1)), n == 3 ? 511u : 512u) << what << " entry " << i;
        }
    };
    auto check_dist = [](const inflate_huff_code_small &t, const char *what) {
        auto check = [&](uint32_t sym_extra, const char *level) {
            const uint32_t sym = sym_extra & 0x1F, extra = (sym_extra >> 5) & 0x1F;
            ASSERT_LT(sym, 30u) << what << " " << level;
            ASSERT_EQ(extra, rfc_lookup_table.dist_extra_bit_count[sym]) << what << " " << level;
        };
        for (uint16_t e : t.short_code_lookup)
            if ((e & SMALL_LONG_FLAG) == 0 && (e >> SMALL_LEN_SHIFT) != 0)
                check(e, "first level");
        for (uint16_t e : t.long_code_lookup)
            if ((e >> 10) != 0)
                check(e, "second level");
    };
    check_lit(static_lit_huff_code, "fixed");
    check_lit(pregen_lit_huff_code, "default header");
    check_dist(static_dist_huff_code, "fixed");
    check_dist(pregen_dist_huff_code, "default header");

    test_rng rng(2024);
    auto lit = std::make_unique<inflate_huff_code_large>();
    auto dist = std::make_unique<inflate_huff_code_small>();
    for (int iter = 0; iter < 400; iter++) {
        const uint32_t n = static_cast<uint32_t>(rng.range(257, 286));
        std::vector<uint8_t> lengths = random_lengths(rng, n, 15, iter % 3 == 0);
        if (lengths[256] == 0)
            continue;
        const uint32_t multisym = static_cast<uint32_t>(iter % 3);
        if (build_lit_len_table(lit.get(), lengths.data(), n, multisym) < 0)
            continue; // second level too small for these lengths
        check_lit(*lit, "random");
        // Every literal decodes through the table, whatever bits follow it.
        const std::vector<uint32_t> codes = msb_codes(lengths);
        for (uint32_t s = 0; s < 256; s++) {
            if (lengths[s] == 0)
                continue;
            const uint64_t bits = bit_reverse(static_cast<uint16_t>(codes[s]), lengths[s]) |
                                  (rng.next() & 0xFFFFF) << lengths[s];
            const uint32_t e = lit->short_code_lookup[bits & 0xFFF];
            uint32_t sym, len;
            if ((e & LIT_LONG_FLAG) == 0) {
                sym = e & 0xFF;
                len = lengths[s];
            } else {
                const uint32_t b = (e >> LIT_SYM_COUNT_SHIFT) & 0x3F;
                const uint16_t e2 = lit->long_code_lookup[(e & 0x1FFFFFF) + ((bits & ((1u << b) - 1)) >> 12)];
                sym = e2 & 0x3FF;
                len = e2 >> 10;
            }
            ASSERT_EQ(sym, s) << "iteration " << iter;
            ASSERT_EQ(len, lengths[s]) << "iteration " << iter;
        }
        const std::vector<uint8_t> dl = random_lengths(rng, 30, 15, iter % 2 == 0);
        if (build_dist_table(dist.get(), dl.data(), 30, static_cast<uint32_t>(rng.range(2, 30))) >= 0)
            check_dist(*dist, "random");
    }
}

namespace {

// What a literal/length table of B first-level bits gives for the 20 bits
// p: (symbol, bits), or (0, 0) for a pattern without a code. Tables of one
// symbol per entry only: the record's shape, or short_lit_table's, whose
// length codes are whole (the match length comes from the extra bits in
// p, as the record's expanded codes give it), and where an entry with
// stray fields, or a literal or length with no bits, gives (~0, ~0).
template <uint32_t B, class Table>
std::pair<uint32_t, uint32_t> lit_decode(const Table &t, uint32_t p)
{
    using result = std::pair<uint32_t, uint32_t>;
    const uint32_t e = t.short_code_lookup[p & ((1u << B) - 1)];
    constexpr bool own = std::is_same_v<Table, short_lit_table>;
    // Length code 257 + k of l code bits and the extra bits after it.
    auto length = [&](uint32_t k, uint32_t l) {
        const uint32_t x = rfc_length_extra[k];
        return result{rfc_length_base[k] + ((p >> l) & ((1u << x) - 1)) + 254, l + x};
    };
    auto second = [&](uint32_t offset, uint32_t b) {
        const uint16_t e2 = t.long_code_lookup[offset + ((p & ((1u << b) - 1)) >> B)];
        const uint32_t sym = e2 & 0x3FFu, l = e2 >> 10u;
        if (l == 0)
            return result{0, 0};
        if (own && sym > 256)
            return sym > 285 ? result{~0u, ~0u} : length(sym - 257, l);
        return result{sym, l};
    };
    if constexpr (own) {
        const result bad{~0u, ~0u};
        const uint32_t bits = e & 0x3F;
        switch (e & (SHORT_LIT_LITERAL | SHORT_LIT_LENGTH | SHORT_LIT_END | SHORT_LIT_POINTER)) {
        case 0:
            return e == 0 ? result{0, 0} : bad;
        case SHORT_LIT_LITERAL:
            return bits != 0 && e == (SHORT_LIT_LITERAL | (e & 0xFF00) | bits) ? result{(e >> 8) & 0xFF, bits} : bad;
        case SHORT_LIT_LENGTH: {
            const uint32_t base = (e >> 16) & 0x1FF, l = (e >> 8) & 0x3F;
            uint32_t k = 0;
            while (k < 29 && rfc_length_base[k] != base)
                k++;
            return k < 29 && l != 0 && e == (SHORT_LIT_LENGTH | base << 16 | l << 8 | (l + rfc_length_extra[k]))
                       ? length(k, l)
                       : bad;
        }
        case SHORT_LIT_END:
            return bits != 0 && e == (SHORT_LIT_END | bits) ? result{256, bits} : bad;
        case SHORT_LIT_POINTER: {
            const uint32_t b = (e >> 8) & 0x3F, offset = (e >> 16) & 0x3FF;
            return e == (SHORT_LIT_POINTER | b << 8 | offset << 16) ? second(offset, b) : bad;
        }
        default:
            return bad;
        }
    } else {
        if ((e & LIT_LONG_FLAG) == 0)
            return e >> LIT_LEN_SHIFT == 0 ? result{0, 0} : result{e & 0x3FF, e >> LIT_LEN_SHIFT};
        return second(e & 0x1FFFFFF, (e >> LIT_SYM_COUNT_SHIFT) & 0x3F);
    }
}

// The same for a distance table: (distance base | extra-bit count << 16,
// code length), as the fast loop takes them from either entry shape (the
// record's, or short_dist_table's first level), or (0, 0) where no code
// is; an entry of the own shape with stray fields gives (~0, ~0).
template <uint32_t B, class Table>
std::pair<uint32_t, uint32_t> dist_decode(const Table &t, uint32_t p)
{
    using result = std::pair<uint32_t, uint32_t>;
    auto code = [](uint32_t sym, uint32_t extra, uint32_t len) {
        return len == 0 ? result{0, 0} : result{rfc_lookup_table.dist_start[sym] | extra << 16, len};
    };
    auto second = [&](uint32_t offset, uint32_t b) {
        const uint16_t e2 = t.long_code_lookup[offset + ((p & ((1u << b) - 1)) >> B)];
        return code(e2 & 0x1F, (e2 >> 5) & 0x1F, e2 >> 10);
    };
    const uint32_t e = t.short_code_lookup[p & ((1u << B) - 1)];
    if constexpr (sizeof(t.short_code_lookup[0]) == 4) {
        const uint32_t l = (e >> 8) & 0x3F, all = e & 0x3F;
        if ((e & SHORT_DIST_POINTER) != 0)
            return all != 0 ? result{~0u, ~0u} : second((e >> 16) & 0x1FF, l);
        if (l == 0)
            return e == 0 ? result{0, 0} : result{~0u, ~0u};
        return all < l ? result{~0u, ~0u} : result{e >> 16 | (all - l) << 16, l};
    } else {
        if ((e & SMALL_LONG_FLAG) == 0)
            return code(e & 0x1F, (e >> 5) & 0x1F, e >> SMALL_LEN_SHIFT);
        return second(e & 0x1FF, static_cast<uint32_t>(e - SMALL_LONG_FLAG) >> SMALL_LEN_SHIFT);
    }
}

} // namespace

namespace {

// Lengths with the given (symbol, length) pairs, the rest 0.
template <size_t N>
constexpr std::array<uint8_t, N> lengths_of(std::initializer_list<std::pair<uint32_t, uint8_t>> set)
{
    std::array<uint8_t, N> a{};
    for (const auto &[sym, len] : set)
        a[sym] = len;
    return a;
}

// The doubling copies first-level entries a block at a time at run time and
// one by one at compile time (the prebuilt tables); each case below starts
// the doubling at another copy size (shortest code 1-4 bits, entries of 2
// and 4 bytes), some are incomplete, some reach the second level.
constexpr std::array<uint8_t, 30> dist_cases[] = {
    lengths_of<30>({{0, 1}, {1, 2}, {2, 3}, {3, 3}}),
    lengths_of<30>({{5, 1}}),
    lengths_of<30>({{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 3}}),
    lengths_of<30>({{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 4}, {9, 4}, {12, 5}}),
    lengths_of<30>({{0, 4}, {1, 4}, {2, 4}, {29, 4}}),
    lengths_of<30>({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 10}}),
};
constexpr std::array<uint8_t, 286> lit_cases[] = {
    lengths_of<286>({{65, 1}, {66, 2}, {256, 3}, {257, 3}}),
    lengths_of<286>({{0, 2}, {255, 2}, {256, 2}, {285, 3}, {270, 3}}),
    lengths_of<286>({{32, 3}, {101, 3}, {116, 3}, {256, 3}, {257, 4}, {260, 4}, {97, 5}, {98, 6}, {99, 7},
                     {100, 8}, {102, 9}, {103, 10}, {104, 11}, {105, 12}, {106, 12}}),
};

template <class Table, uint32_t B, uint32_t LONG>
constexpr Table dist_table_of(const std::array<uint8_t, 30> &lens)
{
    Table t{};
    build_dist_table<B, LONG>(&t, lens.data(), 30, 30);
    return t;
}

constexpr short_lit_table short_lit_table_of(const std::array<uint8_t, 286> &lens)
{
    short_lit_table t{};
    build_lit_len_table<SHORT_LIT_BITS, SHORT_LIT_LONG>(&t, lens.data(), 286, 2);
    return t;
}

template <class Table>
bool same_table(const Table &a, const Table &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class Table, uint32_t B, uint32_t LONG, size_t... I>
void expect_dist_tables_as_at_compile_time(std::index_sequence<I...>)
{
    static constexpr Table at_compile_time[] = {dist_table_of<Table, B, LONG>(dist_cases[I])...};
    for (size_t i = 0; i < sizeof...(I); i++) {
        auto t = std::make_unique<Table>();
        build_dist_table<B, LONG>(t.get(), dist_cases[i].data(), 30, 30);
        EXPECT_TRUE(same_table(*t, at_compile_time[i])) << "distance case " << i << ", " << B << " bits";
    }
}

template <size_t... I>
void expect_lit_tables_as_at_compile_time(std::index_sequence<I...>)
{
    static constexpr short_lit_table at_compile_time[] = {short_lit_table_of(lit_cases[I])...};
    for (size_t i = 0; i < sizeof...(I); i++) {
        auto t = std::make_unique<short_lit_table>();
        build_lit_len_table<SHORT_LIT_BITS, SHORT_LIT_LONG>(t.get(), lit_cases[i].data(), 286, 2);
        EXPECT_TRUE(same_table(*t, at_compile_time[i])) << "literal/length case " << i;
    }
}

} // namespace

TEST(InflateTables, DoublingAtRunTimeBuildsWhatItBuildsAtCompileTime)
{
    constexpr auto dists = std::make_index_sequence<std::size(dist_cases)>();
    expect_dist_tables_as_at_compile_time<inflate_huff_code_small, SMALL_SHORT_BITS, VEXA_INFLATE_DIST_LONG>(dists);
    expect_dist_tables_as_at_compile_time<short_dist_table, SHORT_DIST_BITS, SHORT_DIST_LONG>(dists);
    expect_lit_tables_as_at_compile_time(std::make_index_sequence<std::size(lit_cases)>());
}

TEST(InflateTables, ShortBlockTablesMeanWhatTheRecordTablesMean)
{
    // A short last block's own tables have shorter first levels than the
    // record's, and entries of their own shape: for every bit pattern both
    // give the same symbol and length, or, for lengths whose second level
    // does not fit, the build refuses.
    const uint64_t seed = 2207;
    std::printf("short block tables seed %llu\n", static_cast<unsigned long long>(seed));
    test_rng rng(seed);
    auto rec_lit = std::make_unique<inflate_huff_code_large>();
    auto rec_dist = std::make_unique<inflate_huff_code_small>();
    auto own = std::make_unique<short_block_tables>();
    int refused = 0;
    for (int iter = 0; iter < 40; iter++) {
        const std::vector<uint8_t> ll = random_lengths(rng, 286, 15, iter % 4 == 3);
        ASSERT_GE(build_lit_len_table(rec_lit.get(), ll.data(), 286, 2), 0) << "iteration " << iter;
        if (build_lit_len_table<SHORT_LIT_BITS, SHORT_LIT_LONG>(&own->lit, ll.data(), 286, 2) < 0) {
            refused++;
        } else {
            for (uint32_t p = 0; p < (1u << 20); p++)
                ASSERT_EQ((lit_decode<SHORT_LIT_BITS>(own->lit, p)), (lit_decode<LIT_SHORT_BITS>(*rec_lit, p)))
                    << "iteration " << iter << " bits " << p;
        }
        // The narrower first level blocks take when all their codes fit in it.
        if (build_lit_len_table<SHORT_LIT_BITS_NARROW, SHORT_LIT_LONG>(&own->lit, ll.data(), 286, 2) >= 0) {
            for (uint32_t p = 0; p < (1u << 20); p++)
                ASSERT_EQ((lit_decode<SHORT_LIT_BITS_NARROW>(own->lit, p)), (lit_decode<LIT_SHORT_BITS>(*rec_lit, p)))
                    << "iteration " << iter << " bits " << p << " (narrow)";
        }
        const std::vector<uint8_t> dl = random_lengths(rng, 30, 15, iter % 4 == 3);
        const uint32_t limit = iter % 2 ? 30 : static_cast<uint32_t>(rng.range(2, 30));
        ASSERT_GE(build_dist_table(rec_dist.get(), dl.data(), 30, limit), 0) << "iteration " << iter;
        if (build_dist_table<SHORT_DIST_BITS, SHORT_DIST_LONG>(&own->dist, dl.data(), 30, limit) < 0) {
            refused++;
            continue;
        }
        for (uint32_t p = 0; p < (1u << 15); p++)
            ASSERT_EQ((dist_decode<SHORT_DIST_BITS>(own->dist, p)), (dist_decode<SMALL_SHORT_BITS>(*rec_dist, p)))
                << "iteration " << iter << " bits " << p;
    }
    std::printf("%d of 80 builds refused\n", refused);
    EXPECT_LT(refused, 40);
}
