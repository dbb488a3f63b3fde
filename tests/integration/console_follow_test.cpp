// The console follow through the real program: a simulated console recalls scenes 1, 2, 3 and
// the active scene on the host follows, for each of the three transports.
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"
#include "sim/console_peers.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// The program under test, driven over HTTP as a browser would. Failed requests come back as a null
// Json, so polling treats them as "not yet" and direct comparisons fail.
struct Host {
    ServerProcess server;
    Host() { EXPECT_TRUE(server.wait_listening()); }
    Json post(const std::string& target) {
        HttpConnection c(server.port());
        auto r = c.request("POST", target, {}, "");
        return r && r->status == 200 ? common::parse_json(r->body) : Json();
    }
    Json status() {
        auto r = http_request(server.port(), "GET", "/status");
        return r ? common::parse_json(r->body) : Json();
    }
    // Waits (bounded) until the active scene has number n.
    bool scene_becomes(int n) {
        return wait_until([&] { return status()["current_scene"]["n"] == n; }, 5s, 50ms);
    }
    // The tests rely on the numbering following the order of saving, so that scene 2 is "Song 2".
    // A failed ASSERT in here leaves only this function, not the test that called it.
    void make_scenes(int count) {
        for (int i = 1; i <= count; ++i) ASSERT_EQ(post("/snapshots/save?name=Song%20" + std::to_string(i))["ok"], 1);
    }
};

}  // namespace

TEST(ConsoleFollow, TcpConsolesRecallTheScenesTheyShow) {
    for (auto kind : {sim::TcpConsoleKind::yamaha, sim::TcpConsoleKind::allen_heath}) {
        const char* family = kind == sim::TcpConsoleKind::yamaha ? "yamaha" : "ah";
        // Port 0 lets the system choose a free port. The console must therefore be started before
        // the host is configured, which needs the real number from console.port().
        sim::TcpConsole console({kind, "127.0.0.1", 0});
        std::string error;
        ASSERT_TRUE(console.start(error)) << error;
        Host host;
        host.make_scenes(3);
        // Needed for the scenes to move at all: RemoteRecallOffHearsButRecallsNothing leaves this
        // out and the scene stays put.
        host.post("/remote/allow?on=1");
        Json answer = host.post(std::string("/console/config?osc=1&family=") + family + "&addr=127.0.0.1:" +
                                std::to_string(console.port()));
        ASSERT_EQ(answer["ok"], 1) << family;
        EXPECT_EQ(answer["family"], family);
        EXPECT_EQ(answer["offset"], 0) << "the TCP families count scenes as the console shows them";
        // A recall made before the host has connected would reach nobody, so the scenes below wait
        // for the connection.
        ASSERT_TRUE(wait_until([&] { return console.connections() > 0; }, 5s, 50ms));
        // Each recall waits for its scene before the next one goes out, so a recall that was
        // skipped can't be hidden by a later one.
        for (int scene : {1, 2, 3}) {
            console.recall(scene);
            EXPECT_TRUE(host.scene_becomes(scene)) << family << " scene " << scene;
        }
        // The follower's report is written once the recall (and its marker) is done, a moment
        // after the scene shows as current.
        Json last;
        // A post without parameters reads the state back. The lambda keeps the latest answer in
        // last, so on a timeout the two checks below show what was really reported.
        wait_until([&] { return (last = host.post("/console/config")["last"])["n"] == 3; }, 5s, 50ms);
        EXPECT_EQ(last["n"], 3) << family;
        EXPECT_EQ(last["result"], "recalled") << family;
    }
}

TEST(ConsoleFollow, OscConsoleIsPolledAndRecallsWithItsOffset) {
    sim::OscConsoleConfig config;
    config.port = 0;
    sim::OscConsole console(config);
    std::string error;
    ASSERT_TRUE(console.start(error)) << error;
    Host host;
    host.make_scenes(3);
    host.post("/remote/allow?on=1");
    // With offset 1, the console's index 0 becomes scene 1 and index 2 becomes scene 3, which is
    // why three saved scenes cover the loop below.
    Json answer = host.post("/console/config?osc=1&family=x32&mode=poll&addr=127.0.0.1:" + std::to_string(console.port()));
    EXPECT_EQ(answer["offset"], 1) << "an OSC console counts its scenes from 0";
    // The console sends to the ports that have subscribed, so the first recall waits until there
    // is one.
    ASSERT_TRUE(wait_until([&] { return !console.subscriber_ports().empty(); }, 5s, 50ms));
    for (int index : {0, 1, 2}) {
        console.recall(index);
        EXPECT_TRUE(host.scene_becomes(index + 1)) << "console index " << index;
    }
    // What it heard is listed for setting up a console; a restart of the program follows again.
    EXPECT_FALSE(host.post("/console/config")["seen"].empty());
}

TEST(ConsoleFollow, RemoteRecallOffHearsButRecallsNothing) {
    sim::TcpConsole console({sim::TcpConsoleKind::yamaha, "127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(console.start(error)) << error;
    Host host;
    host.make_scenes(2);
    // Fixes the starting scene at 1, so that a recall of 2 would be a visible change.
    host.post("/snapshots/load?name=Song%201");
    host.post("/console/config?osc=1&family=yamaha&addr=127.0.0.1:" + std::to_string(console.port()));
    ASSERT_TRUE(wait_until([&] { return console.connections() > 0; }, 5s, 50ms));
    console.recall(2);
    // The recall's line is listed as heard only after the follower has decided on it, so the
    // scene below is read after that decision.
    auto heard_the_recall = [&] {
        // Waiting a while for nothing to happen would prove little. The heard line gives a
        // definite moment after which the scene can be read.
        const Json answer = host.post("/console/config");
        for (const auto& e : answer["seen"])
            if (e.value("addr", "").find("NOTIFY sscurrent_ex") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(heard_the_recall, 5s));
    EXPECT_EQ(host.status()["current_scene"]["n"], 1);
}

TEST(ConsoleFollow, StartsWithTheProgramWhenConfigured) {
    sim::TcpConsole console({sim::TcpConsoleKind::allen_heath, "127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(console.start(error)) << error;
    std::filesystem::path data;
    {
        Host first;
        first.make_scenes(2);
        first.post("/remote/allow?on=1");
        first.post("/console/config?osc=1&family=ah&addr=127.0.0.1:" + std::to_string(console.port()));
        data = first.server.data_dir();
        // The first program stops before the second starts on the same data directory, so the two
        // never run on it together.
        first.server.stop();
        ServerOptions options;
        options.data_dir = data;
        // Gets no console settings of its own: the connection and the allowed recall can only come
        // from what the first program left in the data directory.
        ServerProcess again(options);
        ASSERT_TRUE(again.wait_listening());
        ASSERT_TRUE(wait_until([&] { return console.connections() > 0; }, 5s, 50ms));
        console.recall(2);
        EXPECT_TRUE(wait_until([&] {
            auto r = http_request(again.port(), "GET", "/status");
            return r && common::parse_json(r->body)["current_scene"]["n"] == 2;
        }, 5s, 50ms));
    }
}
