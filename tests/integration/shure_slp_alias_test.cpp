// SLP discovery on a host whose network card carries two addresses (an alias for a second
// show subnet): the probe still joins the group, asks, and learns a unit's cid.
#include <gtest/gtest.h>

#include "backends/record_json.h"
#include "backends/shure_client.h"
#include "sim/slp_responder.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

const std::string HOST = "10.79.0.1", ALIAS = "10.79.1.1", UNIT = "10.79.1.20";
const std::string CID = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

}  // namespace

TEST(ShureSlp, ProbesAndLearnsTheCidWithTwoAddressesOnOneInterface) {
    if (!support::in_private_namespace()) GTEST_SKIP() << "needs a private network namespace with only lo";
    for (const auto& ip : {HOST, ALIAS, UNIT})
        if (!support::add_loopback_address(ip)) GTEST_SKIP() << "cannot add " << ip << " to lo";

    sim::SlpResponder responder(HOST, [] { return std::vector<sim::SlpUnit>{{UNIT, "ULXD4D", "Rack 2", CID}}; });
    std::string error;
    ASSERT_TRUE(responder.start(error)) << error;

    support::TempDir dir;
    backends::ShureOptions options;
    options.ips_configured = {"10.79.0.250"};   // nothing there: the unit is found by SLP alone
    options.cache_file = dir.path() / "devices_cache.json";
    options.own_addresses = std::vector<std::string>{HOST, ALIAS};   // both on lo
    backends::ShureClient client(options);
    client.scan_subnet();

    auto devices = client.snapshot();
    const backends::Device* unit = devices->find(UNIT);
    ASSERT_TRUE(unit) << common::dump_json(backends::device_map_json(*devices));
    EXPECT_EQ(unit->model, "ULXD4D");
    EXPECT_EQ(unit->cid, "6FA459EA-EE8A-3CA4-894E-DB77E160355E");
}
