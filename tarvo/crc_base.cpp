// SPDX-License-Identifier: MIT
// crc_base.cpp - CRC-32 of gzip (reflected polynomial 0xEDB88320): the
// portable kernel and the entry point that runs the kernel chosen in
// cpu_dispatch.cpp.
//
// Portable slicing-by-8: eight constexpr tables let the loop fold 8 input
// bytes per step with independent lookups. Faster kernels (carry-less
// multiply folding, crc_pclmul.cpp) give the same values.
#include <array>
#include <cstdint>

#include "crc.h"
#include "tarvo_checksums.h"
#include "unaligned.h"

namespace tarvo {

namespace {

using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_crc_tables()
{
    crc_tables t{};
    for (uint32_t i = 0; i < 256; i++)
        t[0][i] = crc_byte_refl(i, CRC32_POLY_REFL);
    for (int s = 1; s < 8; s++)
        for (uint32_t i = 0; i < 256; i++)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr crc_tables crc_slices = make_crc_tables();

} // namespace

// The standard byte-wise table (entry 1 0x77073096, entry 255 0x2D02EF8D).
const std::array<uint32_t, 256> &crc32_table_gzip_refl = crc_slices[0];
static_assert(crc_slices[0][1] == 0x77073096u);
static_assert(crc_slices[0][255] == 0x2D02EF8Du);

uint32_t crc32_gzip_refl_base(uint32_t seed, const uint8_t *buf, uint64_t len)
{
    uint32_t c = ~seed;
    const auto &t = crc_slices;
    while (len >= 8) {
        const uint64_t w = load_le_u64(buf) ^ c;
        c = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
            t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
        buf += 8;
        len -= 8;
    }
    while (len--)
        c = t[0][(c ^ *buf++) & 0xFF] ^ (c >> 8);
    return ~c;
}

} // namespace tarvo

uint32_t crc32_gzip_refl(uint32_t seed, const uint8_t *buf, uint64_t len)
{
    return tarvo::kernels().crc32(seed, buf, len);
}
