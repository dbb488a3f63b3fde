// The mic plot against the rig simulator: a three-scene plot with one handover, scene 2
// recalled from a simulated console, the cards taking their performers, and an alert in the
// scene's words when the pack scene 2 expects live is muted at the unit.
#include <gtest/gtest.h>

#include <tuple>

#include "common/json.h"
#include "sim/console_peers.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/sim_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

constexpr const char* UNIT = "10.77.6.11";
constexpr const char* PACK_7 = "10.77.6.11:1";
constexpr const char* PACK_8 = "10.77.6.11:2";

struct PlotRig {
    SimulatorProcess sim{std::string(CUELARK_SOURCE_DIR) + "/tests/integration/fixtures/plot_rig.json"};
    ServerProcess server{{.args = {}, .env = {{"SHURE_IPS", UNIT}}}};

    Json get(const std::string& target) {
        auto r = http_request(server.port(), "GET", target);
        return r && r->status == 200 ? common::parse_json(r->body) : Json();
    }
    Json post(const std::string& target) {
        auto r = http_request(server.port(), "POST", target);
        return r ? common::parse_json(r->body) : Json();
    }
    bool both_packs_heard() {
        Json ch = get("/status")["devices"][UNIT]["channels"];
        return ch.is_object() && ch.value("1", Json::object()).value("online", false) &&
               ch.value("2", Json::object()).value("online", false);
    }
    // The open alert texts of a card.
    std::vector<std::string> alerts_of(const std::string& card) {
        std::vector<std::string> out;
        const Json alerts = get("/alerts")["alerts"];
        for (const auto& a : alerts)
            if (a.value("card", "") == card) out.push_back(a.value("text", ""));
        return out;
    }
};

bool has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

TEST(PlotLive, ConsoleRecallTakesThePerformersAndAMutedPackBreaksThePlot) {
    if (!add_loopback_address(UNIT)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    sim::TcpConsole console({sim::TcpConsoleKind::yamaha, "127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(console.start(error)) << error;
    PlotRig rig;
    ASSERT_TRUE(rig.server.wait_listening()) << rig.server.stderr_text();
    ASSERT_TRUE(wait_seconds([&] { return rig.both_packs_heard(); }, 20)) << rig.get("/status")["devices"].dump();

    // Pack 7: Anna in scenes 1 and 2... then Ben from scene 2 on; pack 8 parked in scene 2.
    ASSERT_EQ(rig.post(std::string("/label?key=") + PACK_7 + "&name=Anna")["ok"], 1);
    for (const char* n : {"One", "Two", "Three"}) ASSERT_EQ(rig.post(std::string("/snapshots/save?name=") + n)["ok"], 1);
    for (const char* n : {"Two", "Three"})
        ASSERT_EQ(rig.post(std::string("/plot/cell?scene=") + n + "&key=" + PACK_7 + "&performer=Ben&state=live" +
                           "&note=swap%20in%20the%20quick%20change")["ok"], 1);
    ASSERT_EQ(rig.post(std::string("/plot/cell?scene=Two&key=") + PACK_8 + "&state=parked")["ok"], 1);
    ASSERT_EQ(rig.post("/plot/cell?scene=Two&key=x&state=sideways")["ok"], 0);

    Json sheet = rig.get("/plot");
    ASSERT_EQ(sheet["scenes"].size(), 3u);
    EXPECT_EQ(sheet["scenes"][1]["performers"][PACK_7], "Ben");
    EXPECT_EQ(sheet["scenes"][1]["handovers"][0]["words"], "next: to Ben");
    EXPECT_EQ(sheet["editable"], true);

    ASSERT_EQ(rig.post("/snapshots/load?name=One")["ok"], 1);
    EXPECT_EQ(rig.get("/plot/cards")["cards"][PACK_7][0], "next: to Ben") << "scene 2 hands pack 7 to Ben";

    // Scene 2 parks pack 8, which is on air: recalled from the console, the plot alerts at once.
    rig.post("/remote/allow?on=1");
    ASSERT_EQ(rig.post("/console/config?osc=1&family=yamaha&addr=127.0.0.1:" + std::to_string(console.port()))["ok"], 1);
    ASSERT_TRUE(wait_seconds([&] { return console.connections() > 0; }, 10));
    console.recall(2);
    ASSERT_TRUE(wait_seconds([&] { return rig.get("/status")["current_scene"]["n"] == 2; }, 10));
    EXPECT_EQ(rig.get("/status")["labels"][PACK_7], "Ben") << "the card takes the scene's performer";
    EXPECT_TRUE(wait_seconds([&] { return has(rig.alerts_of(PACK_8), "Scene 2 expects Pack 8 parked: Pack 8 is on air"); }, 10))
        << rig.get("/alerts").dump();
    EXPECT_TRUE(rig.alerts_of(PACK_7).empty()) << "pack 7 is live as scene 2 expects";

    rig.sim.cue();   // pack 7's transmitter is muted at its switch
    EXPECT_TRUE(wait_seconds([&] { return has(rig.alerts_of(PACK_7), "Scene 2 expects Ben on Pack 7: Pack 7 is muted"); }, 10))
        << rig.get("/alerts").dump();
}

TEST(PlotLive, AReceiverRetunedAtTheUnitLeavesThePlan) {
    if (!add_loopback_address(UNIT)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    PlotRig rig;
    ASSERT_TRUE(rig.server.wait_listening()) << rig.server.stderr_text();
    ASSERT_TRUE(wait_seconds([&] { return rig.both_packs_heard(); }, 20));
    auto import = [&](const std::string& csv) {
        auto r = HttpConnection(rig.server.port()).request("POST", "/plan", {}, csv);
        return r ? std::make_pair(r->status, common::parse_json(r->body)) : std::make_pair(0, Json());
    };

    // The rig exported as a plan reads back as the plan it is on: nothing drifts.
    auto rig_csv = http_request(rig.server.port(), "GET", "/plan/rig.csv");
    ASSERT_TRUE(rig_csv && rig_csv->status == 200);
    EXPECT_EQ(rig_csv->body, "Name,Frequency (MHz),Model,Band,Group\r\nPack 7,518.250,AD4D,,\r\nPack 8,520.125,AD4D,,\r\n");
    auto [status, answer] = import(rig_csv->body);
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["plan"].size(), 2u);
    EXPECT_TRUE(answer["drift"].empty()) << answer.dump();

    auto [bad, refused] = import("Name,Freq\nPack 7,518.250\nPack 8,soon\n");
    EXPECT_EQ(bad, 400);
    EXPECT_EQ(refused["error"], "line 3: \"soon\" is not a frequency in MHz or kHz");
    EXPECT_EQ(rig.get("/plan")["plan"].size(), 2u) << "a refused file leaves the plan as it was";

    rig.sim.cue();   // the first cue mutes pack 7; the plan does not care
    ASSERT_TRUE(wait_seconds([&] { return rig.get("/status")["devices"][UNIT]["channels"]["1"]["tx_muted"] == true; }, 10));
    rig.sim.cue();   // pack 8 is retuned at the unit
    const std::string drift = "Pack 8 is on 518.400, the plan says 520.125";
    ASSERT_TRUE(wait_seconds([&] { return rig.get("/plan")["drift"] == Json::array({drift}); }, 15)) << rig.get("/plan").dump();
    EXPECT_EQ(rig.get("/plot/cards")["cards"][PACK_8], Json::array({drift})) << "the card shows it";

    // A plan that names pack 7 otherwise: one action takes its names into the labels.
    std::tie(status, answer) = import("Freq (kHz),Name,Group\n518250,Lead,Cast\n");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(answer["drift"], Json::array({"Pack 7 on 518.250: the plan says Lead"}));
    Json applied = rig.post("/plan/apply");
    EXPECT_EQ(applied["applied"], 1);
    EXPECT_TRUE(applied["drift"].empty()) << applied.dump();
    Json status_now = rig.get("/status");
    EXPECT_EQ(status_now["labels"][PACK_7], "Lead");
    EXPECT_EQ(status_now["groups"][PACK_7], "Cast");
}
