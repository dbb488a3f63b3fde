// The overview keeps what the stages publish and nothing else: odd topics, stage names that
// are not one clean level, payloads that are not objects or too long, links that are not
// http(s), and a card's empty retained message removes it.
#include <gtest/gtest.h>

#include "outputs/overview.h"

using namespace outputs;

TEST(Overview, KeepsTheLayoutAndLeavesTheRestOut) {
    Overview o;
    o.take("cuelark/north/card/10.0.0.1:1", R"({"name": "Lead", "battery": 4})");
    o.take("cuelark/north/card/10.0.0.1:2", R"({"name": "Guitar"})");
    o.take("cuelark/north/alerts", R"({"at": 1, "alerts": [{"id": 1, "kind": "batt"}]})");
    o.take("cuelark/north/host", R"x({"online": true, "url": "javascript:alert(1)"})x");
    o.take("cuelark/south/host", R"({"online": true, "url": "http://10.0.0.20:1176/"})");
    for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
             {"cuelark/bad stage/host", "{}"},
             {"cuelark/north/card/<b>", "{}"},
             {"cuelark/north/card/10.0.0.1:3", "[1, 2]"},
             {"cuelark/north/card/10.0.0.1:4", "not json"},
             {"cuelark/north/card/10.0.0.1:5", std::string(OVERVIEW_MAX_PAYLOAD + 1, ' ')},
             {"other/north/host", "{}"},
             {"cuelark/west/card/10.0.0.9:1", ""},   // a removal never makes a stage
         })
        o.take(topic, payload);
    o.take("cuelark/north/card/10.0.0.1:2", "");   // the card went

    Json j = o.json();
    ASSERT_EQ(j["stages"].size(), 2u) << j;
    const Json& north = j["stages"][0];
    EXPECT_EQ(north["stage"], "north");
    ASSERT_EQ(north["cards"].size(), 1u) << north;
    EXPECT_EQ(north["cards"][0], (Json{{"key", "10.0.0.1:1"}, {"name", "Lead"}, {"battery", 4}}));
    EXPECT_EQ(north["alerts"][0]["kind"], "batt");
    EXPECT_EQ(north["host"]["url"], "");
    EXPECT_EQ(j["stages"][1]["host"]["url"], "http://10.0.0.20:1176/");
    EXPECT_TRUE(j["stages"][1]["cards"].empty());
}

TEST(Overview, StagesAreCapped) {
    Overview o;
    for (size_t i = 0; i < OVERVIEW_MAX_STAGES + 5; ++i) o.take("cuelark/s" + std::to_string(i) + "/host", "{}");
    EXPECT_EQ(o.json()["stages"].size(), OVERVIEW_MAX_STAGES);
}
