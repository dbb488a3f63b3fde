// The serial analyzer drivers and the RF monitor against simulated analyzers on
// pseudo-terminals, opened through the same port layer as a USB device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "rf/rf_explorer.h"
#include "rf/rfmon.h"
#include "rf/serial_analyzer.h"
#include "rf/tinysa.h"
#include "sim/analyzer_pty.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t VICTIM = 507'150'000, OTHER = 561'400'000;

// Declare it before the driver that opens its path, so that the driver is destroyed first.
struct Device {
    sim::AnalyzerPty pty;
    explicit Device(sim::AnalyzerKind kind) : pty(kind) {
        std::string error;
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(pty.start(error)) << error;
        // Both frequencies get a carrier, but only the first argument gets the interfering signal
        // beside it, which the monitor test relies on.
        pty.set_scene(VICTIM, {VICTIM, OTHER});
    }
};

// The list a USB tinySA or RF Explorer would show, pointing at the pseudo-terminals.
rf::SerialAccess access_to(std::vector<rf::PortInfo> ports, double time_scale = 1.0) {
    rf::SerialAccess a;
    // The ports are captured by value, since the lambda outlives this call inside the returned
    // object.
    a.list = [ports] { return ports; };
    a.time_scale = time_scale;
    return a;
}

// The path is independent of the identity given with it, so a test can pass one simulated device
// off as the other by choosing the other helper.
rf::PortInfo tinysa_port(const std::string& path) { return {path, "tinySA4", "tinysa.org", 0x0483, 0x5740}; }
rf::PortInfo rfe_port(const std::string& path) { return {path, "CP2102 USB to UART Bridge Controller", "", 0x10C4, 0xEA60}; }

// Takes the highest level within width on either side of hz, ends included. Without a point there
// it returns -1e9, which would satisfy a less-than check, so width must be large enough to catch
// one. An overview of 290 points over 138 MHz has steps of about 478 kHz, and 300 kHz on either
// side spans 600 kHz.
double max_near(const rf::Trace& t, int64_t hz, int64_t width) {
    double best = -1e9;
    for (const auto& p : t)
        if (std::llabs(p.hz - hz) <= width) best = std::max(best, p.dbm);
    return best;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
    return support::wait_until(pred, limit, 10ms);
}

TEST(AnalyzerPty, TinySaIsFoundAndSweeps) {
    Device dev(sim::AnalyzerKind::tinysa);
    rf::TinySa driver(access_to({tinysa_port(dev.pty.path())}));
    rf::ProbeCounts attempts;
    EXPECT_EQ(driver.detect(attempts), std::optional<std::string>(sim::SIM_TINYSA_VERSION));
    // A successful probe is counted too, under the port's path in the caller's map.
    EXPECT_EQ(attempts[dev.pty.path()], 1);

    rf::Trace overview = driver.sweep(470'000'000, 608'000'000, rf::OVERVIEW_POINTS);
    ASSERT_EQ(overview.size(), 290u);
    EXPECT_EQ(overview.front().hz, 470'000'000);
    EXPECT_EQ(overview.back().hz, 608'000'000);
    EXPECT_TRUE(std::is_sorted(overview.begin(), overview.end(),
                               [](const rf::TracePoint& a, const rf::TracePoint& b) { return a.hz < b.hz; }));
    EXPECT_GT(max_near(overview, OTHER, 600'000), -60);
    // The scene has no carrier at 480 MHz, so this reads the noise floor.
    EXPECT_LT(max_near(overview, 480'000'000, 300'000), -90);

    rf::Trace window = driver.sweep(VICTIM - 400'000, VICTIM + 400'000, rf::POINTS);
    ASSERT_EQ(window.size(), static_cast<size_t>(rf::POINTS));
    EXPECT_NEAR(max_near(window, VICTIM, 5'000), rf::SIM_CARRIER_DBM, 1.0);
    driver.close();
    // The range is meaningless on purpose: with the port closed, the call has to throw whatever it
    // is given.
    EXPECT_THROW(driver.sweep(1, 2, 3), rf::SerialError);
}

// The basic model refuses scans of more than 290 points: window sweeps stay within that.
TEST(AnalyzerPty, BasicTinySaSweepsWindowsWithinItsLimit) {
    Device dev(sim::AnalyzerKind::tinysa_basic);
    rf::TinySa driver(access_to({tinysa_port(dev.pty.path())}));
    rf::ProbeCounts attempts;
    EXPECT_EQ(driver.detect(attempts), std::optional<std::string>(sim::SIM_TINYSA_BASIC_VERSION));
    EXPECT_EQ(driver.max_points(), 290);
    rf::Trace window = driver.sweep(VICTIM - 400'000, VICTIM + 400'000, rf::POINTS);
    ASSERT_EQ(window.size(), 290u);
    EXPECT_EQ(window.back().hz, VICTIM + 400'000);
    EXPECT_NEAR(max_near(window, VICTIM, 5'000), rf::SIM_CARRIER_DBM, 1.0);

    // Firmware with a lower limit than its model's: the refusal names it and the scan is asked again.
    dev.pty.set_points_limit(200);
    EXPECT_EQ(driver.sweep(VICTIM - 400'000, VICTIM + 400'000, rf::POINTS).size(), 200u);
    EXPECT_EQ(driver.max_points(), 200);
}

TEST(AnalyzerPty, RfExplorerIsFoundAndSweepsItsOwnSteps) {
    Device dev(sim::AnalyzerKind::rf_explorer);
    rf::RfExplorer driver(access_to({rfe_port(dev.pty.path())}));
    rf::ProbeCounts attempts;
    EXPECT_EQ(driver.detect(attempts), std::optional<std::string>("RF Explorer"));

    rf::Trace window = driver.sweep(VICTIM - 400'000, VICTIM + 400'000, rf::POINTS);
    ASSERT_EQ(window.size(), 112u);   // the device decides
    EXPECT_EQ(window.front().hz, VICTIM - 400'000);
    // The configured step: 800 kHz over 111 steps, whole hertz.
    EXPECT_EQ(window[1].hz - window[0].hz, 800'000 / 111);
    EXPECT_NEAR(max_near(window, VICTIM, 5'000), rf::SIM_CARRIER_DBM, 1.0);   // half-dB steps
    rf::Trace overview = driver.sweep(470'000'000, 608'000'000, rf::OVERVIEW_POINTS);
    ASSERT_EQ(overview.size(), 112u);
    EXPECT_EQ(overview.front().hz, 470'000'000);
    EXPECT_LT(overview.back().hz, 608'000'001);

    // Every third sweep the device sends is cut short: none of its bytes shows as a level (the
    // end marker and the next tag would read as carriers of 0 and -18 dBm, plus the offset),
    // and every sweep read is whole.
    for (int i = 0; i < 9; ++i) {
        rf::Trace t = driver.sweep(VICTIM - 400'000, VICTIM + 400'000, rf::POINTS);
        ASSERT_EQ(t.size(), 112u) << i;
        EXPECT_LT(max_near(t, VICTIM, 400'000), rf::SIM_INTERFERER_DBM + 1.0) << i;
    }
    EXPECT_GT(dev.pty.cut_sweeps(), 0);
}

// The scale of 0.05 cuts the waits for answers that never come to a twentieth.
TEST(AnalyzerPty, WrongAndSilentDevicesAreNotedAndCounted) {
    Device rfe(sim::AnalyzerKind::rf_explorer);
    Device quiet(sim::AnalyzerKind::tinysa);
    quiet.pty.set_silent(true);
    // A port that claims to be a tinySA but speaks the RF Explorer's protocol, and one that
    // says nothing at all.
    rf::TinySa driver(access_to({tinysa_port(rfe.pty.path())}, 0.05));
    // Both drivers share this map, but it counts by path, so the first driver's probe does not use
    // up a try of the silent device.
    rf::ProbeCounts attempts;
    EXPECT_FALSE(driver.detect(attempts));
    EXPECT_EQ(driver.note(), rfe.pty.path() + " answered but isn't a tinySA");

    rf::RfExplorer silent(access_to({rfe_port(quiet.pty.path())}, 0.05));
    for (int i = 0; i < rf::MAX_PROBES; ++i) {
        EXPECT_FALSE(silent.detect(attempts));
        EXPECT_EQ(silent.note(), quiet.pty.path() + " (CP210x) didn't answer like an RF Explorer");
    }
    // The tries are used up, so the note changes from the failed answer to having given up on the
    // port.
    EXPECT_FALSE(silent.detect(attempts));
    EXPECT_EQ(silent.note(), rf::gave_up_note(quiet.pty.path()));
}

// A monitor whose drivers look at the simulated tinySA; scale speeds up every device wait and
// the hang rule's clock (0.1: ten times faster than real time).
struct MonitorOnPty {
    Device dev{sim::AnalyzerKind::tinysa_basic};
    std::unique_ptr<rf::RFMonitor> mon;

    explicit MonitorOnPty(double scale = 1.0) {
        rf::MonitorOptions opts;
        opts.drivers = rf::serial_drivers(access_to({tinysa_port(dev.pty.path())}, scale));
        const std::string path = dev.pty.path();
        opts.ports = [path] { return std::vector<std::string>{path}; };
        opts.pause = 5ms;
        opts.retry = 50ms;
        // Dividing by the scale makes the clock run faster as the waits get shorter: at 0.1, one
        // real second counts as ten, so the hang rule keeps its proportion to the device waits.
        opts.clock = [scale] { return common::now_monotonic() / scale; };
        mon = std::make_unique<rf::RFMonitor>(false, opts);
        // Set before start, so that the first round already knows its channels.
        mon->set_targets({VICTIM, OTHER});
        mon->start();
    }
};

TEST(AnalyzerPty, MonitorFindsSweepsAndAnalysesTheTinySa) {
    MonitorOnPty f;
    ASSERT_TRUE(eventually([&] { return f.mon->get_rf().present; }));
    auto r = f.mon->get_rf();
    EXPECT_EQ(r.backend, "tinySA");
    EXPECT_EQ(r.status, std::string("connected: ") + sim::SIM_TINYSA_BASIC_VERSION);
    // The planted signal next to the victim is reported once its window's hold has passed.
    ASSERT_TRUE(eventually([&] {
        auto ch = f.mon->get_rf().channels;
        return ch.contains("507.150 MHz") && ch["507.150 MHz"]["risk"] == "interference" && ch.contains("561.400 MHz");
    }));
    auto channels = f.mon->get_rf().channels;
    EXPECT_EQ(channels["561.400 MHz"]["risk"], "clear");
    EXPECT_EQ(channels["507.150 MHz"]["interferers"].size(), 1u);
    auto scan = f.mon->get_scan();
    EXPECT_EQ(scan["overview"]["pts"].size(), 290u);
    auto near = f.mon->level_at(OTHER), far = f.mon->level_at(480'000'000);
    ASSERT_TRUE(near && far);
    EXPECT_GT(*near, *far + 20);
}

TEST(AnalyzerPty, MonitorReconnectsAfterTheTinySaStopsAnswering) {
    MonitorOnPty f(0.1);
    ASSERT_TRUE(eventually([&] { return !f.mon->get_rf().channels.empty(); }));
    f.dev.pty.set_silent(true);
    ASSERT_TRUE(eventually([&] { return !f.mon->get_rf().present; }));
    auto r = f.mon->get_rf();
    EXPECT_EQ(r.status, rf::STATUS_HUNG);
    EXPECT_TRUE(r.channels.empty());
    const int before = f.dev.pty.answered();
    f.dev.pty.set_silent(false);
    ASSERT_TRUE(eventually([&] { return f.mon->get_rf().present && !f.mon->get_rf().channels.empty(); }));
    EXPECT_GT(f.dev.pty.answered(), before);
    EXPECT_EQ(f.mon->get_rf().status, std::string("connected: ") + sim::SIM_TINYSA_BASIC_VERSION);
}

}  // namespace
