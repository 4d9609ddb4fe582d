// cpu_dispatch.cpp - CPU feature detection and the selection of the checksum
// kernels behind the public entry points of crc.h.
#include "cpu_dispatch.h"

#include <cstdint>

#include "crc.h"
#include "tarvo_checksums.h"

const cpu_features &cpu_features_get()
{
    static const cpu_features features = [] {
        __builtin_cpu_init();
        cpu_features f{};
        f.sse42 = __builtin_cpu_supports("sse4.2");
        f.pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
        f.avx2 = __builtin_cpu_supports("avx2");
        f.bmi2 = __builtin_cpu_supports("bmi2");
        f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512bw");
        f.vpclmul = f.pclmul && __builtin_cpu_supports("vpclmulqdq");
        return f;
    }();
    return features;
}

// ---- checksums ----

using checksum_fn = uint32_t (*)(uint32_t, const uint8_t *, uint64_t);

uint32_t crc32_gzip_refl(uint32_t seed, const uint8_t *buf, uint64_t len)
{
    static const checksum_fn fn = [] {
        const cpu_features &f = cpu_features_get();
        if (f.vpclmul && f.avx512)
            return crc32_gzip_refl_vpclmul;
        if (f.vpclmul && f.avx2)
            return crc32_gzip_refl_vpclmul256;
        return f.pclmul ? crc32_gzip_refl_pclmul : crc32_gzip_refl_base;
    }();
    return fn(seed, buf, len);
}

uint32_t vexa_adler32(uint32_t adler32, const uint8_t *start, uint64_t length)
{
    static const checksum_fn fn = cpu_features_get().avx2 ? vexa_adler32_avx2 : vexa_adler32_base;
    return fn(adler32, start, length);
}
