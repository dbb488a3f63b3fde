// The page's push stream against the real program in live mode and the rig simulator, inside
// the test's private network namespace.
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/sim_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

struct Event {
    std::string name, data;
};

// The next event of the stream (nullopt when none comes within the limit).
std::optional<Event> next_event(HttpConnection& stream, std::chrono::milliseconds limit = 10s) {
    auto name = stream.read_line_with("event: ", limit);
    if (!name) return std::nullopt;
    auto data = stream.read_line_with("data: ", limit);
    if (!data) return std::nullopt;
    auto strip = [](std::string s, const std::string& head) {
        s = s.substr(s.find(head) + head.size());
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    };
    return Event{strip(*name, "event: "), strip(*data, "data: ")};
}

// The places a meter frame names (Base64 of four bytes of head, then five bytes a card).
std::vector<int> frame_places(const std::string& b64) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
        if (c == '=') break;
        acc = acc << 6 | static_cast<uint32_t>(alphabet.find(c));
        if ((bits += 6) >= 8) bytes += static_cast<char>(acc >> (bits -= 8) & 0xff);
    }
    std::vector<int> places;
    for (size_t i = 4; i + 4 < bytes.size(); i += 5)
        places.push_back(static_cast<uint8_t>(bytes[i]) << 8 | static_cast<uint8_t>(bytes[i + 1]));
    return places;
}

}  // namespace

TEST(PushStream, MetersOnlyForTheShownCardAndACuedDropoutComesAsAnAlert) {
    for (const char* a : {"10.77.5.1", "10.77.5.11"})
        if (!add_loopback_address(a)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    SimulatorProcess sim(std::string(CUELARK_SOURCE_DIR) + "/tests/integration/fixtures/stream_rig.json");
    ServerProcess server({.args = {}, .env = {{"SHURE_IPS", "10.77.5.11"}}});
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    ASSERT_TRUE(wait_seconds([&] {
        auto r = http_request(server.port(), "GET", "/meters");
        return r && common::parse_json(r->body).contains("10.77.5.11:2");
    }, 20)) << "the rack never reported";

    HttpConnection stream(server.port());
    ASSERT_TRUE(stream.send_raw("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string id;
    std::vector<std::string> cards;
    while (id.empty() || cards.empty()) {
        auto e = next_event(stream);
        ASSERT_TRUE(e) << "no hello and card list";
        if (e->name == "hello") id = common::parse_json(e->data)["id"];
        if (e->name == "cards") cards = common::parse_json(e->data).get<std::vector<std::string>>();
    }
    const auto shown = std::find(cards.begin(), cards.end(), "10.77.5.11:2") - cards.begin();
    ASSERT_LT(shown, static_cast<long>(cards.size()));
    HttpConnection poster(server.port());
    auto told = poster.request("POST", "/stream/cards?id=" + id, {{"Content-Type", "application/json"}}, R"({"cards": ["10.77.5.11:2"]})");
    ASSERT_TRUE(told && told->status == 200) << (told ? told->body : "no answer");

    // The levels move: the shown card's frames come, and never carry the other card.
    int frames = 0;
    while (frames < 5) {
        auto e = next_event(stream);
        ASSERT_TRUE(e) << "the shown card's meters stopped";
        if (e->name != "m") continue;
        EXPECT_EQ(frame_places(e->data), std::vector<int>{static_cast<int>(shown)});
        ++frames;
    }

    // The dropout on the card nobody shows reaches the stream as an alert of that card.
    sim.cue();
    bool opened = false;
    while (!opened) {
        auto e = next_event(stream, 15s);
        ASSERT_TRUE(e) << "no alert came";
        if (e->name != "alert") continue;
        Json a = common::parse_json(e->data);
        opened = a.value("type", "") == "open" && a["alert"].value("card", "") == "10.77.5.11:1";
    }
}
