// Turns one spectrum sweep around the show's frequencies into a verdict per frequency:
// "clear", "interference" (a foreign signal in the guard band close to the carrier's level) or
// "intermod" (a predicted third-order product of the show's own carriers is on the air next to
// the channel). Pure arithmetic over (Hz, dBm) points; the only state, the hold counters, is a
// record the monitor owns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"

namespace rf {

constexpr int64_t WINDOW_KHZ = 400;            // half-width around a group of monitored frequencies
constexpr int64_t OCCUPIED_KHZ = 120;          // half-width of a carrier's own occupied bandwidth
constexpr int64_t GUARD_KHZ = 300;             // half-width of the guard band around each carrier
constexpr int POINTS = 300;                    // points per window sweep
constexpr double INTERFERER_OVER_FLOOR_DB = 12;   // a signal stands this far above the floor
constexpr double MIN_MARGIN_DB = 10;           // a carrier below this over the worst interferer is threatened
constexpr int RISK_HOLD_SWEEPS = 2;            // consecutive equal non-clear verdicts before one is reported
constexpr int SPARKLINE_POINTS = 48;           // values in an analysis record's spectrum

inline constexpr const char* RISK_CLEAR = "clear";
inline constexpr const char* RISK_INTERFERENCE = "interference";
inline constexpr const char* RISK_INTERMOD = "intermod";

struct TracePoint {
    int64_t hz = 0;
    double dbm = 0;
};
using Trace = std::vector<TracePoint>;   // ascending in frequency

struct SweepWindow {
    int64_t start_hz = 0;
    int64_t stop_hz = 0;
    std::vector<int64_t> members;   // ascending, distinct
};

// A signal next to a carrier.
struct Offset {
    double offset_khz = 0;   // its frequency minus the carrier's, 1 decimal
    double level_db = 0;     // dBm, 1 decimal
};

// The verdict for one monitored frequency; every level is rounded to one decimal.
struct Analysis {
    double peak_db = 0;    // strongest level within the occupied bandwidth (the floor if no point)
    double floor_db = 0;   // median level of the whole trace
    double margin_db = 0;  // peak minus the strongest interferer, or minus the floor without one
    std::vector<Offset> interferers;   // at most 3, strongest first
    std::vector<Offset> intermod;      // predicted products measurably present
    std::string risk = RISK_CLEAR;
};

struct AnalysisOptions {
    int64_t guard_hz = GUARD_KHZ * 1000;
    int64_t occupied_hz = OCCUPIED_KHZ * 1000;
    double over_floor_db = INTERFERER_OVER_FLOOR_DB;
    double min_margin_db = MIN_MARGIN_DB;
};

// To the nearest tenth as the value's decimal form reads; every level and offset in an analysis
// record and the overview is rounded this way.
double round_tenth(double v);

// Groups frequencies into sweep windows: a frequency at most 2 x half_width above the group's
// last member joins it; each group becomes [first - half_width, last + half_width].
std::vector<SweepWindow> cluster_windows(std::vector<int64_t> freqs_hz, int64_t half_width_hz = WINDOW_KHZ * 1000);

// Every positive 2fi - fj (ordered pairs) and fi + fj - fk (ordered triples) of distinct
// positions that lies in [lo_hz, hi_hz], ascending and without duplicates. Each pair looks up
// its partners by binary search in a sorted copy, so the cost is about n^2 log n plus the
// products in the range: cubic only when the range holds most of them.
std::vector<int64_t> intermod_products(const std::vector<int64_t>& freqs_hz, int64_t lo_hz = 1,
                                        int64_t hi_hz = INT64_MAX);

// The products the analysis of one window can use: those from its first member less the guard
// up to its last member plus the guard, without those within the occupied half-width of any monitored frequency (a product
// on top of one of the show's own carriers cannot be told from it). targets: every monitored
// frequency, ascending.
std::vector<int64_t> window_products(const std::vector<int64_t>& targets_hz, const SweepWindow& window,
                                     const AnalysisOptions& options = {});

// The analysis of each target against one trace; an empty trace gives an empty map.
// others: the frequencies that count as the show's own neighbours (nullptr: the targets).
std::map<int64_t, Analysis> analyze_window(const Trace& trace, const std::vector<int64_t>& targets_hz,
                                           const std::vector<int64_t>& intermod_hz = {},
                                           const std::vector<int64_t>* others_hz = nullptr,
                                           const AnalysisOptions& options = {});

// At most n levels of the trace scaled 0-100 between its lowest and highest level.
std::vector<int> downsample(const Trace& trace, int n = SPARKLINE_POINTS);

// {peak_db, floor_db, margin_db, interferers, intermod, risk}; the monitor adds spectrum.
Json analysis_json(const Analysis& analysis);

// Holds a non-clear verdict back until it has come out the same RISK_HOLD_SWEEPS times in a
// row; one clear analysis withdraws it at once. Keyed by the frequency text ("507.150 MHz").
struct RiskHold {
    struct Entry {
        std::string last = RISK_CLEAR;
        int count = 0;
    };
    std::map<std::string, Entry> entries;

    // Records the raw verdict and returns the risk to report.
    std::string apply(const std::string& key, const std::string& raw_risk);
    // Drops the entries of frequencies no longer monitored.
    void keep_only(const std::vector<std::string>& keys);
};

}  // namespace rf
