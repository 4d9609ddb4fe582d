// cpu_dispatch.cpp - CPU feature detection and the selection of the checksum
// kernels behind the public entry points of crc.h.
//
// Detection needs no function-local static (whose guard would pull the C++
// runtime into C programs): the features live in one constant-initialised
// atomic word, and threads that race on the first call compute and store the
// same value.
#include "cpu_dispatch.h"

#include <atomic>
#include <cstdint>

#include "crc.h"
#include "tarvo_checksums.h"

namespace tarvo {

namespace {

enum feature_bit : uint32_t {
    FEAT_SSE42 = 1u << 0,
    FEAT_PCLMUL = 1u << 1,
    FEAT_AVX2 = 1u << 2,
    FEAT_BMI2 = 1u << 3,
    FEAT_AVX512 = 1u << 4,
    FEAT_VPCLMUL = 1u << 5,
    FEAT_AVX512VNNI = 1u << 6,
    FEAT_DETECTED = 1u << 31, // zero means "not asked yet"
};

// Relaxed order suffices: the word is the whole message, and every store
// writes the same value.
constinit std::atomic<uint32_t> detected_features{0};

uint32_t detect_features()
{
    __builtin_cpu_init();
    uint32_t f = FEAT_DETECTED;
    const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (__builtin_cpu_supports("sse4.2"))
        f |= FEAT_SSE42;
    if (pclmul)
        f |= FEAT_PCLMUL;
    if (__builtin_cpu_supports("avx2"))
        f |= FEAT_AVX2;
    if (__builtin_cpu_supports("bmi2"))
        f |= FEAT_BMI2;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw"))
        f |= FEAT_AVX512;
    if (pclmul && __builtin_cpu_supports("vpclmulqdq"))
        f |= FEAT_VPCLMUL;
    if (__builtin_cpu_supports("avx512vnni"))
        f |= FEAT_AVX512VNNI;
    return f;
}

} // namespace

cpu_features cpu_features_get()
{
    uint32_t bits = detected_features.load(std::memory_order_relaxed);
    if (!(bits & FEAT_DETECTED)) {
        bits = detect_features();
        detected_features.store(bits, std::memory_order_relaxed);
    }
    cpu_features f{};
    f.sse42 = bits & FEAT_SSE42;
    f.pclmul = bits & FEAT_PCLMUL;
    f.avx2 = bits & FEAT_AVX2;
    f.bmi2 = bits & FEAT_BMI2;
    f.avx512 = bits & FEAT_AVX512;
    f.vpclmul = bits & FEAT_VPCLMUL;
    f.avx512vnni = bits & FEAT_AVX512VNNI;
    return f;
}

} // namespace tarvo

// ---- checksums ----

uint32_t crc32_gzip_refl(uint32_t seed, const uint8_t *buf, uint64_t len)
{
    const tarvo::cpu_features f = tarvo::cpu_features_get();
    if (f.vpclmul && f.avx512)
        return tarvo::crc32_gzip_refl_vpclmul(seed, buf, len);
    if (f.vpclmul && f.avx2)
        return tarvo::crc32_gzip_refl_vpclmul256(seed, buf, len);
    return f.pclmul ? tarvo::crc32_gzip_refl_pclmul(seed, buf, len) : tarvo::crc32_gzip_refl_base(seed, buf, len);
}

uint32_t vexa_adler32(uint32_t adler32, const uint8_t *start, uint64_t length)
{
    const tarvo::cpu_features f = tarvo::cpu_features_get();
    if (f.avx512 && f.avx2)
        return f.avx512vnni ? tarvo::vexa_adler32_avx512_vnni(adler32, start, length)
                            : tarvo::vexa_adler32_avx512(adler32, start, length);
    return f.avx2 ? tarvo::vexa_adler32_avx2(adler32, start, length)
                  : tarvo::vexa_adler32_base(adler32, start, length);
}
