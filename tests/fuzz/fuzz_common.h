// fuzz_common.h - reading parameters from the front of a fuzzer input.
#pragma once

#include <cstddef>
#include <cstdint>

// Takes parameter bytes from the front of the input; past the end it yields
// zeros, so every input is valid.
struct fuzz_input {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    uint32_t u16() { return byte() | (uint32_t{byte()} << 8); }
};

// Deterministic slicing driven by a seed from the input.
struct fuzz_slicer {
    uint32_t s;
    uint32_t next(uint32_t max) // 1..max
    {
        s = s * 1103515245u + 12345u;
        return 1 + (s >> 8) % max;
    }
};
