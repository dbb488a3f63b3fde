// Two demo hosts on two stages publish to one Mosquitto broker (a login, set through the
// settings route): both stages' cards, hosts and alerts arrive retained under their own stage;
// the password is in neither the settings file nor an answer. /metrics passes promtool and is
// paired like /status; one card reads as plain text for a button; a third host with the
// overview on shows both stages and their alerts from the broker alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/broker.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// Requests made with this address stand for another device: they need the key in k, while the
// plain requests from this host below do without it.
constexpr const char* PHONE = "10.77.40.2";
// One string serves as the last part of the card's topic, the card label in /metrics, the key
// asked of /card.txt and the key of an overview card.
constexpr const char* KEYS = "10.10.19.78:1";   // the demo's Keys pack, always at 1 bar

// Returns promtool's exit code and appends what it printed to said; -1 means the shell could not
// be started or did not exit normally. With no promtool installed the shell exits with 127, so the
// test fails rather than skips.
int promtool_status(const std::string& text, std::string& said) {
    TempDir dir;
    write_text(dir.path() / "m.txt", text);
    // popen's pipe runs one way only, so the text goes in through a file; 2>&1 brings the
    // complaints on stderr into said.
    FILE* p = popen(("/usr/bin/promtool check metrics < '" + (dir.path() / "m.txt").string() + "' 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
    // pclose gives a wait status, not the exit code: on Linux an exit with 1 arrives as 256, hence
    // the macros.
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// All three hosts start alike; their stage, and the overview, are set later through
// /outputs/config.
ServerOptions demo_host() {
    ServerOptions o;
    o.env = {{"CUELARK_CREDENTIALS", "memory"}};
    return o;
}

}  // namespace

TEST(Outputs, TwoStagesOnOneBrokerMetricsAndButtonText) {
    if (!add_loopback_address(PHONE)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    BrokerProcess broker(0, "festival", "b4ckstage");
    ASSERT_TRUE(broker.start()) << "needs Debian's mosquitto";
    ServerProcess north(demo_host()), south(demo_host());
    ASSERT_TRUE(north.wait_listening());
    ASSERT_TRUE(south.wait_listening());
    for (auto [host, stage] : {std::pair{&north, "north"}, std::pair{&south, "south"}}) {
        Json body{{"mqtt", {{"host", "127.0.0.1"}, {"port", broker.port()}, {"user", "festival"}, {"pass", "b4ckstage"}, {"stage", stage}}}};
        auto r = HttpConnection(host->port()).request("POST", "/outputs/config", {{"Content-Type", "application/json"}}, body.dump());
        ASSERT_TRUE(r && r->status == 200);
        Json answer = Json::parse(r->body);
        EXPECT_EQ(answer["ok"], 1) << r->body;
        EXPECT_EQ(answer["mqtt"]["has_pass"], true);
        // The raw body is searched, so the password would be found under any field name.
        EXPECT_EQ(r->body.find("b4ckstage"), std::string::npos);
        std::string file = common::dump_json(common::read_settings(host->data_dir() / "outputs.json"));
        // Finding the stage shows that the settings were written; without this, an empty file
        // would pass the password check below.
        EXPECT_NE(file.find(stage), std::string::npos);
        EXPECT_EQ(file.find("b4ckstage"), std::string::npos) << file;
    }

    // Subscribing this late loses nothing: the broker hands a new subscriber the last retained
    // message of each matching topic.
    Subscriber sub(broker.port(), "cuelark/#", "festival", "b4ckstage");
    // A topic not yet heard counts as false, so the wait goes on. Parts are matched as text,
    // including the space after the colon.
    auto has = [](const std::map<std::string, std::string>& last, const std::string& topic, const std::string& part) {
        auto it = last.find(topic);
        return it != last.end() && it->second.find(part) != std::string::npos;
    };
    // All six messages, three for each stage, must hold in the same look at the latest payloads.
    EXPECT_TRUE(sub.wait_for([&](const auto& last, const auto&) {
        bool both = true;
        for (std::string stage : {"north", "south"}) {
            const std::string p = "cuelark/" + stage + "/";
            both = both && has(last, p + "card/" + KEYS, "\"battery\": 1") && has(last, p + "host", "\"online\": true") &&
                   has(last, p + "alerts", "\"kind\": \"batt\"");
        }
        return both;
    }, 20s)) << "both stages' cards, hosts and the Keys pack's alert";

    auto metrics = HttpConnection(north.port()).request("GET", "/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_EQ(metrics->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The closing quote belongs to the match: without it, a card ending in :10 would pass for :1.
    EXPECT_NE(metrics->body.find(std::string("cuelark_card_battery_bars{card=\"") + KEYS + "\""), std::string::npos);
    EXPECT_NE(metrics->body.find("cuelark_broker_connected 1"), std::string::npos);
    std::string said;
    EXPECT_EQ(promtool_status(metrics->body, said), 0) << said;

    const std::string token = common::read_settings(north.data_dir() / "remote_token.json")["token"];
    auto unpaired = http_request(north.port(), "GET", "/metrics", {}, PHONE);
    ASSERT_TRUE(unpaired);
    EXPECT_EQ(unpaired->status, 403);
    auto paired = http_request(north.port(), "GET", "/metrics?k=" + token, {}, PHONE);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200);

    auto button = HttpConnection(north.port()).request("GET", std::string("/card.txt?field=battery&key=") + KEYS);
    ASSERT_TRUE(button && button->status == 200);
    EXPECT_EQ(button->body, "1/5\n");

    // The coordinator's host: the overview on, its own cards under a stage of its own.
    ServerProcess coordinator(demo_host());
    ASSERT_TRUE(coordinator.wait_listening());
    // This host runs the same demo and so has a Keys pack too; its own stage keeps that card from
    // passing for north's or south's.
    Json body{{"mqtt", {{"host", "127.0.0.1"}, {"port", broker.port()}, {"user", "festival"}, {"pass", "b4ckstage"},
                        {"stage", "rf"}, {"overview", true}}}};
    auto set = HttpConnection(coordinator.port()).request("POST", "/outputs/config", {}, body.dump());
    ASSERT_TRUE(set && set->status == 200);
    // Stays null until one answer has both stages complete, so the null check after the wait is
    // also the timeout check.
    Json seen;
    support::wait_until([&] {
        auto r = HttpConnection(coordinator.port()).request("GET", "/overview.json");
        if (!r || r->status != 200) return false;
        Json j = Json::parse(r->body);
        // Cards, alerts and host come as separate messages, so a stage may be listed before it is
        // complete; it counts only with all three.
        int ready = 0;
        for (const auto& s : j["stages"])
            if ((s["stage"] == "north" || s["stage"] == "south") && !s["cards"].empty() && !s["alerts"].empty() &&
                s["host"].is_object())
                ++ready;
        if (ready == 2) seen = j;
        return ready == 2;
    }, 10s, 100ms);
    ASSERT_FALSE(seen.is_null()) << "both stages on the overview";
    for (const auto& s : seen["stages"]) {
        if (s["stage"] != "north") continue;
        EXPECT_EQ(s["host"]["url"].get<std::string>().rfind("http://", 0), 0u) << s["host"];
        bool keys = false;
        for (const auto& c : s["cards"]) keys = keys || (c["key"] == KEYS && c["battery"] == 1);
        EXPECT_TRUE(keys);
    }
    auto page = HttpConnection(coordinator.port()).request("GET", "/overview");
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("Festival overview"), std::string::npos);
}
