// The engine's random generator: one 32-bit linear congruential step,
// x <- x * 1402024253 + 586950981 (mod 2^32), and a uniform number
// float(x) * 2^-32 in single precision (which may round up to 1.0).
#pragma once

#include <cstdint>

namespace vantrel {

constexpr uint32_t rngStep(uint32_t x) {
    return x * 1402024253u + 586950981u;
}

inline float rngUniform(uint32_t x) {
    return float(x) * 2.3283064365386963e-10f;
}

} // namespace vantrel
