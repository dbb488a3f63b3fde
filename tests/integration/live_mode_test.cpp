// The real program in live mode against the rig simulator, both inside the test's private
// network namespace: cards of fake receivers, identify and purge through the HTTP routes.
#include <gtest/gtest.h>


#include <thread>

#include "common/json.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/sim_process.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// A failed request gives a null Json instead of a crash, so a polling loop reads it as "not there
// yet" and tries again.
Json status(uint16_t port) {
    auto r = http_request(port, "GET", "/status");
    return r ? common::parse_json(r->body) : Json();
}

}  // namespace

TEST(LiveMode, ShowsTheCardsOfTheReceiversOnTheShowNetwork) {
    // The addresses have to be on the loopback interface before the simulator and the server
    // start; the skip leaves the whole test, not just this loop.
    for (const char* a : {"10.77.3.1", "10.77.3.11", "10.77.3.12"})
        if (!add_loopback_address(a)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    SimulatorProcess sim(std::string(CUELARK_SOURCE_DIR) + "/tests/integration/fixtures/live_rig.json");
    ServerProcess server({.args = {}, .env = {{"SHURE_IPS", "10.77.3.11,10.77.3.12"}}});
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();

    Json s;
    // Running out of steps does not fail here: the loop just ends, and the assertions below report
    // what the last status lacked.
    for (int i = 0; i < 100; ++i) {   // bounded: 20 s
        s = status(server.port());
        const Json& dev = s["devices"];
        // The order of these tests matters: dev is const, and [] on a const Json must not be given
        // a missing key, so contains comes first. A channel still missing falls back to an empty
        // object and counts as not ready.
        if (dev.contains("10.77.3.11") && dev["10.77.3.11"].value("online", false) &&
            dev["10.77.3.11"]["channels"].value("2", Json::object()).value("name", "") == "Guitar" &&
            dev.contains("10.77.3.12") && dev["10.77.3.12"].value("online", false) &&
            dev["10.77.3.12"]["channels"].value("1", Json::object()).value("iem", false))   // its family known
            break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(s["demo"], false);
    // A reference into s, good only until s is assigned again in the second polling loop; after
    // that the rack is looked up afresh.
    const Json& rack = s["devices"]["10.77.3.11"];
    ASSERT_TRUE(rack.is_object()) << s["devices"].dump();
    EXPECT_EQ(rack["model"], "ULXD4Q");
    EXPECT_EQ(rack["channels"]["1"]["name"], "Keys");
    EXPECT_EQ(rack["channels"]["1"]["frequency"], "509.150 MHz");
    EXPECT_NE(std::find(rack["channels"]["1"]["flags"].begin(), rack["channels"]["1"]["flags"].end(), "batt"),
              rack["channels"]["1"]["flags"].end());
    EXPECT_EQ(s["devices"]["10.77.3.12"]["channels"]["1"]["iem"], true);
    ASSERT_TRUE(s["backends"].is_array());
    EXPECT_EQ(s["backends"][0]["name"], "Shure");

    // A key is the unit's address and its channel, here channel 2 of the rack; the next request
    // names an address outside SHURE_IPS and gets ok 0.
    auto identify = http_request(server.port(), "POST", "/identify?key=10.77.3.11:2");
    EXPECT_EQ(identify->body, R"({"ok": 1})");
    EXPECT_EQ(http_request(server.port(), "POST", "/identify?key=10.77.9.99:1")->body, R"({"ok": 0})");
    auto purge = http_request(server.port(), "POST", "/devices/purge");
    EXPECT_EQ(purge->body, R"({"ok": 1, "removed": 0})");   // everything is online
    Json meters = common::parse_json(http_request(server.port(), "GET", "/meters")->body);
    EXPECT_TRUE(meters.contains("10.77.3.11:1"));

    // The rack falls silent on the cue but keeps its session: its online channels count how
    // long they have been quiet, while the in-ear rack, still answering, stays fresh.
    EXPECT_FALSE(rack["channels"]["1"].contains("stale_s"));
    sim.cue();
    // Ends at the first status that carries stale_s. A failed poll leaves s null, where the
    // lookups yield null and the loop goes on.
    for (int i = 0; i < 150 && !s["devices"]["10.77.3.11"]["channels"]["1"].contains("stale_s"); ++i) {   // 30 s
        std::this_thread::sleep_for(200ms);
        s = status(server.port());
    }
    const Json quiet = s["devices"]["10.77.3.11"]["channels"]["1"];
    ASSERT_TRUE(quiet.contains("stale_s")) << quiet.dump();
    EXPECT_TRUE(quiet["stale_s"].is_number_integer());
    EXPECT_GE(quiet["stale_s"].get<int>(), 3);
    EXPECT_EQ(quiet["online"], true);
    // The same channel carried "batt" before the cue; the exact comparison shows that "nodata" has
    // replaced it, not joined it.
    EXPECT_EQ(quiet["flags"], Json::array({"nodata"})) << "its last readings raise nothing while it says nothing";
    EXPECT_FALSE(s["devices"]["10.77.3.12"]["channels"]["1"].contains("stale_s")) << "a unit still answering is fresh";
}

