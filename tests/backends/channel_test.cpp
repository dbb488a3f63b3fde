#include <gtest/gtest.h>

#include "backends/channel.h"

using namespace backends;

TEST(DbmToPercent, ScalesLinearlyAndClamps) {
    struct Case { double dbm, floor, ceiling; int want; };
    const Case cases[] = {
        {-95, -95, -70, 0},       // Shure window: at the floor
        {-70, -95, -70, 100},     // at the ceiling
        {-80, -95, -70, 60},
        {-120, -95, -70, 0},      // below the floor
        {-20, -95, -70, 100},     // above the ceiling
        {-100, -100, -50, 0},     // Sennheiser window
        {-75, -100, -50, 50},
        {-50, -100, -50, 100},
        {-71, -100, -50, 57},     // 29/50 first: 57, not 58
        {-40, -100, -50, 100},
        {-94.9, -95, -70, 0},     // truncation, not rounding
    };
    for (const auto& c : cases) EXPECT_EQ(dbm_to_percent(c.dbm, c.floor, c.ceiling), c.want) << c.dbm;
}

TEST(AudioDbToPercent, UsesTheWindowBelowFullScale) {
    EXPECT_EQ(audio_db_to_percent(0, 50), 100);
    EXPECT_EQ(audio_db_to_percent(-50, 50), 0);
    EXPECT_EQ(audio_db_to_percent(-25, 50), 50);
    EXPECT_EQ(audio_db_to_percent(-30, 60), 50);
    EXPECT_EQ(audio_db_to_percent(6, 50), 100);
    EXPECT_EQ(audio_db_to_percent(-80, 60), 0);
}

TEST(GaugeToBars, RoundsHalvesToEven) {
    struct Case { double pct; int bars; };
    const Case cases[] = {{50, 2}, {70, 4}, {90, 4}, {10, 0}, {30, 2}, {100, 5}, {0, 0}, {130, 5}, {-20, 0}, {61, 3}};
    for (const auto& c : cases) EXPECT_EQ(gauge_to_bars(c.pct), c.bars) << c.pct;
}

TEST(PeakHold, ShowsAPeakAtOnceAndFallsSixtyFivePointsPerSecond) {
    Json ch = Json::object();
    peak_hold(ch, 80, 100.0);
    EXPECT_EQ(ch["audio_level"], 80);
    Json later = ch;
    peak_hold(later, 10, 100.5);   // 80 - 32.5 = 47.5 -> 47
    EXPECT_EQ(later["audio_level"], 47);
    Json much_later = ch;
    peak_hold(much_later, 10, 102.0);   // decayed below the new level
    EXPECT_EQ(much_later["audio_level"], 10);
    Json clock_back = ch;
    peak_hold(clock_back, 10, 99.0);    // negative elapsed counts as none
    EXPECT_EQ(clock_back["audio_level"], 80);
    Json fresh = Json::object();
    peak_hold(fresh, -5, 1.0);
    EXPECT_EQ(fresh["audio_level"], 0);
}

TEST(DeviceOnline, CountsAnyOnlineChannel) {
    EXPECT_TRUE(device_online(Json{{"online", true}}));
    EXPECT_FALSE(device_online(Json{{"online", false}, {"channels", {{"1", {{"online", false}}}}}}));
    EXPECT_TRUE(device_online(Json{{"online", false}, {"channels", {{"1", {{"online", true}}}}}}));
    EXPECT_FALSE(device_online(Json::object()));
}
