// SPDX-License-Identifier: MIT
// cpu_dispatch.cpp - CPU feature detection and the choice of every
// processor-specific kernel.
//
// Both the detected features and the table are kept without a guard or a
// lock: detection is idempotent and stored in one relaxed atomic word, and
// the table is filled by the first caller that claims it and published with
// release order. A thread that finds the table being filled runs that call
// with the portable kernels, which give the same results, instead of waiting.
#include "cpu_dispatch.h"

#include <atomic>
#include <cstring>

#ifdef TARVO_CPU_MASK_HOOK
#include <cstdlib>
#endif

#include "encode_df.h"
#include "tarvo_base.h"
#include "tarvo_checksums.h"
#include "tarvo_inflate.h"

namespace tarvo {

namespace {

// ---- features ----

constexpr uint32_t F_SSE42 = 1, F_PCLMUL = 2, F_AVX2 = 4, F_BMI2 = 8, F_AVX512 = 16, F_VPCLMUL = 32, F_AVX512VNNI = 64;
constexpr uint32_t F_DETECTED = 1u << 31;

constexpr uint32_t bits_of(const cpu_features &f)
{
    return (f.sse42 ? F_SSE42 : 0) | (f.pclmul ? F_PCLMUL : 0) | (f.avx2 ? F_AVX2 : 0) | (f.bmi2 ? F_BMI2 : 0) |
           (f.avx512 ? F_AVX512 : 0) | (f.vpclmul ? F_VPCLMUL : 0) | (f.avx512vnni ? F_AVX512VNNI : 0);
}

constexpr cpu_features features_of(uint32_t b)
{
    return {(b & F_SSE42) != 0, (b & F_PCLMUL) != 0, (b & F_AVX2) != 0,
            (b & F_BMI2) != 0,  (b & F_AVX512) != 0, (b & F_VPCLMUL) != 0,
            (b & F_AVX512VNNI) != 0};
}

#ifdef TARVO_CPU_MASK_HOOK
// Test builds only: the feature sets .ci/run runs the tests with.
uint32_t mask_from_environment()
{
    const char *v = std::getenv("TARVO_CPU_FEATURES");
    if (v == nullptr || std::strcmp(v, "native") == 0)
        return ~uint32_t{0};
    if (std::strcmp(v, "portable") == 0)
        return bits_of(CPU_PORTABLE);
    if (std::strcmp(v, "sse42") == 0)
        return bits_of(CPU_SSE42);
    if (std::strcmp(v, "avx2") == 0)
        return bits_of(CPU_AVX2);
    return ~uint32_t{0}; // unknown names are caught by the dispatch tests
}
#endif

uint32_t detect()
{
    uint32_t b = 0;
#ifdef TARVO_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2"))
        b |= F_SSE42;
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"))
        b |= F_PCLMUL;
    if (__builtin_cpu_supports("avx2"))
        b |= F_AVX2;
    // The BMI2 forms also use BMI1's bextr and popcnt, which every BMI2
    // processor has; a machine that hides them gets the portable forms.
    if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt"))
        b |= F_BMI2;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd"))
        b |= F_AVX512;
    if ((b & F_PCLMUL) && __builtin_cpu_supports("vpclmulqdq"))
        b |= F_VPCLMUL;
    if (__builtin_cpu_supports("avx512vnni"))
        b |= F_AVX512VNNI;
#endif
#ifdef TARVO_CPU_MASK_HOOK
    b &= mask_from_environment();
#endif
    return b;
}

std::atomic<uint32_t> detected{0};

// ---- kernels ----

constexpr kernel_table select(const cpu_features &f)
{
    kernel_table k{
        crc32_gzip_refl_base,
        vexa_adler32_base,
        vexa_deflate_body_01_portable,
        vexa_deflate_finish_base_portable,
        vexa_deflate_hash_crc_01_portable,
        vexa_deflate_icf_body_hash_hist_01_portable,
        vexa_deflate_icf_finish_hash_hist_base_portable,
        gen_icf_map_groups_portable,
        set_long_icf_fg_04_portable,
        encode_deflate_icf_portable,
        &decode_fast_portable,
    };
#ifdef TARVO_X86_KERNELS
    if (f.pclmul)
        k.crc32 = crc32_gzip_refl_pclmul;
    if (f.vpclmul && f.avx2)
        k.crc32 = crc32_gzip_refl_vpclmul256;
    if (f.vpclmul && f.avx512)
        k.crc32 = crc32_gzip_refl_vpclmul;
    if (f.avx2) {
        k.adler32 = vexa_adler32_avx2;
        k.map_groups = gen_icf_map_groups_avx2;
        k.set_long = set_long_icf_fg_04_avx2;
    }
    if (f.avx512 && f.avx2) {
        k.adler32 = f.avx512vnni ? vexa_adler32_avx512_vnni : vexa_adler32_avx512;
        k.map_groups = gen_icf_map_groups_avx512;
        k.set_long = set_long_icf_fg_04_avx512;
    }
    if (f.sse42) {
        k.body_01 = vexa_deflate_body_01_sse42;
        k.finish_01 = vexa_deflate_finish_base_sse42;
        k.hash_crc_01 = vexa_deflate_hash_crc_01_sse42;
        k.icf_body_01 = vexa_deflate_icf_body_hash_hist_01_sse42;
        k.icf_finish_01 = vexa_deflate_icf_finish_hash_hist_base_sse42;
    }
    if (f.sse42 && f.bmi2) {
        k.body_01 = vexa_deflate_body_01_bmi2;
        k.icf_body_01 = vexa_deflate_icf_body_hash_hist_01_bmi2;
    }
    if (f.bmi2) {
        k.encode_icf = encode_deflate_icf_bmi2;
        k.decode_fast = f.avx512 && f.avx2 ? &decode_fast_avx512 : f.avx2 ? &decode_fast_avx2 : &decode_fast_bmi2;
    }
#else
    (void)f;
#endif
    return k;
}

constexpr kernel_table portable_kernels = select(CPU_PORTABLE);

enum : int { TABLE_EMPTY, TABLE_FILLING, TABLE_READY };
kernel_table active{};
std::atomic<int> active_state{TABLE_EMPTY};

} // namespace

cpu_features cpu_features_get()
{
    uint32_t b = detected.load(std::memory_order_relaxed);
    if (!(b & F_DETECTED)) {
        b = detect() | F_DETECTED;
        detected.store(b, std::memory_order_relaxed);
    }
    return features_of(b);
}

bool cpu_has(const cpu_features &want)
{
    const uint32_t w = bits_of(want);
    return (bits_of(cpu_features_get()) & w) == w;
}

const kernel_table &kernels()
{
    if (active_state.load(std::memory_order_acquire) == TABLE_READY)
        return active;
    int expected = TABLE_EMPTY;
    if (!active_state.compare_exchange_strong(expected, TABLE_FILLING, std::memory_order_relaxed))
        return expected == TABLE_READY ? kernels() : portable_kernels;
    active = select(cpu_features_get());
    active_state.store(TABLE_READY, std::memory_order_release);
    return active;
}

kernel_table kernels_for(const cpu_features &want)
{
    return select(features_of(bits_of(want) & bits_of(cpu_features_get())));
}

} // namespace tarvo
