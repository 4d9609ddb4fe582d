// SPDX-License-Identifier: MIT
// checksum_combine.cpp - the checksum of two pieces joined, from the two
// pieces' checksums and the second piece's length alone.
//
// Whoever compresses pieces of one input apart (one per thread) gets one
// CRC-32 or Adler-32 per piece; these turn them into the whole input's value
// without reading the data again.
//
// CRC-32: appending len2 bytes multiplies the first CRC by x^(8 len2) modulo
// the polynomial (the pre- and post-conditioning of the finished CRCs cancel
// out), so crc(A B) = crc(A) * x^(8 len2) + crc(B). The powers x^(2^k) are a
// compile-time table; x^(8 len2) is the product of the entries for the set
// bits of len2, so the cost is at most 64 carry-less multiplications of 32
// bits, whatever the length.
//
// Adler-32: A is 1 plus the byte sum, B the sum of the running A values, so
// A(A B) = A1 + A2 - 1 and B(A B) = B1 + B2 + len2 (A1 - 1), modulo 65521.
#include <array>
#include <cstdint>

#include "crc.h"
#include "tarvo_checksums.h"

namespace tarvo {
namespace {

// ---- CRC-32 polynomial arithmetic (reflected: x^0 is bit 31) ----

constexpr uint32_t X0 = 0x80000000u; // the polynomial 1

// a * b modulo the CRC polynomial.
constexpr uint32_t mult_mod_p(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t m = X0; m != 0; m >>= 1) {
        if (a & m)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ CRC32_POLY_REFL : b >> 1;
    }
    return product;
}

// Entry k is x^(2^k) mod p. A byte length below 2^64 is a bit length below
// 2^67, so 67 entries cover every exponent.
constexpr int X2N_ENTRIES = 67;
using x2n_table = std::array<uint32_t, X2N_ENTRIES>;

constexpr x2n_table make_x2n_table()
{
    x2n_table t{};
    t[0] = X0 >> 1; // x^1
    for (int k = 1; k < X2N_ENTRIES; k++)
        t[k] = mult_mod_p(t[k - 1], t[k - 1]);
    return t;
}

constexpr x2n_table x2n = make_x2n_table();
// x^2, and x^32 = the polynomial's lower terms.
static_assert(x2n[1] == (X0 >> 2) && x2n[5] == CRC32_POLY_REFL);

// x^(8 len) mod p.
constexpr uint32_t x8n_mod_p(uint64_t len)
{
    uint32_t power = X0;
    for (int k = 3; len != 0; len >>= 1, k++)
        if (len & 1)
            power = mult_mod_p(x2n[k], power);
    return power;
}

} // namespace
} // namespace tarvo

uint32_t crc32_gzip_refl_combine(uint32_t crc1, uint32_t crc2, uint64_t len2)
{
    return tarvo::mult_mod_p(tarvo::x8n_mod_p(len2), crc1) ^ crc2;
}

uint32_t vexa_adler32_combine(uint32_t adler1, uint32_t adler2, uint64_t len2)
{
    using tarvo::ADLER_MOD;
    const uint64_t a1 = (adler1 & 0xFFFF) % ADLER_MOD, b1 = (adler1 >> 16) % ADLER_MOD;
    const uint64_t a2 = (adler2 & 0xFFFF) % ADLER_MOD, b2 = (adler2 >> 16) % ADLER_MOD;
    const uint64_t n = len2 % ADLER_MOD;
    const uint64_t a = (a1 + a2 + ADLER_MOD - 1) % ADLER_MOD;
    const uint64_t b = (b1 + b2 + n * (a1 + ADLER_MOD - 1)) % ADLER_MOD;
    return static_cast<uint32_t>(b << 16 | a);
}
