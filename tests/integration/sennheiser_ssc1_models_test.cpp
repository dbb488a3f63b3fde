// The real program in live mode against the simulator's SSC v1 receivers of each documented
// model (EW-DX EM 4, EM 6000, EW-D1) and one of the older tree, inside the test's private
// network namespace: named, online cards with frequency, RF and battery, the addresses a model
// lacks asked no more, and the meters subscribed by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "sim/rig.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

const std::string DX = "10.77.44.21", D6000 = "10.77.44.22", D1 = "10.77.44.23", OLDER = "10.77.44.24";

sim::RigConfig rig_of_models() {
    std::string error;
    return sim::rig_from_json(Json::parse(R"({"sennheiser": [
      {"ip": "10.77.44.21", "protocol": "ssc1", "mdns": false, "model": "EW-DX EM 4",
       "channels": [{"name": "Lead Vox", "frequency_khz": 548000, "rf_dbm": -62, "quality": 90, "gauge": 70, "lifetime": 300},
                    {"name": "Back Vox", "frequency_khz": 550200, "rf_dbm": -75, "gauge": 10, "tx_mute": true, "antenna": 2},
                    {"name": "Guitar", "frequency_khz": 552400, "rf_dbm": -70, "gauge": 90},
                    {"name": "Host", "frequency_khz": 554600, "rf_dbm": -58, "gauge": 100, "mute": true}]},
      {"ip": "10.77.44.22", "protocol": "ssc1", "mdns": false, "model": "EM 6000",
       "channels": [{"name": "Choir L", "frequency_khz": 512345, "rf_dbm": -60, "quality": 92, "gauge": 80, "lifetime": 240},
                    {"name": "Choir R", "frequency_khz": 514000, "rf_dbm": -70, "quality": 40, "gauge": 30, "mute": true}]},
      {"ip": "10.77.44.23", "protocol": "ssc1", "mdns": false, "model": "EW-D1",
       "channels": [{"name": "Presenter", "frequency_khz": 606500, "quality": 84, "gauge": 60, "lifetime": 210}]},
      {"ip": "10.77.44.24", "protocol": "ssc1", "mdns": false, "model": "EM 9046",
       "channels": [{"name": "Sax", "frequency_khz": 560100, "rf_dbm": -65, "quality": 77, "gauge": 50},
                    {"name": "Trumpet", "frequency_khz": 561100, "rf_dbm": -80, "quality": 30, "gauge": 90}]}]})"),
                              error);
}

Json device(uint16_t port, const std::string& ip) {
    auto r = http_request(port, "GET", "/status");
    Json s = r ? common::parse_json(r->body) : Json();
    if (!s.is_object() || !s["devices"].is_object() || !s["devices"].contains(ip)) return Json::object();
    return s["devices"][ip];
}

// Every channel of the device online and named as given, and no other channel.
bool cards_named(const Json& d, const std::vector<std::string>& names) {
    if (!d.value("online", false) || !d["channels"].is_object() || d["channels"].size() != names.size()) return false;
    for (size_t i = 0; i < names.size(); ++i) {
        const Json ch = d["channels"].value(std::to_string(i + 1), Json::object());
        if (!ch.value("online", false) || ch.value("name", "") != names[i]) return false;
    }
    return true;
}

bool has(const std::vector<std::string>& list, const std::string& s) { return std::find(list.begin(), list.end(), s) != list.end(); }

}  // namespace

TEST(SennheiserSsc1Models, EachModelsTreeGivesNamedOnlineCards) {
    for (const auto& a : {DX, D6000, D1, OLDER})
        if (!add_loopback_address(a)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    sim::Rig rig(rig_of_models());
    std::string error;
    ASSERT_TRUE(rig.start(error)) << error;
    TempDir data;
    ASSERT_TRUE(common::write_settings(data.path() / "sennheiser.json", Json{{"ips", Json::array({DX, D6000, D1, OLDER})}}));
    ServerProcess server({.args = {},
                          .env = {{"SHURE_IPS", "10.77.44.99"}, {"SENN_MDNS", "0"}, {"CUELARK_CREDENTIALS", "memory"}},
                          .data_dir = data.path()});
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    const uint16_t port = server.port();

    // EW-DX EM 4: four channels from rx, m and mates.
    ASSERT_TRUE(wait_until([&] { return cards_named(device(port, DX), {"Lead Vox", "Back Vox", "Guitar", "Host"}); }, 20s))
        << device(port, DX).dump();
    EXPECT_EQ(device(port, DX)["serial"], "") << "an SSC v1 record carries serial";
    Json dx = device(port, DX)["channels"];
    EXPECT_EQ(dx["1"]["frequency"], "548.000 MHz");
    EXPECT_EQ(dx["1"]["rf_dbm"], -62);
    EXPECT_EQ(dx["1"]["rf_level"], 76);
    EXPECT_EQ(dx["1"]["q_level"], 90);
    EXPECT_EQ(dx["1"]["battery"], 4);
    EXPECT_EQ(dx["1"]["battery_runtime"], 300);
    EXPECT_EQ(dx["1"]["antenna"], "AX");
    EXPECT_EQ(dx["1"]["on_air"], true);
    EXPECT_EQ(dx["2"]["on_air"], false) << "the transmitter's mute";
    EXPECT_EQ(dx["2"]["antenna"], "XB");
    EXPECT_EQ(dx["2"]["battery"], 0);
    EXPECT_EQ(dx["2"]["warnings"], Json::array({"Low_Battery"}));
    EXPECT_EQ(dx["4"]["on_air"], false) << "the receiver's mute";
    EXPECT_EQ(dx["4"]["frequency"], "554.600 MHz");

    // EM 6000: the carrier, RF and link quality from mm, the battery of the SKx.
    ASSERT_TRUE(wait_until([&] { return cards_named(device(port, D6000), {"Choir L", "Choir R"}); }, 20s)) << device(port, D6000).dump();
    Json d6 = device(port, D6000)["channels"];
    EXPECT_EQ(d6["1"]["frequency"], "512.345 MHz");
    EXPECT_EQ(d6["1"]["rf_level"], 80);
    EXPECT_EQ(d6["1"]["q_level"], 92);
    EXPECT_EQ(d6["1"]["battery"], 4);
    EXPECT_EQ(d6["1"]["battery_runtime"], 240);
    EXPECT_EQ(d6["2"]["on_air"], false);
    EXPECT_EQ(d6["2"]["battery"], 2);

    // EW-D1: one card, RF from the link quality.
    ASSERT_TRUE(wait_until([&] { return cards_named(device(port, D1), {"Presenter"}); }, 20s)) << device(port, D1).dump();
    Json d1 = device(port, D1)["channels"]["1"];
    EXPECT_EQ(d1["frequency"], "606.500 MHz");
    EXPECT_EQ(d1["rf_level"], 84);
    EXPECT_EQ(d1["battery"], 3);

    // A model of the older tree still reads as before.
    ASSERT_TRUE(wait_until([&] { return cards_named(device(port, OLDER), {"Sax", "Trumpet"}); }, 20s)) << device(port, OLDER).dump();
    Json older = device(port, OLDER)["channels"];
    EXPECT_EQ(older["1"]["rf_level"], 70);
    EXPECT_EQ(older["1"]["battery"], 2);
    EXPECT_EQ(older["2"]["frequency"], "561.100 MHz");
    EXPECT_GT(older["1"].value("audio_level", 0), 0) << "the older tree's audio peak";
    EXPECT_EQ(rig.sennheiser().ssc1_refusals(OLDER), 0) << "a receiver of the older tree refuses nothing";

    // The meters are subscribed by name, and once learned nothing unknown is asked again:
    // further polls are answered without a refusal.
    EXPECT_TRUE(wait_until([&] { return has(rig.sennheiser().subscribed(DX), "m/rx1/rssi"); }, 10s));
    EXPECT_TRUE(has(rig.sennheiser().subscribed(DX), "m/rx4/divi"));
    EXPECT_FALSE(has(rig.sennheiser().subscribed(DX), "m/rx1/rf_level"));
    EXPECT_TRUE(wait_until([&] { return has(rig.sennheiser().subscribed(D6000), "mm/rx2"); }, 10s));
    EXPECT_TRUE(wait_until([&] { return has(rig.sennheiser().subscribed(D1), "rx1/rf_quality"); }, 10s));
    for (const auto& ip : {DX, D6000, D1}) {
        const int refused = rig.sennheiser().ssc1_refusals(ip), answered = rig.sennheiser().ssc1_answers(ip);
        EXPECT_GE(refused, 1) << ip << ": the first poll asks the other trees too";
        ASSERT_TRUE(wait_until([&] { return rig.sennheiser().ssc1_answers(ip) >= answered + 3; }, 10s)) << ip;
        EXPECT_EQ(rig.sennheiser().ssc1_refusals(ip), refused) << ip;
    }

    // A receiver that falls silent with its socket open leaves an unanswered poll, so its card
    // is offline at once (before the silence setting's "no data" could come), and it reads
    // again when it answers again.
    sim::RigEvent silent;
    silent.ip = D1;
    silent.kind = "silent";
    silent.duration_s = 6;
    ASSERT_TRUE(rig.apply(silent));
    ASSERT_TRUE(wait_until([&] { return !device(port, D1)["channels"]["1"].value("online", true); }, 10s)) << device(port, D1).dump();
    EXPECT_TRUE(wait_until([&] { return !device(port, D1)["channels"]["1"].contains("stale_s") &&
                                        device(port, D1)["channels"]["1"].value("online", false); }, 20s))
        << device(port, D1).dump();
}
