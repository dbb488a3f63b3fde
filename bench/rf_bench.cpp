// The spectrum monitor's arithmetic: the product prediction it runs every pass, the analysis of
// one window sweep, and one whole pass (overview, window, analysis, publishing) over the
// simulated analyzer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rf/rf_analysis.h"
#include "rf/rfmon.h"
#include "rf/sim_analyzer.h"

namespace {

using namespace std::chrono_literals;

// A coordinated show: clusters of four carriers 400 kHz apart, 5 MHz between clusters, from
// 470.5 MHz up; 100 carriers reach about 595 MHz. Past 100 the clusters hold eight carriers
// 5.5 MHz apart, so a festival's 200 still fit below 608 MHz.
std::vector<int64_t> _show(int carriers) {
    const int per = carriers > 100 ? 8 : 4;
    const int64_t gap = carriers > 100 ? 5'500'000 : 5'000'000;
    std::vector<int64_t> f;
    for (int i = 0; i < carriers; ++i) f.push_back(470'500'000 + (i / per) * gap + (i % per) * 400'000LL);
    return f;
}

// Products of 40 monitored frequencies, without those on a carrier, as the monitor keeps them.
void BM_IntermodProducts(benchmark::State& state) {
    const auto freqs = _show(static_cast<int>(state.range(0)));
    size_t kept = 0;
    for (auto _ : state) {
        auto products = rf::intermod_products(freqs);
        std::erase_if(products, [&](int64_t p) {
            auto it = std::lower_bound(freqs.begin(), freqs.end(), p - rf::OCCUPIED_KHZ * 1000);
            return it != freqs.end() && *it <= p + rf::OCCUPIED_KHZ * 1000;
        });
        kept = products.size();
        benchmark::DoNotOptimize(products);
    }
    state.counters["products"] = static_cast<double>(kept);
}
BENCHMARK(BM_IntermodProducts)->Arg(40)->Unit(benchmark::kMicrosecond);

// The products one window's analysis uses, as the monitor predicts them each pass; the
// windows of the show take turns as they do in the monitor.
void BM_WindowProducts(benchmark::State& state) {
    const auto freqs = _show(static_cast<int>(state.range(0)));
    const auto windows = rf::cluster_windows(freqs);
    size_t next = 0, kept = 0;
    for (auto _ : state) {
        auto products = rf::window_products(freqs, windows[next++ % windows.size()]);
        kept += products.size();
        benchmark::DoNotOptimize(products);
    }
    state.counters["windows"] = static_cast<double>(windows.size());
    state.counters["products"] = benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WindowProducts)->Arg(40)->Arg(200)->Unit(benchmark::kMicrosecond);

// One 300-point window around a cluster of four carriers with the planted interferer, the 40
// carriers as neighbours and their products.
void BM_AnalyzeWindow(benchmark::State& state) {
    const auto freqs = _show(40);
    const auto windows = rf::cluster_windows(freqs);
    const rf::SweepWindow& w = windows.front();
    rf::SimAnalyzer sim([] { return 1000.0; });
    sim.set_scene(freqs.front(), w.members);
    const rf::Trace trace = sim.sweep(w.start_hz, w.stop_hz, rf::POINTS);
    const auto products = rf::intermod_products(freqs);
    for (auto _ : state) {
        auto verdicts = rf::analyze_window(trace, w.members, products, &freqs);
        benchmark::DoNotOptimize(verdicts);
    }
    state.counters["points"] = static_cast<double>(trace.size());
    state.counters["products"] = static_cast<double>(products.size());
}
BENCHMARK(BM_AnalyzeWindow)->Unit(benchmark::kMicrosecond);

// Counts finished sweeps so the benchmark can wait for whole passes of the monitor thread.
struct SweepCount {
    std::mutex m;
    std::condition_variable cv;
    long done = 0;
};

class CountingSim : public rf::SimAnalyzer {
public:
    explicit CountingSim(std::shared_ptr<SweepCount> count) : count_(std::move(count)) {}
    rf::Trace sweep(int64_t start, int64_t stop, int points) override {
        rf::Trace t = SimAnalyzer::sweep(start, stop, points);
        {
            std::lock_guard lock(count_->m);
            ++count_->done;
        }
        count_->cv.notify_all();
        return t;
    }

private:
    std::shared_ptr<SweepCount> count_;
};

// One pass of the monitor loop with no pause between passes: products of every target, a
// 290-point overview drawing every carrier, one 300-point window analysed and published.
void BM_MonitorPass(benchmark::State& state) {
    auto count = std::make_shared<SweepCount>();
    rf::MonitorOptions opts;
    opts.pause = 0ms;
    opts.drivers = [count] {
        std::vector<std::unique_ptr<rf::Analyzer>> list;
        list.push_back(std::make_unique<CountingSim>(count));
        return list;
    };
    rf::RFMonitor monitor(false, opts);
    monitor.set_targets(_show(static_cast<int>(state.range(0))));
    monitor.start();
    auto wait_for = [&](long sweeps) {
        std::unique_lock lock(count->m);
        return count->cv.wait_for(lock, 30s, [&] { return count->done >= sweeps; });
    };
    long next = 0;
    {
        std::lock_guard lock(count->m);
        next = count->done;
    }
    if (!wait_for(next + 2)) {   // the first pass, with the analyzer opened
        state.SkipWithError("the monitor made no pass");
        return;
    }
    next += 2;
    for (auto _ : state) {
        next += 2;   // overview and window
        if (!wait_for(next)) {
            state.SkipWithError("the monitor stopped sweeping");
            break;
        }
    }
    monitor.stop();
    state.counters["targets"] = static_cast<double>(monitor.targets().size());
}
BENCHMARK(BM_MonitorPass)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
