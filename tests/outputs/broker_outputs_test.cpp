// The outputs against a real Mosquitto broker and a real UDP listener, both on loopback in the
// test's own namespace: retained card states, meters, alerts as they open and close, the
// host's health and goodbye, a broker restart survived with the retained state sent again, a
// login the broker refuses, OSC values as they change, and nothing opened while nothing is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/net.h"
#include "console/osc.h"
#include "outputs/output_rig.h"
#include "outputs/outputs.h"
#include "support/broker.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace outputs;
using namespace std::chrono_literals;

namespace {

struct MemoryCredentials : ::testing::Environment {
    void SetUp() override { setenv("CUELARK_CREDENTIALS", "memory", 1); }
};
const auto* const memory_credentials = ::testing::AddGlobalTestEnvironment(new MemoryCredentials);

const char* const LEAD = "cuelark/north/card/10.0.0.1:1";
const char* const GUITAR = "cuelark/north/card/10.0.0.1:2";

// What the outputs read, changed by the test while they run.
struct Rig {
    std::mutex mutex;
    backends::Snapshot map = test_rig::two_cards_and_a_bay();
    std::vector<show::Alert> alerts;

    OutputSources sources() {
        return {[this] {
                    std::lock_guard lock(mutex);
                    return map;
                },
                [] { return Json::object(); },
                [this] {
                    std::lock_guard lock(mutex);
                    return alerts;
                },
                [] { return Json{{"version", "test"}, {"label", "North FOH"}, {"url", "http://10.0.0.10:1176/"}}; }};
    }
};

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool wait_state(Outputs& out, const char* key, const std::string& value, std::chrono::milliseconds limit = 10s) {
    return support::wait_until([&] { return out.state().value(key, "") == value; }, limit);
}

// The first login error the outputs show, or "" when none came within ten seconds.
std::string wait_error(Outputs& out) {
    std::string error;
    support::wait_until([&] { return !(error = out.state().value("mqtt_error", "")).empty(); }, 10s);
    return error;
}

OutputSettings broker_at(uint16_t port, const char* user, const char* pass) {
    OutputSettings s;
    s.mqtt.host = "127.0.0.1";
    s.mqtt.port = port;
    s.mqtt.user = user;
    s.mqtt.password = pass;
    s.mqtt.stage = "north";
    s.mqtt.meter_hz = 5;
    return s;
}

bool has(const std::map<std::string, std::string>& last, const std::string& topic, const std::string& part) {
    auto it = last.find(topic);
    return it != last.end() && it->second.find(part) != std::string::npos;
}

}  // namespace

TEST(BrokerOutputs, NothingIsOpenedWithoutATarget) {
    support::TempDir dir;
    Rig rig;
    Outputs out(dir.path(), rig.sources());
    const size_t before = open_descriptors();
    out.start();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(out.state(), (Json{{"mqtt", "off"}, {"mqtt_error", ""}, {"osc", "off"}}));
}

TEST(BrokerOutputs, PublishesCardsAlertsAndHealthAndSurvivesABrokerRestart) {
    support::BrokerProcess broker(0, "foh", "pw");
    ASSERT_TRUE(broker.start()) << "needs Debian's mosquitto";
    support::TempDir dir;
    Rig rig;
    Outputs out(dir.path(), rig.sources());
    out.start();
    ASSERT_TRUE(out.configure(broker_at(broker.port(), "foh", "pw")));
    ASSERT_TRUE(wait_state(out, "mqtt", "connected"));

    support::Subscriber sub(broker.port(), "cuelark/#", "foh", "pw");
    ASSERT_TRUE(sub.wait_for([](const auto& last, const auto&) {
        return has(last, LEAD, R"("name": "Lead")") && has(last, GUITAR, R"("online": false)") &&
               has(last, "cuelark/north/host", R"("online": true)") && has(last, "cuelark/north/meters", R"("rf": 80)") &&
               has(last, "cuelark/north/alerts", R"("alerts": [])");
    })) << "retained cards, host and meters";
    EXPECT_TRUE(sub.wait_topic("cuelark/north/host", {R"("label": "North FOH")", R"("cards": 2)"}));
    // The meters close a pass, so the charger bay would have come before them.
    EXPECT_TRUE(sub.wait_for([](const auto& last, const auto&) {
        for (const auto& [topic, payload] : last)
            if (topic.find("10.0.0.2") != std::string::npos) return false;
        return true;
    }, 1s));

    show::Alert a;
    a.id = 3, a.card = "10.0.0.1:1", a.label = "Lead", a.kind = "batt", a.text = "low battery", a.opened = 1;
    {
        std::lock_guard lock(rig.mutex);
        rig.alerts = {a};
    }
    EXPECT_TRUE(sub.wait_topic("cuelark/north/alert", {R"("type": "open")", R"("kind": "batt")"}));
    EXPECT_TRUE(sub.wait_topic(LEAD, {R"("flags": ["batt"])"}));
    {
        std::lock_guard lock(rig.mutex);
        rig.alerts.clear();
    }
    EXPECT_TRUE(sub.wait_topic("cuelark/north/alert", {R"("type": "clear")", R"("id": 3)"}));

    // The broker goes (and forgets what was retained); the lead's RF falls meanwhile.
    broker.stop();
    ASSERT_TRUE(wait_state(out, "mqtt", "connecting"));
    {
        std::lock_guard lock(rig.mutex);
        rig.map = test_rig::two_cards_and_a_bay(12);
    }
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(wait_state(out, "mqtt", "connected", 40s));   // the reconnect pause grows to 30 s at most
    support::Subscriber after(broker.port(), "cuelark/#", "foh", "pw");
    EXPECT_TRUE(after.wait_for([](const auto& last, const auto&) {
        return has(last, LEAD, R"("rf": 12)") && has(last, GUITAR, R"("name": "Guitar")") &&
               has(last, "cuelark/north/host", R"("online": true)") && has(last, "cuelark/north/alerts", "[]");
    })) << "everything retained is sent again";

    // A card that goes is removed from the broker; a clean stop says the host is offline.
    {
        std::lock_guard lock(rig.mutex);
        auto map = std::make_shared<backends::DeviceMap>(*rig.map);
        auto rx = std::make_shared<backends::Device>(*map->devices[0]);
        rx->channels.pop_back();
        map->devices[0] = rx;
        rig.map = map;
    }
    EXPECT_TRUE(after.wait_for([](const auto& last, const auto&) { return last.contains(GUITAR) && last.at(GUITAR).empty(); }));
    out.stop();
    EXPECT_TRUE(after.wait_topic("cuelark/north/host", {R"("online": false)"}));
}

TEST(BrokerOutputs, RefusedLoginIsShownAndRetried) {
    support::BrokerProcess broker(0, "foh", "pw");
    ASSERT_TRUE(broker.start()) << "needs Debian's mosquitto";
    support::TempDir dir;
    Rig rig;
    Outputs out(dir.path(), rig.sources());
    out.start();
    out.configure(broker_at(broker.port(), "foh", "wrong"));
    const std::string error = wait_error(out);
    EXPECT_NE(error.find("Connection Refused"), std::string::npos) << error;
    EXPECT_EQ(out.state()["mqtt"], "connecting");
    EXPECT_EQ(error.find("wrong"), std::string::npos);
}

TEST(OscOutputs, ValuesReachAListenerAndChangesFollow) {
    std::error_code ec;
    common::Fd listener = common::open_udp("127.0.0.1", 0, {}, ec);
    ASSERT_TRUE(listener.valid()) << ec.message();
    support::TempDir dir;
    Rig rig;
    Outputs out(dir.path(), rig.sources());
    out.start();
    OutputSettings s;
    s.osc = {"127.0.0.1", common::bound_port(listener.get())};
    out.configure(s);

    // The next message for address within the limit.
    auto next = [&](const std::string& address, std::chrono::milliseconds limit) -> std::optional<console::OscMessage> {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            common::Datagram d;
            if (common::receive_datagram(listener.get(), d, 2048, 200ms) != common::Received::datagram) continue;
            auto m = console::decode_osc(d.bytes);
            if (m && m->address == address) return m;
        }
        return std::nullopt;
    };
    auto name = next("/cuelark/card/10.0.0.1:1/name", 5s);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->args, std::vector<console::OscArg>{std::string("Lead")});
    auto mute = next("/cuelark/card/10.0.0.1:2/mute", 5s);
    ASSERT_TRUE(mute);
    EXPECT_EQ(mute->args, std::vector<console::OscArg>{int32_t(1)});
    {
        std::lock_guard lock(rig.mutex);
        rig.map = test_rig::two_cards_and_a_bay(33);
    }
    auto rf = next("/cuelark/card/10.0.0.1:1/rf", 5s);
    ASSERT_TRUE(rf);
    EXPECT_EQ(rf->args, std::vector<console::OscArg>{int32_t(33)});
    EXPECT_EQ(out.state()["osc"], "sending");
}

// A broker whose certificate no system authority signed (an impostor on the show network, say)
// gets no connection and so never the login: TLS is never given up for the clear.
TEST(BrokerOutputs, TlsRefusesABrokerItCannotTrust) {
    support::TempDir keys;
    const auto cert = keys.path() / "cert.pem", key = keys.path() / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" +
                            key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "needs openssl";
    namespace fs = std::filesystem;
    fs::permissions(keys.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(key, fs::perms::owner_read | fs::perms::others_read);
    support::BrokerProcess broker(0, "foh", "pw", "certfile " + cert.string() + "\nkeyfile " + key.string() + "\n");
    ASSERT_TRUE(broker.start()) << "needs Debian's mosquitto";

    support::TempDir dir;
    Rig rig;
    Outputs out(dir.path(), rig.sources());
    out.start();
    OutputSettings s = broker_at(broker.port(), "foh", "pw");
    s.mqtt.tls = true;
    out.configure(s);
    const std::string error = wait_error(out);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(out.state()["mqtt"], "connecting");
}
