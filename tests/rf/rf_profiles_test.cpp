/*
 * Checks the built-in table of radio series and the lookups over it. The early tests read rows
 * directly: which series exist and in what order, the rules their bands keep, and single rows with
 * unusual values. The later ones go through the lookups, where a model, a frequency and a country
 * lead to a band or a tuning window, or to nullptr. Frequencies are whole hertz in int64_t, so
 * equality is exact.
 */
#include "rf/rf_profiles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rf/usband.h"

namespace {

constexpr int64_t MHZ = 1'000'000;

TEST(RfProfiles, EverySeriesIsPresentWithAllItsBands) {
    struct Case { const char* key; size_t bands; };
    const Case cases[] = {
        {"Shure/AD", 24}, {"Shure/ULXD", 49}, {"Shure/QLXD", 37}, {"Shure/SLXD", 33},
        {"Shure/PSM1000", 32}, {"Sennheiser/EW-D EM", 9}, {"Sennheiser/EM 6000", 3},
        {"Sennheiser/EM 6000 US", 1}, {"Sennheiser/EW 300 G3", 6}, {"Sennheiser/EW 500 G3", 6},
        {"Sennheiser/EW 100 G3", 6},
    };
    // This check must be fatal: the loop indexes the table by position in cases, and a shorter
    // table would be read past its end.
    ASSERT_EQ(rf::series_table().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rf::series_table()[i].key, cases[i].key);   // table order
        EXPECT_EQ(rf::series_table()[i].bands.size(), cases[i].bands) << cases[i].key;
    }
    EXPECT_EQ(rf::model_map().size(), 18u);
    EXPECT_EQ(rf::countries().size(), 6u);
}

// Invariants every row of the table must keep for the engine's arithmetic to hold.
TEST(RfProfiles, BandsAreWellFormed) {
    for (const auto& s : rf::series_table()) {
        std::set<std::string> names;
        for (const auto& b : s.bands) {
            // insert reports false for a repeated name. The set is new for each series, so names
            // must be unique only within one: JB is in both Shure/ULXD and Shure/SLXD.
            EXPECT_TRUE(names.insert(b.band).second) << s.key << " " << b.band;
            ASSERT_GE(b.ranges.size(), 1u);
            ASSERT_LE(b.ranges.size(), 5u);
            EXPECT_TRUE(b.step == 25'000 || b.step == 125'000) << s.key << " " << b.band;
            int64_t prev_hi = 0;
            for (const auto& [lo, hi] : b.ranges) {
                EXPECT_LT(lo, hi) << s.key << " " << b.band;
                // Ranges that merely touch fail too: after one ending at 598 MHz, the next must
                // start above 598 MHz. With prev_hi at 0, the first must start above zero.
                EXPECT_GT(lo, prev_hi) << s.key << " " << b.band;   // ascending, not overlapping
                EXPECT_EQ(lo % 1000, 0);
                EXPECT_EQ(hi % 1000, 0);
                prev_hi = hi;
            }
            EXPECT_GT(b.sp.ch_ch, 0);
            EXPECT_EQ(b.sp.sp_2t5o + b.sp.sp_2t7o + b.sp.sp_2t9o, 0);
        }
    }
}

TEST(RfProfiles, BandDetailsThatDifferFromTheirSeries) {
    auto band = [](const char* series, const char* name) -> const rf::Band* {
        // Bound by reference, so the address returned is that of the row itself and not of a loop
        // copy.
        for (const auto& b : rf::find_series(series)->bands)
            if (b.band == name) return &b;
        return nullptr;
    };
    EXPECT_EQ(band("Shure/ULXD", "JB")->step, 125'000);
    EXPECT_EQ(band("Shure/ULXD", "X53")->sp, (rf::Spacing{1'000'000, 600'000}));
    EXPECT_EQ(band("Shure/ULXD", "X53")->ranges.size(), 2u);
    EXPECT_EQ(band("Shure/SLXD", "JB")->sp, (rf::Spacing{450'000, 125'000}));
    EXPECT_EQ(band("Shure/PSM1000", "A24")->sp, (rf::Spacing{350'000, 250'000, 0, 0, 0, 50'000}));
    EXPECT_EQ(band("Sennheiser/EM 6000", "A5A8")->sp, (rf::Spacing{400'000}));
    EXPECT_EQ(band("Shure/SLXD", "G64")->ranges.size(), 5u);

    // The G3 band G ends exactly at 608 MHz and still counts as a US band; band B does not.
    const rf::Band* g = band("Sennheiser/EW 300 G3", "G");
    EXPECT_EQ(g->ranges.back().second, 608 * MHZ);
    EXPECT_TRUE(g->us);
    EXPECT_FALSE(band("Sennheiser/EW 300 G3", "B")->us);
    EXPECT_TRUE(band("Shure/AD", "K53")->us);   // 606-607.875 reaches into the core
}

TEST(RfProfiles, NoModelLeadsToTheUsOnlyEm6000Series) {
    for (const auto& row : rf::model_map()) EXPECT_STRNE(row.series, "Sennheiser/EM 6000 US");
    // The US series is in the table, as the first test requires, yet names containing US still
    // resolve to the general one.
    for (const char* model : {"EM 6000 US", "EM6000US", "DIGITAL 6000 US"})
        EXPECT_EQ(rf::series_key(model), "Sennheiser/EM 6000") << model;
}

TEST(RfProfiles, IdenticalBandsAreDistinctRowsAndTheFirstWins) {
    // H50, H51 and H53 share 534-598 MHz; P51 and P52 share 710-782 MHz (reachable in Japan).
    EXPECT_EQ(rf::band_for("ULXD4", 570 * MHZ, "US")->band, "H50");
    // 712 MHz lies in both rows and their widths are equal, so only table order can choose.
    EXPECT_EQ(rf::band_for("ULXD4", 712 * MHZ, "JP")->band, "P51");
    EXPECT_EQ(rf::band_for("QLXD4", 570 * MHZ, "US")->band, "H50");
}

TEST(RfProfiles, AustraliaReachesTheShureBandsNearOnePointEightGigahertz) {
    EXPECT_EQ(rf::band_for("ULXD4", 1795 * MHZ, "AU")->band, "Z19");   // narrowest of Z18, Z19, Z20
    EXPECT_EQ(rf::band_for("ULXD4", 1795 * MHZ, "US"), nullptr);        // no US legal range there
    auto windows = rf::tunable_range_hz("ULXD4", 1795 * MHZ, "AU");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], (rf::HzRange{1790 * MHZ, 1800 * MHZ}));
}

}  // namespace
