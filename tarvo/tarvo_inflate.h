// SPDX-License-Identifier: MIT
// tarvo_inflate.h - internals of the decompressor: the steps of the inflater
// (tarvo_inflate.cpp) that the tests reach one by one, and the forms of its
// fast decode loop. The decode tables and their builders are in
// static_inflate.h.
#pragma once

#include <cstdint>

#include "cpu_dispatch.h"
#include "static_inflate.h"
#include "tarvo_lib.h"

namespace tarvo {

// ---- internal steps of the inflater (tarvo_inflate.cpp) ----

void inflate_in_load(inflate_state *state);
uint64_t inflate_in_read_bits(inflate_state *state, uint32_t bit_count);
uint64_t inflate_in_read_bits_unsafe(inflate_state *state, uint32_t bit_count);

int read_header(inflate_state *state);
int read_header_stateful(inflate_state *state);
void setup_static_header(inflate_state *state);
int setup_dynamic_header(inflate_state *state);
// The dynamic header without the default-header shortcut, with a chosen multisym.
int read_dynamic_header(inflate_state *state, uint32_t multisym);
int header_matches_pregen(inflate_state *state);
void setup_pregen_header(inflate_state *state);

int decode_huffman_code_block_stateless(inflate_state *state, const uint8_t *history_start);
// The same with the fast loop given: fast (a kernel_table's decode_fast)
// runs while the buffers allow and the careful loop for the rest; nullptr
// runs only the careful loop, one block at a time (in the drivers without
// passing over runs of empty blocks). All give the same results, bytes and
// record fields.
int decode_huffman_code_block(inflate_state *state, const uint8_t *history_start, const decode_fast_loops *fast);
// vexa_inflate and vexa_inflate_stateless with the fast loop given as above.
// Both take the check value of output written to the caller's buffer every
// INFLATE_CHECK_STEP bytes, while it is still in the cache (a core's
// second-level cache holds a step); each step starts the decode loops
// afresh, so shorter steps cost more.
int inflate_stateful(inflate_state *state, const decode_fast_loops *fast);
int inflate_stateless(inflate_state *state, const decode_fast_loops *fast);
constexpr uint32_t INFLATE_CHECK_STEP = 1 << 20;
// The forms of the fast loop.
extern const decode_fast_loops decode_fast_portable;
#ifdef TARVO_X86_KERNELS
extern const decode_fast_loops decode_fast_bmi2;
extern const decode_fast_loops decode_fast_avx2;
// The AVX2 loops with the long-call tables built on 512-bit vectors.
extern const decode_fast_loops decode_fast_avx512;
#endif
int decode_literal_block(inflate_state *state);

int check_gzip_checksum(inflate_state *state);
int check_zlib_checksum(inflate_state *state);

} // namespace tarvo
