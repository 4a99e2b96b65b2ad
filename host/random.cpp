#include "host/random.h"

#include <random>

namespace {
constexpr uint64_t increment = 0x9e3779b97f4a7c15ull;
}

trRandom trGlobalRand;

trRandom::trRandom() : state(std::random_device{}()) {}

void trRandom::Seed(uint32_t seed) {
    state.store(seed);
}

// A Weyl sequence stepped atomically and mixed (the finaliser of splitmix64),
// so that concurrent draws never share a value and need no lock.
uint32_t trRandom::Int() {
    uint64_t z = state.fetch_add(increment) + increment;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return uint32_t(z >> 32);
}
