// SPDX-License-Identifier: MIT
// inflate_bits.h - BMI instructions the decode loops name themselves
// (where the compiler would add a mask or pick another form), each with the
// plain form beside it, chosen by the loop's form at compile time.
#pragma once

#include <cstdint>

namespace tarvo {

#ifdef TARVO_X86_KERNELS
// One BMI instruction of three operands, where the compiler would add a
// mask or pick another form.
enum class bmi_insn { bzhi, shrx, bextr };

template <bmi_insn op>
[[gnu::always_inline]] inline uint64_t bmi(uint64_t v, uint64_t n)
{
    uint64_t r;
    if constexpr (op == bmi_insn::bzhi)
        asm("bzhi %2, %1, %0" : "=r"(r) : "r"(v), "r"(n));
    else if constexpr (op == bmi_insn::shrx)
        asm("shrx %2, %1, %0" : "=r"(r) : "r"(v), "r"(n));
    else
        asm("bextr %2, %1, %0" : "=r"(r) : "r"(v), "r"(n));
    return r;
}
#endif

// The low n bits of v (n < 64): bzhi where the form has BMI2.
template <bool bmi2>
[[gnu::always_inline]] inline uint64_t low_bits_of(uint64_t v, uint32_t n)
{
#ifdef TARVO_X86_KERNELS
    if constexpr (bmi2)
        return bmi<bmi_insn::bzhi>(v, n);
#endif
    return v & ((uint64_t{1} << n) - 1);
}

// The low x & 63 bits of v, for an entry x with bits 6 and 7 clear: with
// BMI2 one bzhi by the entry itself (it reads the count from bits 0-7).
template <bool bmi2>
[[gnu::always_inline]] inline uint64_t low_bits_by_entry(uint64_t v, uint32_t x)
{
    return low_bits_of<bmi2>(v, bmi2 ? x : x & 63);
}

// v >> (e & 63). With BMI2 the shift takes the entry itself, so that the
// mask, which the test for a usable entry needs, stays off the path from
// one lookup to the next.
template <bool bmi2>
[[gnu::always_inline]] inline uint64_t shift_by_entry(uint64_t v, uint32_t e)
{
#ifdef TARVO_X86_KERNELS
    if constexpr (bmi2)
        return bmi<bmi_insn::shrx>(v, e);
#endif
    return v >> (e & 63);
}

// The bit field of v that control c names: (c >> 8) bits from bit c & 0xFF
// (below 64). With BMI2 (whose processors all have BMI1) one bextr.
template <bool bmi2>
[[gnu::always_inline]] inline uint64_t field_of(uint64_t v, uint32_t c)
{
#ifdef TARVO_X86_KERNELS
    if constexpr (bmi2)
        return bmi<bmi_insn::bextr>(v, c);
#endif
    return (v >> (c & 63)) & ((uint64_t{1} << (c >> 8)) - 1);
}

} // namespace tarvo
