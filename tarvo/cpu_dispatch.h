// cpu_dispatch.h - the one place that asks what the processor can do.
//
// Features are detected once (an atomic word, filled thread-safely on first
// use without a guard and never changed afterwards), and every processor-specific
// kernel is chosen from them here; the portable kernels are always built.
#pragma once

namespace tarvo {

struct cpu_features {
    bool sse42;    // CRC-32C instruction
    bool pclmul;   // carry-less multiply
    bool avx2;
    bool bmi2;     // shifts without the count register, bzhi
    bool avx512;   // F, VL and BW
    bool vpclmul;  // carry-less multiply on 256-bit vectors (with avx2) and 512-bit ones (with avx512)
    bool avx512vnni; // 8-bit dot products on 512-bit vectors (with avx512)
};

cpu_features cpu_features_get();

} // namespace tarvo
