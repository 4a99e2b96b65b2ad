// The host's process-wide generator of 32-bit values. Every thread may draw
// from it; each draw is a different value of the sequence.
#pragma once

#include <atomic>
#include <cstdint>

class trRandom {
public:
    trRandom();
    void Seed(uint32_t seed);
    uint32_t Int();

private:
    std::atomic<uint64_t> state;
};

extern trRandom trGlobalRand;
