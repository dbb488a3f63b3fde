/*
 * Checks the made-up device map that demo_status_at computes for a given second. Each test picks a
 * time, turns the map into JSON and looks at single channels through ch(). The troubles repeat
 * with fixed periods, so the remainder of the time by a period decides what a channel shows, and
 * the tests choose their times by that.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "backends/fake_client.h"
#include "backends/record_json.h"

using namespace backends;

namespace {
// at() throws on a missing key, so a wrong address or channel fails the test. The result refers
// into m, so the map must be kept in a variable for as long as the reference is used.
const Json& ch(const Json& m, const char* ip, const char* n) { return m.at(ip).at("channels").at(n); }
}

TEST(DemoStatus, HasTheFourUnitsInOrderWithTheirChannels) {
    Json m = device_map_json(demo_status_at(1000.0));
    std::vector<std::string> ips;
    for (auto it = m.begin(); it != m.end(); ++it) ips.push_back(it.key());
    // The addresses are not in sorted order, so this also requires the JSON object to keep the
    // order of insertion.
    EXPECT_EQ(ips, (std::vector<std::string>{"10.10.21.10", "10.10.19.78", "10.10.20.40", "10.10.22.30"}));
    EXPECT_EQ(m["10.10.21.10"]["model"], "AD4D");
    EXPECT_EQ(m["10.10.20.40"]["device_id"], "PSM1000 Rack");
    EXPECT_EQ(ch(m, "10.10.21.10", "1")["name"], "Vox 1");
    EXPECT_EQ(ch(m, "10.10.21.10", "2")["frequency"], "508.150 MHz");
    EXPECT_EQ(ch(m, "10.10.19.78", "3")["frequency"], "511.150 MHz");
    EXPECT_EQ(ch(m, "10.10.22.30", "1")["frequency"], "513.150 MHz");
    EXPECT_EQ(ch(m, "10.10.20.40", "2")["frequency"], "562.400 MHz");
    for (auto it = m.begin(); it != m.end(); ++it) EXPECT_EQ(it.value()["ip"], it.key());
}

TEST(DemoStatus, AtSecondThousandNothingIsInTrouble) {
    // 1000 mod 28 = 20, mod 18 = 10, mod 40 = 0, mod 20 = 0.
    Json m = device_map_json(demo_status_at(1000.0));
    // The dropout fills the first 4 of 28 seconds and second 20 is past it; likewise second 10 is
    // past the 3 seconds of clipping.
    EXPECT_GT(ch(m, "10.10.19.78", "2")["rf_level"].get<int>(), 50);    // Guitar: normal RF
    EXPECT_LT(ch(m, "10.10.19.78", "1")["audio_level"].get<int>(), 95); // Keys: not clipping
    EXPECT_EQ(ch(m, "10.10.19.78", "1")["battery"], 1);                 // Keys: low battery always
    // Remainder 0 of 40 lies before the offline time, which runs from second 30 to 40.
    EXPECT_EQ(m["10.10.22.30"]["online"], true);
    EXPECT_EQ(ch(m, "10.10.20.40", "2")["on_air"], false);              // Sax: 5 s off air in 20
    EXPECT_EQ(ch(m, "10.10.20.40", "1")["on_air"], true);
}

TEST(DemoStatus, PlaysItsTroubleSchedule) {
    // 2801.5 leaves 1.5 when divided by 28, inside the dropout.
    Json dropout = device_map_json(demo_status_at(28.0 * 100 + 1.5));   // Guitar: first 4 s of every 28
    EXPECT_LT(ch(dropout, "10.10.19.78", "2")["rf_level"].get<int>(), 16);
    EXPECT_EQ(ch(dropout, "10.10.19.78", "2")["antenna"], "XX");
    Json clip = device_map_json(demo_status_at(18.0 * 100 + 1.0));      // Keys: first 3 s of every 18
    EXPECT_GE(ch(clip, "10.10.19.78", "1")["audio_level"].get<int>(), 97);
    // 4035 leaves 35 when divided by 40, inside the last ten seconds.
    Json offline = device_map_json(demo_status_at(40.0 * 100 + 35.0));  // SLXD4: last 10 s of every 40
    EXPECT_EQ(offline["10.10.22.30"]["online"], false);
    EXPECT_EQ(ch(offline, "10.10.22.30", "1")["online"], false);
    EXPECT_TRUE(ch(offline, "10.10.22.30", "1")["rf_level"].is_number());   // values keep animating
}

TEST(DemoStatus, ChannelKindsCarryTheirKeys) {
    Json m = device_map_json(demo_status_at(1234.5));
    const Json& iem = ch(m, "10.10.20.40", "1");
    EXPECT_EQ(iem["iem"], true);
    EXPECT_EQ(iem["tx_power"], "100 mW");
    EXPECT_EQ(iem["battery"], "N/A");
    // Two ways of having no value: some keys are present with the text N/A, others are left out
    // altogether, and the checks tell them apart.
    EXPECT_EQ(iem["q_level"], "N/A");
    EXPECT_FALSE(iem.contains("rf_level"));
    EXPECT_FALSE(iem.contains("audio_level"));
    const Json& ad = ch(m, "10.10.21.10", "1");
    EXPECT_TRUE(ad["q_level"].is_number_integer());
    EXPECT_FALSE(ad.contains("rf_dbm"));
    EXPECT_EQ(ad["battery_runtime"], 360);
    const Json& slx = ch(m, "10.10.22.30", "1");
    EXPECT_EQ(slx["q_level"], "N/A");
    EXPECT_FALSE(slx.contains("antenna"));
    // rf_dbm follows rf_level with halves to even: 90 -> -72, 86 -> -74.
    int level = slx["rf_level"].get<int>();
    // 90 gives -95 + 22.5 = -72.5 and 86 gives -95 + 21.5 = -73.5. nearbyint takes halves to the
    // even neighbour in the default rounding mode, hence -72 and -74.
    EXPECT_EQ(slx["rf_dbm"].get<int>(), static_cast<int>(std::nearbyint(-95 + level / 100.0 * 25)));
}

TEST(DemoStatus, RfDbmRoundsHalvesToEven) {
    // Find demo moments where the SLXD4 shows 90 and 86 and check the published dBm.
    bool saw90 = false, saw86 = false;
    // Steps through up to 4000 seconds in quarters and stops once both levels have been seen.
    for (double t = 0; t < 4000 && !(saw90 && saw86); t += 0.25) {
        Json m = device_map_json(demo_status_at(t));
        const Json& c = ch(m, "10.10.22.30", "1");
        if (c["rf_level"] == 90) { EXPECT_EQ(c["rf_dbm"], -72); saw90 = true; }
        if (c["rf_level"] == 86) { EXPECT_EQ(c["rf_dbm"], -74); saw86 = true; }
    }
    // Without this check a search that never met 90 or 86 would pass without having compared
    // anything.
    EXPECT_TRUE(saw90 && saw86);
}
