/*
 * Holds the fixed band plans and country rules and answers lookups in them. Each series function
 * fills a SeriesBuilder band by band, and make_band derives the us flag from the ranges, so no
 * table row states it. The public functions keep their tables in function-local statics, built on
 * the first call and alive until the program exits, so the references and pointers they return
 * stay valid. model_map leads from a model prefix to a series key, which find_series resolves, so
 * keys must match letter for letter across both tables.
 */
#include "rf/rf_profiles.h"

namespace rf {
namespace {

constexpr int64_t MHZ = 1'000'000;
constexpr int64_t KHZ = 1'000;

// The US microphone core a band's `us` flag is measured against.
constexpr int64_t US_CORE_LO_HZ = 470 * MHZ;
// These limits equal the US row in countries() but are written separately, so a change to one does
// not reach the other.
constexpr int64_t US_CORE_HI_HZ = 608 * MHZ;

// Every value of the table is a whole number of kHz; writing them so keeps them exact.
HzRange r(int64_t low_khz, int64_t high_khz) { return {low_khz * KHZ, high_khz * KHZ}; }

Band make_band(const char* name, std::vector<HzRange> ranges, int64_t step, Spacing sp) {
    Band b;
    b.band = name;
    b.ranges = std::move(ranges);
    b.step = step;
    b.sp = sp;
    // Reads b.ranges because the parameter has been moved from. One overlapping range is enough,
    // and a range that only touches 470 or 608 MHz does not count: 606.000 to 607.875 sets the
    // flag, 614.125 to 697.875 does not.
    for (const auto& [lo, hi] : b.ranges)
        if (lo < US_CORE_HI_HZ && hi > US_CORE_LO_HZ) b.us = true;
    return b;
}

// A series whose bands share one step and spacing; bands that differ are given in full.
struct SeriesBuilder {
    Series s;
    int64_t step;
    Spacing sp;

    SeriesBuilder& b(const char* name, std::vector<HzRange> ranges) {
        s.bands.push_back(make_band(name, std::move(ranges), step, sp));
        return *this;
    }
    // The own step and spacing hold for this band only; the builder's values are untouched, so the
    // next short call uses the shared ones again.
    SeriesBuilder& b(const char* name, std::vector<HzRange> ranges, int64_t own_step, Spacing own_sp) {
        s.bands.push_back(make_band(name, std::move(ranges), own_step, own_sp));
        return *this;
    }
};

SeriesBuilder make_series(const char* key, const char* filter, int64_t filt_off_hz, int64_t step, Spacing sp) {
    return SeriesBuilder{Series{key, filter, filt_off_hz, {}}, step, sp};
}

constexpr int64_t STEP_25K = 25 * KHZ;
constexpr int64_t STEP_125K = 125 * KHZ;

Series shure_ad() {
    const Spacing sp{350 * KHZ, 75 * KHZ};
    auto s = make_series("Shure/AD", "tracking", 70 * MHZ, STEP_25K, sp);
    // Bands stand in ascending order of their lower edge, here and in the other series. Several
    // ranges in one band leave out the gap between them: G55 skips 607.875 to 614.125 MHz. JB
    // passes its own step, and its 3,625 kHz are 29 steps of 125 kHz.
    s.b("G53", {r(470125, 509875)})
        .b("G55", {r(470125, 607875), r(614125, 636000)})
        .b("G57", {r(470125, 607875)})
        .b("G57+", {r(470125, 607875), r(614125, 615875)})
        .b("G56", {r(470150, 636000)})
        .b("G54", {r(479125, 564875)})
        .b("G63", {r(487125, 635875)})
        .b("G62", {r(510100, 529900)})
        .b("H54", {r(520125, 636000)})
        .b("K53", {r(606000, 607875), r(614125, 697875)})
        .b("K54", {r(606000, 607875), r(614125, 615875), r(653125, 662875)})
        .b("K56", {r(606000, 713850)})
        .b("K55", {r(606125, 693875)})
        .b("K57", {r(606125, 789875)})
        .b("K58", {r(622125, 697875)})
        .b("L54", {r(630125, 786875)})
        .b("L60", {r(630125, 697875)})
        .b("P55", {r(694500, 702700), r(748300, 757700), r(803300, 805700)})
        .b("R52", {r(794125, 805875)})
        .b("JB", {r(806125, 809750)}, STEP_125K, sp)
        .b("X51", {r(925125, 937375)})
        .b("X55", {r(941625, 951875), r(952975, 956125), r(956575, 959725)})
        .b("X56", {r(960125, 1000000)})
        .b("Z16", {r(1240125, 1251875), r(1253125, 1259875)});
    return s.s;
}

Series shure_ulxd() {
    const Spacing sp{350 * KHZ, 75 * KHZ};
    // Used for the three bands that start at 902.4 or 915.4 MHz; the two that start at 925.125 MHz
    // keep sp.
    const Spacing sp_900{1000 * KHZ, 600 * KHZ};
    auto s = make_series("Shure/ULXD", "fixed", 100 * MHZ, STEP_25K, sp);
    // AB is JA and JB joined, and X53 is X52 without 907.1 to 915.4 MHz, so a changed limit in one
    // has to be carried over to its relatives by hand.
    s.b("V50", {r(174125, 215875)})
        .b("V51", {r(174125, 215875)})
        .b("V52", {r(174125, 209875)})
        .b("G50", {r(470125, 534000)})
        .b("G51", {r(470125, 534000)})
        .b("G53", {r(470125, 509875)})
        .b("G55", {r(470125, 607875), r(614125, 636000)})
        .b("G57", {r(470125, 607875)})
        .b("G65", {r(470125, 605875)})
        .b("G56", {r(470150, 636000)})
        .b("G52", {r(479125, 533875)})
        .b("G54", {r(479125, 564875)})
        .b("G66", {r(487125, 605875)})
        .b("G62", {r(510100, 529900)})
        .b("H54", {r(520125, 636000)})
        .b("H50", {r(534000, 598000)})
        .b("H51", {r(534000, 598000)})
        .b("H53", {r(534000, 598000)})
        .b("H52", {r(534125, 564875)})
        .b("J50", {r(572000, 607875), r(614125, 636000)})
        .b("J50A", {r(572000, 607875), r(614125, 615875)})
        .b("J51", {r(572000, 636000)})
        .b("K51", {r(606000, 670000)})
        .b("K52", {r(606000, 670000)})
        .b("L50", {r(632000, 696000)})
        .b("L52", {r(632000, 694000)})
        .b("L53", {r(632000, 713850)})
        .b("L51", {r(632125, 695875)})
        .b("L50A", {r(653125, 662875)})
        .b("M19", {r(694500, 702700)})
        .b("P51", {r(710000, 782000)})
        .b("P52", {r(710000, 782000)})
        .b("Q12", {r(748300, 757700)})
        .b("AB", {r(770250, 805750), r(806125, 809750)}, STEP_125K, sp)
        .b("JA", {r(770250, 805750)}, STEP_125K, sp)
        .b("Q51", {r(794125, 805875)})
        .b("R51", {r(800125, 810000)})
        .b("JB", {r(806125, 809750)}, STEP_125K, sp)
        .b("S50", {r(823125, 831875), r(863125, 864875)})
        .b("X52", {r(902400, 927600)}, STEP_25K, sp_900)
        .b("X53", {r(902400, 907100), r(915400, 927600)}, STEP_25K, sp_900)
        .b("X54", {r(915400, 927600)}, STEP_25K, sp_900)
        .b("X50", {r(925125, 931875)})
        .b("X51", {r(925125, 937375)})
        .b("Z16", {r(1240125, 1251875), r(1253125, 1259875)})
        .b("Z17", {r(1492125, 1524875)})
        .b("Z18", {r(1785200, 1804800)})
        .b("Z19", {r(1786025, 1800000)})
        .b("Z20", {r(1790100, 1804900)});
    return s.s;
}

// Each band here also stands in the series above with the same ranges, step and spacing, but not
// the other way round: G55, for example, is absent here. The lists are independent, so a corrected
// limit has to be entered in both.
Series shure_qlxd() {
    const Spacing sp{350 * KHZ, 75 * KHZ};
    const Spacing sp_900{1000 * KHZ, 600 * KHZ};
    auto s = make_series("Shure/QLXD", "fixed", 100 * MHZ, STEP_25K, sp);
    s.b("V50", {r(174125, 215875)})
        .b("V51", {r(174125, 215875)})
        .b("V52", {r(174125, 209875)})
        .b("G50", {r(470125, 534000)})
        .b("G51", {r(470125, 534000)})
        .b("G53", {r(470125, 509875)})
        .b("G52", {r(479125, 533875)})
        .b("G62", {r(510100, 529900)})
        .b("H50", {r(534000, 598000)})
        .b("H51", {r(534000, 598000)})
        .b("H53", {r(534000, 598000)})
        .b("H52", {r(534125, 564875)})
        .b("J50", {r(572000, 607875), r(614125, 636000)})
        .b("J50A", {r(572000, 607875), r(614125, 615875)})
        .b("J51", {r(572000, 636000)})
        .b("K51", {r(606000, 670000)})
        .b("K52", {r(606000, 670000)})
        .b("L50", {r(632000, 696000)})
        .b("L52", {r(632000, 694000)})
        .b("L53", {r(632000, 713850)})
        .b("L51", {r(632125, 695875)})
        .b("L50A", {r(653125, 662875)})
        .b("M19", {r(694500, 702700)})
        .b("P51", {r(710000, 782000)})
        .b("P52", {r(710000, 782000)})
        .b("Q12", {r(748300, 757700)})
        .b("Q51", {r(794125, 805875)})
        .b("JB", {r(806125, 809750)}, STEP_125K, sp)
        .b("S50", {r(823125, 831875), r(863125, 864875)})
        .b("X52", {r(902400, 927600)}, STEP_25K, sp_900)
        .b("X53", {r(902400, 907100), r(915400, 927600)}, STEP_25K, sp_900)
        .b("X54", {r(915400, 927600)}, STEP_25K, sp_900)
        .b("X51", {r(925125, 937375)})
        .b("Z17", {r(1492125, 1524875)})
        .b("Z18", {r(1785200, 1804800)})
        .b("Z19", {r(1786025, 1800000)})
        .b("Z20", {r(1790100, 1804900)});
    return s.s;
}

Series shure_slxd() {
    const Spacing sp{450 * KHZ, 200 * KHZ};
    auto s = make_series("Shure/SLXD", "fixed", 100 * MHZ, STEP_25K, sp);
    // G57 is cut at three places: 546.100 to 546.150, 551.850 to 552.150 and 557.850 to 557.900
    // MHz. The same cuts recur in several bands below, while H55 runs from 514 to 558 MHz without
    // them. In the first series G57 is one unbroken range, so a band name fixes its limits only
    // together with the series.
    s.b("G57", {r(470125, 546100), r(546150, 551850), r(552150, 557850), r(557900, 607875)})
        .b("G58", {r(470125, 514000)})
        .b("G59", {r(470125, 513875)})
        .b("G60", {r(470125, 509875)})
        .b("G64", {r(470125, 546100), r(546150, 551850), r(552150, 557850), r(557900, 607875),
                   r(614125, 615875)})
        .b("G65", {r(470125, 546100), r(546150, 551850), r(552150, 557850), r(557900, 605875)})
        .b("G54", {r(479125, 546100), r(546150, 551850), r(552150, 557850), r(557900, 564875)})
        .b("G61", {r(479125, 523000)})
        .b("G66", {r(487125, 546100), r(546150, 551850), r(552150, 557850), r(557900, 605875)})
        .b("G62", {r(510100, 529900)})
        .b("H55", {r(514000, 558000)})
        .b("H56", {r(518125, 561875)})
        .b("H57", {r(520000, 564000)})
        .b("H58", {r(520125, 546100), r(546150, 551850), r(552150, 557850), r(557900, 605875)})
        .b("J52", {r(558000, 602000), r(614125, 615875)})
        .b("J53", {r(562125, 605875)})
        .b("J54", {r(562125, 605875)})
        .b("K55", {r(606125, 693875)})
        .b("K59", {r(606500, 649875)})
        .b("K60", {r(614125, 702875)})
        .b("L58", {r(630125, 674000)})
        .b("L60", {r(630125, 697875)})
        .b("L55", {r(646000, 690000)})
        .b("L56", {r(650125, 693875)})
        .b("L57", {r(650125, 693875)})
        .b("L59", {r(654000, 697875)})
        .b("M55", {r(694500, 702700), r(748300, 757700)})
        .b("P54", {r(710000, 754000)})
        .b("P53", {r(710125, 753875)})
        .b("Q51", {r(794125, 805875)})
        .b("JB", {r(806125, 809750)}, STEP_125K, Spacing{450 * KHZ, 125 * KHZ})
        .b("S50", {r(823125, 831875), r(863125, 864875)})
        .b("X51", {r(925125, 937375)});
    return s.s;
}

Series shure_psm1000() {
    // Filled by position: the three zeros are needed to reach the sixth value, and leaving one out
    // would shift the 50 kHz into another field.
    const Spacing sp{350 * KHZ, 250 * KHZ, 0, 0, 0, 50 * KHZ};
    auto s = make_series("Shure/PSM1000", "switching", 62 * MHZ, STEP_25K, sp);
    // G62 here runs from 510.125 to 529.875 MHz, 25 kHz shorter at each end than in the series
    // above, so limits must not be copied between series by band name.
    s.b("G10", {r(470125, 541875)})
        .b("G10E", {r(470125, 541875)})
        .b("G53", {r(470125, 509875)})
        .b("G10J", {r(470250, 541750)})
        .b("G11", {r(479125, 541875)})
        .b("G62", {r(510125, 529875)})
        .b("H22", {r(518000, 584000)})
        .b("H8Z", {r(518125, 581875)})
        .b("J8A", {r(554000, 607875), r(614125, 615875)})
        .b("J8", {r(554125, 607875), r(614125, 625875)})
        .b("J8E", {r(554125, 625875)})
        .b("J8J", {r(554250, 625750)})
        .b("K10E", {r(596125, 667775)})
        .b("L8", {r(626125, 697875)})
        .b("L8E", {r(626125, 697875)})
        .b("L8J", {r(626250, 697750)})
        .b("L60", {r(630125, 697875)})
        .b("L8A", {r(653125, 662875)})
        .b("L9E", {r(670125, 741875)})
        .b("L11J", {r(670250, 713750)})
        .b("M19", {r(694500, 702700)})
        .b("P8", {r(710125, 789875)})
        .b("Q12", {r(748300, 757700)})
        .b("Q21", {r(750125, 786875)})
        .b("Q22E", {r(750125, 821875)})
        .b("A24", {r(779250, 787750), r(797250, 805750)}, STEP_125K, sp)
        .b("R26", {r(794125, 805875)})
        .b("R27", {r(794125, 805875)})
        .b("X2", {r(925125, 931875)})
        .b("X7", {r(925125, 937375)})
        .b("X55", {r(941625, 951875), r(952975, 956125), r(956575, 959725)})
        .b("X1", {r(944125, 951875)});
    return s.s;
}

Series sennheiser_ewd() {
    auto s = make_series("Sennheiser/EW-D EM", "fixed", 50 * MHZ, STEP_25K, Spacing{600 * KHZ, 200 * KHZ});
    // Neighbouring bands may overlap: 520 to 526 MHz lies in both Q1-6 and R1-6, so a frequency
    // does not always name a single band. S1-7 gets the us flag for its lowest 1.8 MHz alone,
    // 606.2 to 608.
    s.b("Y1-3", {r(178520, 179980)})
        .b("Q1-6", {r(470200, 526000)})
        .b("R1-6", {r(520000, 576000)})
        .b("R4-9", {r(552000, 607800)})
        .b("S1-7", {r(606200, 662000)})
        .b("S4-7", {r(630000, 662000)})
        .b("S7-10", {r(662000, 693800)})
        .b("U1/5", {r(823200, 831800), r(863200, 864800)})
        .b("V3-4", {r(925200, 937300)});
    return s.s;
}

Series sennheiser_em6000() {
    auto s = make_series("Sennheiser/EM 6000", "fixed", 50 * MHZ, STEP_25K, Spacing{400 * KHZ});
    // Neighbours share 8 MHz: 550 to 558 and 630 to 638 MHz are covered twice. B1B4 starts above
    // 608 MHz, so make_band does not flag it as us.
    s.b("A1A4", {r(470200, 558000)}).b("A5A8", {r(550000, 638000)}).b("B1B4", {r(630000, 713800)});
    return s.s;
}

Series sennheiser_em6000_us() {
    auto s = make_series("Sennheiser/EM 6000 US", "fixed", 50 * MHZ, STEP_25K, Spacing{400 * KHZ});
    // Shares the name A5A8 with the series above but ends at 607.8 instead of 638 MHz. Only the
    // series key tells the two apart, and model_map leads to the other one, so this one has to be
    // asked for by its own key.
    s.b("A5A8", {r(550000, 607800)});
    return s.s;
}

// The three G3 series carry identical band plans.
Series sennheiser_g3(const char* key) {
    auto s = make_series(key, "fixed", 50 * MHZ, STEP_25K, Spacing{400 * KHZ, 200 * KHZ, 0, 0, 0, 150 * KHZ});
    // The order follows frequency, not the alphabet: G lies between A and B. Each band is 42 MHz
    // wide, which is 1,680 steps of 25 kHz.
    s.b("A", {r(516000, 558000)})
        .b("G", {r(566000, 608000)})
        .b("B", {r(626000, 668000)})
        .b("C", {r(734000, 776000)})
        .b("D", {r(780000, 822000)})
        .b("E", {r(823000, 865000)});
    return s.s;
}

}  // namespace

const std::vector<Country>& countries() {
    // Rows are filled by position. The fourth value is null in every row but the US one, so test
    // it before use. The last braces hold a second list of ranges and may be empty. Limits are in
    // kHz, as in the band tables: 470000 is 470 MHz.
    static const std::vector<Country> table = {
        {"US", "United States", "open", "us", {r(470000, 608000)}, {}},
        {"CA", "Canada", "open", nullptr, {r(470000, 608000)}, {}},
        {"AU", "Australia", "open", nullptr, {r(520000, 694000), r(1790000, 1800000)}, {}},
        {"GB", "United Kingdom", "licensed", nullptr, {r(470000, 694000)},
         {r(863000, 865000), r(173800, 175000)}},
        {"EU", "Europe (general)", "licensed", nullptr, {r(470000, 694000)}, {r(863000, 865000)}},
        {"JP", "Japan", "licensed", nullptr, {r(470000, 714000)}, {r(806125, 809750)}},
    };
    return table;
}

const Country* find_country(const std::string& code) {
    // Compares the whole text, upper and lower case distinct: US is found, us is not. An unknown
    // or empty code gives null, so the caller has to check.
    for (const auto& c : countries())
        if (code == c.code) return &c;
    return nullptr;
}

const std::vector<Series>& series_table() {
    static const std::vector<Series> table = {
        shure_ad(),
        shure_ulxd(),
        shure_qlxd(),
        shure_slxd(),
        shure_psm1000(),
        sennheiser_ewd(),
        sennheiser_em6000(),
        sennheiser_em6000_us(),
        sennheiser_g3("Sennheiser/EW 300 G3"),
        sennheiser_g3("Sennheiser/EW 500 G3"),
        sennheiser_g3("Sennheiser/EW 100 G3"),
    };
    return table;
}

const Series* find_series(const std::string& key) {
    for (const auto& s : series_table())
        if (key == s.key) return &s;
    return nullptr;
}

const std::vector<ModelPrefix>& model_map() {
    // Longer prefixes stand before the shorter ones they begin with: ADX and AD4 before AD, EW-DX
    // before EW-D. Keep that order when adding rows, so that a scan stopping at the first match
    // meets the most specific entry. Several prefixes may lead to one series, and a key that is
    // not in series_table() makes find_series return null.
    static const std::vector<ModelPrefix> table = {
        {"ADX", "Shure/AD"},
        {"AD4", "Shure/AD"},
        {"AD", "Shure/AD"},
        {"ULXD", "Shure/ULXD"},
        {"QLXD", "Shure/QLXD"},
        {"SLXD", "Shure/SLXD"},
        {"P10", "Shure/PSM1000"},
        {"PSM1000", "Shure/PSM1000"},
        {"EW-DX", "Sennheiser/EW-D EM"},
        {"EW-D", "Sennheiser/EW-D EM"},
        {"EM6000", "Sennheiser/EM 6000"},
        {"EM 6000", "Sennheiser/EM 6000"},
        {"DIGITAL 6000", "Sennheiser/EM 6000"},
        {"EW 300 G3", "Sennheiser/EW 300 G3"},
        {"EW 500 G3", "Sennheiser/EW 500 G3"},
        {"EW 100 G3", "Sennheiser/EW 100 G3"},
        {"EM 300", "Sennheiser/EW 300 G3"},
        {"EM 500", "Sennheiser/EW 500 G3"},
    };
    return table;
}

}  // namespace rf
