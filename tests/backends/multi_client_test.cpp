/*
 * Checks how MultiClient makes several backends act as one: it merges their maps, passes identify
 * to an owner of the address, adds up purges and lists health. StubBackend stands for each member,
 * with answers and failures set through its public fields and counters that show which member was
 * asked. The order of the members matters throughout: in the merged map the last one wins, while
 * identify starts with the first.
 */
#include "backends/multi_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "backends/record_json.h"

namespace backends {
namespace {

// A backend whose answers the test sets; it counts what it was asked.
class StubBackend : public Backend {
public:
    explicit StubBackend(Json map) : map_(std::move(map)) {}
    Snapshot snapshot() override {
        if (fail_status) throw std::runtime_error("status broke");
        return std::make_shared<const DeviceMap>(device_map_from_json(map_));
    }
    bool identify(const std::string& ip, std::optional<int> channel) override {
        // Counted before the possible throw, so a failed attempt counts as well; start_polling and
        // stop_polling do the same.
        ++identified;
        last_channel = channel;
        if (fail_identify) throw std::runtime_error("identify broke");
        return identify_answer;
    }
    void start_polling() override {
        ++started;
        if (fail_start) throw std::runtime_error("no network");
    }
    void stop_polling() override {
        ++stopped;
        // Throws on every call, so each test that stops a member also shows that the error does
        // not get out of MultiClient.
        throw std::runtime_error("ignored");
    }
    int purge_offline() override {
        if (fail_purge) throw std::runtime_error("purge broke");
        return purge_count;
    }
    std::optional<Json> health() override {
        if (fail_health) throw std::runtime_error(std::string(100, 'e'));
        return health_record;
    }

    Json map_;
    bool fail_status = false, fail_identify = false, fail_start = false, fail_purge = false, fail_health = false;
    bool identify_answer = true;
    int purge_count = 0;
    // While this is empty, MultiClient has to make up the member's health entry itself.
    std::optional<Json> health_record;
    std::atomic<int> identified{0}, started{0}, stopped{0};
    std::optional<int> last_channel;
};

Json map_of(std::initializer_list<std::pair<const char*, const char*>> devices) {
    Json m = Json::object();
    for (auto [ip, model] : devices) m[ip] = {{"ip", ip}, {"model", model}};
    return m;
}

TEST(MultiClient, LaterBackendWinsTheMapEarlierOwnerGetsIdentify) {
    auto a = std::make_shared<StubBackend>(map_of({{"10.0.0.1", "AD4D"}, {"10.0.0.2", "ULXD4Q"}}));
    auto b = std::make_shared<StubBackend>(map_of({{"10.0.0.2", "EW-DX"}, {"10.0.0.3", "EM G3"}}));
    // A member without a backend is accepted and adds nothing to the map.
    MultiClient multi({{"ShureClient", a}, {"SennheiserClient", b}, {"Absent", nullptr}});
    Json merged = device_map_json(multi.get_status());
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged["10.0.0.2"]["model"], "EW-DX");

    EXPECT_TRUE(multi.identify("10.0.0.2", 2));
    // Both members know 10.0.0.2. The map shows the entry of b, yet a is asked, and b is left
    // alone because a answered.
    EXPECT_EQ(a->identified, 1);
    EXPECT_EQ(b->identified, 0);
    EXPECT_EQ(a->last_channel, 2);
    EXPECT_TRUE(multi.identify("10.0.0.3", std::nullopt));   // the whole unit
    EXPECT_EQ(b->identified, 1);
    EXPECT_EQ(b->last_channel, std::nullopt);
    EXPECT_FALSE(multi.identify("10.9.9.9", 1));

    b->identify_answer = false;
    // The only owner answers false, and that answer is passed on.
    EXPECT_FALSE(multi.identify("10.0.0.3", 1));
}

TEST(MultiClient, FailingMemberIsSkipped) {
    auto a = std::make_shared<StubBackend>(map_of({{"10.0.0.2", "AD4D"}}));
    auto b = std::make_shared<StubBackend>(map_of({{"10.0.0.2", "EW-DX"}, {"10.0.0.3", "X"}}));
    MultiClient multi({{"ShureClient", a}, {"SennheiserClient", b}});
    a->fail_identify = true;
    EXPECT_TRUE(multi.identify("10.0.0.2", 1));   // moves on to the next owner
    EXPECT_EQ(b->identified, 1);
    b->fail_status = true;
    EXPECT_EQ(device_map_json(multi.get_status()), device_map_json(device_map_from_json(map_of({{"10.0.0.2", "AD4D"}}))));

    a->fail_start = true;
    multi.start_polling();
    EXPECT_EQ(a->started, 1);
    // The start of a threw, and b was still started after it.
    EXPECT_EQ(b->started, 1);
    multi.stop_polling();   // errors ignored
    EXPECT_EQ(b->stopped, 1);
}

TEST(MultiClient, PurgeSumsEveryMember) {
    auto a = std::make_shared<StubBackend>(Json::object());
    auto b = std::make_shared<StubBackend>(Json::object());
    auto c = std::make_shared<StubBackend>(Json::object());
    a->purge_count = 2;
    b->fail_purge = true;
    c->purge_count = 3;
    MultiClient multi({{"ShureClient", a}, {"SennheiserClient", b}, {"SennheiserG3Client", c}});
    // 2 + 3; the member that throws counts as nothing and does not stop the sum.
    EXPECT_EQ(multi.purge_offline(), 5);
}

TEST(MultiClient, HealthListDescribesEveryMember) {
    auto shure = std::make_shared<StubBackend>(map_of({{"10.0.0.1", "AD4D"}, {"10.0.0.2", "AD4D"}}));
    auto senn = std::make_shared<StubBackend>(Json::object());
    senn->health_record = Json{{"name", "Sennheiser"}, {"configured", false}, {"connected", 0}, {"devices", 0}};
    auto g3 = std::make_shared<StubBackend>(Json::object());
    g3->fail_health = true;
    MultiClient multi({{"ShureClient", shure}, {"SennheiserClient", senn}, {"SennheiserG3Client", g3}});
    // The first member has no record of its own, so its entry is built from its name without
    // Client and its two devices. The second record is passed on as it is. The third fails with
    // 100 letters, of which 80 are kept.
    EXPECT_EQ(common::dump_json(multi.backend_status()),
              R"([{"name": "Shure", "configured": true, "connected": 2, "devices": 2}, )"
              R"({"name": "Sennheiser", "configured": false, "connected": 0, "devices": 0}, )"
              R"({"name": "SennheiserG3", "error": ")" + std::string(80, 'e') + R"("}])");
}

TEST(MultiClient, ReplaceKeepsThePlace) {
    auto shure = std::make_shared<StubBackend>(map_of({{"10.0.0.1", "A"}}));
    auto senn = std::make_shared<StubBackend>(map_of({{"10.0.0.1", "B"}}));
    senn->health_record = Json{{"name", "Sennheiser"}};
    auto g3 = std::make_shared<StubBackend>(map_of({{"10.0.0.1", "C"}}));
    MultiClient multi({{"ShureClient", shure}, {"SennheiserClient", senn}});
    multi.replace_backend("SennheiserG3", NamedBackend{"SennheiserG3Client", g3});   // no such name: appended
    // The appended member is last, so its model C wins the address that all three share.
    EXPECT_EQ(device_map_json(multi.get_status())["10.0.0.1"]["model"], "C");

    auto senn2 = std::make_shared<StubBackend>(map_of({{"10.0.0.1", "B2"}, {"10.0.0.4", "B2"}}));
    senn2->health_record = Json{{"name", "Sennheiser"}};
    EXPECT_TRUE(multi.replace_backend("Sennheiser", NamedBackend{"SennheiserClient", senn2}));
    // The old member was stopped, and the error its stop throws did not prevent the exchange.
    EXPECT_EQ(senn->stopped, 1);
    Json merged = device_map_json(multi.get_status());
    // Had the new member been put at the end instead of in the old place, B2 would win here.
    EXPECT_EQ(merged["10.0.0.1"]["model"], "C");    // still before the G3 member
    EXPECT_EQ(merged["10.0.0.4"]["model"], "B2");

    EXPECT_TRUE(multi.replace_backend("Sennheiser", std::nullopt));
    EXPECT_EQ(multi.backend_status().size(), 2u);
    EXPECT_FALSE(multi.get_status().contains("10.0.0.4"));
}

}  // namespace
}  // namespace backends
