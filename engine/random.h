// The engine's random generator: one 32-bit linear congruential step,
// x <- x * 1402024253 + 586950981 (mod 2^32), and a uniform number
// float(x) * 2^-32 in single precision (which may round up to 1.0).
#pragma once

#include <cstdint>

namespace vantrel {

constexpr uint32_t rngStep(uint32_t x) {
    return x * 1402024253u + 586950981u;
}

// The state count steps after x, computed directly: the step is affine, so
// its count-th power is again x * a + c, with a and c found by squaring.
constexpr uint32_t rngJump(uint32_t x, uint32_t count) {
    uint32_t a = 1402024253u, c = 586950981u; // the step to the power 2^k
    uint32_t jumpA = 1, jumpC = 0;            // the steps taken so far
    for (; count != 0; count >>= 1) {
        if (count & 1u) {
            jumpA = a * jumpA;
            jumpC = a * jumpC + c;
        }
        c = a * c + c;
        a = a * a;
    }
    return jumpA * x + jumpC;
}

inline float rngUniform(uint32_t x) {
    return float(x) * 2.3283064365386963e-10f;
}

} // namespace vantrel
