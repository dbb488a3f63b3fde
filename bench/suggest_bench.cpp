// Clear-frequency suggestions for whole shows: a 24- and a 96-carrier show spread over the US
// core around three occupied TV channels, a measured scan, six suggestions for one channel (as
// the suggest route asks) or up to 500 (every clear frequency the plan leaves).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rf/usband.h"

namespace {

const std::vector<int> OCCUPIED = {21, 27, 33};

// Carriers on the 25 kHz grid, spread unevenly over 470-608 MHz outside the occupied
// channels, the way a coordination leaves them, so that many products land in every band.
std::vector<int64_t> _show(int carriers) {
    constexpr int64_t STEP = 25'000;
    std::vector<rf::HzRange> free = {{470'000'000, 608'000'000}};
    int64_t free_hz = 138'000'000 - static_cast<int64_t>(OCCUPIED.size()) * 6'000'000;
    std::vector<int64_t> freqs;
    uint64_t seed = 12345;
    for (int i = 0; i < carriers; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        int64_t jitter = static_cast<int64_t>((seed >> 33) % 16) * STEP;
        int64_t pos = 200'000 + (free_hz - 1'000'000) * i / carriers + jitter;   // within the free spectrum
        int64_t hz = 470'000'000 + pos;
        for (int ch : OCCUPIED)   // step over each occupied channel below
            if (hz >= rf::uhf_channel_edges_hz(ch).first) hz += 6'000'000;
        freqs.push_back(hz / STEP * STEP);
    }
    return freqs;
}

// A scan with a reading every 25 kHz: a noise floor with a few hot spots.
std::optional<double> _scan(int64_t hz) {
    int64_t khz = hz / 1000;
    if (khz % 7000 < 300) return -70.0;
    return -105.0 + static_cast<double>(khz % 13);
}

// Arguments: carriers in the show, suggestions asked for.
void _run(benchmark::State& state, const std::string& model, bool high_density = false) {
    const int carriers = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const std::vector<int64_t> in_use = _show(carriers);
    // The channel being retuned: the carrier nearest 560 MHz.
    int64_t current = *std::min_element(in_use.begin(), in_use.end(), [](int64_t a, int64_t b) {
        return std::llabs(a - 560'000'000) < std::llabs(b - 560'000'000);
    });
    size_t found = 0;
    for (auto _ : state) {
        auto got = rf::suggest_frequencies(model, current, in_use, OCCUPIED, _scan, n, "US", high_density);
        found = got.size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["suggestions"] = static_cast<double>(found);
}

// Standard profile with two-transmitter guards (ULXD, band H50: 534-598 MHz).
void BM_SuggestUlxd(benchmark::State& state) { _run(state, "ULXD4"); }
// Standard profile with three-transmitter guards as well (PSM1000, band J8A: 554-607.875 MHz).
void BM_SuggestPsm1000(benchmark::State& state) { _run(state, "P10T"); }
// Three-transmitter guards of 150 kHz (EW 300 G3; the carrier nearest 560 MHz lies in band A,
// 516-558 MHz, or in no band, when the generic plan applies).
void BM_SuggestG3(benchmark::State& state) { _run(state, "EW 300 G3"); }
// High Density: reduced spacing, no intermodulation tests; a dense show still finds room.
void BM_SuggestUlxdHighDensity(benchmark::State& state) { _run(state, "ULXD4", true); }
// No profile: the generic plan over 60 MHz around the current frequency.
void BM_SuggestGeneric(benchmark::State& state) { _run(state, "MysteryMic"); }

// The show sits above 560 MHz while the channel is retuned inside PSM1000 G53 (470-510 MHz):
// few existing products fall in the band, so nearly every candidate runs every test.
void BM_SuggestPsm1000AwayFromShow(benchmark::State& state) {
    const int carriers = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    std::vector<int64_t> in_use;
    for (int i = 0; i < carriers; ++i) in_use.push_back((560'100'000 + 47'000'000LL * i / carriers) / 25'000 * 25'000);
    const int64_t current = 490'000'000;
    in_use.push_back(current);
    size_t found = 0;
    for (auto _ : state) {
        auto got = rf::suggest_frequencies("P10T", current, in_use, {}, _scan, n, "US", false);
        found = got.size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["suggestions"] = static_cast<double>(found);
}

// {carriers in the show} x {suggestions asked for}
const std::vector<std::vector<int64_t>> SHOWS = {{24, 96}, {6, 500}};

}  // namespace

BENCHMARK(BM_SuggestPsm1000AwayFromShow)->ArgsProduct(SHOWS)->ArgNames({"carriers", "n"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestUlxd)->ArgsProduct(SHOWS)->ArgNames({"carriers", "n"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestPsm1000)->ArgsProduct(SHOWS)->ArgNames({"carriers", "n"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestG3)->ArgsProduct(SHOWS)->ArgNames({"carriers", "n"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestGeneric)->ArgsProduct(SHOWS)->ArgNames({"carriers", "n"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestUlxdHighDensity)->ArgsProduct(SHOWS)->ArgNames({"carriers", "n"})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
