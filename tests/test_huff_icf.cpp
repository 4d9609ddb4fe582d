// SPDX-License-Identifier: MIT
// test_huff_icf.cpp - per-block tables and the record encoder of levels 1-3:
// blocks of records built from known data go through create_hufftables_icf
// and encode_deflate_icf and must inflate with zlib to that data; the size
// the builder reports must be the size written; fixed-versus-dynamic choice,
// expanded length entries, and the encoder's output-space edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "encode_df.h"
#include "flatten_ll.h"
#include "huff_codes.h"
#include "huffman.h"
#include "bitbuf2.h"
#include "test_huff_support.h"
#include "test_support.h"

namespace {

// ---- records built from known tokens ----

struct icf_block {
    std::vector<deflate_icf> recs;
    vexa_mod_hist hist{};
    bytes data;

    void put(uint32_t lit_len, uint32_t lit_dist, uint32_t extra)
    {
        deflate_icf r;
        store_icf(&r, icf_word(lit_len, lit_dist, extra));
        recs.push_back(r);
    }
    void literal(uint8_t c)
    {
        put(c, ICF_LIT_NO_DIST, 0);
        hist.ll_hist[c]++;
        data.push_back(c);
    }
    void two_literals(uint8_t a, uint8_t b)
    {
        put(a, 31u + b, 0);
        hist.ll_hist[a]++;
        hist.ll_hist[b]++;
        data.push_back(a);
        data.push_back(b);
    }
    void match(uint32_t len, uint32_t dist)
    {
        const dist_code d = get_dist_code(dist);
        put(len + LEN_OFFSET, d.sym, d.extra);
        hist.ll_hist[len + LEN_OFFSET]++;
        hist.d_hist[d.sym]++;
        for (uint32_t i = 0; i < len; i++)
            data.push_back(data[data.size() - dist]);
    }
    // What the block pass does before building the tables.
    void close()
    {
        put(256, ICF_LIT_NO_DIST, 0);
        hist.ll_hist[256] = 1;
    }
};

// Literals, two-literal records and matches of every length and of
// distances 1 to 32768.
icf_block random_block(uint64_t seed, size_t tokens, uint32_t alphabet = 256)
{
    icf_block b;
    test_rng rng(seed);
    for (size_t i = 0; i < tokens; i++) {
        const uint64_t kind = b.data.size() < 3 ? 0 : rng.range(0, 3);
        if (kind == 0) {
            b.literal(uint8_t(rng.range(0, alphabet - 1)));
        } else if (kind == 1) {
            b.two_literals(uint8_t(rng.range(0, alphabet - 1)), uint8_t(rng.range(0, alphabet - 1)));
        } else {
            const uint32_t max_dist = uint32_t(std::min<size_t>(b.data.size(), 32768));
            b.match(uint32_t(rng.range(3, 258)), uint32_t(rng.range(1, max_dist)));
        }
    }
    b.close();
    return b;
}

// Records as wide as they come: matches of 257 bytes (code 284 and 5 extra
// bits) at distance 32768 (code 29 and 13 extra bits), both made the rarest
// symbols of doubling counts, so that each takes 15 + 5 + 15 + 13 = 48 bits.
// The histogram only shapes the codes; the records are all matches.
icf_block widest_block(size_t matches)
{
    icf_block b;
    const dist_code d = get_dist_code(32768);
    for (size_t i = 0; i < matches; i++)
        b.put(257 + LEN_OFFSET, d.sym, d.extra);
    b.data.assign(matches * 257, 0); // sizes the output of code_block
    for (uint32_t c = 0; c < 24; c++)
        b.hist.ll_hist[c] = 2u << c;
    b.hist.ll_hist[257 + LEN_OFFSET] = 1;
    for (uint32_t s = 0; s < 29; s++)
        b.hist.d_hist[s] = 2u << s;
    b.hist.d_hist[d.sym] = 1;
    b.close();
    return b;
}

// A fixed-code non-final block holding only end of block: 10 bits, so the
// block under test starts with 2 bits pending.
constexpr uint32_t PREFIX_BITS = 10;
void write_prefix(BitBuf2 *bb) { write_bits(bb, 0b0000000'01'0, PREFIX_BITS); }

struct coded_block {
    bytes out;
    uint64_t reported = 0;   // what create_hufftables_icf returned
    uint32_t block_bits = 0; // bits from m_out_start (the pending prefix bits included) to the end
    hufftables_icf tables{};
};

// A non-final block is followed by an empty final fixed block so that the
// stream is complete.
coded_block code_block(icf_block b, uint32_t end_of_block, bool with_prefix)
{
    coded_block c;
    c.out.assign(b.data.size() * 2 + 1024, 0);
    BitBuf2 bb;
    init(&bb);
    set_buf(&bb, c.out.data(), uint32_t(c.out.size()));
    if (with_prefix) {
        write_prefix(&bb);
        set_buf(&bb, buffer_ptr(&bb), uint32_t(c.out.size() - buffer_used(&bb)));
    }
    uint8_t *const block_start = bb.m_out_start;
    c.reported = create_hufftables_icf(&bb, &c.tables, &b.hist, end_of_block);
    deflate_icf *next = encode_deflate_icf(b.recs.data(), b.recs.data() + b.recs.size(), &bb, &c.tables);
    EXPECT_EQ(next, b.recs.data() + b.recs.size());
    c.block_bits = uint32_t(bb.m_out_buf - block_start) * 8 + bb.m_bit_count;
    if (!end_of_block)
        write_bits(&bb, 0b0000000'01'1, 10);
    flush(&bb);
    c.out.resize(size_t(bb.m_out_buf - c.out.data()));
    return c;
}

bool is_dynamic(const coded_block &c, bool with_prefix)
{
    const decoded_header h = decode_block_header(c.out.data(), c.out.size(), with_prefix ? PREFIX_BITS : 0);
    return h.btype == 2;
}

// ---- tests ----

TEST(HuffIcf, FlattenFoldsLengthsIntoLengthCodes)
{
    uint32_t ll[513] = {};
    for (uint32_t len = 3; len <= 258; len++)
        ll[254 + len] = len;
    ll[100] = 7;
    flatten_ll(ll);
    EXPECT_EQ(ll[100], 7u);
    EXPECT_EQ(ll[257], 3u);
    EXPECT_EQ(ll[264], 10u);
    EXPECT_EQ(ll[265], 11u + 12u);
    EXPECT_EQ(ll[269], 19u + 20u + 21u + 22u);
    uint32_t sum284 = 0;
    for (uint32_t len = 227; len <= 257; len++)
        sum284 += len;
    EXPECT_EQ(ll[284], sum284);
    EXPECT_EQ(ll[285], 258u);
}

TEST(HuffIcf, BlocksInflateWithZlibAndSizesAreExact)
{
    const uint64_t seed = 0x1CF00001;
    const struct {
        const char *name;
        size_t tokens;
        uint32_t alphabet;
    } cases[] = {{"tiny", 1, 256}, {"small", 20, 256}, {"skewed", 3000, 6}, {"wide", 6000, 256}};
    int kinds_seen[2] = {};
    for (const auto &c : cases)
        for (bool with_prefix : {false, true})
            for (uint32_t eob : {0u, 1u}) {
                SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + " prefix " +
                             std::to_string(with_prefix) + " eob " + std::to_string(eob));
                const icf_block b = random_block(seed, c.tokens, c.alphabet);
                coded_block k = code_block(b, eob, with_prefix);
                const bool dynamic = is_dynamic(k, with_prefix);
                kinds_seen[dynamic]++;
                // The dynamic size counts the bits pending before the block,
                // the fixed one does not.
                const uint32_t pending = with_prefix ? PREFIX_BITS % 8 : 0;
                EXPECT_EQ(k.reported + (dynamic ? 0 : pending), k.block_bits);
                const decoded_header h =
                    decode_block_header(k.out.data(), k.out.size(), with_prefix ? PREFIX_BITS : 0);
                EXPECT_EQ(h.bfinal, eob);
                bytes out;
                ASSERT_TRUE(zlib_decode(k.out, zwrap::raw, &out));
                EXPECT_TRUE(out == b.data);
            }
    EXPECT_GT(kinds_seen[0], 0);
    EXPECT_GT(kinds_seen[1], 0);
}

TEST(HuffIcf, TextLikeBlocksGoDynamicShortOnesFixed)
{
    {
        icf_block b;
        b.literal('x');
        b.close();
        const coded_block k = code_block(b, 1, false);
        EXPECT_FALSE(is_dynamic(k, false));
        EXPECT_EQ(k.reported, 3u + 8u + 7u);
        EXPECT_EQ(k.out, (bytes{0xab, 0x00, 0x00})); // 1, 01, 'x' = 10101000 reversed, EOB 0000000
    }
    {
        const coded_block k = code_block(random_block(7, 3000, 6), 1, false);
        EXPECT_TRUE(is_dynamic(k, false));
    }
}

// The fixed code is kept unless the dynamic block (header included) is
// strictly smaller; its size is 3 + the RFC 1951 fixed-code bits.
TEST(HuffIcf, FixedCodeUnlessDynamicIsStrictlySmaller)
{
    const uint64_t seed = 0xF1ED;
    int kinds_seen[2] = {};
    for (size_t tokens = 1; tokens < 400; tokens += 7) {
        SCOPED_TRACE("seed " + std::to_string(seed + tokens));
        icf_block b = random_block(seed + tokens, tokens, 1 + uint32_t(tokens % 40));
        uint64_t fixed = 3;
        for (int s = 0; s < 513; s++) {
            const uint32_t n = b.hist.ll_hist[s];
            if (s < 257)
                fixed += uint64_t(n) * (s < 144 ? 8 : s < 256 ? 9 : 7);
            else {
                const uint32_t code = rfc_length_code(uint32_t(s) - LEN_OFFSET);
                const uint32_t extra = code == 285 ? 0 : rfc_length_extra[code - 257];
                fixed += uint64_t(n) * ((code < 280 ? 7 : 8) + extra);
            }
        }
        for (int d = 0; d < 30; d++)
            fixed += uint64_t(b.hist.d_hist[d]) * (5 + rfc_dist_extra[d]);
        const coded_block k = code_block(b, 1, false);
        const bool dynamic = is_dynamic(k, false);
        kinds_seen[dynamic]++;
        if (dynamic)
            EXPECT_LT(k.reported, fixed);
        else
            EXPECT_EQ(k.reported, fixed);
    }
    EXPECT_GT(kinds_seen[0], 0);
    EXPECT_GT(kinds_seen[1], 0);
}

TEST(HuffIcf, LiteralOnlyBlockStillDescribesTwoDistanceCodes)
{
    icf_block b;
    test_rng rng(99);
    for (int i = 0; i < 2000; i++)
        b.literal(uint8_t('a' + rng.range(0, 3)));
    b.close();
    const coded_block k = code_block(b, 1, false);
    const decoded_header h = decode_block_header(k.out.data(), k.out.size());
    ASSERT_TRUE(h.ok);
    ASSERT_EQ(h.btype, 2u);
    EXPECT_EQ(h.hdist, 1u);
    EXPECT_EQ(h.dist, (std::vector<uint8_t>{1, 1}));
    bytes out;
    ASSERT_TRUE(zlib_decode(k.out, zwrap::raw, &out));
    EXPECT_TRUE(out == b.data);
}

TEST(HuffIcf, FixedTablesAreExpandedPerLength)
{
    icf_block b;
    b.literal('x');
    b.close();
    const coded_block k = code_block(b, 1, false);
    const huff_code *t = k.tables.lit_len_table;
    // Lengths 3-10: 7-bit codes 257-264, i.e. canonical 0000001..0001000.
    for (uint32_t len = 3; len <= 10; len++) {
        EXPECT_EQ(t[254 + len].length2, 7u) << len;
        EXPECT_EQ(t[254 + len].code_and_extra, bit_reverse(uint16_t(len - 2), 7)) << len;
    }
    // Length 257: code 284 (canonical 8-bit 11000100) with extra value 30.
    EXPECT_EQ(t[511].length2, 13u);
    EXPECT_EQ(t[511].code_and_extra, bit_reverse(0xC4, 8) | (30u << 8));
    // Length 258: code 285 (11000101) alone.
    EXPECT_EQ(t[512].length2, 8u);
    EXPECT_EQ(t[512].code_and_extra, bit_reverse(0xC5, 8));
    // The same storage seen by record field.
    EXPECT_EQ(k.tables.len_table[255].code_and_length, t[512].code_and_length);
    EXPECT_EQ(k.tables.dist_lit_table[31 + uint8_t('x')].code_and_length, t[uint8_t('x')].code_and_length);
    EXPECT_EQ(k.tables.dist_table[30].code_and_length, 0u);
    EXPECT_EQ(k.tables.dist_table[29].extra_bit_count, 13u);
}

// Encodes records one call at a time with hufftables already built.
struct encoder_fixture : ::testing::Test {
    hufftables_icf tables{};
    void SetUp() override
    {
        icf_block b;
        b.literal('x');
        b.close();
        tables = code_block(b, 1, false).tables; // the fixed code
    }
};

using HuffIcfEncoder = encoder_fixture;

TEST_F(HuffIcfEncoder, RecordKindsWriteTheirCodes)
{
    auto bits_of = [&](const std::vector<deflate_icf> &recs) {
        bytes out(64, 0);
        BitBuf2 bb;
        init(&bb);
        set_buf(&bb, out.data(), uint32_t(out.size()));
        std::vector<deflate_icf> r = recs;
        encode_deflate_icf(r.data(), r.data() + r.size(), &bb, &tables);
        std::string s;
        for (uint32_t i = 0; i < buffer_bits_used(&bb); i++)
            s += char('0' + ((out[i / 8] >> (i % 8)) & 1));
        return s;
    };
    auto rec = [](uint32_t ll, uint32_t ld, uint32_t extra) {
        deflate_icf r;
        store_icf(&r, icf_word(ll, ld, extra));
        return r;
    };
    // Fixed code, MSB first as sent: 'A' (65) = 01110001, 'B' = 01110010, EOB = 0000000.
    EXPECT_EQ(bits_of({rec('A', 31 + 'B', 0)}), "0111000101110010");
    EXPECT_EQ(bits_of({rec('A', ICF_LIT_NO_DIST, 0)}), "01110001");
    EXPECT_EQ(bits_of({rec(256, ICF_LIT_NO_DIST, 0)}), "0000000");
    // Length 258 (code 285 = 11000101), distance 1 (code 0 = 00000).
    EXPECT_EQ(bits_of({rec(258 + LEN_OFFSET, 0, 0)}), "1100010100000");
    // Length 257 (code 284 = 11000100, extra 30 = 01111 LSB first), distance
    // 32768 (code 29 = 11101, extra 8191 in 13 bits).
    EXPECT_EQ(bits_of({rec(257 + LEN_OFFSET, 29, 8191)}), "11000100" "01111" "11101" "1111111111111");
}

TEST_F(HuffIcfEncoder, OutputSpaceEdges)
{
    std::vector<deflate_icf> recs(40);
    for (auto &r : recs)
        store_icf(&r, icf_word('A', ICF_LIT_NO_DIST, 0)); // 8 bits each
    bytes out(64, 0);
    BitBuf2 bb;
    for (uint32_t free_bytes : {9u, 8u, 7u, 0u}) {
        SCOPED_TRACE("free " + std::to_string(free_bytes));
        init(&bb);
        write_bits_unsafe(&bb, 0b101, 3); // 3 bits pending
        set_buf(&bb, out.data() + 16, free_bytes);
        deflate_icf *next = encode_deflate_icf(recs.data(), recs.data() + recs.size(), &bb, &tables);
        if (free_bytes < 8) {
            EXPECT_EQ(next, recs.data());
            EXPECT_EQ(bb.m_bit_count, 3u);
            EXPECT_EQ(buffer_used(&bb), 0u);
        } else {
            // Records go out until the first whole byte beyond m_out_end is committed.
            EXPECT_EQ(buffer_used(&bb), free_bytes - 7);
            EXPECT_EQ(size_t(next - recs.data()), free_bytes - 7);
        }
    }
    init(&bb);
    set_buf(&bb, out.data(), 64);
    EXPECT_EQ(encode_deflate_icf(recs.data() + 5, recs.data() + 5, &bb, &tables), recs.data() + 5);
    EXPECT_EQ(buffer_bits_used(&bb), 0u);
}

// Any slicing of the output gives the same stream as one call with ample room,
// and no call writes past its window or stops while it has room: windows of
// up to 24 bytes (one record at a time) and of 40 to 160 (turns of several
// records, ending at the window's edge), over random records and over
// records of 48 bits each (the widest, which a turn must still have room for).
TEST(HuffIcf, ResumingOverSmallOutputsLosesNothing)
{
    struct resume_case {
        const char *name;
        icf_block (*make)();
        uint32_t min_room, max_room;
    };
    const auto random4000 = [] { return random_block(0x51ACE, 4000); };
    const auto widest = [] { return widest_block(3000); };
    const resume_case cases[] = {
        {"random, single records", random4000, 0, 24},
        {"random, turns", random4000, 40, 160},
        {"widest, single records", widest, 0, 24},
        {"widest, turns", widest, 40, 160},
    };
    for (const resume_case &c : cases) {
        SCOPED_TRACE(c.name);
        const coded_block whole = code_block(c.make(), 1, false);

        icf_block b2 = c.make();
        bytes out(whole.out.size() + 256, 0);
        BitBuf2 bb;
        init(&bb);
        set_buf(&bb, out.data(), uint32_t(out.size()));
        hufftables_icf tables;
        create_hufftables_icf(&bb, &tables, &b2.hist, 1);
        size_t pos = buffer_used(&bb);
        deflate_icf *next = b2.recs.data();
        deflate_icf *const end = next + b2.recs.size();
        test_rng rng(0x51ACE);
        int calls = 0;
        constexpr uint8_t CANARY = 0xA5;
        while (next != end) {
            const uint32_t room =
                uint32_t(std::min<uint64_t>(rng.range(c.min_room, c.max_room), out.size() - pos - 64));
            std::fill(out.begin() + pos + room, out.begin() + pos + room + 64, CANARY);
            set_buf(&bb, out.data() + pos, room);
            next = encode_deflate_icf(next, end, &bb, &tables);
            ASSERT_TRUE(next == end || is_full(&bb)) << "stopped with room left";
            ASSERT_TRUE(std::all_of(out.begin() + pos + room, out.begin() + pos + room + 64,
                                    [](uint8_t x) { return x == CANARY; }))
                << "wrote past the window";
            pos += buffer_used(&bb);
            ASSERT_LT(++calls, 1000000);
        }
        set_buf(&bb, out.data() + pos, uint32_t(out.size() - pos));
        flush(&bb);
        out.resize(pos + buffer_used(&bb));
        EXPECT_TRUE(out == whole.out);
    }
}

// The BMI2 form of the encoder writes the same bits as the portable one,
// call by call, over random blocks and random output windows: small ones,
// and large ones where a call takes thousands of records (the encoder then
// works from tables gathered for the call).
TEST(HuffIcf, Bmi2EncoderEqualsPortable)
{
    if (!cpu_has(CPU_SSE42_BMI2))
        GTEST_SKIP() << "no BMI2 on this processor (or not in TARVO_CPU_FEATURES)";
    const kernel_table forms[2] = {kernels_for(CPU_PORTABLE), kernels_for(CPU_SSE42_BMI2)};
    struct windows {
        uint64_t seed;
        uint32_t alphabet;
        uint32_t min_room, max_room;
    };
    for (const windows w : {windows{0xB1u, 256, 0, 40}, windows{0xB2u, 256, 0, 40}, windows{0xB3u, 3, 0, 40},
                            windows{0xB4u, 256, 4096, 30000}, windows{0xB5u, 3, 4096, 30000}}) {
        const uint64_t seed = w.seed;
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        icf_block b = random_block(seed, 20000, w.alphabet);
        hufftables_icf tables;
        {
            bytes hdr(4096);
            BitBuf2 hb;
            init(&hb);
            set_buf(&hb, hdr.data(), uint32_t(hdr.size()));
            create_hufftables_icf(&hb, &tables, &b.hist, 1);
        }
        bytes out[2];
        BitBuf2 bb[2];
        deflate_icf *next[2];
        for (int k = 0; k < 2; k++) {
            out[k].assign(b.recs.size() * 8 + 64, 0);
            init(&bb[k]);
            write_bits_unsafe(&bb[k], 0x5, 3);
            next[k] = b.recs.data();
        }
        deflate_icf *const end = b.recs.data() + b.recs.size();
        test_rng rng(seed);
        size_t pos = 0;
        while (next[0] != end) {
            const uint32_t room =
                uint32_t(std::min<uint64_t>(rng.range(w.min_room, w.max_room), out[0].size() - pos));
            for (int k = 0; k < 2; k++) {
                set_buf(&bb[k], out[k].data() + pos, room);
                next[k] = forms[k].encode_icf(next[k], end, &bb[k], &tables);
            }
            ASSERT_EQ(next[0], next[1]);
            ASSERT_EQ(buffer_used(&bb[0]), buffer_used(&bb[1]));
            ASSERT_EQ(bb[0].m_bits, bb[1].m_bits);
            ASSERT_EQ(bb[0].m_bit_count, bb[1].m_bit_count);
            pos += buffer_used(&bb[0]);
        }
        out[0].resize(pos);
        out[1].resize(pos);
        EXPECT_TRUE(out[0] == out[1]);
    }
}

} // namespace
