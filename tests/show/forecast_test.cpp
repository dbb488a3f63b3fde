// The battery forecast: drain rates from level changes, the verdict against the show's end,
// the once-per-show alert, and the show's end in its file and in show files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "backends/record_json.h"
#include "common/clock.h"
#include "common/settings_file.h"
#include "show/forecast.h"
#include "show/history_db.h"
#include "show/show_host.h"
#include "support/temp_dir.h"

namespace show {
namespace {

constexpr double T0 = 1'700'000'000;

// A receiver channel: battery bars and, when runtime >= 0, the transmitter's own runtime.
backends::DeviceMap rig(int battery, int runtime, bool iem_too = false) {
    Json ch = {{"name", "Keys"}, {"battery", battery}, {"rf_level", 80}, {"audio_level", 50}, {"online", true}};
    if (runtime >= 0) ch["battery_runtime"] = runtime;
    Json channels = {{"1", ch}};
    if (iem_too) channels["2"] = {{"name", "Drums"}, {"iem", true}, {"battery", "N/A"}, {"online", true}};
    return backends::device_map_from_json(
        Json{{"10.0.0.5", {{"ip", "10.0.0.5"}, {"model", "ULXD4Q"}, {"online", true}, {"channels", channels}}}});
}

ShowEnd running(int minutes, double from) { return ShowEnd{ShowEnd::Kind::running, 0, minutes, from}; }

TEST(Drain, MinutesLeftFromTheLevelDropsOfTheCurrentPack) {
    const double M = 60;
    // One bar every 30 minutes, first seen at 5 bars.
    const std::vector<LevelPoint> steady = {{0, 5}, {30 * M, 4}, {60 * M, 3}, {90 * M, 2}};
    std::vector<LevelPoint> swapped = steady;   // then a fresh pack that drains half as fast
    for (LevelPoint p : {LevelPoint{100 * M, 5}, LevelPoint{160 * M, 4}, LevelPoint{220 * M, 3}}) swapped.push_back(p);
    std::vector<LevelPoint> blip = {{0, 5}, {30 * M, 4}, {60 * M, 3}, {60 * M + 10, 4}, {60 * M + 20, 3}, {90 * M, 2}};
    struct Case {
        const char* what;
        std::vector<LevelPoint> points;
        double now;
        std::optional<double> minutes;
    };
    const Case cases[] = {
        {"steady drain: 2.5 bars at 30 min a bar", steady, 90 * M, 75},
        {"a level held past the rate slows it", steady, 130 * M, 60},   // 2.5 bars x 40 min, 40 gone
        {"a pack swapped mid-show starts afresh", swapped, 220 * M, 210},
        {"a blip up and back is no new pack", blip, 90 * M, 75},
        {"the swapped pack with one drop yet", std::vector<LevelPoint>(swapped.begin(), swapped.end() - 1), 170 * M, std::nullopt},
        {"no history", {}, 0, std::nullopt},
        {"one level only", {{0, 4}}, 3600, std::nullopt},
        {"one drop", {{0, 5}, {30 * M, 4}}, 40 * M, std::nullopt},
        {"two drops five minutes apart", {{0, 5}, {30 * M, 4}, {35 * M, 3}}, 40 * M, std::nullopt},
        {"empty at the last drop", {{0, 2}, {30 * M, 1}, {60 * M, 0}, }, 200 * M, 0},
    };
    for (const auto& c : cases) {
        auto got = drain_minutes_left(c.points, c.now);
        ASSERT_EQ(got.has_value(), c.minutes.has_value()) << c.what;
        if (got) {
            EXPECT_NEAR(*got, *c.minutes, 0.01) << c.what;
        }
    }
}

TEST(Forecast, VerdictWithItsMarginAndText) {
    auto v = forecast_verdict("k", "runtime", 40, 55);
    EXPECT_FALSE(v.lasts);
    EXPECT_EQ(v.text, "won't last: about 40 min left, show ends in 55 min");
    // The margin is 10 minutes plus a tenth of the time to go: 70.5 minutes for 55.
    EXPECT_TRUE(forecast_verdict("k", "history", 70.5, 55).lasts);
    EXPECT_FALSE(forecast_verdict("k", "history", 70, 55).lasts);
    EXPECT_EQ(forecast_verdict("k", "runtime", 183, 95.2).text, "lasts: about 3 h 5 min left, show ends in 1 h 36 min");
    EXPECT_EQ(forecast_verdict("k", "runtime", 12.4, 120).text, "won't last: about 12 min left, show ends in 2 h");
}

TEST(Forecast, AReportedRuntimeIsFlaggedLongBeforeTheBatteryIsLowAndAlertsOncePerShow) {
    support::TempDir dir;
    BatteryForecast f(dir.path());
    std::vector<std::string> alerts;
    f.on_alert([&](const ForecastVerdict& v) { alerts.push_back(v.name + ": " + v.text); });
    f.set_end(running(55, T0));
    f.tick(rig(4, 40, /*iem_too=*/true), T0);   // four bars: no low-battery alert yet
    f.tick(rig(4, 39, true), T0 + 1);

    ASSERT_EQ(alerts, std::vector<std::string>{"Keys: won't last: about 40 min left, show ends in 55 min"});
    auto wont = f.wont_last();
    ASSERT_EQ(wont.size(), 1u);
    EXPECT_EQ(wont[0].key, "10.0.0.5:1");
    EXPECT_EQ(wont[0].source, "runtime");
    Json answer = f.answer(T0 + 1);
    EXPECT_EQ(answer["end"], (Json{{"kind", "running"}, {"minutes", 55}, {"from", T0}}));
    EXPECT_EQ(answer["cards"].size(), 1u);   // the in-ear pack has no battery to forecast
    EXPECT_EQ(answer["cards"]["10.0.0.5:1"]["lasts"], false);

    BatteryForecast restarted(dir.path());   // the same show after a restart: no second alert
    restarted.load();
    restarted.on_alert([&](const ForecastVerdict& v) { alerts.push_back(v.text); });
    restarted.tick(rig(4, 39), T0 + 2);
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(restarted.wont_last().size(), 1u);

    f.set_end(running(55, T0 + 2));   // a new end is a new show
    f.tick(rig(4, 38), T0 + 2);
    EXPECT_EQ(alerts.size(), 2u);
    f.tick(rig(4, 300), T0 + 3);   // a fresh pack lasts
    EXPECT_TRUE(f.wont_last().empty());
    EXPECT_EQ(f.answer(T0 + 3)["cards"]["10.0.0.5:1"]["text"], "lasts: about 5 h left, show ends in 55 min");
}

TEST(Forecast, WithoutRuntimeTheHistoryDrainGivesTheVerdictAndTooLittleGivesNone) {
    support::TempDir dir;
    HistoryDb db(dir.path());
    DbConn conn = db.connect();
    conn.exec("PRAGMA synchronous=OFF");   // a test's file need not survive a power cut
    // Two hours of samples every 2 s: one bar every 30 minutes from 5, with the pack unheard
    // ("N/A") for a while and the receiver offline for another.
    for (double t = 0; t <= 7200; t += 2) {
        SampleRow r;
        r.key = "10.0.0.5:1";
        r.name = "Keys";
        r.online = !(t > 4000 && t < 4100);
        r.batt = (t > 2000 && t < 2100) ? "N/A" : std::to_string(5 - static_cast<int>(t / 1800));
        r.qual = "N/A";
        db.write_tick(conn, T0 + t, {r});
    }
    auto levels = history_battery_levels(db, T0 - 1);
    ASSERT_EQ(levels["10.0.0.5:1"].size(), 5u);   // 5, 4, 3, 2, 1: N/A and offline rows change nothing
    EXPECT_EQ(levels["10.0.0.5:1"][1], (LevelPoint{T0 + 1800, 4}));

    BatteryForecast none_yet(dir.path());
    none_yet.set_end(running(60, T0 + 7200));
    none_yet.tick(rig(1, -1), T0 + 7200);
    EXPECT_EQ(none_yet.answer(T0 + 7200)["cards"]["10.0.0.5:1"],
              (Json{{"lasts", nullptr}, {"source", nullptr}, {"left_min", nullptr}, {"text", "no forecast yet: too little battery history"}}));

    BatteryForecast f(dir.path());
    f.set_end(running(60, T0 + 7200));
    f.tick(rig(1, -1), T0 + 7200);   // a live level seen before the history arrives is kept
    f.seed(levels);
    f.tick(rig(1, -1), T0 + 7201);
    auto wont = f.wont_last();
    ASSERT_EQ(wont.size(), 1u);
    EXPECT_EQ(wont[0].source, "history");
    EXPECT_NEAR(wont[0].left_min, 45, 0.1);   // 1.5 bars at 30 min a bar, from the drop at 7200 s
}

TEST(ShowEndTime, ClockTimesAndRunningTimes) {
    struct Case { const char* text; std::optional<int> minutes; };
    const Case clocks[] = {{"22:45", 22 * 60 + 45}, {"9:05", 9 * 60 + 5}, {"00:00", 0}, {"24:00", std::nullopt},
                           {"22:60", std::nullopt}, {"2245", std::nullopt}, {"22:4", std::nullopt}, {"ab:cd", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : clocks) EXPECT_EQ(parse_clock(c.text), c.minutes) << c.text;

    setenv("TZ", "UTC", 1);
    tzset();
    const double midnight = 1'700'006'400;   // 2023-11-15 00:00 UTC
    ShowEnd late{ShowEnd::Kind::clock, 30, 0, 0};   // 00:30
    EXPECT_EQ(show_end_at(late, midnight - 3600), midnight + 1800);   // at 23:00: tonight's
    EXPECT_EQ(show_end_at(late, midnight + 7200), midnight + 1800);   // at 02:00: it has passed
    EXPECT_EQ(show_end_at(running(95, midnight), midnight + 60), midnight + 95 * 60);
    EXPECT_EQ(show_end_at(ShowEnd{}, midnight), std::nullopt);

    for (const ShowEnd& e : {ShowEnd{}, late, running(95, midnight)}) EXPECT_EQ(show_end_from_json(show_end_json(e)), e);
    EXPECT_EQ(show_end_from_json(Json{{"kind", "time"}, {"clock", "25:00"}}), std::nullopt);
    EXPECT_EQ(show_end_from_json(Json{{"kind", "running"}, {"minutes", "x"}, {"from", 1}}), std::nullopt);
    EXPECT_EQ(show_end_from_json(Json("22:45")), std::nullopt);
}

TEST(ShowEndTime, KeptInItsFileAndInShowFilesWhileOldFilesStillOpen) {
    show::testing::ShowHost host;
    host.forecast.set_end(ShowEnd{ShowEnd::Kind::clock, 22 * 60 + 45, 0, 0});
    BatteryForecast reloaded(host.data);
    reloaded.load();
    EXPECT_EQ(reloaded.end().clock_min, 22 * 60 + 45);

    Json doc = common::parse_json(host.show_files.export_show_text().value());
    EXPECT_EQ(doc["show_end"], (Json{{"kind", "time"}, {"clock", "22:45"}}));
    host.show_files.new_show();
    EXPECT_EQ(host.forecast.end(), ShowEnd{});

    std::string file = (host.data / "tour.lrk").string();
    ASSERT_TRUE(common::write_file_atomic(file, common::dump_json(doc)));
    ASSERT_TRUE(host.show_files.open_show_from(file));
    EXPECT_EQ(host.forecast.end().clock_min, 22 * 60 + 45);

    Json old = doc;   // a file from before show ends were kept
    old.erase("show_end");
    std::string old_file = (host.data / "old.lrk").string();
    ASSERT_TRUE(common::write_file_atomic(old_file, common::dump_json(old)));
    ASSERT_TRUE(host.show_files.open_show_from(old_file));
    EXPECT_EQ(host.forecast.end().clock_min, 22 * 60 + 45);   // left as it was
}

}  // namespace
}  // namespace show
