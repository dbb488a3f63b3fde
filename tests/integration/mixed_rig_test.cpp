// One show, every maker: a Shure rack, an SSC v1 and an SSC v2 receiver and two G3 receivers of
// the simulator on one grid of the real program in live mode, inside the test's private
// network namespace.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "sim/rig.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace support;
using namespace std::chrono_literals;

// Starts five simulated receivers, then the server as a child process, and polls /status until one
// named channel of each receiver is online in the same answer. The order matters: the loopback
// addresses must exist before the rig uses them, and the settings file and environment must be
// ready before the server starts. The last checks look at the backends reported and at the
// server's output.
TEST(MixedRig, EveryMakersReceiversShareOneGrid) {
    // The /24 is local on lo: the G3 sweep finds its receivers there, and every unit answers on it.
    if (!add_loopback_address("10.77.43.1", 24)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    std::string error;
    // The channel and receiver names here are what the grid is searched for below, and the G3 port
    // and the SSC v2 password must match the server's environment.
    sim::Rig rig(sim::rig_from_json(Json::parse(R"({
      "units": [{"ip": "10.77.43.11", "model": "ULXD4Q", "device_name": "Band Rack", "slp": false,
                 "channels": [{"name": "Keys", "frequency_khz": 509150, "rf_dbm": -75, "audio_dbfs": -12, "antenna": "AX"}]}],
      "sennheiser": [
        {"ip": "10.77.43.21", "protocol": "ssc1", "mdns": false,
         "channels": [{"name": "Lead Vox", "frequency_khz": 512345, "rf_dbm": -60, "quality": 92, "audio_dbfs": -12}]},
        {"ip": "10.77.43.22", "protocol": "ssc2", "password": "dx-pass", "mdns": false, "model": "EW-DX EM 2",
         "serial": "4711", "channels": [{"name": "Vox 2", "frequency_khz": 542900, "rf_dbm": -62, "audio_dbfs": -18}]}],
      "g3_receivers": [
        {"ip": "10.77.43.31", "port": 53411, "name": "Choir L", "frequency_khz": 566000, "rf": 60, "af": 40, "battery": 4},
        {"ip": "10.77.43.32", "port": 53411, "name": "Choir R", "frequency_khz": 567000, "rf": 55, "af": 30, "battery": 3}]})"),
                                    error));
    ASSERT_TRUE(rig.start(error)) << error;

    TempDir data;
    // Both SSC addresses go in one list with no protocol given, and mDNS is off. The G3 addresses
    // are left out, since the sweep has to find them.
    ASSERT_TRUE(common::write_settings(data.path() / "sennheiser.json",
                                       Json{{"ips", Json::array({"10.77.43.21", "10.77.43.22"})}, {"v2_user", "api"}}));
    ServerProcess server({.args = {},
                          .env = {{"SHURE_IPS", "10.77.43.11"}, {"SENN_MDNS", "0"}, {"SENN_G3_PORT", "53411"},
                                  {"SENN_SSCV2_PASS", "dx-pass"}, {"CUELARK_CREDENTIALS", "memory"}},
                          .data_dir = data.path()});
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();

    const std::set<std::string> want = {"Keys", "Lead Vox", "Vox 2", "Choir L", "Choir R"};
    std::set<std::string> online;
    Json s;
    // Up to 150 rounds with a 200 ms pause give about 30 s plus request time.
    for (int i = 0; i < 150 && online != want; ++i) {
        auto r = http_request(server.port(), "GET", "/status");
        s = r ? common::parse_json(r->body) : Json();
        // Starting empty each round means a receiver that has dropped out since an earlier answer
        // no longer counts.
        online.clear();
        // A failed request leaves s null and the round finds nothing. Channels with other names
        // are skipped, so extra ones cannot upset the comparison with want.
        if (s.is_object() && s["devices"].is_object())
            for (const auto& [ip, d] : s["devices"].items())
                for (const auto& [n, ch] : d["channels"].items())
                    if (ch.value("online", false) && want.count(ch.value("name", ""))) online.insert(ch["name"].get<std::string>());
        if (online != want) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(online, want) << s["devices"].dump();
    std::set<std::string> backends;
    for (const auto& b : s["backends"]) backends.insert(b.value("name", ""));
    EXPECT_TRUE(backends.count("Sennheiser") && backends.count("SennheiserG3")) << s["backends"].dump();
    EXPECT_EQ(server.stdout_text().find("dx-pass"), std::string::npos) << "the password is never logged";
}
