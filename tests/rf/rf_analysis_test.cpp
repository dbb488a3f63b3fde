#include "rf/rf_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"

namespace {

constexpr int64_t F = 500'000'000;   // the carrier under test
constexpr int64_t KHZ = 1'000;

// count points evenly from lo to hi at the floor level, then each bump raised where it applies.
struct Bump {
    int64_t center_hz, half_width_hz;
    double dbm;
};
rf::Trace make_trace(int64_t lo, int64_t hi, int count, double floor, const std::vector<Bump>& bumps) {
    rf::Trace t;
    for (int i = 0; i < count; ++i) {
        int64_t hz = lo + (hi - lo) * i / (count - 1);
        double level = floor;
        for (const auto& b : bumps)
            if (std::llabs(hz - b.center_hz) <= b.half_width_hz) level = std::max(level, b.dbm);
        t.push_back({hz, level});
    }
    return t;
}

TEST(Cluster, GroupsFrequenciesUpToTwiceTheHalfWidthApart) {
    auto w = rf::cluster_windows({520'000'000, 500'300'000, 500'000'000, 500'000'000});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].start_hz, 499'600'000);
    EXPECT_EQ(w[0].stop_hz, 500'700'000);
    EXPECT_EQ(w[0].members, (std::vector<int64_t>{500'000'000, 500'300'000}));
    EXPECT_EQ(w[1].start_hz, 519'600'000);
    EXPECT_EQ(w[1].stop_hz, 520'400'000);
    EXPECT_EQ(rf::cluster_windows({F, F + 800 * KHZ}).size(), 1u);       // exactly 2w apart: one sweep
    EXPECT_EQ(rf::cluster_windows({F, F + 800 * KHZ + 1}).size(), 2u);
    EXPECT_TRUE(rf::cluster_windows({}).empty());
}

TEST(IntermodProducts, PairsAndTriplesOfDistinctPositions) {
    auto p = rf::intermod_products({500'000'000, 500'300'000});
    EXPECT_EQ(p, (std::vector<int64_t>{499'700'000, 500'600'000}));
    auto q = rf::intermod_products({500'000'000, 500'300'000, 501'000'000});
    EXPECT_TRUE(std::binary_search(q.begin(), q.end(), 499'300'000));   // 500.0 + 500.3 - 501.0
    EXPECT_TRUE(std::binary_search(q.begin(), q.end(), 501'700'000));   // 501.0 + 501.0 - 500.3 (2a - b)
    EXPECT_TRUE(std::binary_search(q.begin(), q.end(), 500'700'000));   // 500.0 + 501.0 - 500.3
    EXPECT_TRUE(std::is_sorted(q.begin(), q.end()));
    EXPECT_EQ(std::adjacent_find(q.begin(), q.end()), q.end());
    EXPECT_TRUE(rf::intermod_products({F}).empty());
    EXPECT_TRUE(rf::intermod_products({100, 300}).size() == 1u);   // 2 x 100 - 300 is not positive
}

// The plain prediction: every ordered pair and every triple of distinct positions, then the
// positive values sorted and made distinct. The reference the fast prediction must equal.
std::vector<int64_t> brute_products(const std::vector<int64_t>& f) {
    std::vector<int64_t> out;
    const size_t n = f.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            out.push_back(2 * f[i] - f[j]);
            for (size_t k = 0; k < n; ++k)
                if (k != i && k != j) out.push_back(f[i] + f[j] - f[k]);
        }
    std::erase_if(out, [](int64_t p) { return p <= 0; });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Random frequency lists: tiny values (so some products are not positive), carriers on the
// 25 kHz grid (so many products coincide) and carriers at arbitrary hertz; duplicates and an
// unsorted order included.
std::vector<int64_t> random_freqs(std::mt19937_64& rng, size_t n) {
    std::vector<int64_t> f;
    const int kind = static_cast<int>(rng() % 3);
    for (size_t i = 0; i < n; ++i) {
        if (kind == 0) f.push_back(static_cast<int64_t>(rng() % 2000));
        else if (kind == 1) f.push_back(F + static_cast<int64_t>(rng() % 200) * 25 * KHZ);
        else f.push_back(F + static_cast<int64_t>(rng() % (6'000 * KHZ)));
        if (i > 0 && rng() % 8 == 0) f.push_back(f[rng() % f.size()]);
    }
    return f;
}

TEST(IntermodProducts, RangeHoldsExactlyThePlainPredictionsProductsThere) {
    std::mt19937_64 rng(20261221);
    for (int round = 0; round < 400; ++round) {
        const auto f = random_freqs(rng, rng() % 16);
        const auto all = brute_products(f);
        EXPECT_EQ(rf::intermod_products(f), all) << "round " << round;
        // A range around one of the products (or anywhere), sometimes empty or reaching below 1.
        int64_t centre = all.empty() ? F : all[rng() % all.size()];
        int64_t lo = centre - static_cast<int64_t>(rng() % (1'500 * KHZ));
        int64_t hi = centre + static_cast<int64_t>(rng() % (1'500 * KHZ)) - (round % 10 == 0 ? 2'000 * KHZ : 0);
        std::vector<int64_t> want;
        std::copy_if(all.begin(), all.end(), std::back_inserter(want), [&](int64_t p) { return p >= lo && p <= hi; });
        EXPECT_EQ(rf::intermod_products(f, lo, hi), want) << "round " << round << " [" << lo << ", " << hi << "]";
    }
}

// The monitor analyses one window with only that window's products; every verdict must come
// out as it does with every product of every monitored frequency.
TEST(WindowProducts, WindowVerdictsEqualThoseWithEveryProduct) {
    std::mt19937_64 rng(7);
    int intermod_hits = 0;
    for (int round = 0; round < 60; ++round) {
        auto raw = random_freqs(rng, 4 + rng() % 20);
        std::vector<int64_t> targets;
        for (int64_t x : raw)
            if (x > 0) targets.push_back(x);
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        std::vector<int64_t> every;
        for (int64_t p : brute_products(targets)) {
            auto it = std::lower_bound(targets.begin(), targets.end(), p - rf::OCCUPIED_KHZ * KHZ);
            if (it == targets.end() || *it > p + rf::OCCUPIED_KHZ * KHZ) every.push_back(p);
        }
        for (const auto& w : rf::cluster_windows(targets)) {
            // Carriers on every member and signals on a few of the products near the window.
            std::vector<Bump> bumps;
            for (int64_t m : w.members) bumps.push_back({m, 40 * KHZ, -40});
            for (int64_t p : every)
                if (p >= w.start_hz && p <= w.stop_hz && rng() % 3 == 0) bumps.push_back({p, 20 * KHZ, -60});
            const rf::Trace trace = make_trace(w.start_hz, w.stop_hz, rf::POINTS, -100, bumps);
            auto fast = rf::analyze_window(trace, w.members, rf::window_products(targets, w), &targets);
            auto plain = rf::analyze_window(trace, w.members, every, &targets);
            ASSERT_EQ(fast.size(), plain.size());
            for (const auto& [f, a] : plain) {
                EXPECT_EQ(common::dump_json(rf::analysis_json(fast.at(f))), common::dump_json(rf::analysis_json(a)))
                    << "round " << round << " at " << f;
                intermod_hits += static_cast<int>(a.intermod.size());
            }
        }
    }
    EXPECT_GT(intermod_hits, 0);   // the rigs did put products on the air
}

// 600 points over f +/- 400 kHz at -100 dBm with the carrier at -40 dBm within 60 kHz.
rf::Trace carrier_trace(const std::vector<Bump>& extra = {}) {
    std::vector<Bump> bumps = {{F, 60 * KHZ, -40}};
    bumps.insert(bumps.end(), extra.begin(), extra.end());
    return make_trace(F - 400 * KHZ, F + 400 * KHZ, 600, -100, bumps);
}

TEST(AnalyzeWindow, ForeignSignalCloseToTheCarrierLevelIsInterference) {
    auto out = rf::analyze_window(carrier_trace({{F + 180 * KHZ, 20 * KHZ, -46}}), {F});
    const rf::Analysis& a = out.at(F);
    ASSERT_EQ(a.interferers.size(), 1u);
    EXPECT_GE(a.interferers[0].offset_khz, 140);
    EXPECT_LE(a.interferers[0].offset_khz, 220);
    EXPECT_DOUBLE_EQ(a.interferers[0].level_db, -46.0);
    EXPECT_DOUBLE_EQ(a.peak_db, -40.0);
    EXPECT_DOUBLE_EQ(a.floor_db, -100.0);
    EXPECT_DOUBLE_EQ(a.margin_db, 6.0);
    EXPECT_EQ(a.risk, "interference");

    auto clean = rf::analyze_window(carrier_trace(), {F}).at(F);
    EXPECT_TRUE(clean.interferers.empty());
    EXPECT_DOUBLE_EQ(clean.margin_db, 60.0);   // peak over the floor
    EXPECT_EQ(clean.risk, "clear");
}

TEST(AnalyzeWindow, MarginDecidesWhetherAnInterfererIsARisk) {
    struct Case { double level; const char* want; };
    const Case cases[] = {
        {-45, "interference"},   // 5 dB below the carrier
        {-49.9, "interference"}, // margin 9.9 dB
        {-50, "clear"},          // margin exactly 10 dB
        {-49.95, "clear"},       // its level reads -50.0 once rounded, so the margin is 10.0
        {-55, "clear"},          // 15 dB below
    };
    for (const auto& c : cases) {
        auto a = rf::analyze_window(carrier_trace({{F - 150 * KHZ, 10 * KHZ, c.level}}), {F}).at(F);
        ASSERT_EQ(a.interferers.size(), 1u) << c.level;
        EXPECT_LT(a.interferers[0].offset_khz, 0);
        EXPECT_EQ(a.risk, std::string(c.want)) << c.level;
    }
}

TEST(AnalyzeWindow, ShowsOwnNeighbourIsNotAnInterferer) {
    // A strong carrier 300 kHz above f that is itself monitored.
    auto trace = carrier_trace({{F + 300 * KHZ, 40 * KHZ, -40}});
    const std::vector<int64_t> monitored = {F, F + 300 * KHZ};
    auto a = rf::analyze_window(trace, {F}, {}, &monitored).at(F);
    EXPECT_TRUE(a.interferers.empty());
    EXPECT_EQ(a.risk, "clear");
    // Without the others list only the targets count, and the same signal is interference.
    EXPECT_EQ(rf::analyze_window(trace, {F}).at(F).risk, "interference");
    // Both analysed together: each is the other's neighbour.
    auto both = rf::analyze_window(trace, monitored);
    EXPECT_EQ(both.at(F).risk, "clear");
    EXPECT_EQ(both.at(F + 300 * KHZ).risk, "clear");
}

TEST(AnalyzeWindow, PredictedProductOnTheAirIsIntermod) {
    // f1 = 500.000 and f2 = 500.300 MHz; p = 2 f1 - f2 = 499.700 MHz, exactly on the guard edge.
    const int64_t p = 499'700'000;
    auto trace = make_trace(F - 350 * KHZ, F + 100 * KHZ, 450, -100, {{F, 40 * KHZ, -40}, {p, 40 * KHZ, -60}});
    auto a = rf::analyze_window(trace, {F}, {p}).at(F);
    ASSERT_EQ(a.interferers.size(), 1u);
    EXPECT_DOUBLE_EQ(a.margin_db, 20.0);
    ASSERT_EQ(a.intermod.size(), 1u);
    EXPECT_DOUBLE_EQ(a.intermod[0].offset_khz, -300.0);
    EXPECT_DOUBLE_EQ(a.intermod[0].level_db, -60.0);
    EXPECT_EQ(a.risk, "intermod");
    EXPECT_EQ(rf::analyze_window(trace, {F}, {}).at(F).risk, "clear");
    // A product on a monitored frequency cannot be told from that carrier.
    const std::vector<int64_t> monitored = {F, p};
    EXPECT_TRUE(rf::analyze_window(trace, {F}, {p}, &monitored).at(F).intermod.empty());
}

TEST(AnalyzeWindow, InterferersAreClusteredStrongestFirstAndCapped) {
    auto trace = carrier_trace({{F - 290 * KHZ, 5 * KHZ, -70},
                                {F - 135 * KHZ, 5 * KHZ, -60},
                                {F + 140 * KHZ, 10 * KHZ, -65},   // one signal, many points
                                {F + 290 * KHZ, 5 * KHZ, -55}});
    auto a = rf::analyze_window(trace, {F}).at(F);
    ASSERT_EQ(a.interferers.size(), 3u);
    EXPECT_DOUBLE_EQ(a.interferers[0].level_db, -55);
    EXPECT_DOUBLE_EQ(a.interferers[1].level_db, -60);
    EXPECT_DOUBLE_EQ(a.interferers[2].level_db, -65);
    EXPECT_DOUBLE_EQ(a.margin_db, 15);
    // Points up to 120 kHz apart are one signal: two bumps 80 kHz apart give one interferer.
    auto merged = rf::analyze_window(carrier_trace({{F - 280 * KHZ, 5 * KHZ, -70}, {F - 200 * KHZ, 5 * KHZ, -60}}),
                                     {F}).at(F);
    ASSERT_EQ(merged.interferers.size(), 1u);
    EXPECT_DOUBLE_EQ(merged.interferers[0].level_db, -60);
}

TEST(AnalyzeWindow, EmptyTraceAndRounding) {
    EXPECT_TRUE(rf::analyze_window({}, {F}).empty());
    // Levels and offsets to one decimal as their decimal form reads.
    rf::Trace t = {{F - 10 * KHZ, -80.0}, {F, -40.25}, {F + 180'050, -46.349}, {F + 200 * KHZ, -100.0},
                   {F + 250 * KHZ, -100.0}};
    auto a = rf::analyze_window(t, {F}).at(F);
    EXPECT_DOUBLE_EQ(a.peak_db, -40.2);   // an exact tie goes to even
    ASSERT_EQ(a.interferers.size(), 1u);
    EXPECT_DOUBLE_EQ(a.interferers[0].offset_khz, 180.1);
    EXPECT_DOUBLE_EQ(a.interferers[0].level_db, -46.3);
    EXPECT_DOUBLE_EQ(a.floor_db, -80.0);   // median of five
    EXPECT_DOUBLE_EQ(a.margin_db, 6.0);    // -40.25 - (-46.3) is just below 6.05 as a double
    EXPECT_EQ(common::dump_json(rf::analysis_json(a)),
              R"({"peak_db": -40.2, "floor_db": -80.0, "margin_db": 6.0, )"
              R"("interferers": [{"offset_khz": 180.1, "level_db": -46.3}], "intermod": [], "risk": "interference"})");
}

TEST(RiskHold, ReportsARiskFromItsSecondConsecutiveSighting) {
    struct Case { std::vector<const char*> raw, want; };
    const Case cases[] = {
        {{"interference", "interference"}, {"clear", "interference"}},
        {{"interference", "intermod"}, {"clear", "clear"}},
        {{"intermod", "intermod", "intermod", "clear", "intermod"}, {"clear", "intermod", "intermod", "clear", "clear"}},
        {{"interference", "clear", "interference", "interference"}, {"clear", "clear", "clear", "interference"}},
    };
    for (const auto& c : cases) {
        rf::RiskHold hold;
        for (size_t i = 0; i < c.raw.size(); ++i) EXPECT_EQ(hold.apply("500.000 MHz", c.raw[i]), c.want[i]) << i;
    }
    rf::RiskHold hold;
    hold.apply("500.000 MHz", "intermod");
    hold.apply("501.000 MHz", "intermod");
    hold.keep_only({"501.000 MHz"});
    EXPECT_EQ(hold.entries.size(), 1u);
    EXPECT_EQ(hold.apply("500.000 MHz", "intermod"), "clear");   // its count started again
    EXPECT_EQ(hold.apply("501.000 MHz", "intermod"), "intermod");
}

TEST(Downsample, ScalesBetweenLowestAndHighest) {
    EXPECT_TRUE(rf::downsample({}, 48).empty());
    rf::Trace flat(300, {F, -90.0});
    EXPECT_EQ(rf::downsample(flat, 48), std::vector<int>(43, 0));   // step 7 over 300 points
    rf::Trace ramp;
    for (int i = 0; i <= 8; ++i) ramp.push_back({F + i, -100.0 + i * 2.5});   // -100 .. -80
    // 9 points, n = 4: step 3, positions 0, 3, 6.
    EXPECT_EQ(rf::downsample(ramp, 4), (std::vector<int>{0, 38, 75}));
    EXPECT_EQ(rf::downsample(ramp, 48).size(), 9u);
    // 12.5 % of the span and its half-way neighbours round to even: -97.5 -> 12 (12.5).
    EXPECT_EQ(rf::downsample(ramp, 9)[1], 12);
}

}  // namespace
