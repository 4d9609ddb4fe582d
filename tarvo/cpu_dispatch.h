// SPDX-License-Identifier: MIT
// cpu_dispatch.h - the one place that asks what the processor can do, and
// the table of the kernels chosen from the answer.
//
// Features are detected once; kernels_for() is the only code that turns
// features into kernels, and every processor-specific kernel is reached
// through the table it fills (kernels()). The portable kernels are always
// built and give the same results as their twins.
#pragma once

#include <cstdint>

// The x86-64 kernels are built where the compiler can target them per
// function; everywhere else the portable kernels are the only ones.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVO_X86_KERNELS 1
#endif

#include "tarvo_level_buf_structs.h"
#include "tarvo_lib.h"

namespace tarvo {

struct cpu_features {
    bool sse42 = false;    // CRC-32C instruction
    bool pclmul = false;   // carry-less multiply (with SSE4.1)
    bool avx2 = false;
    bool bmi2 = false;     // shifts without the count register, bzhi (with BMI1 and popcnt)
    bool avx512 = false;   // F, VL, BW and CD
    bool vpclmul = false;  // carry-less multiply on 256-bit vectors (with avx2) and 512-bit ones (with avx512)
    bool avx512vnni = false; // 8-bit dot products on 512-bit vectors (with avx512)

    friend constexpr bool operator==(const cpu_features &, const cpu_features &) = default;
};

// Feature sets that name the forms of the kernels (each also chooses the
// checksum kernels that go with it). The BMI2 form of the finders needs
// SSE4.2 as well.
inline constexpr cpu_features CPU_PORTABLE{};
inline constexpr cpu_features CPU_SSE42{.sse42 = true, .pclmul = true};
inline constexpr cpu_features CPU_SSE42_BMI2{.sse42 = true, .pclmul = true, .bmi2 = true};
inline constexpr cpu_features CPU_AVX2{.sse42 = true, .pclmul = true, .avx2 = true, .bmi2 = true, .vpclmul = true};
inline constexpr cpu_features CPU_AVX512{true, true, true, true, true, true};
inline constexpr cpu_features CPU_AVX512_VNNI{true, true, true, true, true, true, true};

// What the processor offers (in test builds, less when the environment
// variable TARVO_CPU_FEATURES asks for it: portable, sse42, avx2 or native).
cpu_features cpu_features_get();

// True when every feature of want is offered.
bool cpu_has(const cpu_features &want);

using checksum_fn = uint32_t (*)(uint32_t, const uint8_t *, uint64_t);
using stream_fn = void (*)(vexa_zstream *);
using hash_block_fn = void (*)(uint16_t *table, uint32_t hash_mask, uint32_t current_index, const uint8_t *dict,
                               uint32_t dict_len);
struct map_carry;
using map_groups_fn = void (*)(const uint8_t *in, uint32_t s, uint32_t n, uint16_t *table, uint32_t hash_mask,
                               uint32_t dist_mask, deflate_icf *matches, map_carry *carry);
using set_long_fn = void (*)(const uint8_t *next_in, uint64_t processed, uint64_t input_size, deflate_icf *matches);
using encode_fn = deflate_icf *(*)(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                   const hufftables_icf *hufftables);
using decode_fast_fn = void (*)(inflate_state *state, const uint8_t *history_start);
struct private_decode_tables;
struct short_block_tables;
using decode_private_fn = int (*)(inflate_state *state, const uint8_t *history_start, const private_decode_tables *pt,
                                   const inflate_huff_code_large *lit, const inflate_huff_code_small *dist);
// The near-end loop with tables of the call's own (static_inflate.h).
using decode_short_fn = void (*)(inflate_state *state, const uint8_t *history_start, const short_block_tables *own);
// The fast decode loop of one instruction set: by the tables it reads (the
// record's own, the fixed code's, the default header's), without and with
// its length/distance table; its near-end form for the last stretch of
// output, by tables; and the loop of long calls, which reads tables of its
// own shape built from the block's (inflate_private_tables.h); and the
// near-end loop of a short last block with tables of its own.
using build_private_fn = void (*)(private_decode_tables *pt, const inflate_huff_code_large *lit,
                                  const inflate_huff_code_small *dist);
struct decode_fast_loops {
    decode_fast_fn loop[3][2];
    decode_fast_fn near_end[3];
    decode_fast_fn near_end_single; // record tables of one symbol per entry
    decode_short_fn short_near_end[2]; // a short last block's own tables: 9-, 10-bit first level
    decode_private_fn wide;
    decode_private_fn wide_runs; // its form for long runs of literals
    build_private_fn build;
};

// One kernel per family; the entry points named in the comments call them.
struct kernel_table {
    checksum_fn crc32;          // crc32_gzip_refl
    checksum_fn adler32;        // vexa_adler32
    stream_fn body_01;          // vexa_deflate_body_01
    stream_fn finish_01;        // vexa_deflate_finish_base
    hash_block_fn hash_crc_01;  // vexa_deflate_hash_crc_01
    stream_fn icf_body_01;      // vexa_deflate_icf_body_hash_hist_01
    stream_fn icf_finish_01;    // vexa_deflate_icf_finish_hash_hist_base
    map_groups_fn map_groups;   // the groups of eight of gen_icf_map_lh1_04
    set_long_fn set_long;       // set_long_icf_fg_04
    encode_fn encode_icf;       // encode_deflate_icf
    const decode_fast_loops *decode_fast; // the fast decode loop
};

// The kernels of the detected features. Guard-free: the first calls fill
// the table, later ones only read it.
const kernel_table &kernels();

// The kernels of the features in want that the processor offers; tests run
// the forms side by side through it.
kernel_table kernels_for(const cpu_features &want);

} // namespace tarvo
