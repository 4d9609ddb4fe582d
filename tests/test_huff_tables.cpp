// SPDX-License-Identifier: MIT
// test_huff_tables.cpp - the built-in level-0 table sets: the default header
// decodes to the listed code lengths, the packed tables agree with each set's
// header (every symbol reads back as written; zlib inflates blocks coded with
// them), and the listed packed entries.
#include <gtest/gtest.h>

#include <cstring>

#include "hufftables_c.h"
#include "test_huff_support.h"
#include "test_support.h"

namespace {

const struct {
    const char *name;
    const vexa_hufftables *t;
} built_in_sets[] = {{"default", &hufftables_default}, {"static", &hufftables_static}};

// ---- tests ----

TEST(HuffTables, DefaultHeaderDecodesToTheDefaultLengths)
{
    const vexa_hufftables &t = hufftables_default;
    const decoded_header h = decode_block_header(t.deflate_hdr, t.deflate_hdr_count + 1);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.bfinal, 1u);
    EXPECT_EQ(h.btype, 2u);
    EXPECT_EQ(h.hlit, 29u);
    EXPECT_EQ(h.hdist, 29u);
    EXPECT_EQ(h.hclen, 15u);
    EXPECT_EQ(h.end_bit, 886u);
    EXPECT_EQ(t.deflate_hdr_count, 110u);
    EXPECT_EQ(t.deflate_hdr_extra_bits, 6u);
    EXPECT_EQ(h.cl_lengths, std::vector<uint8_t>(default_code_length_code_lengths,
                                                 default_code_length_code_lengths + 19));
    EXPECT_EQ(h.ll, std::vector<uint8_t>(default_lit_len_code_lengths, default_lit_len_code_lengths + 286));
    EXPECT_EQ(h.dist, std::vector<uint8_t>(default_dist_code_lengths, default_dist_code_lengths + 30));
    for (size_t i = t.deflate_hdr_count + 1; i < sizeof t.deflate_hdr; i++)
        ASSERT_EQ(t.deflate_hdr[i], 0) << i;
    // The stored header bytes are contract data, spot-check both ends.
    EXPECT_EQ(t.deflate_hdr[0], 0xed);
    EXPECT_EQ(t.deflate_hdr[1], 0xfd);
    EXPECT_EQ(t.deflate_hdr[109], 0x56);
    EXPECT_EQ(t.deflate_hdr[110], 0x35);
}

// Every literal, every length and every distance code at both ends of its
// extra range, coded with a set's packed tables, reads back with the
// reference reader (which takes the code from the set's header) as exactly
// the tokens written; and the code sizes are the lengths the header sends.
TEST(HuffTables, EachSetCodesEverySymbolAsItsHeaderSays)
{
    for (const auto &s : built_in_sets) {
        SCOPED_TRACE(s.name);
        const vexa_hufftables &t = *s.t;
        const decoded_header h = decode_block_header(t.deflate_hdr, t.deflate_hdr_count + 1);
        ASSERT_TRUE(h.ok);
        const std::vector<uint8_t> ll = h.btype == 1 ? fixed_ll_lengths() : h.ll;
        const std::vector<uint8_t> dl = h.btype == 1 ? fixed_dist_lengths() : h.dist;
        for (uint32_t i = 0; i < 257; i++)
            ASSERT_EQ(t.lit_table_sizes[i], ll[i]) << "symbol " << i;
        for (uint32_t k = 0; k < 30; k++)
            ASSERT_EQ(t.dcodes_sizes[k], dl[k]) << "distance code " << k;

        block_writer w(t);
        w.header(true);
        std::vector<token> written;
        uint32_t pos = 0;
        for (uint32_t b = 0; b < 256; b++, pos++) {
            w.literal(b);
            written.push_back({pos, 0, 0, static_cast<uint8_t>(b)});
        }
        auto match = [&](uint32_t len, uint32_t dist) {
            w.match(len, dist);
            written.push_back({pos, len, dist, 0});
            pos += len;
        };
        for (uint32_t len = 3; len <= 258; len++)
            match(len, 1 + (len * 37) % pos);
        ASSERT_GT(pos, 32768u);
        for (uint32_t k = 0; k < 30; k++) {
            match(3, tdist_base[k]);
            match(258, tdist_base[k] + (1u << tdist_extra[k]) - 1);
        }
        w.literal(256);
        std::vector<token> read;
        bytes data;
        ASSERT_TRUE(read_tokens(w.finish(), &read, &data));
        ASSERT_EQ(read.size(), written.size());
        for (size_t i = 0; i < read.size(); i++) {
            ASSERT_EQ(read[i].pos, written[i].pos) << "token " << i;
            ASSERT_EQ(read[i].len, written[i].len) << "token " << i;
            ASSERT_EQ(read[i].dist, written[i].dist) << "token " << i;
            ASSERT_EQ(read[i].lit, written[i].lit) << "token " << i;
        }
    }
}

TEST(HuffTables, StaticHeaderIsThreeBits)
{
    const vexa_hufftables &t = hufftables_static;
    EXPECT_EQ(t.deflate_hdr[0], 0x03);
    EXPECT_EQ(t.deflate_hdr_count, 0u);
    EXPECT_EQ(t.deflate_hdr_extra_bits, 3u);
    for (size_t i = 1; i < sizeof t.deflate_hdr; i++)
        ASSERT_EQ(t.deflate_hdr[i], 0) << i;
}

TEST(HuffTables, ListedLengthEntries)
{
    // Packed entries carry the code of the listed length code and the extra
    // value; the code is the one lit-length code of that symbol.
    uint16_t codes[286] = {};
    canonical_codes(default_lit_len_code_lengths, 286, codes);
    struct {
        uint32_t length, symbol, extra_value, extra_bits;
    } cases[] = {{3, 257, 0, 0}, {11, 265, 0, 1}, {12, 265, 1, 1}, {257, 284, 30, 5}, {258, 285, 0, 0}};
    for (const auto &c : cases) {
        const uint32_t l = default_lit_len_code_lengths[c.symbol];
        const uint32_t want = ((codes[c.symbol] | (c.extra_value << l)) << 5) | (l + c.extra_bits);
        EXPECT_EQ(hufftables_default.len_table[c.length - 3], want) << "length " << c.length;
    }
}

TEST(HuffTables, BlocksCodedWithEachSetInflateWithZlib)
{
    for (const auto &s : built_in_sets) {
        SCOPED_TRACE(s.name);
        const uint64_t seed = 0x5EED0001;
        block_writer w(*s.t);
        bytes expect;
        // A non-final block then a final one: the BFINAL flip must hold.
        w.header(false);
        write_random_tokens(w, expect, seed, 3000);
        w.literal(256);
        w.header(true);
        write_random_tokens(w, expect, seed + 1, 3000);
        w.literal(256);
        const bytes coded = w.finish();
        bytes out;
        ASSERT_TRUE(zlib_decode(coded, zwrap::raw, &out)) << "seed " << seed;
        EXPECT_TRUE(out == expect);
    }
}

TEST(HuffTables, NonFinalStaticBlockStartsWith010)
{
    block_writer w(hufftables_static);
    w.header(false);
    const bytes b = w.finish();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0] & 7, 0b010);
}

} // namespace
