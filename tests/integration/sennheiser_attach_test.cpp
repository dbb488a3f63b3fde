// The Sennheiser backend's attach rule against fake receivers in the test's private network
// namespace: SSC v1 wins over an open HTTPS port, an SSC v2 receiver without a login is only
// listed, and a discovered address that answers neither probe is dropped.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "backends/sennheiser_client.h"
#include "common/net.h"
#include "sim/rig.h"
#include "support/netns.h"


namespace {

using namespace std::chrono_literals;

const std::string BOTH = "10.77.42.21", V2 = "10.77.42.22", NOTHING = "10.77.42.23";

bool has_ip(const Json& list, const std::string& ip) {
    for (const auto& e : list)
        if (e == ip) return true;
    return false;
}

TEST(SennheiserAttach, TheSscV1FirstRule) {
    for (const auto& a : {BOTH, V2, NOTHING})
        if (!support::add_loopback_address(a)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    // mDNS inside the namespace: multicast on lo, the group routed there.
    if (!support::in_private_namespace()) GTEST_SKIP() << "needs a private network namespace";
    bool mdns = support::run_ip({"link", "set", "lo", "multicast", "on"}) &&
                (support::run_ip({"route", "add", "224.0.0.0/4", "dev", "lo"}) || support::run_ip({"route", "show", "224.0.0.0/4"}));
    std::string error;
    sim::Rig rig(sim::rig_from_json(Json::parse(R"({"sennheiser": [
        {"ip": "10.77.42.21", "protocol": "ssc1", "mdns": true, "channels": [{"name": "Lead"}]},
        {"ip": "10.77.42.22", "protocol": "ssc2", "password": "pw", "mdns": false, "channels": [{"name": "Vox"}]}]})"),
                                     error));
    ASSERT_TRUE(rig.start(error)) << error;
    // The SSC v1 receiver also has its HTTPS port open.
    common::Fd https(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto at = common::ipv4_endpoint(BOTH, 443);
    ASSERT_EQ(::bind(https.get(), reinterpret_cast<const sockaddr*>(&*at), sizeof *at), 0);
    ASSERT_EQ(::listen(https.get(), 4), 0);

    backends::SennheiserOptions options;   // no login, no mDNS, nothing configured
    options.mdns = false;
    backends::SennheiserClient client(options);
    client.start_polling();
    client.attach(BOTH, false);
    client.attach(V2, false);
    client.attach(NOTHING, false);

    Json health = *client.health();
    EXPECT_TRUE(has_ip(health["found"], BOTH));
    EXPECT_TRUE(has_ip(health["found"], V2));
    EXPECT_FALSE(has_ip(health["found"], NOTHING));
    EXPECT_EQ(health["needs_pass"], Json::array({V2}));
    EXPECT_EQ(health["connected"], 1);
    EXPECT_EQ(health["has_pass"], false);
    for (int i = 0; i < 50 && !client.snapshot()->contains(BOTH); ++i) std::this_thread::sleep_for(100ms);
    const backends::Device* d = client.snapshot()->find(BOTH);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->model, "Sennheiser (SSC)");
    EXPECT_FALSE(client.snapshot()->contains(V2));
    client.stop_polling();

    // SSC v1 over TCP reads the same tree.
    backends::SennheiserOptions tcp = options;
    tcp.ssc_tcp = true;
    backends::SennheiserClient over_tcp(tcp);
    over_tcp.start_polling();
    over_tcp.attach(BOTH, true);
    auto named = [&] {
        const backends::Device* dev = over_tcp.snapshot()->find(BOTH);
        const backends::Channel* ch = dev ? dev->channel(1) : nullptr;
        return ch && backends::channel_name(*ch) == "Lead" && dev->online;
    };
    for (int i = 0; i < 50 && !named(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(named());
    EXPECT_TRUE(over_tcp.identify(BOTH, 1));
    over_tcp.stop_polling();

    // The mDNS browse finds the receiver that announces itself and attaches it as discovered.
    if (!mdns) GTEST_SKIP() << "multicast cannot be routed on lo here";
    backends::SennheiserClient browsing(options);
    browsing.start_polling();
    browsing.mdns_browse();
    EXPECT_EQ((*browsing.health())["found"], Json::array({BOTH}));
    EXPECT_EQ((*browsing.health())["connected"], 1);
    browsing.stop_polling();
}

}  // namespace
