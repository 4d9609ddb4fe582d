// SPDX-License-Identifier: MIT
// hufftables_c.h - the facts every packed Huffman table is made of: the
// RFC 1951 length and distance code bases, byte bit reversal, canonical code
// assignment, and the code lengths of the built-in default set.
//
// Everything here is constexpr so that the built-in table sets (and the
// inflater's prebuilt decode tables for the default header) are computed at
// compile time from the very same lengths.
#pragma once

#include <cstdint>

namespace tarvo {

// ---- RFC 1951 alphabets ----

// Length codes 257..285: base match length and extra-bit count.
inline constexpr uint16_t rfc_length_base[29] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,  27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t rfc_length_extra[29] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Distance codes 0..29: base distance and extra-bit count.
inline constexpr uint16_t rfc_dist_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t rfc_dist_extra[30] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The order in which a dynamic block header sends the code-length code
// lengths.
inline constexpr uint8_t code_length_code_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length code (257..285) of a match length 3..258; 258 is always code 285.
constexpr uint32_t rfc_length_code(uint32_t length)
{
    if (length == 258)
        return 285;
    uint32_t i = 27;
    while (rfc_length_base[i] > length)
        i--;
    return 257 + i;
}

// ---- bit reversal ----

struct bitrev8_table {
    uint8_t v[256];
};

constexpr bitrev8_table make_bitrev8()
{
    bitrev8_table t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = 0;
        for (uint32_t b = 0; b < 8; b++)
            r |= ((i >> b) & 1u) << (7 - b);
        t.v[i] = static_cast<uint8_t>(r);
    }
    return t;
}

// bitrev8[b] is byte b with its bit order reversed.
inline constexpr bitrev8_table bitrev8_data = make_bitrev8();
inline constexpr const uint8_t (&bitrev8)[256] = bitrev8_data.v;
static_assert(bitrev8[1] == 128 && bitrev8[2] == 64);

// The low `length` bits of code in reverse order (codes go out LSB first).
constexpr uint16_t bit_reverse(uint16_t code, uint32_t length)
{
    const uint32_t swapped = (uint32_t{bitrev8[code & 0xFF]} << 8) | bitrev8[code >> 8];
    return static_cast<uint16_t>(swapped >> (16 - length));
}

// ---- canonical codes ----

// First canonical code of each length 1..15 from the number of codes of each
// length (RFC 1951, 3.2.2); count[0] is ignored.
template <typename Count>
constexpr void canonical_first_codes(const Count *count, uint32_t next_code[16])
{
    next_code[0] = 0;
    next_code[1] = 0;
    for (uint32_t l = 2; l < 16; l++)
        next_code[l] = (next_code[l - 1] + static_cast<uint32_t>(count[l - 1])) << 1;
}

// Bit-reversed canonical codes for n code lengths (0 = no code).
constexpr void canonical_codes(const uint8_t *lengths, uint32_t n, uint16_t *codes)
{
    uint32_t count[16] = {};
    for (uint32_t i = 0; i < n; i++)
        count[lengths[i]]++;
    uint32_t next_code[16] = {};
    canonical_first_codes(count, next_code);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t l = lengths[i];
        codes[i] = l ? bit_reverse(static_cast<uint16_t>(next_code[l]++), l) : 0;
    }
}

// Kraft sum scaled by 2^15: exactly 1 << 15 for a complete code.
constexpr uint32_t kraft_sum15(const uint8_t *lengths, uint32_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++)
        if (lengths[i])
            sum += 1u << (15 - lengths[i]);
    return sum;
}

// ---- packed entries of level-0 tables ----

// One packed length/distance entry of a vexa_hufftables: total bit count in
// bits 0-4, then the bit-reversed code followed by the extra-bit value.
constexpr uint32_t packed_entry(uint32_t code, uint32_t code_len, uint32_t extra, uint32_t extra_len)
{
    return ((code | (extra << code_len)) << 5) | (code_len + extra_len);
}

// ---- the default code ----

// Literal/length code lengths of hufftables_default (symbol 256 is end of
// block); the comment names the first symbol of each row.
inline constexpr uint8_t default_lit_len_code_lengths[286] = {
     6,  8,  9,  8,  8,  9,  9,  9,  9,  9,  7,  9,  9,  8,  9,  9,  // 0
     9, 10, 10, 10, 10, 11, 11, 11, 10, 11, 11, 11, 10, 11, 10,  9,  // 16
     5, 10,  9, 10, 10, 10, 10,  9,  9,  9, 10, 10,  7,  8,  8, 10,  // 32
     8,  8,  8,  9,  9,  9,  9,  9,  9,  9,  9,  9, 10, 10,  9,  9,  // 48
     9,  8,  8,  9,  9,  9,  9,  9,  9,  9, 10, 10,  9,  9,  9,  9,  // 64
     9, 10,  9,  9,  9, 10, 10, 10, 10, 10, 11, 10, 10, 11, 11, 10,  // 80
    10,  6,  8,  7,  7,  6,  8,  8,  7,  6, 10,  9,  7,  7,  7,  6,  // 96
     7, 10,  6,  6,  7,  7,  9,  8,  9,  8, 10, 11, 10, 11, 10, 10,  // 112
     9, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 10, 11, 11, 11, 10,  // 128
    10, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,  // 144
    10, 11, 11, 11, 10, 11, 10, 11, 11, 11, 11, 11, 11, 11, 11, 11,  // 160
    10, 11, 11, 11, 10, 11, 11, 11, 11, 11, 11, 11, 11, 10, 11, 11,  // 176
     9, 10,  9,  9, 11, 11, 11, 10, 11, 11, 11, 11, 11, 11, 11, 10,  // 192
    10, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,  // 208
     9, 11, 11, 10, 11, 11, 11, 10, 10, 11, 11, 11, 11, 11, 11, 11,  // 224
     9, 10, 11, 10, 11, 11, 11, 11, 10, 10, 11, 11, 10, 10,  9,  8,  // 240
    15, 15,  2,  4,  4,  5,  6,  7,  7,  5,  8,  8,  8,  8,  9, 10,  // 256
    10, 10, 10, 10, 10, 11, 12, 13, 13, 12, 13, 15, 15, 11,  // 272
};

// Distance code lengths of hufftables_default, codes 0..29.
inline constexpr uint8_t default_dist_code_lengths[30] = {
    8, 9, 8, 9, 8, 7, 7, 6, 6, 6, 5, 5, 5, 5, 4, 4, 4, 5, 4, 5, 4, 5, 3, 5, 4, 5, 4, 5, 5, 6};

// Code-length code lengths (symbols 0..18) its header sends.
inline constexpr uint8_t default_code_length_code_lengths[19] = {
    0, 0, 6, 7, 6, 4, 4, 4, 4, 3, 2, 2, 7, 7, 0, 7, 4, 0, 0};

static_assert(kraft_sum15(default_lit_len_code_lengths, 286) == 1u << 15);
static_assert(kraft_sum15(default_dist_code_lengths, 30) == 1u << 15);

// ---- the fixed code (RFC 1951, 3.2.6) ----

struct static_lengths {
    uint8_t lit_len[288];
    uint8_t dist[30];
};

constexpr static_lengths make_static_lengths()
{
    static_lengths s{};
    for (uint32_t i = 0; i < 288; i++)
        s.lit_len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (uint32_t i = 0; i < 30; i++)
        s.dist[i] = 5;
    return s;
}

inline constexpr static_lengths static_code_lengths = make_static_lengths();
static_assert(kraft_sum15(static_code_lengths.lit_len, 288) == 1u << 15);

} // namespace tarvo
