// Timeline markers and the battery forecast against the real demo program: a marker dropped
// on one paired phone reaches every other client's event log and its CSV, survives a restart,
// and the host's show end flags the demo pack that will not last.
#include <gtest/gtest.h>

#include <chrono>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

constexpr const char* PHONE_A = "10.77.3.2";
constexpr const char* PHONE_B = "10.77.3.3";

struct Rig {
    TempDir data;
    std::optional<ServerProcess> server;
    std::string token;
    void start() {
        server.emplace(ServerOptions{{"--demo"}, {}, data.path()});
        ASSERT_TRUE(server->wait_listening());
        token = common::read_settings(data.path() / "remote_token.json")["token"].get<std::string>();
    }
    HttpReply from(const char* source, const std::string& method, const std::string& target) {
        HttpConnection c(server->port(), source);
        auto r = c.request(method, target);
        return r ? *r : HttpReply{};
    }
    Json json_from(const char* source, const std::string& method, const std::string& target) {
        return common::parse_json(from(source, method, target).body);
    }
};

std::vector<std::string> texts(const Json& markers) {
    std::vector<std::string> out;
    for (const auto& m : markers["markers"])
        if (m["kind"] != "alert") out.push_back(m["text"].get<std::string>());   // the demo's Keys pack raises one
    return out;
}

}  // namespace

TEST(Markers, AMarkerFromOnePhoneReachesTheOtherClientsAndSurvivesARestart) {
    if (!add_loopback_address(PHONE_A) || !add_loopback_address(PHONE_B))
        GTEST_SKIP() << "needs a private network namespace (run through make test)";
    Rig rig;
    rig.start();
    const std::string k = "k=" + rig.token;

    EXPECT_EQ(rig.from(PHONE_A, "POST", "/markers/add?note=x").status, 403);   // unpaired
    Json added = rig.json_from(PHONE_A, "POST", "/markers/add?" + k + "&note=walk%20test%20starts&by=Ana%3Cb%3E");
    ASSERT_EQ(added["ok"], 1);
    EXPECT_EQ(added["marker"]["by"], "Anab");
    rig.json_from(PHONE_B, "POST", "/chat/send?" + k + "&from=Bo&text=doors%20in%205");
    rig.json_from("127.0.0.1", "POST", "/linecheck/start");
    rig.json_from("127.0.0.1", "POST", "/snapshots/save?name=Act%201");
    rig.json_from(PHONE_A, "POST", "/snapshots/load?" + k + "&name=Act%201&by=Ana");

    // The other phone's event log and the host's.
    Json seen = rig.json_from(PHONE_B, "GET", "/markers?" + k);
    EXPECT_EQ(texts(seen), (std::vector<std::string>{"Scene recalled: Act 1 (Ana)", "Line check started (Host Name)", "Chat · Bo: doors in 5",
                                                     "Marker: walk test starts (Anab)"}))
        << seen.dump();
    int64_t last = seen["last"].get<int64_t>();
    EXPECT_EQ(rig.json_from(PHONE_B, "GET", "/markers?" + k + "&since=" + std::to_string(last))["markers"].size(), 0u);
    std::string csv = rig.from("127.0.0.1", "GET", "/eventlog?csv=1&markers=1&mins=10").body;
    EXPECT_NE(csv.find(",,Marker: walk test starts (Anab)\r\n"), std::string::npos) << csv;
    EXPECT_EQ(rig.from("127.0.0.1", "GET", "/eventlog?csv=1&mins=10").body.find("Marker"), std::string::npos);

    rig.server->stop();
    rig.start();
    EXPECT_EQ(texts(rig.json_from("127.0.0.1", "GET", "/markers")).back(), "Marker: walk test starts (Anab)");
}

TEST(Forecast, TheHostSetsTheShowEndAndTheKeysPackWillNotLastIt) {
    if (!add_loopback_address(PHONE_A)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    Rig rig;
    rig.start();
    const std::string k = "k=" + rig.token;

    // Before the host sets an end, the demo's own show runs two and a half hours (from the
    // first live tick on, which may come a moment after the server listens).
    Json demo;
    wait_until([&] { return (demo = rig.json_from(PHONE_A, "GET", "/forecast?" + k))["demo"] == true; }, 5s, 100ms);
    EXPECT_EQ(demo["demo"], true);

    EXPECT_EQ(rig.from(PHONE_A, "POST", "/show/end?" + k + "&minutes=120").body,
              R"({"ok": 0, "error": "Set on the host computer"})");
    EXPECT_EQ(rig.json_from("127.0.0.1", "POST", "/show/end?at=25:00")["ok"], 0);
    Json set = rig.json_from("127.0.0.1", "POST", "/show/end?minutes=120");
    ASSERT_EQ(set["ok"], 1);
    Json f = rig.json_from(PHONE_A, "GET", "/forecast?" + k);
    EXPECT_EQ(f["demo"], false);
    EXPECT_EQ(f["end"]["minutes"], 120);
    EXPECT_EQ(f["cards"]["10.10.19.78:1"]["text"], "won't last: about 1 h 30 min left, show ends in 2 h") << f.dump();
    EXPECT_EQ(f["cards"]["10.10.19.78:2"]["lasts"], true);
    EXPECT_FALSE(f["cards"].contains("10.10.20.40:1"));   // an in-ear pack reports no battery

    // Raised once: one forecast alert marker for the card, whatever the ticks and the new end
    // that follow (the alert stays open while the pack will not last).
    Json markers;
    auto forecast_markers = [&] {
        markers = rig.json_from("127.0.0.1", "GET", "/markers");
        int n = 0;
        for (const auto& m : markers["markers"])
            n += m["kind"] == "alert" && m["key"] == "10.10.19.78:1" &&
                 m["note"].get<std::string>().find("won't last") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return forecast_markers() > 0; }, 10s)) << markers.dump();
    EXPECT_EQ(common::read_settings(rig.data.path() / "show_end.json")["minutes"], 120);

    // A long show: Vox 1's full pack (6 h) will not last 7 h, and says so while its card has no
    // battery alert at all, and its alert reaches the feed.
    ASSERT_EQ(rig.json_from("127.0.0.1", "POST", "/show/end?minutes=420")["ok"], 1);
    f = rig.json_from(PHONE_A, "GET", "/forecast?" + k);
    EXPECT_EQ(f["cards"]["10.10.21.10:1"]["lasts"], false) << f.dump();
    Json vox = rig.json_from(PHONE_A, "GET", "/status?" + k)["devices"]["10.10.21.10"]["channels"]["1"];
    ASSERT_TRUE(vox.is_object());
    for (const auto& flag : vox["flags"]) EXPECT_NE(flag, "batt") << vox.dump();
    Json open;
    auto alerted = [&] {
        open = rig.json_from(PHONE_A, "GET", "/alerts?" + k);
        for (const auto& a : open["alerts"])
            if (a["card"] == "10.10.21.10:1" && a["kind"] == "forecast") return true;
        return false;
    };
    EXPECT_TRUE(wait_until(alerted, 10s, 100ms)) << "no forecast alert for Vox 1: " << open.dump();
    // Vox 1's alert came from a tick after the new end: the first card's alert is still one.
    EXPECT_EQ(forecast_markers(), 1) << markers.dump();
}
