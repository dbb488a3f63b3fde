// The real program in live mode against the simulator's G3 receivers and a Shure unit, inside
// the test's private network namespace: the receivers found by the sweep of the host's /24,
// their cards beside the Shure one, calibration through the route, and a receiver that falls
// silent going offline and coming back.
#include <gtest/gtest.h>


#include <functional>
#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/sim_process.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

Json status(uint16_t port) {
    auto r = http_request(port, "GET", "/status");
    return r ? common::parse_json(r->body) : Json();
}

Json post(uint16_t port, const std::string& target) {
    auto r = http_request(port, "POST", target);
    return r ? common::parse_json(r->body) : Json();
}

// Polls the status until want holds or the limit (in 200-ms steps) runs out.
Json status_until(uint16_t port, int steps, const std::function<bool(const Json&)>& want) {
    Json s;
    for (int i = 0; i < steps; ++i) {
        s = status(port);
        if (s.is_object() && want(s)) break;
        std::this_thread::sleep_for(200ms);
    }
    return s;
}

const Json& channel(const Json& s, const char* ip) {
    static const Json none = Json::object();
    auto devices = s.is_object() ? s.find("devices") : s.end();
    if (!s.is_object() || devices == s.end() || !devices->contains(ip)) return none;
    const Json& device = (*devices)[ip];
    auto channels = device.find("channels");
    if (channels == device.end() || !channels->contains("1")) return none;
    return (*channels)["1"];
}

}  // namespace

TEST(G3Live, ReceiversOfTheSweptNetworkShowBesideShureAndFollowTheirSilence) {
    // The whole /24 is local on lo, so the receivers' addresses are not among the host's own.
    if (!add_loopback_address("10.77.7.1", 24)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    SimulatorProcess sim(std::string(CUELARK_SOURCE_DIR) + "/tests/integration/fixtures/g3_rig.json");
    ServerProcess server({.args = {}, .env = {{"SHURE_IPS", "10.77.7.11"}, {"SENN_G3_PORT", "53311"}}});
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();

    Json s = status_until(server.port(), 100, [](const Json& s) {   // 20 s
        // The muted receiver's "Msg RF_Mute" may come a reply after its name.
        return channel(s, "10.77.7.21").value("rf_level", Json()).is_number() &&
               channel(s, "10.77.7.22").value("on_air", true) == false &&
               channel(s, "10.77.7.23").value("on_air", true) == false &&
               channel(s, "10.77.7.24").value("battery", Json()).is_number() &&
               channel(s, "10.77.7.11").value("name", "") == "Keys";
    });
    const Json& lav = channel(s, "10.77.7.21");
    ASSERT_TRUE(lav.contains("name")) << s["devices"].dump() << server.stdout_text();
    EXPECT_EQ(s["devices"]["10.77.7.21"]["model"], "Sennheiser EM G3");
    EXPECT_EQ(lav["name"], "LAV 1");
    EXPECT_EQ(lav["frequency"], "542.900 MHz");
    EXPECT_EQ(lav["rf_level"], 75);      // 60 of 80
    EXPECT_EQ(lav["audio_level"], 80);   // 40 of 50
    EXPECT_EQ(lav["battery"], 2);        // 30 percent
    EXPECT_EQ(lav["antenna"], "XB");
    EXPECT_EQ(lav["tx"], true);
    EXPECT_EQ(lav["on_air"], true);
    EXPECT_FALSE(lav.contains("warnings")) << lav.dump();
    const Json& hh = channel(s, "10.77.7.22");
    EXPECT_EQ(hh["name"], "HH 2");
    EXPECT_EQ(hh["tx"], false);
    EXPECT_EQ(hh["on_air"], false);
    EXPECT_TRUE(hh["rf_level"].is_null());
    EXPECT_EQ(hh["battery"], "N/A");
    // The transmitter's mute switch: heard, muted, its battery read.
    const Json& muted = channel(s, "10.77.7.23");
    EXPECT_EQ(muted["tx"], true);
    EXPECT_EQ(muted["on_air"], false);
    EXPECT_EQ(muted["battery"], 5);
    EXPECT_EQ(muted["audio_level"], 0);
    EXPECT_EQ(muted["warnings"], Json::array({"TX_Mute"}));
    // A receiver of the older form: bars as sent.
    const Json& old = channel(s, "10.77.7.24");
    EXPECT_EQ(old["battery"], 3);
    EXPECT_EQ(old["on_air"], true);
    EXPECT_EQ(old["audio_level"], 40);
    EXPECT_EQ(channel(s, "10.77.7.11")["frequency"], "509.150 MHz");
    ASSERT_TRUE(s["backends"].is_array());
    Json g3;
    for (const auto& b : s["backends"])
        if (b["name"] == "SennheiserG3") g3 = b;
    ASSERT_TRUE(g3.is_object()) << s["backends"].dump();
    EXPECT_EQ(s["backends"].back(), g3) << "the G3 backend is the last member";
    EXPECT_EQ(g3["devices"], 4);
    EXPECT_EQ(g3["peaks"]["rf"], 60);
    EXPECT_TRUE(server.stdout_text().find("[SennheiserG3] discovered 4 receiver(s): ") != std::string::npos)
        << server.stdout_text();

    // A G3 receiver has no identify request; the Shure unit beside it has.
    EXPECT_EQ(post(server.port(), "/identify?key=10.77.7.21:1")["ok"], 0);
    EXPECT_EQ(post(server.port(), "/identify?key=10.77.7.11:1")["ok"], 1);

    Json bad = post(server.port(), "/g3/calibrate?rf_max=abc");
    EXPECT_EQ(bad["ok"], 0);
    EXPECT_NE(bad.value("error", "").find("rf_max"), std::string::npos) << bad.dump();
    Json typed = post(server.port(), "/g3/calibrate?af_max=40");
    EXPECT_EQ(typed.dump(), R"({"ok":1,"cal":{"rf_max":80,"af_max":40},"peaks":{"rf":60,"af":40}})");
    Json peaks = post(server.port(), "/g3/calibrate?use_peaks=1");
    EXPECT_EQ(peaks["cal"].dump(), R"({"rf_max":60,"af_max":40})");
    EXPECT_EQ(common::read_settings(server.data_dir() / "g3_cal.json").dump(), R"({"rf_max":60,"af_max":40})");
    s = status_until(server.port(), 25, [](const Json& s) { return channel(s, "10.77.7.21").value("rf_level", Json()) == 100; });
    EXPECT_EQ(channel(s, "10.77.7.21")["rf_level"], 100);

    // Silent for 10 s from the cue: "no data" once the silence setting has passed, offline 6 s
    // after its last frame, with its name kept and meters at 0, then back with the next frame.
    sim.cue();
    s = status_until(server.port(), 125, [](const Json& s) {
        return channel(s, "10.77.7.21").contains("stale_s") || channel(s, "10.77.7.21").value("online", true) == false;
    });
    EXPECT_EQ(channel(s, "10.77.7.21")["flags"], Json::array({"nodata"})) << channel(s, "10.77.7.21").dump();
    s = status_until(server.port(), 125, [](const Json& s) { return channel(s, "10.77.7.21").value("online", true) == false; });
    const Json gone = channel(s, "10.77.7.21");
    ASSERT_EQ(gone.value("online", true), false) << gone.dump();
    EXPECT_EQ(s["devices"]["10.77.7.21"]["online"], false);
    EXPECT_EQ(gone["rf_level"], 0);
    EXPECT_EQ(gone["name"], "LAV 1");
    EXPECT_EQ(channel(s, "10.77.7.22")["online"], true) << "the other receiver still answers";
    s = status_until(server.port(), 75, [](const Json& s) { return channel(s, "10.77.7.21").value("online", false) == true; });
    EXPECT_EQ(channel(s, "10.77.7.21")["online"], true);
    EXPECT_EQ(channel(s, "10.77.7.21")["rf_level"], 100);
}
