// SPDX-License-Identifier: MIT
// Hash functions of the match finders and the hashing of history blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "huffman.h"
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"
#include "test_support.h"

namespace {

// Bit-at-a-time CRC-32C, the textbook form, as the reference.
uint32_t crc32c_bitwise(uint32_t crc, const uint8_t *p, size_t n)
{
    // The register is used as given and returned as is, with no inversion on either side, so
    // callers add the ~ where they want the standard CRC. Each byte enters at the low end because
    // 0x82F63B78 is the bit-reversed polynomial and the shift goes right.
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
}

uint32_t word_of(const uint8_t *p) { return load_le_u32(p); }

TEST(HashCrc, ReferenceMatchesCastagnoliCheckValue)
{
    const char *check = "123456789";
    EXPECT_EQ(~crc32c_bitwise(~0u, reinterpret_cast<const uint8_t *>(check), 9), 0xE3069283u);
}

TEST(HashCrc, BothPathsEqualOneCrc32cStepFromZero)
{
    // Zero, single bits around the byte borders and all ones come first, so that they are tested
    // whatever the generator yields.
    std::vector<uint32_t> words = {0, 1, 0x80, 0xFF, 0x100, 0x80000000u, 0xFFFFFFFFu, 0x61626364u};
    test_rng rng(1);
    for (int i = 0; i < 20000; i++)
        words.push_back(static_cast<uint32_t>(rng.next()));
    // The instruction path may run only where the CPU reports SSE4.2. The portable comparison
    // needs no such guard.
    const bool hw = cpu_has(CPU_SSE42);
    for (uint32_t w : words) {
        uint8_t b[4];
        store_le_u32(b, w);
        const uint32_t ref = crc32c_bitwise(0, b, 4);
        ASSERT_EQ(compute_hash_crc(w), ref) << std::hex << w;
        ASSERT_EQ(compute_hash_crc(w), ref) << std::hex << w;
#ifdef TARVO_HAS_SSE42_PATH
        if (hw) {
            ASSERT_EQ(compute_hash_crc_sse42(w), ref) << std::hex << w;
            ASSERT_EQ(crc_hash_sse42::hash(w), ref) << std::hex << w;
        }
#endif
    }
    // With 4 bytes the accumulator is folded into the data, so the standard
    // CRC-32C of a 4-byte string follows from the step: ~step(w ^ ~0).
    const uint8_t four[4] = {0, 0, 0, 0};
    // The four zero bytes load as 0, so the call hashes 0xFFFFFFFF. Starting the reference from ~0
    // over zero bytes gives the same register, since the start value is simply XORed into the
    // data.
    EXPECT_EQ(~compute_hash_crc(~word_of(four)), ~crc32c_bitwise(~0u, four, 4));
    if (!hw)
        GTEST_SKIP() << "no CRC-32C instruction: only the portable path was checked";
}

TEST(HashMad, SignedHalvesAndWrap)
{
    // Split into signed 16-bit halves, 0xFFFFFFFF is -1 and -1, and 0x80007FFF is -32768 above
    // 32767, so both ends of the range are covered.
    const struct {
        uint32_t w, expected;
    } cases[] = {
        {0, 0},
        {1, 0x02326E48u},
        {0x64636261u, 0x1F810D46u},
        {0xFFFFFFFFu, 0x0BDA212Cu},
        {0x80007FFFu, 0xED624244u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compute_hash_mad(c.w), c.expected) << std::hex << c.w;
}

// ---- block hashing ----

using block_hash_fn = void (*)(uint16_t *, uint32_t, uint32_t, const uint8_t *, uint32_t);

void hash_crc_portable(uint16_t *t, uint32_t m, uint32_t c, const uint8_t *d, uint32_t n)
{
    kernels_for(CPU_PORTABLE).hash_crc_01(t, m, c, d, n);
}
void hash_crc_sse42(uint16_t *t, uint32_t m, uint32_t c, const uint8_t *d, uint32_t n)
{
    kernels_for(CPU_SSE42).hash_crc_01(t, m, c, d, n);
}

// Pairs a block hasher with the one-word hash that says which slot each of its entries must land
// in.
struct block_hash_case {
    const char *name;
    block_hash_fn fn;
    uint32_t (*hash)(uint32_t);
};

uint32_t crc_ref(uint32_t w) { return compute_hash_crc(w); }
uint32_t mad_ref(uint32_t w) { return compute_hash_mad(w); }

const block_hash_case block_cases[] = {
    {"crc portable", hash_crc_portable, crc_ref},
    {"crc sse42", hash_crc_sse42, crc_ref},
    {"crc automatic", vexa_deflate_hash_crc_01, crc_ref},
    {"mad", vexa_deflate_hash_mad_base, mad_ref},
};

// What the table must hold: the last position entered under each hash.
std::vector<uint16_t> expected_table(const block_hash_case &c, uint32_t mask, uint32_t current,
                                     const bytes &dict)
{
    // 0xFFFF marks a slot that was never written. The positions used in these tests never reach
    // that value, so an entry cannot be mistaken for an empty slot.
    std::vector<uint16_t> t(32768, 0xFFFF);
    // Writing k + 4 on the left keeps inputs shorter than 4 bytes from wrapping the unsigned size.
    // Ascending k lets a later word overwrite an earlier one in the same slot.
    for (size_t k = 0; k + 4 <= dict.size(); k++)
        t[c.hash(word_of(&dict[k])) & mask] =
            static_cast<uint16_t>(current - dict.size() + k);
    return t;
}

TEST(HashBlock, ShortBlocksAndWrapBelowZero)
{
    for (const auto &c : block_cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> t(32768, 0xFFFF);
        const bytes three = {1, 2, 3};
        c.fn(t.data(), 32767, 5000, three.data(), 3);
        EXPECT_EQ(t, std::vector<uint16_t>(32768, 0xFFFF)) << "3 bytes enter nothing";

        const bytes four = {9, 8, 7, 6};
        // The block ends at position 5000, so its only word starts at 5000 - 4 = 4996.
        c.fn(t.data(), 32767, 5000, four.data(), 4);
        size_t filled = 0;
        for (uint16_t v : t)
            filled += v != 0xFFFF;
        EXPECT_EQ(filled, 1u);
        EXPECT_EQ(t[c.hash(word_of(four.data())) & 32767], 4996);

        // 100 bytes ending at position 0 lie at -100..-1.
        const bytes dict = random_bytes(100, 3);
        // The four-byte call above left an entry behind, which would show up in the full table
        // comparison.
        std::fill(t.begin(), t.end(), 0xFFFF);
        c.fn(t.data(), 32767, 0, dict.data(), 100);
        EXPECT_EQ(t, expected_table(c, 32767, 0, dict));
        // -100 is stored as 65436 and -4 as 65532. The lookup of the first word also relies on no
        // later word of this block falling into its slot. For the distance, (0 - 1 - 65436) &
        // 0xFFFF is 99, plus 1 is 100.
        EXPECT_EQ(t[c.hash(word_of(&dict[0])) & 32767], static_cast<uint16_t>(-100));
        EXPECT_EQ(t[c.hash(word_of(&dict[96])) & 32767], static_cast<uint16_t>(-4));
        // A finder at position 0 turns the oldest entry into distance 100.
        EXPECT_EQ(((0u - 1 - t[c.hash(word_of(&dict[0])) & 32767]) & 0xFFFF) + 1, 100u);
    }
}

TEST(HashBlock, LastOccurrenceWinsAndMaskIsApplied)
{
    // 300 bytes that repeat with period 6 hold only six different words, so nearly every entry
    // overwrites an older one.
    bytes dict;
    for (int r = 0; r < 50; r++)
        for (uint8_t b : {'a', 'b', 'c', 'd', 'e', 'f'})
            dict.push_back(b);
    const bytes noise = text_bytes(20000, 4);
    for (const auto &c : block_cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> t(32768, 0xFFFF);
        // The block starts at 1000 - 300 = 700 and the last "abcd" is at offset 294, which gives
        // 994.
        c.fn(t.data(), 8191, 1000, dict.data(), static_cast<uint32_t>(dict.size()));
        // "abcd" last starts 6 bytes before the end.
        const uint32_t last_abcd = 1000 - 6;
        EXPECT_EQ(t[c.hash(word_of(dict.data())) & 8191], last_abcd);
        for (size_t i = 8192; i < t.size(); i++)
            ASSERT_EQ(t[i], 0xFFFF) << "entry beyond the mask written";

        std::fill(t.begin(), t.end(), 0xFFFF);
        // The position is far above 16 bits. Its low half is 52501, so the 20000 bytes are entered
        // from 32501 upward.
        c.fn(t.data(), 32767, 123456789, noise.data(), static_cast<uint32_t>(noise.size()));
        EXPECT_EQ(t, expected_table(c, 32767, 123456789, noise));
    }
}

// ---- the stream-level entry ----

TEST(HashStream, ClearsTheLevelsTableAndEntersTheDictionary)
{
    const bytes dict = text_bytes(3000, 5);
    std::vector<uint8_t> lb_mem(VEXA_DEF_LVL3_MIN);
    auto *lb = reinterpret_cast<level_buf *>(lb_mem.data());
    // The last row has a mask much smaller than the table: entries go to slots 0 to 255, yet all
    // 32768 slots must be cleared.
    const struct {
        uint32_t level, mask;
        size_t entries;
    } levels[] = {{0, 8191, 8192}, {1, 8191, 8192}, {2, 32767, 32768}, {3, 32767, 32768},
                  {2, 255, 32768}};
    for (const auto &l : levels) {
        SCOPED_TRACE(l.level);
        auto s = std::make_unique<vexa_zstream>();  // zeroed: a fresh record
        s->level = l.level;
        s->level_buf = lb_mem.data();
        s->level_buf_size = static_cast<uint32_t>(lb_mem.size());
        // 70000 does not fit 16 bits, so entries are stored modulo 65536: the first word, at
        // 67000, becomes 1464 and the last, at 69996, becomes 4460.
        s->total_in = 70000;
        s->internal_state.hash_mask = l.mask;
        uint16_t *table = l.level == 0   ? s->internal_state.head
                          : l.level == 1 ? lb->hash8k.hash_table
                          : l.level == 2 ? lb->hash_hist.hash_table
                                         : lb->hash_map.hash_table;
        // 0x1234 is 4660, just outside the range 1464 to 4460 of valid entries, so a slot that was
        // not cleared cannot pass for a new one.
        std::fill(table, table + l.entries, 0x1234);
        vexa_deflate_hash(s.get(), dict.data(), static_cast<uint32_t>(dict.size()));
        EXPECT_EQ(s->internal_state.has_hist, HIST_VALID);
        std::vector<uint16_t> expect(l.entries, 0xFFFF);
        for (size_t k = 0; k + 4 <= dict.size(); k++) {
            const uint32_t w = word_of(&dict[k]);
            // Level 3 is the one level here that expects the multiplicative hash. The others share
            // the CRC hash.
            const uint32_t h = (l.level == 3 ? compute_hash_mad(w) : compute_hash_crc(w)) & l.mask;
            expect[h] = static_cast<uint16_t>(70000 - dict.size() + k);
        }
        EXPECT_EQ(std::vector<uint16_t>(table, table + l.entries), expect);
    }
}

} // namespace
