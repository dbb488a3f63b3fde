// Audio fault or RF fault, through the simulator: a channel whose capsule goes dead while its
// pack is still heard says "audio lost, RF fine" on its card and in the alerts, and clears when
// the sound is back; the same channel losing its RF says "RF lost".
#include <gtest/gtest.h>

#include <functional>

#include "common/json.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/sim_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

constexpr const char* LEAD = "10.77.36.11:1";

bool has(const Json& list, const char* v) { return list.is_array() && std::find(list.begin(), list.end(), v) != list.end(); }

// The open alert of this card and kind, or null.
Json open_alert(uint16_t port, const char* card, const char* kind) {
    auto r = http_request(port, "GET", "/alerts");
    if (!r || r->status != 200) return nullptr;
    const Json answer = common::parse_json(r->body);
    for (const auto& a : answer["alerts"])
        if (a.value("card", "") == card && a.value("kind", "") == kind) return a;
    return nullptr;
}

}  // namespace

TEST(AudioLost, CapsuleFaultThenRfLossEachSayWhatFailed) {
    if (!add_loopback_address("10.77.36.11")) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    SimulatorProcess sim(std::string(CUELARK_SOURCE_DIR) + "/tests/integration/fixtures/audio_lost_rig.json");
    ServerProcess server({.args = {}, .env = {{"SHURE_IPS", "10.77.36.11"}}});
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    auto set = http_request(server.port(), "POST", "/thresholds?audio_lost=3");
    ASSERT_TRUE(set && set->status == 200);
    ASSERT_EQ(common::parse_json(set->body)["audio_lost"], 3);

    Json lead, chorus;
    bool chorus_ever_lost = false;
    // Polls the rack's two cards until done says so (bounded: 30 s).
    auto until = [&](const std::function<bool()>& done) {
        return wait_seconds([&] {
            auto r = http_request(server.port(), "GET", "/status");
            if (!r) return false;
            const Json chans = common::parse_json(r->body)["devices"].value("10.77.36.11", Json::object()).value("channels", Json::object());
            lead = chans.value("1", Json::object());
            chorus = chans.value("2", Json::object());
            chorus_ever_lost = chorus_ever_lost || has(chorus["flags"], "afloss");
            return done();
        }, 30, 200ms);
    };
    ASSERT_TRUE(until([&] { return lead.value("online", false) && lead["rf_level"].is_number() && chorus.value("online", false); }))
        << lead.dump();

    sim.cue();   // Lead's capsule goes dead; its RF stays as it was
    ASSERT_TRUE(until([&] { return has(lead["flags"], "afloss") && !open_alert(server.port(), LEAD, "afloss").is_null(); }))
        << lead.dump();
    EXPECT_GE(lead["rf_level"].get<int>(), 25) << "the RF is fine";
    EXPECT_FALSE(has(lead["flags"], "rf"));
    EXPECT_EQ(open_alert(server.port(), LEAD, "afloss")["text"], "audio lost, RF fine");

    // The sound comes back: the card clears at once, the alert once it has stayed away.
    ASSERT_TRUE(until([&] { return !has(lead["flags"], "afloss") && open_alert(server.port(), LEAD, "afloss").is_null(); }))
        << lead.dump();
    EXPECT_FALSE(chorus_ever_lost) << "a channel whose audio moves never lost it";
    // The event log tells the same story, in its own words.
    auto logged = [&](const std::string& msg) {
        auto r = http_request(server.port(), "GET", "/eventlog?mins=10&kind=afloss");
        if (!r || r->status != 200) return false;
        const Json log = common::parse_json(r->body);
        for (const auto& e : log["events"])
            if (e.value("msg", "") == msg) return true;
        return false;
    };
    EXPECT_TRUE(until([&] { return logged("Audio lost, RF fine") && logged("Audio lost, RF fine cleared"); }));

    sim.cue();   // now the RF drops out, the pack still reporting its battery
    ASSERT_TRUE(until([&] { return has(lead["flags"], "rf") && !open_alert(server.port(), LEAD, "rf").is_null(); }))
        << lead.dump();
    EXPECT_EQ(open_alert(server.port(), LEAD, "rf")["text"], "RF lost");
    EXPECT_FALSE(has(lead["flags"], "afloss")) << "an RF fault is not a capsule fault";
}
