/*
 * Pins the arithmetic that turns raw meter readings into the whole numbers a card shows, and the
 * text form of a device. The scaling functions take a value and its window and are checked at the
 * ends, beyond them and where rounding shows. The peak hold carries state between calls: the
 * channel keeps the level and a separate optional keeps its time, so the two must travel together.
 * The last test writes a device, parses the text and expects equal channels back.
 */
#include <gtest/gtest.h>

#include "backends/channel.h"
#include "backends/record_json.h"
#include "common/json.h"

using namespace backends;

// The result is the share of the window, cut to a whole number: -80 lies 15 dB above the floor of
// a 25 dB window, so 60, and -94.9 lies 0.1 above it, 0.4 percent, so 0.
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

// The second argument is the depth of the window below 0 dB: -30 in a window of 60 is half way up,
// so 50.
TEST(AudioDbToPercent, UsesTheWindowBelowFullScale) {
    EXPECT_EQ(audio_db_to_percent(0, 50), 100);
    EXPECT_EQ(audio_db_to_percent(-50, 50), 0);
    EXPECT_EQ(audio_db_to_percent(-25, 50), 50);
    EXPECT_EQ(audio_db_to_percent(-30, 60), 50);
    EXPECT_EQ(audio_db_to_percent(6, 50), 100);
    EXPECT_EQ(audio_db_to_percent(-80, 60), 0);
}

// A bar stands for 20 points: 50 is 2.5 bars and gives 2, while 70 is 3.5 and gives 4.
TEST(GaugeToBars, RoundsHalvesToEven) {
    struct Case { double pct; int bars; };
    const Case cases[] = {{50, 2}, {70, 4}, {90, 4}, {10, 0}, {30, 2}, {100, 5}, {0, 0}, {130, 5}, {-20, 0}, {61, 3}};
    for (const auto& c : cases) EXPECT_EQ(gauge_to_bars(c.pct), c.bars) << c.pct;
}

TEST(PeakHold, ShowsAPeakAtOnceAndFallsSixtyFivePointsPerSecond) {
    auto level = [](const Channel& c) { return c.reading(Key::audio_level)->value(); };
    Channel ch;
    std::optional<double> at;
    peak_hold(ch, at, 80, 100.0);
    EXPECT_EQ(level(ch), 80);
    struct Case { double inst, t; int64_t want; const char* what; };
    const Case cases[] = {
        {10, 100.5, 47, "80 - 32.5 = 47.5 -> 47"},
        {10, 102.0, 10, "decayed below the new level"},
        {10, 99.0, 80, "negative elapsed counts as none"},
    };
    for (const auto& c : cases) {
        // Starts again from the level 80 set at 100.0, so no case decays from the result of
        // another.
        Channel later = ch;
        std::optional<double> later_at = at;
        peak_hold(later, later_at, c.inst, c.t);
        EXPECT_EQ(level(later), c.want) << c.what;
        // The time moves to that of the call even when it runs backwards, as 99.0 after 100.0.
        EXPECT_EQ(later_at, c.t);
    }
    Channel fresh;
    std::optional<double> none;
    peak_hold(fresh, none, -5, 1.0);
    EXPECT_EQ(level(fresh), 0);
}

TEST(DeviceOnline, CountsAnyOnlineChannel) {
    auto device = [](bool own, std::vector<bool> channels) {
        Device d;
        d.online = own;
        int n = 0;
        for (bool on : channels) {
            Channel c;
            c.set_flag(Key::online, on);
            d.channels.emplace_back(++n, c);
        }
        return d;
    };
    EXPECT_TRUE(device_online(device(true, {})));
    EXPECT_FALSE(device_online(device(false, {false})));
    EXPECT_TRUE(device_online(device(false, {false, true})));
    EXPECT_FALSE(device_online(Device{}));
}

// What a unit reports beyond the keys comes after every key and after what the server adds,
// so the bytes before it read as they always did; a reader gets the same details back.
TEST(ChannelDetails, FollowEveryKeyAndReadBackTheSame) {
    Device d;
    d.ip = "10.0.0.5";
    Channel ch = blank_channel("Vox", true);
    ch.details.battery_percent = 80;
    ch.details.tx_muted = true;
    ch.details.antenna_levels = {40, 60};
    ch.details.battery_error = "007";
    d.channels.emplace_back(1, ch);
    Channel empty;
    empty.details.unregistered = true;
    d.channels.emplace_back(2, empty);
    std::string out;
    // The callback brings its own leading comma, and adds nothing for channel 2.
    append_device(out, d, [](std::string& o, const Device&, int n, const Channel&) {
        if (n == 1) o += ", \"flags\": []";
    });
    const std::string keys = [&] {
        std::string k;
        append_channel_members(k, ch);
        return k;
    }();
    EXPECT_NE(out.find("\"1\": {" + keys +
                       ", \"flags\": [], \"battery_percent\": 80, \"tx_muted\": true, \"antenna_levels\": [40, 60], "
                       "\"battery_error\": \"007\"}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"2\": {\"unregistered\": true}"), std::string::npos) << out;
    const Json j = common::parse_json(out);
    // The added flags do not disturb the reader: the channel still equals the one written.
    EXPECT_EQ(channel_from_json(j["channels"]["1"]), ch);
    EXPECT_EQ(channel_from_json(channel_json(ch)), ch);
    EXPECT_EQ(channel_from_json(j["channels"]["2"]).details, empty.details);
}
