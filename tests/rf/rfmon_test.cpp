#include "rf/rfmon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>

#include "backends/record_json.h"
#include "common/json.h"
#include "rf/backups.h"
#include "rf/sim_analyzer.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 10s;   // a bound on every wait; passing runs take milliseconds

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double max_near(const rf::Trace& t, int64_t hz, int64_t width) {
    double best = -1e9;
    for (const auto& p : t)
        if (std::llabs(p.hz - hz) <= width) best = std::max(best, p.dbm);
    return best;
}

// Polls until pred holds or the limit passes.
template <class Pred>
bool eventually(Pred pred) {
    return support::wait_until(pred, WAIT_LIMIT, 5ms);
}

TEST(SimAnalyzer, OverviewShowsCarriersWellAboveTheNoise) {
    rf::SimAnalyzer sim([] { return 1000.0; });
    rf::ProbeCounts attempts;
    EXPECT_EQ(sim.detect(attempts), std::optional<std::string>("RF analyzer (simulated)"));
    const std::vector<int64_t> carriers{507'150'000, 561'400'000};
    sim.set_scene(carriers.front(), carriers);
    rf::Trace t = sim.sweep(470'000'000, 608'000'000, rf::OVERVIEW_POINTS);
    ASSERT_EQ(t.size(), 290u);
    EXPECT_EQ(t.front().hz, 470'000'000);
    EXPECT_EQ(t.back().hz, 608'000'000);
    std::vector<double> levels;
    for (const auto& p : t) levels.push_back(p.dbm);
    const double med = median(levels);
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), med + 40);
    for (int64_t c : carriers) EXPECT_GT(max_near(t, c, 600'000), med + 20) << c;
}

TEST(SimAnalyzer, PlantsAnInterfererNextToTheVictimOnly) {
    rf::SimAnalyzer sim([] { return 1000.0; });
    const int64_t victim = 520'000'000, other = 540'000'000;
    sim.set_scene(victim, {});
    rf::Trace at_victim = sim.sweep(victim - 400'000, victim + 400'000, rf::POINTS);
    EXPECT_NEAR(max_near(at_victim, victim + 180'000, 5'000), rf::SIM_INTERFERER_DBM, 1.0);
    rf::Trace elsewhere = sim.sweep(other - 400'000, other + 400'000, rf::POINTS);
    EXPECT_LT(max_near(elsewhere, other + 180'000, 5'000), -90);
}

// The demo rig's channels: five receivers 1 MHz apart from 507.150 MHz, one at 513.150 MHz and
// two in-ear transmitters.
const std::vector<int64_t> DEMO_CHANNELS = {507'150'000, 508'150'000, 509'150'000, 510'150'000,
                                            511'150'000, 513'150'000, 561'400'000, 562'400'000};

// The planted signal must survive the analysis as the monitor runs it: the window drawn with
// its carrier, the floor taken under that carrier's skirt, every channel as a neighbour.
TEST(SimAnalyzer, PlantedSignalIsInterferenceForTheVictimOnly) {
    for (double t : {0.0, 1000.0, 12345.6, 86399.9}) {
        rf::SimAnalyzer sim([t] { return t; });
        for (const auto& w : rf::cluster_windows(DEMO_CHANNELS)) {
            sim.set_scene(DEMO_CHANNELS.front(), w.members);
            auto verdicts = rf::analyze_window(sim.sweep(w.start_hz, w.stop_hz, rf::POINTS), w.members, {},
                                               &DEMO_CHANNELS);
            ASSERT_EQ(verdicts.size(), w.members.size());
            for (const auto& [f, a] : verdicts) {
                if (f != DEMO_CHANNELS.front()) {
                    EXPECT_EQ(a.risk, "clear") << f << " t=" << t;
                    continue;
                }
                EXPECT_EQ(a.risk, "interference") << "t=" << t;
                ASSERT_EQ(a.interferers.size(), 1u) << "t=" << t;
                EXPECT_NEAR(a.interferers[0].offset_khz, 180, 10);
                EXPECT_LT(a.margin_db, rf::MIN_MARGIN_DB);
            }
        }
    }
}

TEST(RFMonitorSettings, TargetsAndBandKeepOnlyUsableValues) {
    rf::RFMonitor mon(true);   // never started: the settings alone
    mon.set_targets({520'000'000, 0, -5, 500'000'000, 520'000'000});
    EXPECT_EQ(mon.targets(), (std::vector<int64_t>{500'000'000, 520'000'000}));
    EXPECT_EQ(mon.overview_band(), rf::DEFAULT_BAND);
    mon.set_overview_band(470'000'000, 694'000'000);
    mon.set_overview_band(600'000'000, 600'000'000);   // high must be above low
    mon.set_overview_band(700'000'000, 600'000'000);
    EXPECT_EQ(mon.overview_band(), (rf::HzRange{470'000'000, 694'000'000}));
    auto r = mon.get_rf();
    EXPECT_FALSE(r.present);
    EXPECT_EQ(r.status, "starting");
    EXPECT_FALSE(mon.level_at(500'000'000));
}

TEST(RFMonitorSimulated, ReportsAVerdictPerTargetAndAnOverview) {
    rf::MonitorOptions opts;
    opts.pause = 5ms;
    rf::RFMonitor mon(true, opts);
    const int64_t a = 507'150'000, b = 561'400'000;   // two sweep windows
    mon.set_targets({a, b});
    mon.start();
    ASSERT_TRUE(eventually([&] {
        auto ch = mon.get_rf().channels;
        return ch.contains("507.150 MHz") && ch.contains("561.400 MHz");
    }));
    auto r = mon.get_rf();
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.backend, "simulated");
    EXPECT_EQ(r.status, "simulated (no analyzer plugged in)");
    EXPECT_EQ(r.info, "RF analyzer (simulated)");
    for (const auto& [key, rec] : r.channels.items()) {
        for (const char* field : {"peak_db", "floor_db", "margin_db", "interferers", "intermod", "risk", "spectrum"})
            EXPECT_TRUE(rec.contains(field)) << key << " " << field;
        ASSERT_FALSE(rec["spectrum"].empty()) << key;
        EXPECT_LE(rec["spectrum"].size(), 48u) << key;
        for (const auto& v : rec["spectrum"]) EXPECT_TRUE(v >= 0 && v <= 100) << key;
    }
    // The carrier stands out of the band's floor in both the verdict and the overview.
    EXPECT_GT(r.channels["561.400 MHz"]["peak_db"].get<double>(), -40);

    Json scan = mon.get_scan();
    EXPECT_EQ(scan["present"], true);
    const Json& ov = scan["overview"];
    EXPECT_EQ(ov["band"], Json::array({470'000'000, 608'000'000}));
    ASSERT_EQ(ov["pts"].size(), 290u);
    auto near_a = mon.level_at(a);
    auto far = mon.level_at(480'000'000);
    ASSERT_TRUE(near_a && far);
    EXPECT_GT(*near_a, *far + 20);
    EXPECT_GE(*near_a, ov["lo"].get<double>());
    EXPECT_LE(*near_a, ov["hi"].get<double>());

    // Dropping a target drops its verdict; without targets only the overview runs.
    mon.set_targets({b});
    EXPECT_TRUE(eventually([&] { return !mon.get_rf().channels.contains("507.150 MHz"); }));
    mon.set_targets({});
    EXPECT_TRUE(eventually([&] { return mon.get_rf().channels.empty(); }));
    EXPECT_FALSE(mon.get_scan()["overview"].is_null());
}

// The simulator as a plugged-in analyzer that counts its sweeps, so a test knows how many
// passes have been published.
class CountingSim : public rf::SimAnalyzer {
public:
    explicit CountingSim(std::shared_ptr<std::atomic<int>> sweeps) : sweeps_(std::move(sweeps)) {}
    rf::Trace sweep(int64_t start, int64_t stop, int points) override {
        ++*sweeps_;
        return SimAnalyzer::sweep(start, stop, points);
    }

private:
    std::shared_ptr<std::atomic<int>> sweeps_;
};

// What the demo shows: the lowest channel turns to interference after the hold, the other
// channels stay clear, and a backup is monitored but carries no signal, even one below the
// lowest channel.
TEST(RFMonitorSimulated, DemoShowsInterferenceOnTheLowestChannelAndQuietBackups) {
    Json devices = Json::object();
    for (size_t i = 0; i < DEMO_CHANNELS.size(); ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f MHz", static_cast<double>(DEMO_CHANNELS[i]) / 1e6);
        devices["10.0.0." + std::to_string(i + 1)] = Json{{"channels", {{"1", {{"frequency", text}}}}}};
    }
    const rf::BackupList backups = {{490.5}, {520.0}};
    auto sweeps = std::make_shared<std::atomic<int>>(0);
    rf::MonitorOptions opts;
    opts.pause = 1ms;
    opts.drivers = [sweeps] {
        std::vector<std::unique_ptr<rf::Analyzer>> list;
        list.push_back(std::make_unique<CountingSim>(sweeps));
        return list;
    };
    rf::RFMonitor mon(false, opts);
    rf::rf_status_step(&mon, backends::device_map_from_json(devices), rf::backup_freqs_hz(backups), Json{{"country", "US"}});
    EXPECT_EQ(mon.carriers(), DEMO_CHANNELS);
    const size_t windows = DEMO_CHANNELS.size() + backups.size();   // every target 1 MHz or more apart
    EXPECT_EQ(mon.targets().size(), windows);
    mon.start();
    // Two sweeps per pass; once the sweep after pass 2 x windows has begun, every window has been
    // analysed twice and published, so any held verdict is reported.
    ASSERT_TRUE(eventually([&] { return sweeps->load() > static_cast<int>(4 * windows); }));
    const auto reading = mon.get_rf();
    ASSERT_EQ(reading.channels.size(), windows);
    for (const auto& [key, rec] : reading.channels.items())
        EXPECT_EQ(rec["risk"], key == "507.150 MHz" ? "interference" : "clear") << key;
    EXPECT_GT(reading.channels["508.150 MHz"]["peak_db"].get<double>(), -40);   // carriers still drawn
    for (const char* key : {"490.500 MHz", "520.000 MHz"})
        EXPECT_LT(reading.channels[key]["peak_db"].get<double>(), -90) << key;

    rf::ScanFn level = [&](int64_t hz) { return mon.level_at(hz); };
    Json entries = rf::backup_status_entries(backups, reading, level, {}, -80);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e["why"], nullptr) << e;
        EXPECT_EQ(e["risk"], false) << e;
        EXPECT_LT(e["dbm"].get<double>(), -80) << e;
    }
}

TEST(RFMonitorSimulated, StopInterruptsThePause) {
    rf::MonitorOptions opts;
    opts.pause = std::chrono::hours{1};
    auto mon = std::make_shared<rf::RFMonitor>(true, opts);
    mon->start();
    ASSERT_TRUE(eventually([&] { return !mon->get_scan()["overview"].is_null(); }));   // now pausing
    auto stopped = std::async(std::launch::async, [mon] { mon->stop(); });
    EXPECT_EQ(stopped.wait_for(WAIT_LIMIT), std::future_status::ready);
}

// A driver run step by step from the test: every detect and sweep is one numbered event that
// waits until the test releases it.
struct Script {
    std::mutex m;
    std::condition_variable cv;
    int events = 0;
    int released = 0;
    bool open = false;   // the test is done: nothing waits any more
    std::function<std::optional<std::string>(int event)> detect = [](int) { return std::string("fake analyzer"); };
    std::function<rf::Trace(int event, int64_t start, int64_t stop)> sweep;

    int enter() {
        std::unique_lock lock(m);
        int n = ++events;
        cv.notify_all();
        cv.wait_for(lock, WAIT_LIMIT, [&] { return open || released >= n; });
        return n;
    }
    // Lets every event before n run and waits until event n has begun; everything the
    // monitor did before it is then published.
    bool run_until(int n) {
        std::unique_lock lock(m);
        released = std::max(released, n - 1);
        cv.notify_all();
        return cv.wait_for(lock, WAIT_LIMIT, [&] { return events >= n; });
    }
    void finish() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

class ScriptedAnalyzer : public rf::Analyzer {
public:
    explicit ScriptedAnalyzer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::string name() const override { return "fake"; }
    std::optional<std::string> detect(rf::ProbeCounts&) override { return s_->detect(s_->enter()); }
    rf::Trace sweep(int64_t start, int64_t stop, int) override { return s_->sweep(s_->enter(), start, stop); }
    void close() override {}

private:
    std::shared_ptr<Script> s_;
};

// Flat at -100 dBm, carriers at -40 within 60 kHz, an extra signal where asked.
rf::Trace flat_trace(int64_t start, int64_t stop, const std::vector<int64_t>& carriers,
                     std::optional<int64_t> extra = {}, double extra_dbm = -46) {
    rf::Trace t;
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        int64_t hz = start + (stop - start) * i / (n - 1);
        double level = -100;
        for (int64_t c : carriers)
            if (std::llabs(hz - c) <= 60'000) level = -40;
        if (extra && std::llabs(hz - *extra) <= 20'000) level = std::max(level, extra_dbm);
        t.push_back({hz, level});
    }
    return t;
}

struct ScriptedMonitor {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::atomic<double> clock{0};
    std::unique_ptr<rf::RFMonitor> mon;

    ScriptedMonitor() {
        rf::MonitorOptions opts;
        opts.pause = 1ms;
        opts.retry = 1ms;
        opts.clock = [this] { return clock.load(); };
        opts.drivers = [s = script] {
            std::vector<std::unique_ptr<rf::Analyzer>> list;
            list.push_back(std::make_unique<ScriptedAnalyzer>(s));
            return list;
        };
        mon = std::make_unique<rf::RFMonitor>(false, opts);
    }
    ~ScriptedMonitor() {
        script->finish();
        mon.reset();
    }
    std::string risk(const char* key) {
        Json ch = mon->get_rf().channels;
        return ch.contains(key) ? ch[key]["risk"].get<std::string>() : "(none)";
    }
};

constexpr int64_t A = 500'000'000, B = 520'000'000;   // two sweep windows

TEST(RFMonitorLoop, RiskIsReportedFromItsWindowsSecondAnalysis) {
    ScriptedMonitor f;
    f.script->sweep = [](int, int64_t start, int64_t stop) {
        // An interferer 180 kHz above A, 6 dB under its carrier, in every sweep that covers it.
        std::optional<int64_t> extra;
        if (A + 180'000 >= start && A + 180'000 <= stop) extra = A + 180'000;
        return flat_trace(start, stop, {A, B}, extra);
    };
    f.mon->set_targets({A, B});
    f.mon->start();
    // Events: 1 detect; then per pass an overview and a window, the windows taking turns.
    ASSERT_TRUE(f.script->run_until(4));   // pass 1 (window A) published
    EXPECT_TRUE(f.mon->get_rf().present);
    EXPECT_EQ(f.mon->get_rf().status, "connected: fake analyzer");
    EXPECT_EQ(f.risk("500.000 MHz"), "clear");
    EXPECT_EQ(f.mon->get_rf().channels["500.000 MHz"]["interferers"].size(), 1u);   // seen, held back
    EXPECT_EQ(f.risk("520.000 MHz"), "(none)");
    ASSERT_TRUE(f.script->run_until(6));   // pass 2 (window B)
    EXPECT_EQ(f.risk("500.000 MHz"), "clear");
    EXPECT_EQ(f.risk("520.000 MHz"), "clear");
    ASSERT_TRUE(f.script->run_until(8));   // pass 3: window A's second analysis
    EXPECT_EQ(f.risk("500.000 MHz"), "interference");

    // Targets that are gone lose their records (pass 4, under way, still had both).
    f.mon->set_targets({B});
    ASSERT_TRUE(f.script->run_until(12));
    EXPECT_EQ(f.risk("500.000 MHz"), "(none)");
    EXPECT_EQ(f.risk("520.000 MHz"), "clear");
}

TEST(RFMonitorLoop, HungAnalyzerIsDroppedAndLookedForAgain) {
    ScriptedMonitor f;
    f.script->sweep = [](int event, int64_t start, int64_t stop) {
        return event <= 3 ? flat_trace(start, stop, {A}) : rf::Trace{};   // pass 1 only gives data
    };
    f.mon->set_targets({A});
    f.mon->start();
    ASSERT_TRUE(f.script->run_until(4));
    EXPECT_EQ(f.mon->get_rf().channels.size(), 1u);
    // Pass 2 comes back empty; only once the analyzer has been silent for more than 6 s is it dropped.
    f.clock = 5.0;
    ASSERT_TRUE(f.script->run_until(6));
    EXPECT_TRUE(f.mon->get_rf().present);
    EXPECT_EQ(f.mon->get_rf().channels.size(), 1u);   // an empty sweep changes no record
    f.clock = 7.0;
    ASSERT_TRUE(f.script->run_until(8));   // event 8: the next detect
    auto r = f.mon->get_rf();
    EXPECT_FALSE(r.present);
    EXPECT_EQ(r.status, "analyzer stopped responding \u2014 reconnecting\u2026");
    EXPECT_TRUE(r.channels.empty());
}

TEST(RFMonitorLoop, ThreeFailedPassesDropTheAnalyzerAndItsResults) {
    ScriptedMonitor f;
    f.script->detect = [](int event) -> std::optional<std::string> {
        if (event == 1) return "fake analyzer";
        throw std::runtime_error("port vanished");
    };
    f.script->sweep = [](int event, int64_t start, int64_t stop) {
        if (event > 3) throw std::runtime_error("read failed");
        return flat_trace(start, stop, {A});
    };
    f.mon->set_targets({A});
    f.mon->start();
    ASSERT_TRUE(f.script->run_until(4));
    EXPECT_FALSE(f.mon->get_scan()["overview"].is_null());
    ASSERT_TRUE(f.script->run_until(6));   // two failed passes: still connected
    EXPECT_TRUE(f.mon->get_rf().present);
    ASSERT_TRUE(f.script->run_until(7));   // the third failed, now looking again
    EXPECT_FALSE(f.mon->get_rf().present);
    EXPECT_TRUE(f.mon->get_rf().channels.empty());
    EXPECT_TRUE(f.mon->get_scan()["overview"].is_null());
    EXPECT_FALSE(f.mon->level_at(A));
    ASSERT_TRUE(f.script->run_until(8));   // detect raised: its kind is the note
    EXPECT_EQ(f.mon->get_rf().status, "fake: runtime_error");
}

TEST(RFMonitorLoop, NoDriversMeansNotFound) {
    rf::MonitorOptions opts;
    opts.retry = 1ms;
    rf::RFMonitor mon(false, opts);
    mon.start();
    EXPECT_TRUE(eventually([&] { return mon.get_rf().status == "no analyzer found on USB"; }));
    EXPECT_FALSE(mon.get_rf().present);
}

TEST(RFMonitors, RealAnalyzerWinsAndEachMonitorIsMadeOnce) {
    std::vector<bool> made;   // the simulate flag of every monitor made
    std::shared_ptr<rf::RFMonitor> live_present;
    rf::RFMonitors monitors([&](bool simulate) {
        made.push_back(simulate);
        return std::make_shared<rf::RFMonitor>(simulate);   // not started: never present
    });
    auto live = monitors.current(false);
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->simulate());
    EXPECT_EQ(monitors.current(false), live);
    auto sim = monitors.current(true);
    ASSERT_TRUE(sim);
    EXPECT_TRUE(sim->simulate());
    EXPECT_EQ(monitors.current(true), sim);
    EXPECT_EQ(monitors.current(false), live);   // live mode: the live monitor, present or not
    EXPECT_EQ(made, (std::vector<bool>{false, true}));

    // A live monitor with an analyzer is used in demo mode too.
    rf::RFMonitors with_analyzer([](bool simulate) {
        rf::MonitorOptions opts;
        opts.drivers = [] {
            std::vector<std::unique_ptr<rf::Analyzer>> list;
            list.push_back(std::make_unique<rf::SimAnalyzer>());
            return list;
        };
        auto m = std::make_shared<rf::RFMonitor>(simulate, opts);
        m->start();
        return m;
    });
    auto real = with_analyzer.current(false);
    ASSERT_TRUE(eventually([&] { return real->present(); }));
    EXPECT_EQ(with_analyzer.current(true), real);

    rf::RFMonitors broken([](bool) { return nullptr; });
    EXPECT_EQ(broken.current(false), nullptr);
    EXPECT_EQ(broken.current(true), nullptr);
}

TEST(RfStatusStep, FeedsChannelsBackupsAndCountryBandToTheMonitor) {
    const Json devices = Json::parse(R"({
      "10.0.0.5": {"channels": {"1": {"frequency": "507.150 MHz"}, "2": {"frequency": "---.--- MHz"}}},
      "10.0.0.6": {"channels": {"1": {"frequency": "561.400 MHz", "online": false}}},
      "10.0.0.7": {"model": "AD4D"}
    })");
    Json location{{"country", "AU"}, {"hd", true}};
    rf::RFMonitor mon(true);
    auto r = rf::rf_status_step(&mon, backends::device_map_from_json(devices), rf::backup_freqs_hz({{518.4}, {507.15}}), location);
    EXPECT_EQ(mon.targets(), (std::vector<int64_t>{507'150'000, 518'400'000, 561'400'000}));
    // A backup on a channel's frequency is that channel's carrier; the other one carries nothing.
    EXPECT_EQ(mon.carriers(), (std::vector<int64_t>{507'150'000, 561'400'000}));
    EXPECT_EQ(mon.overview_band(), (rf::HzRange{520'000'000, 694'000'000}));
    EXPECT_EQ(r.status, "starting");

    auto none = rf::rf_status_step(nullptr, backends::device_map_from_json(devices), {}, location);
    EXPECT_FALSE(none.present);
    EXPECT_TRUE(none.channels.empty());
    EXPECT_EQ(none.backend, "");
    EXPECT_EQ(none.status, "");
}

TEST(RfScanAnswer, AddsBandTvAndLocationToTheOverviewAnswer) {
    Json loc{{"zip", ""}, {"lat", nullptr}};
    EXPECT_EQ(common::dump_json(rf::rf_scan_answer(std::nullopt, {22, 30}, true, loc)),
              "{\"present\": false, \"windows\": [], \"band\": [470000000, 608000000], \"tv\": [{\"ch\": 22, \"lo\": "
              "518000000, \"hi\": 524000000}, {\"ch\": 30, \"lo\": 566000000, \"hi\": 572000000}], "
              "\"tv_available\": true, \"location_set\": false}");

    rf::RFMonitor mon(false);   // a monitor without an analyzer
    Json with_monitor = rf::rf_scan_answer(mon.get_scan(), {}, false, Json{{"zip", "10001"}, {"lat", nullptr}});
    EXPECT_EQ(common::dump_json(with_monitor),
              "{\"present\": false, \"backend\": \"\", \"status\": \"starting\", \"overview\": null, \"band\": "
              "[470000000, 608000000], \"tv\": [], \"tv_available\": false, \"location_set\": true}");
    EXPECT_EQ(rf::rf_scan_answer(std::nullopt, {}, true, Json{{"zip", ""}, {"lat", 40.7}})["location_set"], true);
}

}  // namespace
