// Receivers that come back at new addresses after the show network restarts: the real program
// in live mode against simulated Shure units in the test's private network namespace. Every
// card keeps its name, tape colour, group and photo, on the host and on a paired phone.
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "sim/rig.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

const std::string HOST = "10.77.6.1", PHONE = "10.77.6.2";
const std::string STAGE = "10.77.6.11", BAND = "10.77.6.12", FRESH = "10.77.6.31";
// Inside one namespace every unit address is the host's own, so the program takes no SLP answer
// from them: the units are known by their device ids (no MAC either: lo keeps no neighbours).
const std::string STAGE_ID = "did:Stage Left", BAND_ID = "did:Band Rack";

sim::RigConfig rig_config() {
    Json j = Json::parse(R"({
      "units": [
        {"ip": "10.77.6.11", "model": "AD4D", "device_name": "Stage Left", "device_id": "Stage Left", "slp": false,
         "channels": [{"name": "Vox 1", "frequency_khz": 507150}, {"name": "Vox 2", "frequency_khz": 508150}]},
        {"ip": "10.77.6.12", "model": "ULXD4Q", "device_name": "Band Rack", "device_id": "Band Rack", "slp": false,
         "channels": [{"name": "Keys", "frequency_khz": 509150}]}
      ]})");
    std::string error;
    return sim::rig_from_json(j, error);
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
    return support::wait_until(pred, limit, 200ms);
}

Json get_json(uint16_t port, const std::string& target, const std::string& source = "") {
    HttpConnection c(port, source);
    auto r = c.request("GET", target);
    return r && r->status == 200 ? common::parse_json(r->body) : Json();
}

}  // namespace

TEST(IdentityMove, CardsFollowTheirReceiversToNewAddresses) {
    for (const auto& a : {HOST, PHONE, STAGE, BAND, FRESH})
        if (!add_loopback_address(a)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    sim::Rig rig(rig_config());
    std::string error;
    ASSERT_TRUE(rig.start(error)) << error;

    TempDir data;
    const ServerOptions options{.args = {}, .env = {{"SHURE_IPS", "10.77.6.11-12,10.77.6.31"}}, .data_dir = data.path()};
    const auto identity = [&] { return common::read_settings(data.path() / "identity.json"); };
    {
        ServerProcess server(options);
        ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
        // Both units found and remembered at their addresses by the live tick.
        ASSERT_TRUE(wait_for([&] {
            Json m = identity();
            return m.is_object() && m.value(STAGE_ID, "") == STAGE && m.value(BAND_ID, "") == BAND;
        }, 40s)) << identity().dump() << server.stdout_text();
        auto post = [&](const std::string& target, const std::string& body = "") {
            HttpConnection c(server.port());
            auto r = c.request("POST", target, {}, body);
            return r ? r->status : 0;
        };
        for (const auto& [key, name, colour, group] :
             {std::tuple{STAGE + ":1", "Ana", "red", "Vox"}, {STAGE + ":2", "Ben", "teal", "Vox"}, {BAND + ":1", "Cy", "%23f5b301", "Band"}}) {
            ASSERT_EQ(post("/label?key=" + key + "&name=" + name), 200);
            ASSERT_EQ(post("/color?key=" + key + "&c=" + colour), 200);
            ASSERT_EQ(post("/group?key=" + key + "&g=" + group), 200);
            ASSERT_EQ(post("/photo?key=" + key, std::string("JPEG of ") + name), 200);
        }
        server.stop();
    }

    // The switch reboots: the stage unit gets a fresh address and the band rack takes its old one.
    ASSERT_TRUE(rig.apply(sim::RigEvent{.ip = STAGE, .kind = "move", .to = FRESH}));
    ASSERT_TRUE(rig.apply(sim::RigEvent{.ip = BAND, .kind = "move", .to = STAGE}));

    ServerProcess server(options);
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    const std::string token = common::read_settings(data.path() / "remote_token.json")["token"].get<std::string>();
    Json s;
    ASSERT_TRUE(wait_for([&] {
        s = get_json(server.port(), "/status");
        return s.is_object() && s["labels"].value(FRESH + ":1", "") == "Ana" && s["labels"].value(STAGE + ":1", "") == "Cy";
    }, 40s)) << s["labels"].dump() << identity().dump();

    for (const auto& [source, query] : {std::pair{std::string(), std::string()}, {PHONE, "?k=" + token}}) {
        const std::string who = source.empty() ? "host" : "phone";
        Json st = get_json(server.port(), "/status" + query, source);
        ASSERT_TRUE(st.is_object()) << who;
        EXPECT_EQ(st["labels"], Json({{FRESH + ":1", "Ana"}, {FRESH + ":2", "Ben"}, {STAGE + ":1", "Cy"}})) << who;
        EXPECT_EQ(st["colors"], Json({{FRESH + ":1", "red"}, {FRESH + ":2", "teal"}, {STAGE + ":1", "#f5b301"}})) << who;
        EXPECT_EQ(st["groups"], Json({{FRESH + ":1", "Vox"}, {FRESH + ":2", "Vox"}, {STAGE + ":1", "Band"}})) << who;
        std::vector<std::string> photos;
        for (auto it = st["photos"].begin(); it != st["photos"].end(); ++it) photos.push_back(it.key());
        EXPECT_EQ(photos, (std::vector<std::string>{"10_77_6_11_1", "10_77_6_31_1", "10_77_6_31_2"})) << who;
        EXPECT_EQ(st["devices"][FRESH]["channels"]["1"]["name"], "Vox 1") << who;
        HttpConnection c(server.port(), source);
        const std::string sep = query.empty() ? "?" : query + "&";
        auto photo = c.request("GET", "/photo" + sep + "key=" + FRESH + ":1");
        ASSERT_TRUE(photo) << who;
        EXPECT_EQ(photo->body, "JPEG of Ana") << who;
        EXPECT_EQ(c.request("GET", "/photo" + sep + "key=" + STAGE + ":2")->status, 404) << who << ": the old card keeps nothing";
    }
    // The pass that moved the cards writes where it found the units just after.
    EXPECT_TRUE(wait_for([&] {
        const Json m = identity();
        return m.is_object() && m.value(STAGE_ID, "") == FRESH && m.value(BAND_ID, "") == STAGE;
    }, 10s)) << identity().dump();
}
