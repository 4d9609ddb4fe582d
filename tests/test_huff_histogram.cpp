// SPDX-License-Identifier: MIT
// test_huff_histogram.cpp - level-0 table sets made from caller histograms:
// the sampling model's counts, complete and subset codes, the retry with
// shorter limits, headers that decode to the tables, and data coded with such
// a set inflating with zlib.
#include <gtest/gtest.h>

#include <cstring>

#include "huff_codes.h"
#include "test_huff_support.h"
#include "test_support.h"

namespace {

struct histogram_fixture : ::testing::Test {
    vexa_huff_histogram hist;
    vexa_hufftables set;
    void SetUp() override
    {
        std::memset(&hist, 0, sizeof hist);
        std::memset(&set, 0xA5, sizeof set); // the builder must clear everything itself
    }
    uint64_t total_counts() const
    {
        uint64_t t = 0;
        for (uint64_t c : hist.lit_len_histogram)
            t += c;
        for (uint64_t c : hist.dist_histogram)
            t += c;
        return t;
    }
};

using HuffHistogram = histogram_fixture;

// Every set's header must decode to its own tables, with BFINAL 1.
void expect_header_matches_tables(const vexa_hufftables &t)
{
    const decoded_header h = decode_block_header(t.deflate_hdr, t.deflate_hdr_count + 1);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.end_bit, size_t(t.deflate_hdr_count) * 8 + t.deflate_hdr_extra_bits);
    EXPECT_EQ(t.deflate_hdr[t.deflate_hdr_count] >> t.deflate_hdr_extra_bits, 0);
    EXPECT_EQ(h.bfinal, 1u);
    EXPECT_EQ(h.hlit, 29u);
    EXPECT_EQ(h.hdist, 29u);
    for (int s = 0; s < 257; s++)
        ASSERT_EQ(h.ll[s], t.lit_table_sizes[s]) << "symbol " << s;
    // len_table[L - 3] holds L's length code with its extra bits.
    for (uint32_t len = 3; len <= 258; len++) {
        const uint32_t code = rfc_length_code(len);
        const uint32_t extra = len == 258 ? 0 : rfc_length_extra[code - 257];
        ASSERT_EQ((t.len_table[len - 3] & 0x1F) - extra, h.ll[code]) << "length " << len;
    }
    for (int d = 0; d < 30; d++)
        ASSERT_EQ(h.dist[d], t.dcodes_sizes[d]) << "distance code " << d;
    EXPECT_EQ(t.dist_table[0] & 0x1F, t.dcodes_sizes[0]);
    EXPECT_EQ(t.dist_table[1] & 0x1F, t.dcodes_sizes[1]);
}

uint32_t max_of(const uint8_t *v, int n)
{
    return *std::max_element(v, v + n);
}

// Literal/length code lengths rising towards the rare end: fib counts make the
// tree as deep as it gets, so the 15-bit limit binds at the rarest symbols.
void fill_deep(vexa_huff_histogram &h, bool literals_from_a)
{
    std::vector<uint64_t> fib{1, 1};
    while (fib.size() < 60)
        fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
    for (int i = 0; i < 26; i++)
        h.lit_len_histogram[(literals_from_a ? 'a' : 0) + i] = fib[30 + i];
    h.lit_len_histogram[256] = 1;
    for (int k = 0; k < 29; k++)
        h.lit_len_histogram[257 + k] = fib[28 - k];
    for (int d = 0; d < 30; d++)
        h.dist_histogram[d] = fib[29 - d];
}

// ---- vexa_update_histogram ----

TEST_F(HuffHistogram, NothingCountedForEmptyOrNegativeLength)
{
    const uint8_t b[4] = {1, 2, 3, 4};
    vexa_update_histogram(b, 0, &hist);
    vexa_update_histogram(b, -3, &hist);
    EXPECT_EQ(total_counts(), 0u);
}

TEST_F(HuffHistogram, SingleByte)
{
    const uint8_t b = 'q';
    vexa_update_histogram(&b, 1, &hist);
    EXPECT_EQ(hist.lit_len_histogram[uint8_t('q')], 1u);
    EXPECT_EQ(hist.lit_len_histogram[256], 1u);
    EXPECT_EQ(total_counts(), 2u);
}

TEST_F(HuffHistogram, TwentyEqualBytes)
{
    const bytes b(20, 'z');
    vexa_update_histogram(b.data(), 20, &hist);
    EXPECT_EQ(hist.lit_len_histogram[uint8_t('z')], 1u);
    EXPECT_EQ(hist.lit_len_histogram[269], 1u); // length 19
    EXPECT_EQ(hist.dist_histogram[0], 1u);      // distance 1
    EXPECT_EQ(hist.lit_len_histogram[256], 1u);
    EXPECT_EQ(total_counts(), 4u);
    // Counts accumulate over calls.
    vexa_update_histogram(b.data(), 20, &hist);
    EXPECT_EQ(total_counts(), 8u);
}

// A repeat 32767 bytes back is found, one 32768 back is not. The filler is a
// zero run, coded as long matches whose hashing spares the first word's slot.
TEST_F(HuffHistogram, OnlyDistancesBelow32768AreTaken)
{
    for (uint32_t dist : {32767u, 32768u}) {
        SCOPED_TRACE("distance " + std::to_string(dist));
        std::memset(&hist, 0, sizeof hist);
        const bytes head{'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P'};
        bytes b(dist + 20, 0);
        std::copy(head.begin(), head.end(), b.begin());
        std::copy(head.begin(), head.end(), b.begin() + dist);
        vexa_update_histogram(b.data(), int(b.size()), &hist);
        EXPECT_EQ(hist.dist_histogram[29], dist == 32767 ? 1u : 0u);
        EXPECT_EQ(hist.lit_len_histogram[uint8_t('Q')], dist == 32767 ? 1u : 2u);
    }
}

TEST_F(HuffHistogram, TextCountsAddUpToTheInput)
{
    const bytes text = text_bytes(200000, 3);
    vexa_update_histogram(text.data(), int(text.size()), &hist);
    // Every byte is a literal or part of a match: sum the covered lengths.
    uint64_t literals = 0, matches = 0;
    for (int s = 0; s < 256; s++)
        literals += hist.lit_len_histogram[s];
    for (int s = 257; s < 286; s++)
        matches += hist.lit_len_histogram[s];
    uint64_t dists = 0;
    for (uint64_t c : hist.dist_histogram)
        dists += c;
    EXPECT_EQ(matches, dists);
    EXPECT_GT(matches, 1000u);
    EXPECT_LT(literals + matches * 4, text.size() + 1); // each match covers at least 4 bytes
    EXPECT_EQ(hist.lit_len_histogram[256], 1u);
}

// ---- vexa_create_hufftables ----

TEST_F(HuffHistogram, AllZeroHistogramCodesEverySymbol)
{
    EXPECT_EQ(vexa_create_hufftables(&set, &hist), 0);
    for (int s = 0; s < 257; s++)
        ASSERT_NE(set.lit_table_sizes[s], 0) << s;
    for (int d = 0; d < 30; d++)
        ASSERT_NE(set.dcodes_sizes[d], 0) << d;
    for (int i = 0; i < 256; i++)
        ASSERT_NE(set.len_table[i] & 0x1F, 0u) << i;
    expect_header_matches_tables(set);
    for (size_t i = set.deflate_hdr_count + 1; i < sizeof set.deflate_hdr; i++)
        ASSERT_EQ(set.deflate_hdr[i], 0) << i;
}

TEST(HuffUseable, FiftySixBitBound)
{
    huff_code ll[286] = {}, d[30] = {};
    ll[0].length = 13;
    ll[283].length = 13; // + 5 extra
    d[29].length = 12;   // + 13 extra
    EXPECT_EQ(are_hufftables_useable(ll, d), 0); // 13 + 18 + 25 = 56
    d[29].length = 13;
    EXPECT_EQ(are_hufftables_useable(ll, d), 1);
    d[29].length = 12;
    ll[285].length = 14; // code 285 has no extra bits but counts as a literal/length code
    EXPECT_EQ(are_hufftables_useable(ll, d), 1);
}

TEST_F(HuffHistogram, RetryWithLimits13And12WhenTheBoundFails)
{
    fill_deep(hist, true);
    // First try (limit 15) really fails the bound.
    {
        heap_tree ht;
        huff_code ll[286], d[30];
        uint32_t bl[16];
        gen_huff_code_lens(&ht, init_heap64_complete(&ht, hist.lit_len_histogram, 286), bl, ll, 286, 15);
        gen_huff_code_lens(&ht, init_heap64_complete(&ht, hist.dist_histogram, 30), bl, d, 30, 15);
        ASSERT_EQ(are_hufftables_useable(ll, d), 1);
    }
    vexa_create_hufftables(&set, &hist);
    EXPECT_EQ(max_of(set.lit_table_sizes, 257), 13u);
    EXPECT_EQ(max_of(set.dcodes_sizes, 30), 12u);
    uint32_t worst_len = 0;
    for (int i = 0; i < 255; i++)
        worst_len = std::max(worst_len, set.len_table[i] & 0x1F);
    EXPECT_LE(13u + worst_len + 12u + 13u, 56u);
    expect_header_matches_tables(set);
}

TEST_F(HuffHistogram, SubsetLeavesUnseenLiteralsWithoutCode)
{
    for (int c = 'a'; c <= 'z'; c++)
        hist.lit_len_histogram[c] = 1000;
    hist.lit_len_histogram[256] = 1;
    for (int k = 257; k < 286; k++)
        hist.lit_len_histogram[k] = 100;
    for (int d = 0; d < 30; d++)
        hist.dist_histogram[d] = 100;
    EXPECT_EQ(vexa_create_hufftables_subset(&set, &hist), 0);
    EXPECT_EQ(set.lit_table_sizes[65], 0);
    EXPECT_NE(set.lit_table_sizes[uint8_t('a')], 0);
    EXPECT_NE(set.lit_table_sizes[256], 0);
    for (int i = 0; i < 256; i++)
        ASSERT_NE(set.len_table[i] & 0x1F, 0u) << i;
    for (int d = 0; d < 30; d++)
        ASSERT_NE(set.dcodes_sizes[d], 0) << d;
    expect_header_matches_tables(set);
}

TEST_F(HuffHistogram, SubsetRetryCodesEveryLiteral)
{
    fill_deep(hist, true);
    vexa_create_hufftables_subset(&set, &hist);
    EXPECT_NE(set.lit_table_sizes[65], 0);
    EXPECT_LE(max_of(set.lit_table_sizes, 257), 13u);
    expect_header_matches_tables(set);
}

// A subset set is only usable if end of block has a code; counts that miss it
// still get one.
TEST_F(HuffHistogram, SubsetAlwaysCodesEndOfBlock)
{
    hist.lit_len_histogram[uint8_t('a')] = 5;
    vexa_create_hufftables_subset(&set, &hist);
    EXPECT_NE(set.lit_table_sizes[256], 0);
    expect_header_matches_tables(set);
}

// Sets made from sample text code other text; zlib inflates the blocks.
TEST_F(HuffHistogram, SetsFromSamplesCodeDataZlibInflates)
{
    const uint64_t seed = 0x4157;
    const bytes sample = text_bytes(100000, seed);
    vexa_update_histogram(sample.data(), int(sample.size()), &hist);
    for (bool subset : {false, true}) {
        SCOPED_TRACE(subset ? "subset" : "complete");
        if (subset)
            vexa_create_hufftables_subset(&set, &hist);
        else
            vexa_create_hufftables(&set, &hist);
        expect_header_matches_tables(set);
        block_writer w(set);
        w.header(true);
        bytes expect;
        if (subset) {
            // Only literals seen in the sample, plus matches.
            const bytes text = text_bytes(5000, seed + 1);
            for (uint8_t c : text) {
                ASSERT_NE(set.lit_table_sizes[c], 0) << int(c);
                w.literal(c);
                expect.push_back(c);
            }
            w.match(258, 1);
            w.match(100, 4000);
            for (int i = 0; i < 258; i++)
                expect.push_back(expect[expect.size() - 1]);
            for (int i = 0; i < 100; i++)
                expect.push_back(expect[expect.size() - 4000]);
        } else {
            write_random_tokens(w, expect, seed, 5000);
        }
        w.literal(256);
        bytes out;
        ASSERT_TRUE(zlib_decode(w.finish(), zwrap::raw, &out)) << "seed " << seed;
        EXPECT_TRUE(out == expect);
    }
}

// A set built from a sample, installed on a stream, compresses at level 0.
TEST_F(HuffHistogram, InstalledSetCompressesAtLevelZero)
{
    const bytes sample = text_bytes(50000, 11);
    vexa_update_histogram(sample.data(), int(sample.size()), &hist);
    vexa_create_hufftables(&set, &hist);
    const bytes in = text_bytes(300000, 12);
    bytes out(in.size() + 1024);
    vexa_zstream s;
    vexa_deflate_init(&s);
    ASSERT_EQ(vexa_deflate_set_hufftables(&s, &set, HUFF_SET_CUSTOM), DEFLATE_OK);
    s.level = 0;
    s.end_of_stream = 1;
    s.next_in = const_cast<uint8_t *>(in.data());
    s.avail_in = uint32_t(in.size());
    s.next_out = out.data();
    s.avail_out = uint32_t(out.size());
    ASSERT_EQ(vexa_deflate(&s), DEFLATE_OK);
    ASSERT_EQ(s.internal_state.state, ZSTATE_END);
    out.resize(s.total_out);
    bytes back;
    ASSERT_TRUE(zlib_decode(out, zwrap::raw, &back));
    EXPECT_TRUE(back == in);
    EXPECT_LT(out.size(), in.size() / 2);
}

// Packed entries: walking the codes with their extra values, 258 as code 285.
TEST(HuffPacked, LengthAndDistanceTables)
{
    huff_code ll[286] = {}, d[30] = {};
    for (int s = 0; s < 286; s++) {
        ll[s].length = 9;
        ll[s].code = uint16_t(s);
    }
    for (int s = 0; s < 30; s++) {
        d[s].length = 5;
        d[s].code = uint16_t(s);
    }
    uint32_t len_table[256];
    create_packed_len_table(len_table, ll);
    for (uint32_t len = 3; len <= 258; len++) {
        const uint32_t code = rfc_length_code(len);
        const uint32_t e = len == 258 ? 0 : rfc_length_extra[code - 257];
        const uint32_t v = len - rfc_length_base[code - 257];
        ASSERT_EQ(len_table[len - 3], packed_entry(code, 9, v, e)) << len;
    }
    uint32_t dist_table[8];
    create_packed_dist_table(dist_table, 8, d);
    // distances 1-8: codes 0,1,2,3, then 4 (5,6) and 5 (7,8) with one extra bit
    const uint32_t want[8] = {packed_entry(0, 5, 0, 0), packed_entry(1, 5, 0, 0), packed_entry(2, 5, 0, 0),
                              packed_entry(3, 5, 0, 0), packed_entry(4, 5, 0, 1), packed_entry(4, 5, 1, 1),
                              packed_entry(5, 5, 0, 1), packed_entry(5, 5, 1, 1)};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(dist_table[i], want[i]) << i;
}

} // namespace
