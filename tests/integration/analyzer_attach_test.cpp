// The real demo program with the rig simulator's analyzers attached by name (the environment's
// port and the RF sheet's): the RF view shows the measured trace of the basic tinySA and of the
// RF Explorer that cuts sweeps short, the channels get verdicts from window sweeps, and no
// carrier shows that is not on the air.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "sim/analyzer_pty.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

Json get(uint16_t port, const std::string& target) {
    auto r = http_request(port, "GET", target);
    return r && r->status == 200 ? common::parse_json(r->body) : Json();
}

// Every channel frequency of the demo's cards, in Hz, ascending.
std::vector<int64_t> demo_carriers(uint16_t port) {
    std::vector<int64_t> out;
    const Json devices = get(port, "/status").value("devices", Json::object());
    for (const auto& dev : devices) {
        const Json channels = dev.value("channels", Json::object());
        for (const auto& ch : channels) {
            double mhz = std::atof(ch.value("frequency", std::string()).c_str());
            if (mhz > 0) out.push_back(std::llround(mhz * 1e6));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 40s) {
    return support::wait_until(pred, limit, 100ms);
}

// The simulator's analyzer drawing the demo's carriers, the lowest one with its planted
// interferer 180 kHz above.
struct Analyzer {
    sim::AnalyzerPty pty;
    explicit Analyzer(sim::AnalyzerKind kind) : pty(kind) {
        std::string error;
        EXPECT_TRUE(pty.start(error)) << error;
    }
    void draw(const std::vector<int64_t>& carriers) { pty.set_scene(carriers.empty() ? std::nullopt : std::optional(carriers.front()), carriers); }
};

// Measured, from the named analyzer: an overview whose every strong point sits on a carrier
// (or its planted interferer) and verdicts of window sweeps for the channels.
void expect_measured(uint16_t port, const std::string& backend, size_t overview_points, const std::vector<int64_t>& carriers) {
    Json scan;
    ASSERT_TRUE(eventually([&] {
        scan = get(port, "/rf/scan");
        return scan.value("backend", "") == backend && scan["overview"].is_object();
    })) << scan.dump();
    EXPECT_EQ(scan["present"], true);
    EXPECT_EQ(scan["overview"]["pts"].size(), overview_points);
    // Several overviews in turn: a sweep cut short never shows as a carrier.
    for (int pass = 0; pass < 4; ++pass) {
        scan = get(port, "/rf/scan");
        for (const auto& p : scan["overview"]["pts"]) {
            const int64_t hz = p[0].get<int64_t>();
            const double dbm = p[1].get<double>();
            if (dbm <= -60) continue;
            bool on_air = std::any_of(carriers.begin(), carriers.end(), [&](int64_t c) { return std::llabs(c - hz) <= 1'300'000; });
            EXPECT_TRUE(on_air) << backend << ": " << dbm << " dBm at " << hz << " Hz";
            EXPECT_LE(dbm, -19.0) << backend << " at " << hz;
        }
        // The next pass reads the next overview the analyzer measures.
        const Json last = scan["overview"]["pts"];
        EXPECT_TRUE(eventually([&] { return get(port, "/rf/scan")["overview"]["pts"] != last; })) << backend;
    }
    // Window sweeps come back with points: the lowest channel's verdict names its interferer.
    Json rf;
    ASSERT_TRUE(eventually([&] {
        Json s = get(port, "/status");
        rf = s["devices"]["10.10.21.10"]["channels"]["1"]["rf"];
        return rf.is_object() && rf.value("risk", "") == "interference";
    })) << rf.dump();
    EXPECT_FALSE(rf["spectrum"].empty());
    EXPECT_EQ(rf["interferers"].size(), 1u);
}

TEST(AnalyzerAttach, BasicTinySaNamedInTheEnvironment) {
    Analyzer dev(sim::AnalyzerKind::tinysa_basic);
    ServerProcess server({.env = {{"CUELARK_ANALYZER_PORT", dev.pty.path()}}});
    ASSERT_TRUE(server.wait_listening());
    const auto carriers = demo_carriers(server.port());
    ASSERT_FALSE(carriers.empty());
    EXPECT_EQ(carriers.front(), 507'150'000);
    dev.draw(carriers);
    expect_measured(server.port(), "tinySA", 290, carriers);
    Json scan = get(server.port(), "/rf/scan");
    EXPECT_EQ(scan["status"], std::string("connected: ") + sim::SIM_TINYSA_BASIC_VERSION);
    Json named = get(server.port(), "/rf/analyzer");
    EXPECT_EQ(named["env_port"], dev.pty.path());
    EXPECT_EQ(named["port"], "");
}

TEST(AnalyzerAttach, RfExplorerNamedOnTheSheet) {
    Analyzer dev(sim::AnalyzerKind::rf_explorer);
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    const auto carriers = demo_carriers(server.port());
    dev.draw(carriers);
    EXPECT_EQ(get(server.port(), "/rf/scan")["backend"], "simulated");   // until one is named

    // Only a terminal device is taken, and only from the host.
    auto refused = http_request(server.port(), "POST", "/rf/analyzer?port=/etc/passwd");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, R"({"ok": 0, "error": "/etc/passwd: not a serial port or terminal device"})");
    auto named = http_request(server.port(), "POST", "/rf/analyzer?port=" + dev.pty.path());
    ASSERT_TRUE(named);
    EXPECT_EQ(named->body, R"({"ok": 1, "port": ")" + dev.pty.path() + "\"}");

    expect_measured(server.port(), "RF Explorer", static_cast<size_t>(sim::SIM_RFE_STEPS), carriers);
    EXPECT_GT(dev.pty.cut_sweeps(), 0);
    EXPECT_EQ(get(server.port(), "/rf/analyzer")["port"], dev.pty.path());

    // The name is kept for the next start.
    server.stop();
    ServerProcess again({.data_dir = server.data_dir()});
    ASSERT_TRUE(again.wait_listening());
    EXPECT_EQ(get(again.port(), "/rf/analyzer")["port"], dev.pty.path());
}

}  // namespace
