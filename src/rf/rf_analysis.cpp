/*
 * Turns a list of carrier frequencies and a spectrum trace into a risk verdict per carrier.
 * cluster_windows groups the frequencies, window_products predicts the third-order products that
 * matter for one of those windows, and analyze_window checks carriers and products against the
 * trace. RiskHold then smooths the raw verdicts from one sweep to the next. Lists handed to
 * near_any must be ascending, because it searches by bisection.
 */
#include "rf/rf_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/numbers.h"

namespace rf {
namespace {

bool near_any(const std::vector<int64_t>& sorted, int64_t x, int64_t width) {
    // The first value not below x - width decides it: when that one lies above x + width, so do
    // those after it. Both edges count as near.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), x - width);
    return it != sorted.end() && *it <= x + width;
}

// Strongest level among points within width of x, if any point lies there.
std::optional<double> max_near(const Trace& trace, int64_t x, int64_t width) {
    std::optional<double> best;
    for (const auto& p : trace)
        if (std::llabs(p.hz - x) <= width && (!best || p.dbm > *best)) best = p.dbm;
    return best;
}

// Needs at least one level; analyze_window returns before this call on an empty trace. Levels of
// -110, -100, -90 and -40 give -95, so one strong carrier hardly lifts the result.
double median(std::vector<double> levels) {
    std::sort(levels.begin(), levels.end());
    size_t n = levels.size();
    return n % 2 ? levels[n / 2] : (levels[n / 2 - 1] + levels[n / 2]) / 2;
}

Json offsets_json(const std::vector<Offset>& list) {
    Json out = Json::array();
    for (const auto& o : list) out.push_back(Json{{"offset_khz", o.offset_khz}, {"level_db", o.level_db}});
    return out;
}

}  // namespace

// The tie rule follows from printing the double: 0.25 -> 0.2, and 0.35 -> 0.3 (its double lies
// just below .35).
double round_tenth(double v) {
    if (!std::isfinite(v)) return v;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::strtod(buf, nullptr);
}

std::vector<SweepWindow> cluster_windows(std::vector<int64_t> freqs, int64_t half_width) {
    std::sort(freqs.begin(), freqs.end());
    freqs.erase(std::unique(freqs.begin(), freqs.end()), freqs.end());
    std::vector<SweepWindow> windows;
    for (int64_t f : freqs) {
        // The gap is measured from the last member, so a chain can grow wide. With a half-width of
        // 400 kHz, 500.0 and 500.8 MHz share a window and 501.7 MHz opens the next.
        if (windows.empty() || f - windows.back().members.back() > 2 * half_width)
            windows.push_back({0, 0, {}});
        windows.back().members.push_back(f);
    }
    for (auto& w : windows) {
        w.start_hz = w.members.front() - half_width;
        w.stop_hz = w.members.back() + half_width;
    }
    return windows;
}

std::vector<int64_t> intermod_products(const std::vector<int64_t>& freqs, int64_t lo, int64_t hi) {
    std::vector<int64_t> out;
    lo = std::max<int64_t>(lo, 1);   // only positive products
    if (lo > hi) return out;
    std::vector<int64_t> f = freqs;
    std::sort(f.begin(), f.end());
    const size_t n = f.size();
    // Positions in f whose value lies in [x_lo, x_hi].
    auto span = [&](int64_t x_lo, int64_t x_hi) {
        return std::pair{static_cast<size_t>(std::lower_bound(f.begin(), f.end(), x_lo) - f.begin()),
                         static_cast<size_t>(std::upper_bound(f.begin(), f.end(), x_hi) - f.begin())};
    };
    for (size_t i = 0; i < n; ++i) {
        // 2fi - fj lies in [lo, hi] exactly when fj lies in [2fi - hi, 2fi - lo].
        auto [j0, j1] = span(2 * f[i] - hi, 2 * f[i] - lo);
        // Position i itself is left out because 2fi - fi is just the carrier. 500.0 and 500.4 MHz
        // give 499.6 and 500.8.
        for (size_t j = j0; j < j1; ++j)
            if (j != i) out.push_back(2 * f[i] - f[j]);
        // fi + fj is the same sum either way round, so each unordered pair once.
        for (size_t j = i + 1; j < n; ++j) {
            const int64_t sum = f[i] + f[j];
            auto [k0, k1] = span(sum - hi, sum - lo);
            for (size_t k = k0; k < k1; ++k)
                if (k != i && k != j) out.push_back(sum - f[k]);
        }
    }
    // Different combinations can meet on one value: with carriers at 500.0, 500.4 and 500.8 MHz,
    // 500.4 + 500.8 - 500.0 and 2 x 500.8 - 500.4 both give 501.2, or 500.9 less when rounding
    // plays no part.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<int64_t> window_products(const std::vector<int64_t>& targets, const SweepWindow& window,
                                     const AnalysisOptions& opt) {
    std::vector<int64_t> kept;
    if (window.members.empty()) return kept;
    // The full target list goes in, not only the window's members, because carriers outside the
    // window can mix into it.
    for (int64_t p : intermod_products(targets, window.members.front() - opt.guard_hz,
                                        window.members.back() + opt.guard_hz))
        if (!near_any(targets, p, opt.occupied_hz)) kept.push_back(p);
    return kept;
}

std::map<int64_t, Analysis> analyze_window(const Trace& trace, const std::vector<int64_t>& targets,
                                           const std::vector<int64_t>& intermod,
                                           const std::vector<int64_t>* others, const AnalysisOptions& opt) {
    std::map<int64_t, Analysis> out;
    if (trace.empty()) return out;

    std::vector<double> levels;
    levels.reserve(trace.size());
    for (const auto& p : trace) levels.push_back(p.dbm);
    const double floor = median(std::move(levels));
    const double signal_db = floor + opt.over_floor_db;

    // Sorted here because near_any bisects, so others may come in any order.
    std::vector<int64_t> neighbours = others ? *others : targets;
    std::sort(neighbours.begin(), neighbours.end());
    auto coordinated = [&](int64_t x) { return near_any(neighbours, x, opt.occupied_hz); };

    for (int64_t f : targets) {
        Analysis a;
        const double peak = max_near(trace, f, opt.occupied_hz).value_or(floor);

        // A strong signal on another of the show's own frequencies is a neighbour, not interference.
        std::vector<TracePoint> candidates;
        for (const auto& p : trace) {
            int64_t d = std::llabs(p.hz - f);
            // With the default options this keeps points more than 120 and at most 300 kHz away
            // that stand 12 dB or more above the floor.
            if (d > opt.occupied_hz && d <= opt.guard_hz && p.dbm >= signal_db && !coordinated(p.hz))
                candidates.push_back(p);
        }
        std::sort(candidates.begin(), candidates.end(), [](const TracePoint& x, const TracePoint& y) {
            return x.hz != y.hz ? x.hz < y.hz : x.dbm < y.dbm;
        });
        // Points closer than the occupied half-width to the previous one are one signal.
        for (size_t i = 0; i < candidates.size();) {
            // Each point is compared with the one before it, not with the strongest, so a broad
            // signal stays one entry, reported at its highest point.
            size_t best = i, j = i + 1;
            for (; j < candidates.size() && candidates[j].hz - candidates[j - 1].hz <= opt.occupied_hz; ++j)
                if (candidates[j].dbm > candidates[best].dbm) best = j;
            a.interferers.push_back({round_tenth(static_cast<double>(candidates[best].hz - f) / 1000.0),
                                     round_tenth(candidates[best].dbm)});
            i = j;
        }
        // Must run before the cut to three and before the margin, which takes the front entry as
        // the strongest.
        std::stable_sort(a.interferers.begin(), a.interferers.end(),
                         [](const Offset& x, const Offset& y) { return x.level_db > y.level_db; });
        if (a.interferers.size() > 3) a.interferers.resize(3);

        for (int64_t p : intermod) {
            if (std::llabs(p - f) > opt.guard_hz || coordinated(p)) continue;
            auto e = max_near(trace, p, opt.occupied_hz);
            if (e && *e >= signal_db)
                a.intermod.push_back({round_tenth(static_cast<double>(p - f) / 1000.0), round_tenth(*e)});
        }

        a.peak_db = round_tenth(peak);
        a.floor_db = round_tenth(floor);
        // A peak of -50 dBm over an interferer at -58 leaves 8 dB, below the default 10, and gives
        // interference; with no interferer the floor is subtracted instead.
        a.margin_db = round_tenth(peak - (a.interferers.empty() ? floor : a.interferers.front().level_db));
        if (!a.interferers.empty() && a.margin_db < opt.min_margin_db) a.risk = RISK_INTERFERENCE;
        else if (!a.intermod.empty()) a.risk = RISK_INTERMOD;
        else a.risk = RISK_CLEAR;
        out[f] = std::move(a);
    }
    return out;
}

std::vector<int> downsample(const Trace& trace, int n) {
    std::vector<int> out;
    if (trace.empty() || n <= 0) return out;
    auto [lo_it, hi_it] = std::minmax_element(trace.begin(), trace.end(),
                                              [](const TracePoint& x, const TracePoint& y) { return x.dbm < y.dbm; });
    const double lo = lo_it->dbm, hi = hi_it->dbm;
    // A flat trace would divide by zero; with a span of 1 its values become 0.
    const double span = hi == lo ? 1.0 : hi - lo;
    const size_t count = trace.size();
    // Rounded up so the whole trace fits into n values: 300 points for n = 48 give a step of 7 and
    // 43 values.
    const size_t step = std::max<size_t>(1, (count + static_cast<size_t>(n) - 1) / static_cast<size_t>(n));
    for (size_t i = 0; i < count && out.size() < static_cast<size_t>(n); i += step)
        out.push_back(static_cast<int>(common::round_half_even((trace[i].dbm - lo) / span * 100.0)));
    return out;
}

Json analysis_json(const Analysis& a) {
    Json out = Json::object();
    out["peak_db"] = a.peak_db;
    out["floor_db"] = a.floor_db;
    out["margin_db"] = a.margin_db;
    out["interferers"] = offsets_json(a.interferers);
    out["intermod"] = offsets_json(a.intermod);
    out["risk"] = a.risk;
    return out;
}

std::string RiskHold::apply(const std::string& key, const std::string& raw) {
    Entry& e = entries[key];
    if (raw == RISK_CLEAR) {
        e = Entry{};
        return RISK_CLEAR;
    }
    // A change from one risk to another restarts the count: interference, interference, intermod,
    // intermod is reported as clear, interference, clear, intermod.
    if (raw == e.last) {
        ++e.count;
    } else {
        e.last = raw;
        e.count = 1;
    }
    return e.count < RISK_HOLD_SWEEPS ? RISK_CLEAR : raw;
}

void RiskHold::keep_only(const std::vector<std::string>& keys) {
    std::erase_if(entries,
                  [&](const auto& item) { return std::find(keys.begin(), keys.end(), item.first) == keys.end(); });
}

}  // namespace rf
