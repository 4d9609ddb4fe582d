// SPDX-License-Identifier: MIT
// tarvo_level_buf_structs.h - records shared by levels 1-3: the 32-bit code
// word, the intermediate record, the block histogram, the per-block code
// tables, and the layout of the caller's level buffer.
//
// The level buffer's fixed part has a size that callers depend on (it decides
// the minimum level_buf_size), so the layout is pinned by static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvo_lib.h"

namespace tarvo {

// ---- code word ----

// One Huffman code, bit-reversed, with three views of the same 32 bits.
union huff_code {
    struct {
        uint32_t code : 16;           // bit-reversed code
        uint32_t extra_bit_count : 8; // extra bits after the code (distances)
        uint32_t length : 8;          // code length, 0 = no code
    };
    struct {
        uint32_t code_and_extra : 24; // code followed by the extra-bit value
        uint32_t length2 : 8;         // code length + extra-bit count
    };
    uint32_t code_and_length;
};
static_assert(sizeof(huff_code) == 4);

// ---- intermediate record ----

// lit_len: 0-255 literal, 256 end of block, 257-512 match of length lit_len-254.
// lit_dist: 0-29 distance symbol, 30 none, 31-286 a second literal (byte + 31).
struct deflate_icf {
    uint32_t lit_len : 10;
    uint32_t lit_dist : 9;
    uint32_t dist_extra : 13;
};
static_assert(sizeof(deflate_icf) == 4);

constexpr uint32_t ICF_LIT_NO_DIST = 30;       // lit_dist of a lone literal / end of block
constexpr uint32_t ICF_EOB_WORD = 256 + (30u << 10); // 0x7900
constexpr uint32_t LEN_OFFSET = 254;           // lit_len = match length + 254
constexpr uint32_t LIT_LEN = 257 + 256;        // 513 lit_len values
constexpr uint32_t DIST_LEN = 30;

// ---- block histogram ----

struct vexa_mod_hist {
    uint32_t d_hist[30];
    uint32_t ll_hist[513];
};

// ---- per-block code tables (two views of 544 entries) ----

struct hufftables_icf {
    union {
        struct {
            huff_code dist_lit_table[288];
            huff_code len_table[256];
        };
        struct {
            huff_code dist_table[31];
            huff_code lit_len_table[513];
        };
    };
};
static_assert(sizeof(hufftables_icf) == 544 * 4);

// ---- hash tables of the levels ----

constexpr uint32_t LVL1_HASH_SIZE = 8192;
constexpr uint32_t LVL2_HASH_SIZE = 32768;
constexpr uint32_t LVL3_HASH_SIZE = 32768;
constexpr uint32_t ICF_MAP_SIZE = 4096;        // match-map entries per chunk
constexpr uint32_t ICF_MAP_OVERFLOW = 288;

struct hash8k_buf {
    uint16_t hash_table[LVL1_HASH_SIZE];
};

struct hash_hist_buf {
    uint16_t hash_table[LVL2_HASH_SIZE];
};

struct hash_map_buf {
    uint16_t hash_table[LVL3_HASH_SIZE];
    deflate_icf *matches_next;
    deflate_icf *matches_end;
    deflate_icf matches[ICF_MAP_SIZE];
    deflate_icf overflow[ICF_MAP_OVERFLOW];
};

// ---- the level buffer ----

// The record (ICF) area is not declared: it starts right after the level's
// union member and runs to the end of the caller's buffer.
struct level_buf {
    hufftables_icf encode_tables;
    vexa_mod_hist hist;
    uint32_t deflate_hdr_count;
    uint32_t deflate_hdr_extra_bits;
    uint8_t deflate_hdr[VEXA_HUFF_HDR_SIZE];
    deflate_icf *icf_buf_next;
    uint64_t icf_buf_avail_out;
    deflate_icf *icf_buf_start;
    union {
        hash8k_buf hash8k;
        hash_hist_buf hash_hist;
        hash_map_buf hash_map;
        hash8k_buf lvl1;
        hash_hist_buf lvl2;
        hash_map_buf lvl3;
    };
};

constexpr size_t LEVEL_BUF_HEADER_SIZE = offsetof(level_buf, hash8k);
constexpr size_t LEVEL_BUF_FIXED_LVL1 = LEVEL_BUF_HEADER_SIZE + sizeof(hash8k_buf);
constexpr size_t LEVEL_BUF_FIXED_LVL2 = LEVEL_BUF_HEADER_SIZE + sizeof(hash_hist_buf);
constexpr size_t LEVEL_BUF_FIXED_LVL3 = LEVEL_BUF_HEADER_SIZE + sizeof(hash_map_buf);

static_assert(LEVEL_BUF_HEADER_SIZE == 4712);
static_assert(LEVEL_BUF_FIXED_LVL1 == 21096);
static_assert(LEVEL_BUF_FIXED_LVL2 == 70248);
static_assert(LEVEL_BUF_FIXED_LVL3 == 87800);

} // namespace tarvo
