/*
 * Computes a trace point by point: a rippling noise level first, then each signal in reach may
 * raise it. set_scene stores the carriers and the victim, and later sweeps draw from them until
 * the next call. Time is the only other input, so the same scene, range and clock value give the
 * same trace.
 */
#include "rf/sim_analyzer.h"

#include <algorithm>
#include <cmath>

#include "common/clock.h"

namespace rf {
namespace {

struct Ambient {
    double center_hz;
    double peak_dbm;
    double half_width_hz;
};

// Fixed signals on the air of the simulated venue; the 534 MHz one is a TV-like block.
constexpr Ambient AMBIENT[] = {
    {497.6e6, -73, 240e3},
    {534.0e6, -68, 3100e3},
    {551.4e6, -79, 200e3},
    {585.2e6, -76, 300e3},
};
constexpr double BLOCK_WIDTH_HZ = 1e6;   // a signal wider than this is drawn flat

}  // namespace

double haystack_dbm(double peak_dbm, double reach_hz, double distance_hz) {
    double r = distance_hz / reach_hz;
    // At half the reach the level is 16.5 dB under the peak, at the full reach 66 dB. A carrier of
    // -33 dBm has fallen to about -121 dBm at its 600 kHz span, below the noise, so cutting it off
    // there leaves no step.
    return peak_dbm - 66.0 * r * r;
}

SimAnalyzer::SimAnalyzer(std::function<double()> now_s) : now_s_(std::move(now_s)) {
    if (!now_s_) now_s_ = common::now_epoch;
}

std::optional<std::string> SimAnalyzer::detect(ProbeCounts&) { return std::string(SIM_INFO); }

void SimAnalyzer::set_scene(std::optional<int64_t> victim_hz, const std::vector<int64_t>& carriers_hz) {
    victim_hz_ = victim_hz;
    carriers_hz_ = carriers_hz;
}

Trace SimAnalyzer::sweep(int64_t start_hz, int64_t stop_hz, int points) {
    Trace trace;
    if (points <= 0) return trace;
    const double start = static_cast<double>(start_hz);
    // The last point falls on stop_hz: 1 MHz in 101 points steps by 10 kHz. The max avoids
    // dividing by zero for a single point, which lands on start_hz.
    const double step = static_cast<double>(stop_hz - start_hz) / std::max(1, points - 1);
    // Read once, so all points of a sweep show the same moment.
    const double t = now_s_();
    std::optional<double> interferer;
    // The test is on the victim, not on the interferer, whose centre may lie past stop_hz.
    if (victim_hz_ && *victim_hz_ >= start_hz && *victim_hz_ <= stop_hz)
        interferer = static_cast<double>(*victim_hz_ + SIM_INTERFERER_OFFSET_HZ);

    trace.reserve(static_cast<size_t>(points));
    for (int i = 0; i < points; ++i) {
        const double x = start + i * step;
        // The three waves add up to at most 5.4 dB, which keeps the floor between -109.4 and -98.6
        // dBm.
        double level = SIM_NOISE_DBM + 2.0 * std::sin(x / 6'000'000 + 0.3 * t) + 1.3 * std::sin(x / 730'000 + t) +
                       2.1 * std::sin(3.1e-6 * x + 1.7 * i);
        // Signals are combined by maximum, not summed, so where carriers overlap the stronger one
        // shows.
        for (int64_t c : carriers_hz_) {
            double d = std::abs(x - static_cast<double>(c));
            if (d <= SIM_CARRIER_SPAN_HZ)
                level = std::max(level, haystack_dbm(SIM_CARRIER_DBM, SIM_CARRIER_REACH_HZ, d));
        }
        for (const auto& a : AMBIENT) {
            double d = std::abs(x - a.center_hz);
            // The full width decides: 6.2 MHz for the 534 MHz entry makes a flat block, while 600
            // kHz for the 585.2 MHz entry makes a haystack.
            if (2 * a.half_width_hz > BLOCK_WIDTH_HZ) {
                if (d <= a.half_width_hz) level = std::max(level, a.peak_dbm + 2.5 * std::sin(x / 200'000 + t));
            } else if (d <= 3 * a.half_width_hz) {
                level = std::max(level, haystack_dbm(a.peak_dbm, 2.2 * a.half_width_hz, d));
            }
        }
        if (interferer) {
            double d = std::abs(x - *interferer);
            if (d <= SIM_INTERFERER_SPAN_HZ)
                level = std::max(level, haystack_dbm(SIM_INTERFERER_DBM, SIM_INTERFERER_REACH_HZ, d));
        }
        trace.push_back({std::llround(x), level});
    }
    return trace;
}

}  // namespace rf
