// A spectrum analyzer made of arithmetic: a moving noise floor, a haystack per carrier, four
// ambient signals (one of them a TV-like block) and a planted interferer 180 kHz above the
// victim, the lowest channel, so the demo shows the interference alarm. Lets the monitor, the
// analysis and the page run without hardware.
#pragma once

#include <functional>

#include "rf/analyzer.h"

namespace rf {

inline constexpr const char* SIM_NAME = "simulated";
inline constexpr const char* SIM_INFO = "RF analyzer (simulated)";

constexpr double SIM_NOISE_DBM = -104;
constexpr double SIM_CARRIER_DBM = -33;            // haystack peak of a carrier
constexpr int64_t SIM_CARRIER_REACH_HZ = 520'000;
constexpr int64_t SIM_CARRIER_SPAN_HZ = 600'000;   // a carrier is drawn this far either side
// A window sweep lies wholly under its carrier's skirt, so the median floor there is in the
// upper -30s dBm: the planted signal must stand 12 dB above that to count as an interferer.
constexpr double SIM_INTERFERER_DBM = -20;
constexpr int64_t SIM_INTERFERER_OFFSET_HZ = 180'000;
constexpr int64_t SIM_INTERFERER_REACH_HZ = 240'000;
constexpr int64_t SIM_INTERFERER_SPAN_HZ = 300'000;

// Level of a haystack-shaped signal of peak dBm and reach at distance d: peak - 66 (d / reach)^2.
double haystack_dbm(double peak_dbm, double reach_hz, double distance_hz);

// Threads: the monitor thread alone; it has no port, so close does nothing.
class SimAnalyzer : public Analyzer {
public:
    // now_s: the time in seconds that moves the noise and the TV block (default: the wall clock).
    explicit SimAnalyzer(std::function<double()> now_s = {});

    std::string name() const override { return SIM_NAME; }
    std::optional<std::string> detect(ProbeCounts& attempts) override;
    Trace sweep(int64_t start_hz, int64_t stop_hz, int points) override;
    void close() override {}
    void set_scene(std::optional<int64_t> victim_hz, const std::vector<int64_t>& carriers_hz) override;

private:
    std::function<double()> now_s_;
    std::optional<int64_t> victim_hz_;
    std::vector<int64_t> carriers_hz_;
};

}  // namespace rf
