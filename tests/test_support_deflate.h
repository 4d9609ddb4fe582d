// SPDX-License-Identifier: MIT
// test_support_deflate.h - the tests' own reading and writing of DEFLATE,
// sharing no code with the library: the code tables of RFC 1951, an LSB-first
// bit writer for crafted streams, and a deliberately plain reference reader
// (bit by bit, canonical codes as RFC 1951's text builds them) that recovers
// block headers and the literals and matches of whole streams, so encoders
// can be checked one decision at a time, not only by round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_support.h"

// ---- RFC 1951 code tables (3.2.5, 3.2.7) ----

inline constexpr uint16_t tlen_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t tlen_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t tdist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                            33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                            1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t tdist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order of the code-length code lengths in a dynamic header.
inline constexpr uint8_t tcl_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length code (257-285) of a match length 3-258, and distance code (0-29)
// of a distance 1-32768.
uint32_t tlen_code(uint32_t len);
uint32_t tdist_code(uint32_t dist);

// Code lengths of the fixed code: 288 literal/length, 30 distance.
std::vector<uint8_t> fixed_ll_lengths();
std::vector<uint8_t> fixed_dist_lengths();

// Canonical codes (MSB-first, as RFC 1951 writes them) for lengths.
std::vector<uint32_t> msb_codes(const std::vector<uint8_t> &lengths);

// ---- writing ----

// LSB-first bit writer for crafted streams.
struct bit_writer {
    bytes b;
    uint64_t acc = 0;
    uint32_t n = 0;
    void put(uint64_t v, uint32_t bits)
    {
        acc |= v << n;
        n += bits;
        while (n >= 8) {
            b.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    // A Huffman code given MSB-first (as RFC 1951 writes it).
    void put_code(uint32_t code, uint32_t len);
    void align()
    {
        if (n)
            put(0, 8 - n);
    }
    size_t bit_count() const { return 8 * b.size() + n; }
    bytes finish()
    {
        align();
        return b;
    }
};

// Fixed-code symbols (RFC 1951 3.2.6).
void put_fixed_lit(bit_writer &w, uint32_t sym);
void put_fixed_match(bit_writer &w, uint32_t len, uint32_t dist);

// Dynamic header with a plain code-length code (symbols 0-15 four bits each,
// no repeat codes): lit has 257 + hlit lengths, dist 1 + hdist.
void put_dynamic_header(bit_writer &w, bool final, const std::vector<uint8_t> &lit,
                        const std::vector<uint8_t> &dist);

// Literals and matches through canonical codes of given lengths.
struct code_writer {
    bit_writer &w;
    std::vector<uint8_t> ll_len, dist_len;
    std::vector<uint32_t> ll, dist;
    code_writer(bit_writer &writer, const std::vector<uint8_t> &ll_lengths, const std::vector<uint8_t> &dist_lengths)
        : w(writer), ll_len(ll_lengths), dist_len(dist_lengths), ll(msb_codes(ll_lengths)), dist(msb_codes(dist_lengths))
    {
    }
    void symbol(uint32_t sym) { w.put_code(ll[sym], ll_len[sym]); }
    void match(uint32_t len, uint32_t d);
};

// ---- reading ----

// LSB-first bits of a byte string from bit `pos` on; reading past the end
// gives zeros and sets `overrun`.
struct ref_bits {
    const uint8_t *p;
    size_t size; // bytes
    size_t pos;  // bit position
    bool overrun = false;
    uint32_t get(uint32_t count);
};

// Decoding of one canonical code, a bit at a time; -1 when no code matches.
struct canon_code {
    uint16_t count[16] = {};
    std::vector<uint16_t> sym;
    explicit canon_code(const std::vector<uint8_t> &lengths);
    int decode(ref_bits &in) const;
};

struct decoded_header {
    bool ok = false;
    uint32_t bfinal = 0, btype = 0, hlit = 0, hdist = 0, hclen = 0;
    std::vector<uint8_t> cl_lengths; // code-length code, by symbol 0..18
    std::vector<uint8_t> ll;         // literal/length lengths, 257 + hlit entries
    std::vector<uint8_t> dist;       // distance lengths, 1 + hdist entries
    size_t end_bit = 0;              // first bit after the header
};

// Reads the block header at bit start_bit of p; ok for fixed and dynamic
// headers only (for a fixed one, ll and dist stay empty).
decoded_header decode_block_header(const uint8_t *p, size_t size, size_t start_bit = 0);

// One decoded symbol: a literal (len 0) or a match; pos is its stream offset.
struct token {
    uint32_t pos;
    uint32_t len;
    uint32_t dist;
    uint8_t lit;
};

// Where a block lies in the stream and which tokens it holds.
struct block_info {
    uint32_t btype;
    bool final_block;
    size_t start_bit, end_bit;
    size_t first_token, tokens;
};

// Reads stored, fixed and dynamic blocks up to the final block, with
// `history` before the stream's first byte; the tokens and the decoded data
// are appended (a stored byte is a literal), and the blocks when asked for.
// False on any error.
bool read_tokens(const bytes &in, std::vector<token> *toks, bytes *data, const bytes &history = {},
                 std::vector<block_info> *blocks = nullptr);
