// SPDX-License-Identifier: MIT
// Checksum vectors, split computations and the A-minus-one conversions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "cpu_dispatch.h"
#include "crc.h"
#include "tarvo_checksums.h"
#include "test_support.h"

namespace {

struct vector_case {
    const char *text;
    uint32_t crc32;
    uint32_t adler32;
};

// The "a" row can be worked by hand: the low half is 1 + 97 = 98 and the high half 0 + 98 = 98, so
// Adler-32 is 0x00620062. The empty row holds the start values, CRC 0 and Adler 1.
const vector_case vectors[] = {
    {"", 0x00000000u, 0x00000001u},
    {"a", 0xE8B7BE43u, 0x00620062u},
    {"123456789", 0xCBF43926u, 0x091E01DEu},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u, 0x5BDC0FDAu},
};

TEST(Checksums, KnownVectors)
{
    for (const auto &v : vectors) {
        const auto *p = reinterpret_cast<const uint8_t *>(v.text);
        const uint64_t n = strlen(v.text);
        EXPECT_EQ(crc32_gzip_refl(0, p, n), v.crc32) << v.text;
        EXPECT_EQ(vexa_adler32(1, p, n), v.adler32) << v.text;
        // The A-minus-one form starts at 0 where plain Adler-32 starts at 1, so the table value is
        // converted before comparing: for "a" both sides are 0x00620061.
        EXPECT_EQ(vexa_adler32_bam1(0, p, n), adler_to_am1(v.adler32)) << v.text;
    }
}

TEST(Checksums, SplitEqualsWholeAndMatchesZlib)
{
    const bytes data = random_bytes(200000, 7);
    const uint32_t whole_crc = crc32_gzip_refl(0, data.data(), data.size());
    const uint32_t whole_adler = vexa_adler32(1, data.data(), data.size());
    // zlib anchors the whole-buffer values here; the split rounds below are compared only with
    // those.
    EXPECT_EQ(whole_crc, crc32(0, data.data(), static_cast<uInt>(data.size())));
    EXPECT_EQ(whole_adler, adler32(1, data.data(), static_cast<uInt>(data.size())));
    test_rng r(11);
    for (int round = 0; round < 20; round++) {
        uint32_t c = 0, a = 1, am1 = 0;
        size_t pos = 0;
        while (pos < data.size()) {
            // A draw of 0 makes an empty piece: pos stays put and the running values must pass
            // through unchanged. The minimum trims the last piece to the end of the buffer.
            const size_t n = std::min<size_t>(data.size() - pos, r.range(0, 9000));
            c = crc32_gzip_refl(c, data.data() + pos, n);
            a = vexa_adler32(a, data.data() + pos, n);
            am1 = vexa_adler32_bam1(am1, data.data() + pos, n);
            pos += n;
        }
        EXPECT_EQ(c, whole_crc);
        EXPECT_EQ(a, whole_adler);
        EXPECT_EQ(adler_from_am1(am1), whole_adler);
    }
}

TEST(Checksums, ZeroLengthKeepsSeed)
{
    EXPECT_EQ(crc32_gzip_refl(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(vexa_adler32(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Checksums, AMinusOneEdges)
{
    // The low half counts modulo 65521, so taking 1 from 0 wraps to 65520, which is 0xFFF0. The
    // high half stays as it is.
    EXPECT_EQ(adler_to_am1(0x00010000u), 0x0001FFF0u); // low 0 -> 65520
    EXPECT_EQ(adler_from_am1(0x0001FFF0u), 0x00010000u);
    EXPECT_EQ(adler_to_am1(0x00020001u), 0x00020000u);
    EXPECT_EQ(adler_from_am1(0x00020000u), 0x00020001u);
    EXPECT_EQ(adler_from_am1(0), 1u); // a zeroed record is the start value
    // An update across a low half of 65520 in A-minus-one form.
    const uint8_t byte = 0;
    // A zero byte leaves A at 0 and B at 5. In the other form B must grow by 65520 + 1 = 65521,
    // which reduces to nothing, so both sides are 0x0005FFF0.
    EXPECT_EQ(vexa_adler32_bam1(0x0005FFF0u, &byte, 1), adler_to_am1(vexa_adler32(0x00050000u, &byte, 1)));
}

// Lengths above 2^28 exercise the 64-bit length and the periodic reduction.
TEST(Checksums, LongInputs)
{
    const size_t n = (size_t{1} << 28) + 12345;
    bytes big(n);
    for (size_t i = 0; i < n; i++)
        big[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    EXPECT_EQ(crc32_gzip_refl(0, big.data(), n), crc32_z(0, big.data(), n));
    EXPECT_EQ(vexa_adler32(1, big.data(), n), adler32_z(1, big.data(), n));
}

// Every processor kernel against its portable twin, at every length and
// alignment that changes its path (fold loops, tails, short inputs).
TEST(Checksums, KernelsMatchPortable)
{
    using fn = uint32_t (*)(uint32_t, const uint8_t *, uint64_t);
    // fast may be called only when present is true: instructions the processor lacks would end the
    // whole test process.
    struct kernel {
        const char *name;
        fn fast;
        fn base;
        bool present;
    };
    // Each kernel by the feature set that chooses it.
    const kernel kernels[] = {
        {"crc32 pclmul", kernels_for(CPU_SSE42).crc32, crc32_gzip_refl_base, cpu_has(CPU_SSE42)},
        {"crc32 vpclmul256", kernels_for(CPU_AVX2).crc32, crc32_gzip_refl_base, cpu_has(CPU_AVX2)},
        {"crc32 vpclmul", kernels_for(CPU_AVX512).crc32, crc32_gzip_refl_base, cpu_has(CPU_AVX512)},
        {"adler32 avx2", kernels_for(CPU_AVX2).adler32, vexa_adler32_base, cpu_has(CPU_AVX2)},
        {"adler32 avx512", kernels_for(CPU_AVX512).adler32, vexa_adler32_base, cpu_has(CPU_AVX512)},
        {"adler32 avx512 vnni", kernels_for(CPU_AVX512_VNNI).adler32, vexa_adler32_base, cpu_has(CPU_AVX512_VNNI)},
    };
    const bytes data = random_bytes(70000, 3);
    const bytes ones(70000, 0xFF); // largest sums: overflow of the vector lanes would show
    test_rng r(5);
    std::string missing;
    for (const auto &k : kernels) {
        if (!k.present) {
            missing += missing.empty() ? k.name : std::string(", ") + k.name;
            continue;
        }
        for (const bytes *src : {&data, &ones}) {
            for (size_t len = 0; len < 1100; len++) {
                // Ties the start offset to the length, so alignment varies without another loop:
                // length 64 starts at offset 12, length 128 at 11.
                const size_t off = len % 13;
                // Multiplying by 65537 copies a value below 65521 into both halves, as 5 becomes
                // 0x00050005. Both halves are then valid Adler-32 sums, and the largest seed is
                // 0xFFF0FFF0.
                const uint32_t seed = static_cast<uint32_t>(r.next()) % 65521 * 65537 % 0xFFF10000u;
                ASSERT_EQ(k.fast(seed, src->data() + off, len), k.base(seed, src->data() + off, len))
                    << k.name << " len " << len;
            }
            // 5552 is the most bytes the Adler-32 sums can take in 32 bits before they must be
            // reduced, so the lengths sit on it, beside it and at twice it. They start at offset
            // 0, as 69999 bytes nearly fill the buffer.
            for (size_t len : {5551u, 5552u, 5553u, 11104u, 65536u, 69999u}) {
                ASSERT_EQ(k.fast(1, src->data(), len), k.base(1, src->data(), len)) << k.name << " len " << len;
            }
        }
    }
    // The kernels present were checked; the run still shows what was not.
    if (!missing.empty())
        GTEST_SKIP() << "not supported by this processor: " << missing;
}

} // namespace
