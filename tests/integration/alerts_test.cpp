// Alerts reach the phones: the demo's Keys pack is low on battery; two paired phones on the
// show network hear it open on their alert streams, one acknowledges it and the other sees
// who did, and a phone that joins later gets the alert still open.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

constexpr const char* PHONE_A = "10.77.2.2";
constexpr const char* PHONE_B = "10.77.2.3";
constexpr const char* PHONE_C = "10.77.2.4";
constexpr const char* KEYS = "10.10.19.78:1";   // the demo's Keys pack, always at 1 bar

// One phone's alert stream.
struct Stream {
    HttpConnection conn;
    Stream(uint16_t port, const char* source, const std::string& token) : conn(port, source) {
        conn.send_raw("GET /alerts/events?k=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // The next event holding all of the given texts, within the limit; null when none came.
    Json next(const std::vector<std::string>& parts, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto line = conn.read_line_with("data: ", left);
            if (!line) break;
            bool all = true;
            for (const auto& p : parts) all = all && line->find(p) != std::string::npos;
            if (all) return Json::parse(line->substr(line->find("data: ") + 6));
        }
        return nullptr;
    }
};

// What an event of this type about Keys's battery holds.
std::vector<std::string> keys_batt(const char* type) {
    return {std::string("\"type\": \"") + type + "\"", std::string("\"card\": \"") + KEYS + "\"", "\"kind\": \"batt\""};
}

}  // namespace

TEST(Alerts, LowBatteryReachesTwoPhonesAndAnAcknowledgementReachesTheOther) {
    if (!add_loopback_address(PHONE_A) || !add_loopback_address(PHONE_B) || !add_loopback_address(PHONE_C))
        GTEST_SKIP() << "needs a private network namespace (run through make test)";
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    const std::string token = common::read_settings(server.data_dir() / "remote_token.json")["token"];
    auto post = [&](const char* from, const std::string& target) {
        auto r = HttpConnection(server.port(), from).request("POST", target + "&k=" + token);
        return r && r->status == 200 ? Json::parse(r->body) : Json();
    };

    // Without the token the stream stays shut, as every paired route does.
    auto refused = http_request(server.port(), "GET", "/alerts/events", {}, PHONE_A);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    Stream a(server.port(), PHONE_A, token), b(server.port(), PHONE_B, token);
    ASSERT_FALSE(a.next({"open_list"}, 3s).is_null());
    ASSERT_FALSE(b.next({"open_list"}, 3s).is_null());

    // A limit of 0 bars for Keys lets its alert clear; removing it makes Keys go low again.
    Json set = post(PHONE_A, std::string("/alerts/limits?card=") + KEYS + "&batt=0");
    ASSERT_EQ(set["ok"], 1) << set;
    EXPECT_EQ(set["overrides"]["limits"]["cards"][KEYS]["batt"], 0);
    // The other phone's open sheet hears of it.
    EXPECT_FALSE(b.next({"\"type\": \"overrides\"", "\"batt\": 0"}, 2s).is_null());
    ASSERT_FALSE(a.next(keys_batt("clear"), 8s).is_null());
    ASSERT_FALSE(b.next(keys_batt("clear"), 3s).is_null());

    ASSERT_EQ(post(PHONE_B, std::string("/alerts/limits?card=") + KEYS + "&batt=")["ok"], 1);
    const double asked = common::now_monotonic();
    Json opened_a = a.next(keys_batt("open"), 3s);
    Json opened_b = b.next(keys_batt("open"), 3s);
    // The next tick comes within a second of the change and the streams carry it at once.
    EXPECT_LT(common::now_monotonic() - asked, 2.0);
    ASSERT_FALSE(opened_a.is_null());
    ASSERT_FALSE(opened_b.is_null());
    EXPECT_EQ(opened_a["alert"], opened_b["alert"]);
    EXPECT_EQ(opened_a["alert"]["card"], KEYS);
    EXPECT_EQ(opened_a["alert"]["label"], "Keys");
    EXPECT_EQ(opened_a["alert"]["text"], "low battery");

    const int64_t id = opened_a["alert"]["id"];
    Json acked = post(PHONE_A, "/alerts/ack?id=" + std::to_string(id) + "&by=Sam");
    ASSERT_EQ(acked["ok"], 1) << acked;
    Json seen = b.next({"\"type\": \"ack\""}, 1s);
    ASSERT_FALSE(seen.is_null());
    EXPECT_EQ(seen["alert"]["id"], id);
    EXPECT_EQ(seen["alert"]["acked_by"], "Sam");
    EXPECT_EQ(post(PHONE_B, "/alerts/ack?id=999999&by=Kim")["ok"], 0);

    // A phone joining now gets the alert still open, acknowledged.
    Stream c(server.port(), PHONE_C, token);
    Json list = c.next({"open_list"}, 3s);
    ASSERT_FALSE(list.is_null());
    bool found = false;
    for (const auto& alert : list["alerts"])
        if (alert["id"] == id) found = alert["acked_by"] == "Sam";
    EXPECT_TRUE(found) << list;

    // Snoozing the card closes the alert on every stream.
    ASSERT_EQ(post(PHONE_B, std::string("/alerts/snooze?card=") + KEYS + "&for=10m")["ok"], 1);
    EXPECT_FALSE(c.next({"\"type\": \"clear\"", "\"id\": " + std::to_string(id)}, 3s).is_null());
    EXPECT_EQ(post(PHONE_B, std::string("/alerts/snooze?card=") + KEYS + "&for=forever")["ok"], 0);
}
