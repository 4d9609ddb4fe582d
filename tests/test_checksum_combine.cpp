// SPDX-License-Identifier: MIT
// Joining checksums of pieces: crc32_gzip_refl_combine and
// vexa_adler32_combine against whole-buffer checksums, zlib's combine
// functions for lengths no buffer here could hold, and one direct
// computation over more than 4 GiB.
#include <gtest/gtest.h>
#include <zlib.h>

#include "crc.h"
#include "test_support.h"

namespace {

// ---- pieces of a real buffer ----

TEST(ChecksumCombine, RandomSplitsEqualTheWholeBuffer)
{
    const bytes data = random_bytes(300000, 21);
    const uint32_t whole_crc = crc32_gzip_refl(0, data.data(), data.size());
    const uint32_t whole_adler = vexa_adler32(1, data.data(), data.size());
    const uint64_t seed = 22;
    test_rng r(seed);
    for (int round = 0; round < 40; round++) {
        // Pieces of 0 bytes up to the whole buffer, joined left to right.
        uint32_t crc = 0, adler = 1;
        size_t pos = 0;
        while (pos < data.size()) {
            const size_t n = std::min<size_t>(data.size() - pos, round < 20 ? r.range(0, 70000) : r.range(0, 40));
            crc = crc32_gzip_refl_combine(crc, crc32_gzip_refl(0, data.data() + pos, n), n);
            adler = vexa_adler32_combine(adler, vexa_adler32(1, data.data() + pos, n), n);
            pos += n;
        }
        EXPECT_EQ(crc, whole_crc) << "seed " << seed << " round " << round;
        EXPECT_EQ(adler, whole_adler) << "seed " << seed << " round " << round;
    }
}

TEST(ChecksumCombine, EveryCutOfAShortBuffer)
{
    const bytes data = binary_bytes(600, 5);
    const uint32_t whole_crc = crc32_gzip_refl(0, data.data(), data.size());
    const uint32_t whole_adler = vexa_adler32(1, data.data(), data.size());
    for (size_t cut = 0; cut <= data.size(); cut++) {
        const size_t n2 = data.size() - cut;
        EXPECT_EQ(crc32_gzip_refl_combine(crc32_gzip_refl(0, data.data(), cut),
                                          crc32_gzip_refl(0, data.data() + cut, n2), n2),
                  whole_crc)
            << cut;
        EXPECT_EQ(vexa_adler32_combine(vexa_adler32(1, data.data(), cut), vexa_adler32(1, data.data() + cut, n2), n2),
                  whole_adler)
            << cut;
    }
}

TEST(ChecksumCombine, EmptySecondPieceKeepsTheFirst)
{
    for (const uint32_t v : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu, 0xFFF0FFF0u}) {
        EXPECT_EQ(crc32_gzip_refl_combine(v, 0, 0), v);
        // Adler-32 values are reduced modulo 65521 in both halves.
        const uint32_t reduced = ((v >> 16) % 65521) << 16 | (v & 0xFFFF) % 65521;
        EXPECT_EQ(vexa_adler32_combine(v, 1, 0), reduced);
    }
    // An empty first piece: the result is the second piece's value.
    const uint8_t text[] = "123456789";
    EXPECT_EQ(crc32_gzip_refl_combine(0, 0xCBF43926u, 9), 0xCBF43926u);
    EXPECT_EQ(vexa_adler32_combine(1, vexa_adler32(1, text, 9), 9), 0x091E01DEu);
}

// ---- lengths beyond any buffer ----

TEST(ChecksumCombine, LongSecondPiecesMatchZlib)
{
    // zlib's combine functions take a signed 64-bit length.
    const uint64_t seed = 23;
    test_rng r(seed);
    std::vector<uint64_t> lens = {1, 2, 3, 65520, 65521, 65522, uint64_t{1} << 31, (uint64_t{1} << 32) - 1,
                                  uint64_t{1} << 32, (uint64_t{1} << 32) + 1, uint64_t{5} << 32,
                                  (uint64_t{1} << 63) - 1};
    for (int i = 0; i < 200; i++)
        lens.push_back(r.next() >> r.range(1, 63));
    for (const uint64_t len : lens) {
        const auto c1 = static_cast<uint32_t>(r.next()), c2 = static_cast<uint32_t>(r.next());
        // Adler halves as a real checksum has them: below 65521.
        const auto a1 = static_cast<uint32_t>(r.range(0, 65520) << 16 | r.range(0, 65520));
        const auto a2 = static_cast<uint32_t>(r.range(0, 65520) << 16 | r.range(0, 65520));
        const auto zlen = static_cast<z_off64_t>(len);
        EXPECT_EQ(crc32_gzip_refl_combine(c1, c2, len), crc32_combine64(c1, c2, zlen)) << len << " seed " << seed;
        EXPECT_EQ(vexa_adler32_combine(a1, a2, len), adler32_combine64(a1, a2, zlen)) << len << " seed " << seed;
    }
}

TEST(ChecksumCombine, JoiningIsAssociativeForHugeLengths)
{
    // (A B) C = A (B C), with B and C far beyond 2^32 bytes: exercises every
    // power of the table without zlib.
    const uint64_t seed = 24;
    test_rng r(seed);
    for (int i = 0; i < 100; i++) {
        const auto a = static_cast<uint32_t>(r.next()), b = static_cast<uint32_t>(r.next()),
                   c = static_cast<uint32_t>(r.next());
        const uint64_t lb = r.next() >> 2, lc = r.next() >> 2;
        EXPECT_EQ(crc32_gzip_refl_combine(crc32_gzip_refl_combine(a, b, lb), c, lc),
                  crc32_gzip_refl_combine(a, crc32_gzip_refl_combine(b, c, lc), lb + lc))
            << "seed " << seed << " i " << i;
    }
}

TEST(ChecksumCombine, DirectComputationOverMoreThan4GiB)
{
    // The checksum of a 1 MiB block repeated past 2^32 bytes, computed by the
    // running checksum and by joining: both length arguments are 64-bit.
    const bytes block = random_bytes(1 << 20, 25);
    const uint64_t reps = 4097, tail = 12345;
    const uint64_t len = reps * block.size() + tail;
    static_assert(4097ull << 20 > 1ull << 32);
    uint32_t run_crc = 0, run_adler = 1;
    for (uint64_t i = 0; i < reps; i++) {
        run_crc = crc32_gzip_refl(run_crc, block.data(), block.size());
        run_adler = vexa_adler32(run_adler, block.data(), block.size());
    }
    run_crc = crc32_gzip_refl(run_crc, block.data(), tail);
    run_adler = vexa_adler32(run_adler, block.data(), tail);

    // The same bytes as one piece ("a" = the first byte) and the rest.
    const uint32_t crc_a = crc32_gzip_refl(0, block.data(), 1), adler_a = vexa_adler32(1, block.data(), 1);
    // crc of the rest from scratch: block[1..] then the repeats.
    uint32_t rest_crc = crc32_gzip_refl(0, block.data() + 1, block.size() - 1);
    uint32_t rest_adler = vexa_adler32(1, block.data() + 1, block.size() - 1);
    const uint32_t block_crc = crc32_gzip_refl(0, block.data(), block.size());
    const uint32_t block_adler = vexa_adler32(1, block.data(), block.size());
    for (uint64_t i = 1; i < reps; i++) {
        rest_crc = crc32_gzip_refl_combine(rest_crc, block_crc, block.size());
        rest_adler = vexa_adler32_combine(rest_adler, block_adler, block.size());
    }
    rest_crc = crc32_gzip_refl_combine(rest_crc, crc32_gzip_refl(0, block.data(), tail), tail);
    rest_adler = vexa_adler32_combine(rest_adler, vexa_adler32(1, block.data(), tail), tail);

    EXPECT_EQ(crc32_gzip_refl_combine(crc_a, rest_crc, len - 1), run_crc);
    EXPECT_EQ(vexa_adler32_combine(adler_a, rest_adler, len - 1), run_adler);
}

} // namespace
