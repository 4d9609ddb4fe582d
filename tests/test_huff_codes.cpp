// SPDX-License-Identifier: MIT
// test_huff_codes.cpp - code lengths from counts (ties, limiting, complete
// filling), canonical bit-reversed codes, and the dynamic header writer: the
// listed exact results, plus headers that an independent reader decodes back
// to the lengths they were built from.
#include <gtest/gtest.h>

#include <cstring>

#include "bitbuf2.h"
#include "huff_codes.h"
#include "test_huff_support.h"
#include "test_support.h"

namespace {

// Sparse gives codes to the used symbols, plus padding when fewer than two are used. Complete
// gives one to every symbol, even those with count zero.
enum class fill { sparse, complete };

struct built_code {
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> codes; // bit-reversed
    uint32_t max_symbol;
};

// Runs the whole chain in its required order: the heap is filled from the counts, the lengths are
// taken from the heap, and the codes are assigned from the lengths and bl_count. The bl_count
// array is then checked against a recount of the lengths, so each test that calls this also checks
// that array.
built_code build(const std::vector<uint64_t> &counts, uint32_t limit, fill how = fill::sparse)
{
    heap_tree ht;
    std::vector<huff_code> codes(counts.size());
    uint32_t bl_count[16];
    const uint32_t n = how == fill::sparse ? init_heap64(&ht, counts.data(), counts.size())
                                           : init_heap64_complete(&ht, counts.data(), counts.size());
    gen_huff_code_lens(&ht, n, bl_count, codes.data(), uint32_t(codes.size()), limit);
    built_code r;
    r.max_symbol = set_huff_codes(codes.data(), int(codes.size()), bl_count);
    std::vector<uint32_t> per_len(16);
    for (const huff_code &c : codes) {
        r.lengths.push_back(c.length);
        r.codes.push_back(c.code);
        per_len[c.length]++;
    }
    for (uint32_t l = 1; l < 16; l++)
        EXPECT_EQ(bl_count[l], per_len[l]) << "bl_count[" << l << "]";
    // Symbols without a code are not counted: entry 0 must stay zero, however many symbols have
    // length 0. That is why the loop above starts at 1.
    EXPECT_EQ(bl_count[0], 0u);
    return r;
}

// Sums 2^-length over the coded symbols. A result of 1 means the code is complete, with no bit
// pattern left unused and none claimed twice. Lengths {2, 2, 1} give 1/4 + 1/4 + 1/2 = 1. With
// lengths of at most 15 every term and sum is exact in a double.
double kraft(const std::vector<uint32_t> &lengths)
{
    double k = 0;
    for (uint32_t l : lengths)
        if (l)
            k += 1.0 / double(1u << l);
    return k;
}

std::vector<uint32_t> u32(std::initializer_list<uint32_t> v) { return v; }

// ---- code lengths ----

TEST(HuffCodeLengths, ListedSmallCases)
{
    // With fewer than two used symbols, the lowest unused ones are added until there are two, so
    // that the code is complete: "only 5" also codes symbol 0, and "only 0" also codes symbol 1.
    // Under limit 7, the Fibonacci lengths 8, 8, 7, 6 become four 7s, which fill the same 1/32 of
    // the code space. The nineteen equal counts give thirteen 4s and six 5s, and 13/16 + 6/32 = 1.
    const struct {
        const char *name;
        std::vector<uint64_t> counts;
        uint32_t limit;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {"all zero", std::vector<uint64_t>(10, 0), 15, u32({1, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"only 0", {7, 0, 0, 0, 0, 0}, 15, u32({1, 1, 0, 0, 0, 0})},
        {"only 5", {0, 0, 0, 0, 0, 9}, 15, u32({1, 0, 0, 0, 0, 1})},
        {"1 1 2", {1, 1, 2}, 15, u32({2, 2, 1})},
        {"fibonacci", {1, 1, 2, 3, 5, 8, 13, 21, 34}, 15, u32({8, 8, 7, 6, 5, 4, 3, 2, 1})},
        {"fibonacci limit 7", {1, 1, 2, 3, 5, 8, 13, 21, 34}, 7, u32({7, 7, 7, 7, 5, 4, 3, 2, 1})},
        {"19 ones limit 7", std::vector<uint64_t>(19, 1), 7,
         u32({5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const built_code b = build(c.counts, c.limit);
        EXPECT_EQ(b.lengths, c.lengths);
        EXPECT_DOUBLE_EQ(kraft(b.lengths), 1.0);
    }
}

TEST(HuffCodeLengths, ListedBitReversedCodes)
{
    // Lengths {2, 2, 1} give symbol 2 the code 0, and symbols 0 and 1 the codes 10 and 11. Read
    // backwards these are 0, 1 and 3.
    EXPECT_EQ(build({1, 1, 2}, 15).codes, u32({1, 3, 0}));
    // The thirteen 4-bit codes run from 0 to 12, so the first 5-bit code is 13 * 2 = 26, binary
    // 11010. Symbol 0 gets it reversed as 01011, which is 11.
    EXPECT_EQ(build(std::vector<uint64_t>(19, 1), 7).codes,
              u32({11, 27, 7, 23, 0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 15, 31, 3}));
}

TEST(HuffCodeLengths, CompleteFillingCodesEverySymbol)
{
    // No symbol is used, yet all 30 need a code. Two of each length from 2 to 14 take up 1 - 2^-13
    // of the code space, and the four of length 15 fill the remaining 2^-13.
    const built_code b = build(std::vector<uint64_t>(30, 0), 15, fill::complete);
    std::vector<uint32_t> want;
    for (uint32_t l = 2; l <= 14; l++)
        want.insert(want.end(), {l, l});
    want.insert(want.end(), {15, 15, 15, 15});
    EXPECT_EQ(b.lengths, want);
    EXPECT_EQ(b.max_symbol, 29u);
}

TEST(HuffCodeLengths, SemiCompleteFillingSkipsOnlyUnusedLowSymbols)
{
    std::vector<uint64_t> counts(286, 0);
    counts['a'] = 10;
    counts[256] = 1;
    heap_tree ht;
    huff_code codes[286];
    uint32_t bl_count[16];
    // Below 257 only the used symbols enter the heap, here 'a' and 256. From 257 on all 29 symbols
    // enter, used or not, which makes 31 leaves.
    const uint32_t n = init_heap64_semi_complete(&ht, counts.data(), 286, 257);
    EXPECT_EQ(n, 2u + 29u);
    gen_huff_code_lens(&ht, n, bl_count, codes, 286, 15);
    for (int s = 0; s < 286; s++)
        EXPECT_EQ(codes[s].length != 0, s == 'a' || s >= 256) << s;
}

TEST(HuffCodeLengths, SetHuffCodesInRfcOrder)
{
    // Shorter codes come first, and symbols of equal length follow in symbol order: the codes are
    // 10, 0, 110 and 111, stored reversed as 1, 0, 3 and 7. The hand-written bl_count must agree
    // with lens, since the first code of each length follows from it.
    huff_code codes[4] = {};
    const uint32_t lens[4] = {2, 1, 3, 3};
    uint32_t bl_count[16] = {0, 1, 1, 2};
    for (int i = 0; i < 4; i++)
        codes[i].length = lens[i];
    EXPECT_EQ(set_huff_codes(codes, 4, bl_count), 3u);
    const uint32_t want[4] = {1, 0, 3, 7};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(codes[i].code, want[i]) << i;
}

TEST(HuffCodeLengths, DistanceCodesCarryExtraBitCounts)
{
    std::vector<uint32_t> hist(30, 1);
    heap_tree ht;
    huff_code codes[30];
    uint32_t bl_count[16];
    // This goes through the 32-bit counts, whereas build() uses the 64-bit ones.
    const uint32_t n = init_heap32(&ht, hist.data(), 30);
    gen_huff_code_lens(&ht, n, bl_count, codes, 30, 15);
    EXPECT_EQ(set_dist_huff_codes(codes, bl_count), 29u);
    // These are the DEFLATE distance extra bits: none for codes 0 to 3, then code / 2 - 1, so code
    // 4 has 1 and code 29 has 13.
    const uint32_t want[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(codes[i].extra_bit_count, want[i]) << i;
}

// Reversal moves bit i of a length-l code to bit l-1-i and nothing else, for
// every length and bit, and random codes reverse as a bit-by-bit loop says;
// so does every byte in the byte table.
TEST(HuffCodeLengths, BitReverse)
{
    EXPECT_EQ(bit_reverse(0b110, 3), 0b011);
    EXPECT_EQ(bit_reverse(0x7FFE, 15), 0x3FFF);
    // This one reads the same in both directions at the full width of 16 bits.
    EXPECT_EQ(bit_reverse(0x8001, 16), 0x8001);
    for (uint32_t len = 1; len <= 16; len++) {
        EXPECT_EQ(bit_reverse(0, len), 0) << len;
        for (uint32_t i = 0; i < len; i++)
            ASSERT_EQ(bit_reverse(static_cast<uint16_t>(1u << i), len), 1u << (len - 1 - i)) << len << " " << i;
    }
    test_rng rng(16);
    for (int k = 0; k < 2000; k++) {
        const uint32_t len = static_cast<uint32_t>(rng.range(1, 16));
        // The code is cut to len bits, so the expected value, built from those bits alone,
        // describes the whole input.
        const uint16_t code = static_cast<uint16_t>(rng.next() & ((1u << len) - 1));
        uint32_t want = 0;
        for (uint32_t i = 0; i < len; i++)
            want |= ((code >> i) & 1u) << (len - 1 - i);
        ASSERT_EQ(bit_reverse(code, len), want) << len << " " << code;
    }
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t want = 0;
        for (uint32_t i = 0; i < 8; i++)
            want |= ((b >> i) & 1u) << (7 - i);
        ASSERT_EQ(bitrev8[b], want) << b;
    }
}

// Skewed random counts (many zeros, huge ranges): lengths respect the limit,
// the code is complete, and the same counts give the same code twice.
TEST(HuffCodeLengths, RandomCountsGiveCompleteLimitedCodes)
{
    const uint64_t seed = 0xC0DE5EED;
    test_rng rng(seed);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        // Two symbols are the least that can form a complete code, with one bit each.
        const size_t size = rng.range(2, 286);
        std::vector<uint64_t> counts(size);
        for (auto &c : counts) {
            // Kinds 2 and 3 both take the last branch, so about half the counts are powers of two
            // up to 2^40, beyond what 32 bits can hold.
            const uint64_t kind = rng.range(0, 3);
            c = kind == 0 ? 0 : kind == 1 ? rng.range(1, 3) : uint64_t(1) << rng.range(0, 40);
        }
        // The limit changes with round % 3 and the filling with round % 2, so six successive
        // rounds go through all six combinations.
        const uint32_t limit = round % 3 == 0 ? 7 : round % 3 == 1 ? 12 : 15;
        const fill how = round % 2 ? fill::complete : fill::sparse;
        // Seven bits give at most 128 codes, so larger alphabets may not fit. Rounds with this
        // limit keep only sizes up to 64.
        if (size > (1u << limit) / 2 && limit == 7)
            continue;
        const built_code a = build(counts, limit, how);
        const built_code b = build(counts, limit, how);
        EXPECT_EQ(a.lengths, b.lengths);
        EXPECT_EQ(a.codes, b.codes);
        EXPECT_DOUBLE_EQ(kraft(a.lengths), 1.0);
        for (size_t s = 0; s < size; s++) {
            ASSERT_LE(a.lengths[s], limit);
            // In a sparse code a symbol with count zero may still have a length, because padding
            // can add it, so nothing is asserted about such symbols here.
            if (how == fill::complete || counts[s]) {
                ASSERT_NE(a.lengths[s], 0u) << s;
            }
        }
    }
}

// Fibonacci counts make the deepest possible tree (one leaf per level).
TEST(HuffCodeLengths, DeepestTreeIsLimited)
{
    // Without a limit, 66 such counts would put the deepest leaves 65 levels down. The sums still
    // fit 64 bits, and 66 symbols fit the 128 codes of the smallest limit.
    std::vector<uint64_t> fib{1, 1};
    while (fib.size() < 66)
        fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
    for (uint32_t limit : {7u, 12u, 15u}) {
        const built_code b = build(fib, limit);
        EXPECT_DOUBLE_EQ(kraft(b.lengths), 1.0);
        for (size_t s = 0; s < fib.size(); s++)
            ASSERT_TRUE(b.lengths[s] >= 1 && b.lengths[s] <= limit) << s;
        // The counts never decrease with s, so the lengths must never increase. This catches a
        // limiter that lengthens the wrong symbols.
        for (size_t s = 1; s < fib.size(); s++)
            ASSERT_LE(b.lengths[s], b.lengths[s - 1]) << s; // larger counts never get longer codes
    }
}

// The heap-free builder of the block codes against the heap: the same
// lengths, counts per length and codes for every kind of histogram (equal
// counts everywhere, so that every tie rule matters; Fibonacci counts, so
// that the limiter runs; one or no symbol used; 32- and 64-bit counts).
TEST(HuffCodeLengths, SparseBuilderEqualsTheHeap)
{
    const uint64_t seed = 0x5BA125E;
    test_rng rng(seed);
    std::vector<uint64_t> fib{1, 1};
    // Forty terms stop at 102334155, which still fits the 32-bit copy of the counts made below.
    while (fib.size() < 40)
        fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
    for (int round = 0; round < 3000; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        // These are the alphabet sizes of DEFLATE: 19 code-length symbols, 30 distance codes and
        // 286 literal and length codes. The largest gets three rounds in five.
        const uint32_t size = round % 5 == 0 ? 19 : round % 5 == 1 ? 30 : 286;
        std::vector<uint64_t> counts(size, 0);
        const uint64_t kind = rng.range(0, 7);
        const uint64_t used = rng.range(0, size);
        // Draws may hit the same symbol again, so used is only an upper bound on the number of
        // symbols with a count. It can also be 0.
        for (uint64_t k = 0; k < used; k++) {
            const size_t s = rng.range(0, size - 1);
            switch (kind) {
            case 0: counts[s] = 1; break;                                    // all equal
            case 1: counts[s] = rng.range(1, 3); break;                      // many ties
            case 2: counts[s] = fib[rng.range(0, fib.size() - 1)]; break;    // deep trees
            case 3: counts[s] = uint64_t{1} << rng.range(0, 20); break;
            case 4: counts[s] = rng.range(1, 200); break;                    // short blocks
            case 5: counts[s] = rng.range(200, 300); break;                  // either side of 256
            default: counts[s] = rng.range(1, 1u << 17); break;
            }
        }
        // Random draws seldom leave none or exactly one symbol used, so some rounds force these
        // padding cases. Round 0 meets both conditions and ends with the single symbol.
        if (round % 97 == 0)
            std::fill(counts.begin(), counts.end(), 0);
        if (round % 89 == 0) {
            std::fill(counts.begin(), counts.end(), 0);
            counts[rng.range(0, size - 1)] = rng.range(1, 9);
        }
        // DEFLATE sends each code-length code length in 3 bits, so 7 is the largest for the
        // 19-symbol alphabet. The other two alphabets allow 15.
        const uint32_t limit = size == 19 ? 7 : 15;
        // Both count widths run on the same histogram, so any difference comes from the width and
        // not from the data.
        for (bool wide : {false, true}) {
            heap_tree ht;
            std::vector<huff_code> want(size), got(size);
            uint32_t want_bl[16], got_bl[16];
            uint16_t used_syms[286];
            std::vector<uint32_t> c32(counts.begin(), counts.end());
            const uint32_t heap_n = wide ? init_heap64(&ht, counts.data(), size) : init_heap32(&ht, c32.data(), size);
            gen_huff_code_lens(&ht, heap_n, want_bl, want.data(), size, limit);
            const uint32_t want_max = set_huff_codes(want.data(), int(size), want_bl);
            const uint32_t n = wide ? sparse_code_lens(counts.data(), size, limit, got.data(), got_bl, used_syms)
                                    : sparse_code_lens(c32.data(), size, limit, got.data(), got_bl, used_syms);
            ASSERT_EQ(n, heap_n);
            // The heap side assigns codes by walking the whole alphabet, this side by walking only
            // the n entries in used_syms. The two agree only if that list names every coded
            // symbol, including padding.
            const uint32_t got_max = set_used_huff_codes(got.data(), used_syms, n, got_bl);
            EXPECT_EQ(got_max, want_max);
            EXPECT_EQ(std::memcmp(want_bl, got_bl, sizeof want_bl), 0);
            // Comparing the combined field checks code and length at once, also for symbols that
            // have no code.
            for (uint32_t s = 0; s < size; s++)
                ASSERT_EQ(got[s].code_and_length, want[s].code_and_length) << "symbol " << s;
            // Strictly ascending order also rules out duplicates. Canonical codes of equal length
            // are handed out in symbol order, so a list out of order would give different codes.
            for (uint32_t k = 1; k < n; k++)
                ASSERT_LT(used_syms[k - 1], used_syms[k]);
        }
    }
}

// ---- run-length tokens ----

std::vector<std::pair<int, int>> tokens_of(const std::vector<rl_code> &t)
{
    // Pairs of plain integers can be compared with a braced list, and gtest can print them when a
    // test fails.
    std::vector<std::pair<int, int>> v;
    for (const rl_code &c : t)
        v.emplace_back(c.code, c.extra_bits);
    return v;
}

// The run-length coder that starts from the non-zero positions gives the
// tokens and counts of the plain one: zero runs of every length (past 138
// and 276 too), equal non-zero runs of every length, runs at both ends.
TEST(HuffHeader, SparseRunLengthCodingEqualsThePlainOne)
{
    const uint64_t seed = 0x5EED5;
    test_rng rng(seed);
    for (int round = 0; round < 2000; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        // 316 is 286 + 30, the most lengths that a literal code and a distance code have together.
        const uint32_t n = static_cast<uint32_t>(rng.range(1, 316));
        std::vector<uint16_t> codes;
        while (codes.size() < n) {
            // One run in three is zeros. Every third round draws the other lengths from 1 and 2
            // only, so neighbouring runs often have the same length and merge into longer ones.
            const uint16_t len = rng.range(0, 2) == 0 ? 0 : static_cast<uint16_t>(rng.range(1, round % 3 ? 15 : 2));
            // One run in five may be up to 300 long, which takes zeros past one and two full
            // 138-runs. The loop below cuts the last run off at n.
            const uint64_t run = rng.range(0, 4) == 0 ? rng.range(1, 300) : rng.range(1, 9);
            for (uint64_t k = 0; k < run && codes.size() < n; k++)
                codes.push_back(len);
        }
        // Every length non-zero: runs of one (the most tokens) or one run.
        if (round % 50 == 0)
            for (uint32_t i = 0; i < n; i++)
                codes[i] = static_cast<uint16_t>(round % 100 == 0 ? 1 + i % 2 : 7);
        // The sparse coder gets these positions in ascending order together with n. Without n it
        // could not know how many zeros follow the last non-zero length.
        std::vector<uint32_t> nonzero;
        for (uint32_t i = 0; i < n; i++)
            if (codes[i] != 0)
                nonzero.push_back(i);
        uint64_t want_counts[19] = {}, got_counts[19] = {};
        // The sparse coder may write past its tokens, but only into the
        // slack it asks for: marked entries behind the slack stay as they were.
        constexpr rl_code mark{0xEE, 0xEE};
        // The 8 extra entries keep some marks to check even if the tokens fill all of
        // MAX_HDR_CODES and the slack is used up.
        std::vector<rl_code> want(MAX_HDR_CODES), got(MAX_HDR_CODES + RL_TOKEN_SLACK + 8, mark);
        const uint32_t nw = rl_encode(codes.data(), n, want_counts, want.data());
        const uint32_t ng = rl_encode_sparse(codes.data(), nonzero.data(), static_cast<uint32_t>(nonzero.size()), n,
                                             got_counts, got.data());
        for (uint32_t k = ng + RL_TOKEN_SLACK; k < got.size(); k++)
            ASSERT_EQ(got[k].code, mark.code) << "written past the slack at " << k;
        // The arrays are cut to their token counts only now, because the check above still needed
        // the marks behind them.
        want.resize(nw);
        got.resize(ng);
        ASSERT_EQ(tokens_of(got), tokens_of(want));
        ASSERT_EQ(std::memcmp(got_counts, want_counts, sizeof got_counts), 0);
    }
}

TEST(HuffHeader, WriteRlRuns)
{
    using tv = std::vector<std::pair<int, int>>;
    // Token 16 repeats the previous length 3 to 6 times, so a non-zero run has to start with the
    // length itself: a run of 10 is 1 + 6 + 3. Tokens 17 and 18 stand for 3 to 10 and 11 to 138
    // zeros and need no such start. The extra value is the count minus the minimum, so 138 zeros
    // are {18, 127}. Remainders of one or two are written out singly.
    const struct {
        uint16_t len;
        uint32_t run;
        tv want;
    } cases[] = {
        {5, 1, {{5, 0}}},
        {5, 3, {{5, 0}, {5, 0}, {5, 0}}},
        {5, 4, {{5, 0}, {16, 0}}},
        {5, 7, {{5, 0}, {16, 3}}},
        {5, 8, {{5, 0}, {16, 3}, {5, 0}}},
        {5, 9, {{5, 0}, {16, 3}, {5, 0}, {5, 0}}},
        {5, 10, {{5, 0}, {16, 3}, {16, 0}}},
        {0, 1, {{0, 0}}},
        {0, 2, {{0, 0}, {0, 0}}},
        {0, 3, {{17, 0}}},
        {0, 10, {{17, 7}}},
        {0, 11, {{18, 0}}},
        {0, 138, {{18, 127}}},
        {0, 139, {{18, 127}, {0, 0}}},
        {0, 140, {{18, 127}, {0, 0}, {0, 0}}},
        {0, 149, {{18, 127}, {18, 0}}},
        {0, 276, {{18, 127}, {18, 127}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("len " + std::to_string(c.len) + " run " + std::to_string(c.run));
        std::vector<rl_code> out(MAX_HDR_CODES);
        uint64_t counts[19] = {};
        const rl_code *end = write_rl(out.data(), c.len, c.run, counts);
        // The return value points one past the last token, and the distance from the start is the
        // token count.
        out.resize(size_t(end - out.data()));
        EXPECT_EQ(tokens_of(out), c.want);
        uint64_t want_counts[19] = {};
        for (const auto &t : c.want)
            want_counts[t.first]++;
        EXPECT_EQ(0, std::memcmp(counts, want_counts, sizeof counts));
    }
}

TEST(HuffHeader, LongNonZeroRunAcrossBothCodes)
{
    // The run is coded as one sequence, with no break where the literal lengths end and the
    // distance lengths begin: 1 + 52 * 6 + 3 = 316.
    std::vector<uint16_t> seq(316, 8);
    std::vector<rl_code> out(MAX_HDR_CODES);
    uint64_t counts[19] = {};
    out.resize(rl_encode(seq.data(), 316, counts, out.data()));
    std::vector<std::pair<int, int>> want{{8, 0}};
    want.insert(want.end(), 52, {16, 3});
    want.push_back({16, 0});
    EXPECT_EQ(tokens_of(out), want);
    EXPECT_EQ(counts[8], 1u);
    EXPECT_EQ(counts[16], 53u);
}

// ---- the 99-bit header ----

struct small_header {
    std::vector<uint16_t> seq;
    std::vector<rl_code> tokens;
    uint64_t counts[19] = {};

    small_header()
    {
        // 257 literal lengths, symbols 0 to 256, are followed directly by two distance lengths.
        // Distance code 0 therefore sits at index 257.
        seq.assign(257 + 2, 0);
        seq[97] = 1;
        seq[256] = 1;
        seq[257] = seq[258] = 1; // distance codes 0 and 1
        tokens.resize(MAX_HDR_CODES);
        tokens.resize(rl_encode(seq.data(), uint32_t(seq.size()), counts, tokens.data()));
    }
    // Returns the header followed by a two-symbol body. The header length that create_header
    // reports goes to *bits and covers neither the pending bits nor the body.
    bytes write(uint32_t end_of_block, uint32_t pending_bits, int *bits)
    {
        bytes buf(400, 0);
        BitBuf2 bb;
        init(&bb);
        set_buf(&bb, buf.data(), uint32_t(buf.size()));
        if (pending_bits)
            write_bits(&bb, 0b10101, pending_bits);
        *bits = create_header(&bb, tokens.data(), uint32_t(tokens.size()), counts, 0, 1, end_of_block);
        // literal 97 then end of block: codes 0 and 1, one bit each
        write_bits(&bb, 0b10, 2);
        // The last bits have to reach the buffer before its used size is read, or the tail of the
        // block would be cut off.
        flush(&bb);
        buf.resize(buffer_used(&bb));
        return buf;
    }
};

TEST(HuffHeader, ListedNinetyNineBitHeader)
{
    small_header h;
    // The 97 zeros before the literal are 11 + 86. The 158 zeros up to symbol 256 split into 138
    // and 20, hence extras 127 and 9. The last three ones are too few for a repeat token after the
    // first.
    EXPECT_EQ(tokens_of(h.tokens), (std::vector<std::pair<int, int>>{
                                       {18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {1, 0}, {1, 0}}));
    int bits = 0;
    const bytes b = h.write(1, 0, &bits);
    // 3 bits of block header, 14 of counts and 18 * 3 of code-length code lengths make 71. Seven
    // 1-bit tokens and three 7-bit extras add 28.
    EXPECT_EQ(bits, 99);
    const bytes want{0x05, 0xc1, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0x56, 0xff, 0x13};
    // 99 header bits and 2 body bits take 13 bytes. The check must stop the test on failure, since
    // the lines below read up to b[12].
    ASSERT_GE(b.size(), 13u);
    EXPECT_EQ(bytes(b.begin(), b.begin() + 12), want);
    EXPECT_EQ(b[12] & 7, 0); // the header's last 3 bits
    bytes out;
    ASSERT_TRUE(zlib_decode(b, zwrap::raw, &out));
    EXPECT_EQ(out, bytes{97});

    const decoded_header d = decode_block_header(b.data(), b.size());
    ASSERT_TRUE(d.ok);
    // 14 + 4 = 18 lengths are sent, because symbol 1 stands next to last in the DEFLATE sending
    // order.
    EXPECT_EQ(d.hclen, 14u);
    EXPECT_EQ(d.cl_lengths[1], 1);
    EXPECT_EQ(d.cl_lengths[18], 1);

    const bytes nonfinal = h.write(0, 0, &bits);
    EXPECT_EQ(bits, 99);
    // The final flag is the lowest bit of the first byte, so 0x05 becomes 0x04 and every later
    // byte stays the same.
    EXPECT_EQ(nonfinal[0], 0x04);
    EXPECT_TRUE(std::equal(b.begin() + 1, b.end(), nonfinal.begin() + 1));
}

TEST(HuffHeader, StartsAtThePendingBitPosition)
{
    small_header h;
    int bits = 0;
    const bytes aligned = h.write(1, 0, &bits);
    const bytes shifted = h.write(1, 5, &bits);
    EXPECT_EQ(bits, 99);
    // The five bits written earlier must survive below the header in the first byte.
    EXPECT_EQ(shifted[0] & 0x1F, 0b10101);
    const decoded_header d = decode_block_header(shifted.data(), shifted.size(), 5);
    ASSERT_TRUE(d.ok);
    // The reported length leaves out the pending bits, while the reader's end position counts from
    // the start of the buffer.
    EXPECT_EQ(d.end_bit, 5u + 99u);
    // Same bits, five places later.
    for (size_t i = 0; i < 99 + 2; i++)
        ASSERT_EQ((aligned[i / 8] >> (i % 8)) & 1, (shifted[(i + 5) / 8] >> ((i + 5) % 8)) & 1) << i;
}

// Headers for random codes decode to the lengths they were made from.
TEST(HuffHeader, RandomHeadersDecodeToTheirLengths)
{
    const uint64_t seed = 0x4EADE125;
    test_rng rng(seed);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        std::vector<uint64_t> ll(286), d(30);
        // The share of zero counts is fixed per round, from none up to four in five, so both dense
        // and sparse codes occur.
        const uint64_t zero_odds = rng.range(0, 4);
        for (auto &c : ll)
            c = rng.range(0, 4) < zero_odds ? 0 : rng.range(1, 1000);
        for (auto &c : d)
            c = rng.range(0, 4) < zero_odds ? 0 : rng.range(1, 1000);
        // The end-of-block symbol is always used, so max_ll is at least 256 and the subtraction
        // max_ll - 256 below cannot wrap.
        ll[256] = 1;
        const built_code a = build(ll, 15), b = build(d, 15);
        const uint32_t max_ll = a.max_symbol, max_d = b.max_symbol;
        std::vector<uint16_t> seq;
        // Lengths after the highest coded symbol are left out. The distance lengths follow in the
        // same sequence, so a repeat token may span both codes.
        for (uint32_t s = 0; s <= max_ll; s++)
            seq.push_back(uint16_t(a.lengths[s]));
        for (uint32_t s = 0; s <= max_d; s++)
            seq.push_back(uint16_t(b.lengths[s]));
        std::vector<rl_code> tokens(MAX_HDR_CODES);
        uint64_t counts[19] = {};
        tokens.resize(rl_encode(seq.data(), uint32_t(seq.size()), counts, tokens.data()));
        bytes buf(400, 0);
        BitBuf2 bb;
        init(&bb);
        set_buf(&bb, buf.data(), uint32_t(buf.size()));
        // DEFLATE stores the literal count minus 257 and the distance count minus 1. With max_ll +
        // 1 and max_d + 1 lengths these are max_ll - 256 and max_d.
        const int bits = create_header(&bb, tokens.data(), uint32_t(tokens.size()), counts, max_ll - 256,
                                       max_d, round & 1);
        flush(&bb);
        const decoded_header h = decode_block_header(buf.data(), buf.size());
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.bfinal, uint32_t(round & 1));
        EXPECT_EQ(int(h.end_bit), bits);
        // The sizes must match before the loops below index the decoded lengths.
        ASSERT_EQ(h.ll.size(), max_ll + 1);
        ASSERT_EQ(h.dist.size(), max_d + 1);
        for (uint32_t s = 0; s <= max_ll; s++)
            ASSERT_EQ(h.ll[s], a.lengths[s]) << s;
        for (uint32_t s = 0; s <= max_d; s++)
            ASSERT_EQ(h.dist[s], b.lengths[s]) << s;
        // Trailing zero code-length code lengths are not sent (but 4 always are).
        if (h.hclen > 0) {
            // hclen + 4 lengths are sent, so hclen + 3 is the index of the last one in sending
            // order.
            EXPECT_NE(h.cl_lengths[tcl_order[h.hclen + 3]], 0);
        }
    }
}

} // namespace
