// The share of the machine's processor time that its host took away.
//
// On a virtual machine the host may run other guests on the processors this
// one counts as its own; the kernel reports that time as stolen. A speed-up
// measured while the host takes a third of the time says little about the
// code, so the benchmarks report the stolen share beside their figures.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <string>

namespace vantrel::bench {

class StolenTime {
public:
    StolenTime() : start(now()) {}

    // Stolen time since construction or the last restart, in per cent of all
    // processors' time; 0 where the system does not tell.
    double percent() const {
        const Ticks end = now();
        uint64_t total = 0;
        for (size_t k = 0; k < end.size(); ++k)
            total += end[k] - start[k];
        return total > 0 ? 100.0 * double(end[stealField] - start[stealField]) / double(total) : 0;
    }
    void restart() { start = now(); }

private:
    // user nice system idle iowait irq softirq steal, from the "cpu" line.
    using Ticks = std::array<uint64_t, 8>;
    static constexpr size_t stealField = 7;

    static Ticks now() {
        Ticks ticks{};
        std::ifstream stat("/proc/stat");
        std::string label;
        if (stat >> label && label == "cpu")
            for (uint64_t& t : ticks)
                if (!(stat >> t))
                    break;
        return ticks;
    }

    Ticks start;
};

} // namespace vantrel::bench
