// SPDX-License-Identifier: MIT
// huff_codes.h - Huffman code building: code lengths from counts, the
// dynamic block header, the per-block tables of levels 1-3 and level-0
// table sets from caller histograms.
//
// Every result is deterministic down to the bit: the heap orders entries by
// (count, index), so equal counts always resolve the same way, and the length
// limiter moves leaves by counting, never by sorting.
#pragma once

#include <cstdint>

#include "bitbuf2.h"
#include "hufftables_c.h"
#include "tarvo_level_buf_structs.h"

namespace tarvo {

// ---- code lengths from counts ----

constexpr uint32_t HEAP_TREE_SIZE = 3 * VEXA_LIT_LEN_SYMS + 1; // 859
constexpr uint32_t HEAP_TREE_NODE_START = HEAP_TREE_SIZE - 1;  // 858
constexpr uint32_t MAX_HUFF_TREE_DEPTH = 15;
constexpr uint32_t MAX_BL_CODE_LEN = 7; // code-length code of a dynamic header

struct tree_node {
    uint32_t child; // leaf: symbol; internal: slot of the node (its children are child, child - 1)
    uint32_t depth;
};

// One work area, three views: the 1-based heap (slots 1-287) while codes are
// built, the tree (slots 288-858) growing down from the top, and the leaf
// counts per depth (from slot 1; deeper than 15 before limiting) once the heap
// is spent. The tree never overwrites a live heap entry: 859 = 3 * 286 + 1.
union heap_tree {
    uint64_t heap[HEAP_TREE_SIZE];
    uint64_t code_len_count[MAX_HUFF_TREE_DEPTH + 1];
    tree_node tree[HEAP_TREE_SIZE];
};
static_assert(sizeof(heap_tree) == HEAP_TREE_SIZE * 8);

// Fill the heap with (count << 16 | symbol) entries and order it; return the
// heap size (at least 2: missing partners are added with count 1).
// Sparse: only symbols with a non-zero count.
uint32_t init_heap32(heap_tree *heap_space, const uint32_t *histogram, uint32_t hist_size);
uint32_t init_heap64(heap_tree *heap_space, const uint64_t *histogram, uint64_t hist_size);
// Complete: every symbol, count 0 included.
uint32_t init_heap64_complete(heap_tree *heap_space, const uint64_t *histogram, uint64_t hist_size);
// Sparse below complete_start, complete from there on.
uint32_t init_heap64_semi_complete(heap_tree *heap_space, const uint64_t *histogram, uint64_t hist_size,
                                   uint64_t complete_start);

void build_heap(uint64_t *heap, uint64_t heap_size);
// Returns the root slot; node_ptr is the top slot (858).
uint32_t build_huff_tree(heap_tree *heap, uint64_t heap_size, uint64_t node_ptr);
// Depths of the leaves, limited to max_code_len; returns the end slot of the
// compacted leaf list that starts at root_node.
uint32_t fix_code_lens(heap_tree *heap_space, uint32_t root_node, uint32_t *bl_count, uint32_t max_code_len);
// Lengths of codes[0..codes_count) from the heap (all other fields cleared) and
// bl_count[0..15], the number of codes of each length.
void gen_huff_code_lens(heap_tree *heap_space, uint32_t heap_size, uint32_t *bl_count, huff_code *codes,
                        uint32_t codes_count, uint32_t max_code_len);

// The lengths that init_heap32/init_heap64 and gen_huff_code_lens give for a
// sparse histogram, bit for bit, in time proportional to the symbols used
// (a sort of the used counts and one merge pass instead of the heap):
// codes[0..hist_size) get their length (every other field cleared),
// bl_count[0..15] the number of codes of each length, and used[0..result)
// the symbols with a code in ascending order (at least 2). Needs no heap_tree.
uint32_t sparse_code_lens(const uint32_t *histogram, uint32_t hist_size, uint32_t max_code_len, huff_code *codes,
                          uint32_t *bl_count, uint16_t *used);
uint32_t sparse_code_lens(const uint64_t *histogram, uint32_t hist_size, uint32_t max_code_len, huff_code *codes,
                          uint32_t *bl_count, uint16_t *used);
// set_huff_codes over the symbols listed in used (ascending), which are all
// the symbols with a non-zero length; returns the last of them.
uint32_t set_used_huff_codes(huff_code *codes, const uint16_t *used, uint32_t n_used, const uint32_t *bl_count);

// Canonical bit-reversed codes from the lengths; return the highest symbol
// with a code (0 if none). The distance form also sets extra_bit_count.
uint32_t set_huff_codes(huff_code *huff_code_table, int table_length, const uint32_t *count);
uint32_t set_dist_huff_codes(huff_code *codes, const uint32_t *bl_count);

// ---- dynamic block header ----

constexpr uint32_t MAX_HDR_CODES = VEXA_LIT_LEN_SYMS + VEXA_DIST_SYMS; // 316
constexpr uint32_t RL_TOKEN_SLACK = 6;

struct rl_code {
    uint8_t code;       // code-length symbol 0-18
    uint8_t extra_bits; // value of its extra bits
};

// Run-length codes one combined length sequence; adds to counts (cleared by
// the caller) and returns the number of tokens written to out.
uint32_t rl_encode(const uint16_t *codes, uint32_t num_codes, uint64_t *counts, rl_code *out);
rl_code *write_rl(rl_code *pout, uint16_t last_len, uint32_t run_len, uint64_t *counts);
// The same tokens from the ascending positions of the non-zero lengths
// (zero runs are the gaps between them), in time proportional to those; out
// needs RL_TOKEN_SLACK entries of room past the tokens it gets.
uint32_t rl_encode_sparse(const uint16_t *codes, const uint32_t *nonzero, uint32_t n_nonzero, uint32_t num_codes,
                          uint64_t *counts, rl_code *out);
// Writes a complete dynamic header at the bit writer's position (no room
// check: the caller provides 294 bytes); returns the number of bits written.
int create_header(BitBuf2 *header_bitbuf, const rl_code *huffman_rep, uint32_t length,
                  const uint64_t *histogram, uint32_t hlit, uint32_t hdist, uint32_t end_of_block);
int create_huffman_header(BitBuf2 *header_bitbuf, const huff_code *lookup_table, const rl_code *huffman_rep,
                          uint16_t huffman_rep_length, uint32_t end_of_block, uint32_t hclen, uint32_t hlit,
                          uint32_t hdist);

// ---- per-block tables of levels 1-3 ----

// The fixed code of RFC 1951 in the by-symbol view, length entries not yet
// expanded.
extern const hufftables_icf static_hufftables;

// Builds the block's codes into hufftables (dynamic, or the fixed code when
// that is not larger), writes the block header (BFINAL = end_of_block) through
// bb and returns the size in bits of the whole block as it will be coded.
uint64_t create_hufftables_icf(BitBuf2 *bb, hufftables_icf *hufftables, vexa_mod_hist *hist,
                               uint32_t end_of_block);
// Turns the length-code entries 257-285 into one entry per match length.
void expand_hufftables_icf(hufftables_icf *hufftables);

// ---- level-0 sets from caller histograms ----

// 1 when one literal + one length + one distance could exceed 56 bits.
int are_hufftables_useable(const huff_code *lit_len_hufftable, const huff_code *dist_hufftable);
void create_code_tables(uint16_t *code_table, uint8_t *code_length_table, uint32_t length,
                        const huff_code *hufftable);
void create_packed_len_table(uint32_t *packed_table, const huff_code *lit_len_hufftable);
void create_packed_dist_table(uint32_t *packed_table, uint32_t length, const huff_code *dist_hufftable);

} // namespace tarvo
