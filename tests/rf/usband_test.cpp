/*
 * Checks the rules that choose wireless microphone frequencies, from channel numbers and model
 * names up to finished suggestion lists. A model and its current frequency select a band, the
 * country limits that band to legal ranges, occupied TV channels are cut out, and the remaining
 * grid points are filtered by spacing and intermodulation, then ranked. Most tests pin one rule
 * with worked frequencies. The last one compares whole lists with a slow, plain enumeration of the
 * same rules on random carrier sets. Frequencies are integer hertz throughout, so edges compare
 * exactly.
 */
#include "rf/usband.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

constexpr int64_t MHZ = 1'000'000;
constexpr int64_t KHZ = 1'000;

// Rounds instead of truncating, because a product such as 500.4 x 1e6 may land just below the
// whole number and would then lose one hertz.
int64_t mhz(double v) { return static_cast<int64_t>(std::llround(v * 1e6)); }

std::vector<int64_t> hz_of(const std::vector<rf::Suggestion>& list) {
    std::vector<int64_t> out;
    for (const auto& s : list) out.push_back(s.hz);
    return out;
}

TEST(UhfChannels, EdgesAndHalfOpenMembership) {
    EXPECT_EQ(rf::uhf_channel_edges_hz(14), (rf::HzRange{470 * MHZ, 476 * MHZ}));
    EXPECT_EQ(rf::uhf_channel_edges_hz(36), (rf::HzRange{602 * MHZ, 608 * MHZ}));
    struct Case { int64_t hz; std::optional<int> want; };
    // Channel n starts at 470 + 6 x (n - 14) MHz, so 22 covers 518 up to but not including 524. A
    // shared edge belongs to the upper channel, and 608 MHz, the end of channel 36, belongs to
    // none.
    const Case cases[] = {
        {mhz(469.999999), std::nullopt}, {470 * MHZ, 14},  {mhz(519.5), 22},
        {518 * MHZ, 22},                 {524 * MHZ, 23},  {mhz(523.999999), 22},
        {mhz(607.999999), 36},           {608 * MHZ, std::nullopt}, {609 * MHZ, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rf::channel_for_hz(c.hz), c.want) << c.hz;
}

TEST(SeriesKey, MatchesTheLongestPrefixAtTheStartOnly) {
    struct Case { const char* model; std::optional<std::string> want; };
    const Case cases[] = {
        {"ULXD4", "Shure/ULXD"},
        {"AD4D", "Shure/AD"},
        {"ADX2", "Shure/AD"},
        {"QLXD4", "Shure/QLXD"},
        {"SLXD4D", "Shure/SLXD"},
        {"P10T", "Shure/PSM1000"},
        {"Sennheiser EW-DX", "Sennheiser/EW-D EM"},
        {"ew-dx em 2", "Sennheiser/EW-D EM"},   // case, hyphens and spaces do not matter
        {"Shure ULXD4Q", "Shure/ULXD"},
        {"SENNHEISER EM 6000", "Sennheiser/EM 6000"},
        {"EM 300-500 G3", "Sennheiser/EW 300 G3"},
        {"EW 100 G3", "Sennheiser/EW 100 G3"},
        {"XAD4", std::nullopt},                 // "AD" in the middle does not count
        {"MysteryMic", std::nullopt},
        {"", std::nullopt},
    };
    // Both functions have to give the same answer for every name, including no answer for an
    // unknown one.
    for (const auto& c : cases) {
        EXPECT_EQ(rf::series_key(c.model), c.want) << c.model;
        EXPECT_EQ(rf::family_of(c.model), c.want) << c.model;
    }
}

TEST(CountryInfo, KnownCodesAndTheUsFallback) {
    EXPECT_EQ(common::dump_json(rf::country_info("GB")),
              R"({"country": "GB", "name": "United Kingdom", "model": "licensed", "coordinate": false, "tv": null})");
    EXPECT_EQ(common::dump_json(rf::country_info("US")),
              R"({"country": "US", "name": "United States", "model": "open", "coordinate": true, "tv": "us"})");
    for (const char* code : {"ZZ", "", "us"}) EXPECT_EQ(rf::country_info(code)["country"], "US") << code;

    struct Case { const char* requested; const char* stored; };
    const Case cases[] = {{"gb", "GB"}, {"Jp", "JP"}, {"AU", "AU"}, {"zz", "US"}, {"", "US"}, {" gb", "US"}};
    // Letter case is folded before the lookup but blanks are not trimmed, so " gb" ends up as the
    // US fallback.
    for (const auto& c : cases) EXPECT_EQ(rf::stored_country_code(c.requested), c.stored) << c.requested;
}

TEST(ScanBand, SpansTheLegalRangesBelowOneGigahertz) {
    struct Case { const char* code; int64_t lo_mhz, hi_mhz; };
    const Case cases[] = {{"US", 470, 608}, {"CA", 470, 608}, {"AU", 520, 694}, {"GB", 470, 694},
                          {"EU", 470, 694}, {"JP", 470, 714}, {"ZZ", 470, 608}};
    // The result is a single range. Australia also has a legal range at 1790-1800 MHz, which is
    // left out here because it lies above one gigahertz.
    for (const auto& c : cases)
        EXPECT_EQ(rf::scan_band(c.code), (rf::HzRange{c.lo_mhz * MHZ, c.hi_mhz * MHZ})) << c.code;
}

TEST(BandFor, NarrowestContainingUsableBand) {
    EXPECT_EQ(rf::band_for("ULXD4", 500 * MHZ)->band, "G53");   // narrower than G50, G51, G55, ...
    EXPECT_EQ(rf::band_for("ULXD4", 525 * MHZ, "AU")->band, "G62");
    // A null pointer is the answer for no frequency, an unknown model and a frequency outside the
    // bands alike, so callers have to test it before reading the band.
    EXPECT_EQ(rf::band_for("ULXD4", 0), nullptr);
    EXPECT_EQ(rf::band_for("MysteryMic", 500 * MHZ), nullptr);
    EXPECT_EQ(rf::band_for("ULXD4", 200 * MHZ), nullptr);         // V50 lies in no legal range
    EXPECT_EQ(rf::band_for("ULXD4", mhz(470.1)), nullptr);        // below every band's first step
    // The band's own ranges decide containment: 630 MHz is outside the US legal spectrum, but
    // J50, J51 and K51 reach into it; of the three equally wide bands the first wins.
    EXPECT_EQ(rf::band_for("ULXD4", 630 * MHZ, "US")->band, "J50");
    EXPECT_EQ(rf::band_for("ULXD4", 630 * MHZ, "CA")->band, "J50");
    EXPECT_EQ(rf::band_for("ULXD4", 650 * MHZ, "US")->band, "K51");
}

TEST(TunableRange, BandGenericAndLegalFallbacks) {
    EXPECT_EQ(rf::tunable_range_hz("ULXD4", 500 * MHZ, "US"),
              (std::vector<rf::HzRange>{{470'125 * KHZ, 509'875 * KHZ}}));
    // G55's second range lies outside the US legal spectrum.
    EXPECT_EQ(rf::tunable_range_hz("AD4D", 605 * MHZ, "US").size(), 1u);
    // A model without a band gets 30 MHz on either side of the current frequency, clipped to the
    // legal range: 590 gives 560 to 620, cut at 608.
    EXPECT_EQ(rf::tunable_range_hz("MysteryMic", 590 * MHZ, "US"),
              (std::vector<rf::HzRange>{{560 * MHZ, 608 * MHZ}}));
    // With no current frequency there is nothing to centre on, so all legal ranges of the country
    // come back, the one above 1 GHz included.
    EXPECT_EQ(rf::tunable_range_hz("MysteryMic", 0, "AU"),
              (std::vector<rf::HzRange>{{520 * MHZ, 694 * MHZ}, {1790 * MHZ, 1800 * MHZ}}));
}

TEST(LegalRanges, OccupiedChannelsAreCutOutForUsTvOnly) {
    // G62 510.1-529.9 MHz with channel 22 (518-524 MHz) occupied.
    EXPECT_EQ(rf::legal_ranges_hz("ULXD4", 512 * MHZ, {22}, "US"),
              (std::vector<rf::HzRange>{{510'100 * KHZ, 518 * MHZ}, {524 * MHZ, 529'900 * KHZ}}));
    EXPECT_EQ(rf::legal_ranges_hz("ULXD4", 512 * MHZ, {22}, "ZZ").size(), 2u);   // unknown code: US row
    // The same occupied channel is passed as for the US, but the Canadian range stays in one
    // piece.
    EXPECT_EQ(rf::legal_ranges_hz("ULXD4", 512 * MHZ, {22}, "CA"),
              (std::vector<rf::HzRange>{{510'100 * KHZ, 529'900 * KHZ}}));
    for (const char* code : {"GB", "EU", "JP"})
        EXPECT_TRUE(rf::legal_ranges_hz("ULXD4", 512 * MHZ, {}, code).empty()) << code;
}

TEST(Suggest, StaysInBandOnGridAndSpacedFromCarriers) {
    auto got = rf::suggest_frequencies("ULXD4", 500 * MHZ, {500 * MHZ, mhz(500.4)}, {22});
    ASSERT_EQ(got.size(), 6u);
    for (const auto& s : got) {
        EXPECT_GE(s.hz, 470 * MHZ);
        EXPECT_LE(s.hz, 608 * MHZ);
        // The bound is 523.975 and not 524 because 524.000 MHz, the upper edge of the occupied
        // channel, may be offered. 523.975 is the last 25 kHz step below it.
        EXPECT_FALSE(s.hz >= 518 * MHZ && s.hz <= mhz(523.975)) << s.hz;
        EXPECT_EQ(s.hz % 25'000, 0);
        EXPECT_GE(std::llabs(s.hz - 500 * MHZ), 350 * KHZ);
        EXPECT_GE(std::llabs(s.hz - mhz(500.4)), 350 * KHZ);
        // The MHz value is rounded to whole kilohertz, that is three decimals.
        EXPECT_DOUBLE_EQ(s.mhz, std::round(s.hz / 1000.0) / 1000.0);
    }
    // Nothing measured: closest to the current frequency first.
    EXPECT_EQ(got[0].hz, mhz(499.65));
    EXPECT_EQ(common::dump_json(rf::suggestions_json({got[0]})), R"([{"hz": 499650000, "mhz": 499.65}])");
}

TEST(Suggest, ThirdOrderProductIsAvoidedUnlessHighDensity) {
    // The limit of 500 keeps the count from cutting the lists short: G53 is 39.75 MHz wide, which
    // holds fewer than 320 carriers even at 125 kHz apart.
    const std::vector<int64_t> in_use = {500 * MHZ, mhz(500.5)};
    auto standard = hz_of(rf::suggest_frequencies("ULXD4", 505 * MHZ, in_use, {}, nullptr, 500));
    auto dense = hz_of(rf::suggest_frequencies("ULXD4", 505 * MHZ, in_use, {}, nullptr, 500, "US", true));
    auto has = [](const std::vector<int64_t>& v, int64_t hz) { return std::find(v.begin(), v.end(), hz) != v.end(); };
    EXPECT_FALSE(has(standard, 501 * MHZ));   // 2 x 500.5 - 500.0
    // 501.000 lies exactly 32 steps of 125 kHz below the current 505.000, so the dense list
    // reaches it.
    EXPECT_TRUE(has(dense, 501 * MHZ));
    EXPECT_GT(dense.size(), standard.size());
}

TEST(Suggest, HighDensitySpacing) {
    // A carrier at 505.000 MHz: the Standard spacing is 350 kHz, High Density 116 666 Hz, so
    // the nearest candidate on the grid is 125 kHz away.
    auto dense = rf::suggest_frequencies("ULXD4", 505 * MHZ, {}, {}, nullptr, 2, "US", true);
    ASSERT_EQ(dense.size(), 2u);
    EXPECT_EQ(std::llabs(dense[0].hz - 505 * MHZ), 125 * KHZ);
    // The two nearest points are 504.875 and 505.125 MHz, one on each side of the current
    // frequency and 250 kHz apart.
    EXPECT_GE(std::llabs(dense[1].hz - dense[0].hz), 116'666);
}

TEST(Suggest, ModelWithoutProfileGetsTheGenericPlan) {
    auto got = rf::suggest_frequencies("MysteryMic", 550 * MHZ, {550 * MHZ}, {}, nullptr, 20);
    ASSERT_EQ(got.size(), 20u);
    for (const auto& s : got) {
        // The generic plan searches 30 MHz around the current 550 MHz and keeps 400 kHz between
        // carriers.
        EXPECT_GE(s.hz, 520 * MHZ);
        EXPECT_LE(s.hz, 580 * MHZ);
        EXPECT_GE(std::llabs(s.hz - 550 * MHZ), 400 * KHZ);
    }
}

TEST(Suggest, CountryRules) {
    // Canada: no TV holes even when channels are passed.
    auto ca = rf::suggest_frequencies("ULXD4", 520 * MHZ, {}, {22}, nullptr, 6, "CA");
    ASSERT_FALSE(ca.empty());
    // The points nearest to 520 MHz lie inside channel 22 (518-524 MHz), so the first suggestion
    // shows that no hole was cut.
    EXPECT_EQ(rf::channel_for_hz(ca[0].hz), 22);
    for (const char* code : {"GB", "EU", "JP"})
        EXPECT_TRUE(rf::suggest_frequencies("ULXD4", 520 * MHZ, {}, {}, nullptr, 6, code).empty()) << code;
    auto au = rf::suggest_frequencies("ULXD4", 525 * MHZ, {}, {}, nullptr, 50, "AU");
    ASSERT_FALSE(au.empty());
    for (const auto& s : au) {
        // The band itself begins at 510.1 MHz, but Australian legal spectrum begins at 520, so the
        // lower limit comes from the country and the upper one from the band.
        EXPECT_GE(s.hz, 520 * MHZ);
        EXPECT_LE(s.hz, 529'900 * KHZ);
    }
    // An unknown code behaves as the US, TV holes included.
    EXPECT_EQ(rf::suggest_frequencies("ULXD4", 520 * MHZ, {}, {22}, nullptr, 6, "ZZ").front().hz,
              rf::suggest_frequencies("ULXD4", 520 * MHZ, {}, {22}, nullptr, 6, "US").front().hz);
}

TEST(Suggest, EmptyWhenNoWindowIsLeft) {
    // Every channel of G53 (470.125-509.875 MHz, channels 14-20) occupied.
    EXPECT_TRUE(rf::suggest_frequencies("ULXD4", 500 * MHZ, {}, {14, 15, 16, 17, 18, 19, 20}).empty());
}

TEST(Suggest, LowerEdgeOfAnOccupiedChannelIsNotOffered) {
    // Current 518.300 MHz sits in occupied channel 22; its closest grid points outside the
    // channel are 518.000 (the channel's own lower edge, not allowed) and 517.975 MHz.
    auto got = rf::suggest_frequencies("ULXD4", mhz(518.3), {}, {22}, nullptr, 1, "US", true);
    // High Density is needed for this case: 517.975 is only 325 kHz from the current frequency,
    // which the Standard spacing of 350 kHz would refuse.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hz, mhz(517.975));
    // The upper edge (channel 23's lower edge) stays: from 523.800 MHz, 524.000 MHz is first.
    got = rf::suggest_frequencies("ULXD4", mhz(523.8), {}, {22}, nullptr, 1, "US", true);
    EXPECT_EQ(got[0].hz, 524 * MHZ);
}

TEST(Suggest, MeasuredLevelRanksBeforeDistance) {
    // An empty result means that no level is known at that frequency. Here everything above 505
    // MHz measures -100 dBm and the rest is unmeasured.
    rf::ScanFn scan = [](int64_t hz) -> std::optional<double> {
        if (hz > 505 * MHZ) return -100.0;
        return std::nullopt;
    };
    auto got = rf::suggest_frequencies("ULXD4", 505 * MHZ, {}, {}, scan, 6);
    ASSERT_EQ(got.size(), 6u);
    for (const auto& s : got) EXPECT_LT(s.hz, 505 * MHZ);   // unmeasured (-120 dBm) first
    // A quieter measured frequency beats an unmeasured one.
    rf::ScanFn quiet = [](int64_t hz) -> std::optional<double> {
        if (hz == 480 * MHZ) return -130.0;
        return std::nullopt;
    };
    // 480 MHz is 25 MHz away from the current frequency and still comes first, since -130 dBm is
    // below the -120 assumed for unmeasured points.
    EXPECT_EQ(rf::suggest_frequencies("ULXD4", 505 * MHZ, {}, {}, quiet, 1)[0].hz, 480 * MHZ);
    // Taken suggestions keep the spacing among themselves.
    auto many = rf::suggest_frequencies("ULXD4", 505 * MHZ, {}, {}, scan, 40);
    // Every pair is compared, because the list is ordered by level and distance, so neighbours in
    // the list need not be neighbours in frequency.
    for (size_t i = 0; i < many.size(); ++i)
        for (size_t j = i + 1; j < many.size(); ++j) EXPECT_GE(std::llabs(many[i].hz - many[j].hz), 350 * KHZ);
}

// A direct reading of the survival rule: every pair and triple enumerated per candidate.
std::vector<int64_t> reference_suggest(const std::string& model, int64_t current, const std::vector<int64_t>& in_use,
                                       const std::vector<int>& occupied, int n) {
    // These values hold for a model without a band: 400 kHz between carriers on a 25 kHz grid. A
    // matching band replaces all three below.
    rf::Spacing sp{0, 250'000};
    int64_t spacing = 400'000, step = 25'000;
    if (const rf::Band* b = rf::band_for(model, current)) {
        sp = b->sp;
        spacing = sp.ch_ch;
        step = b->step;
    }
    auto windows = rf::legal_ranges_hz(model, current, occupied, "US");
    if (windows.empty()) return {};
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    // Products are judged against the span from the lowest to the highest window edge, so one that
    // falls into a hole between two windows still counts.
    for (auto [a, b] : windows) lo = std::min(lo, a), hi = std::max(hi, b);
    auto in_range = [&](int64_t p) { return p >= lo && p <= hi; };
    std::vector<int64_t> others;
    // Zero entries and every copy of the current frequency are dropped. The current one is then
    // added once to the carriers only: it is protected from products but never generates any.
    for (int64_t f : in_use)
        if (f && f != current) others.push_back(f);
    std::vector<int64_t> carriers = others;
    if (current) carriers.push_back(current);
    // Entry k - 1 guards the product (k + 1) x A - k x B, which has order 2k + 1: third, fifth,
    // seventh and ninth for k = 1 to 4.
    const int64_t g2[] = {sp.sp_2t3o, sp.sp_2t5o, sp.sp_2t7o, sp.sp_2t9o};
    auto near = [](int64_t a, int64_t b, int64_t g) { return std::llabs(a - b) <= g; };
    auto carrier_near = [&](int64_t p, int64_t g) {
        return std::any_of(carriers.begin(), carriers.end(), [&](int64_t x) { return near(p, x, g); });
    };
    const size_t m = others.size();
    std::vector<int64_t> survivors;
    for (const auto& window : windows) {
        const int64_t a = window.first, b = window.second;   // named: a lambda below captures b
        // Rounds the window's start up to the next multiple of the step, so candidates sit on an
        // absolute grid and not on one counted from the edge. With a 25 kHz step, 510.110 MHz
        // becomes 510.125.
        for (int64_t c = (a + step - 1) / step * step; c <= b; c += step) {
            // A window's upper end is normally allowed. It is skipped only where it is the lower
            // edge of an occupied channel.
            if (c == b && std::any_of(occupied.begin(), occupied.end(),
                                      [&](int ch) { return rf::uhf_channel_edges_hz(ch).first == b; }))
                continue;
            bool ok = std::all_of(carriers.begin(), carriers.end(), [&](int64_t x) { return std::llabs(c - x) >= spacing; });
            for (int64_t k = 1; ok && k <= 4; ++k) {
                // A guard of zero switches the check for this order off.
                if (!g2[k - 1]) continue;
                for (size_t i = 0; ok && i < m; ++i) {
                    for (size_t j = 0; ok && j < m; ++j)
                        if (i != j) {
                            // Both orders of a pair are tried because the product is not
                            // symmetric: 500.5 and 500.0 give 501.0 one way and 499.5 the other. A
                            // duplicated carrier gives its own frequency.
                            int64_t p = (k + 1) * others[i] - k * others[j];
                            if (in_range(p) && near(c, p, g2[k - 1])) ok = false;
                        }
                    // Now the candidate is one of the two transmitters, and the product must stay
                    // clear of the existing carriers. A candidate at 501.0 beside 500.5 puts 2 x
                    // 500.5 - 501.0 on 500.0, which rules it out if a carrier is there.
                    for (int64_t p : {(k + 1) * c - k * others[i], (k + 1) * others[i] - k * c})
                        if (ok && in_range(p) && carrier_near(p, g2[k - 1])) ok = false;
                }
            }
            if (sp.sp_3t3o)
                for (size_t i = 0; ok && i < m; ++i)
                    for (size_t j = i + 1; ok && j < m; ++j) {
                        // Swapping the two added carriers changes nothing, so each unordered
                        // triple has just three products, one for each carrier that is subtracted.
                        for (size_t l = j + 1; ok && l < m; ++l)
                            for (int64_t p : {others[i] + others[j] - others[l], others[i] + others[l] - others[j],
                                              others[j] + others[l] - others[i]})
                                if (in_range(p) && near(c, p, sp.sp_3t3o)) ok = false;
                        // The same three products with the candidate as third transmitter, checked
                        // against all carriers, the current one included.
                        for (int64_t p : {c + others[i] - others[j], c + others[j] - others[i], others[i] + others[j] - c})
                            if (ok && in_range(p) && carrier_near(p, sp.sp_3t3o)) ok = false;
                    }
            if (ok) survivors.push_back(c);
        }
    }
    // The sort is stable, so of two survivors equally far away the one collected first stays
    // first. Within a window that is the lower frequency, and the tested function has to break
    // ties the same way.
    std::stable_sort(survivors.begin(), survivors.end(),
                     [&](int64_t x, int64_t y) { return std::llabs(x - current) < std::llabs(y - current); });
    std::vector<int64_t> taken;
    for (int64_t c : survivors) {
        // Suggestions are taken greedily and checked against each other for spacing only, not for
        // the products they would form together.
        if (std::all_of(taken.begin(), taken.end(), [&](int64_t t) { return std::llabs(c - t) >= spacing; }))
            taken.push_back(c);
        if (static_cast<int>(taken.size()) == n) break;
    }
    return taken;
}

TEST(Suggest, AgreesWithADirectReadingOfTheRules) {
    struct Case { const char* model; int64_t lo, hi; };
    const Case cases[] = {
        {"P10T", 470'125 * KHZ, 541'875 * KHZ},    // PSM1000 G10: two- and three-transmitter guards
        {"EW 300 G3", 516 * MHZ, 558 * MHZ},       // G3 band A: 3t3o 150 kHz
        {"ULXD4", 470'125 * KHZ, 509'875 * KHZ},   // G53
        {"MysteryMic", 520 * MHZ, 580 * MHZ},      // generic plan
    };
    // The fixed seed gives the same generator sequence on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (const auto& c : cases) {
        for (int show = 0; show < 4; ++show) {
            const int count = 6 + 3 * show;
            // Draws grid steps and not hertz, which puts every carrier on the 25 kHz grid, where
            // exact hits on spacing and guard limits are likely.
            std::uniform_int_distribution<int64_t> pick(c.lo / 25'000, c.hi / 25'000);
            std::vector<int64_t> in_use;
            for (int i = 0; i < count; ++i) in_use.push_back(pick(rng) * 25'000);
            in_use.push_back(in_use.front());   // duplicates are kept
            const int64_t current = (c.lo + c.hi) / 2 / 25'000 * 25'000;
            // Channel 17 is 488-494 MHz. It cuts a hole into the first and third cases, around the
            // current 490 MHz in G53, and lies outside the other two.
            const std::vector<int> occupied = {17};
            // Both sides take the band and the legal windows from the same functions, so this
            // compares the filtering, ordering and picking of candidates.
            EXPECT_EQ(hz_of(rf::suggest_frequencies(c.model, current, in_use, occupied, nullptr, 500)),
                      reference_suggest(c.model, current, in_use, occupied, 500))
                << c.model << " show " << show;
        }
    }
}

}  // namespace
