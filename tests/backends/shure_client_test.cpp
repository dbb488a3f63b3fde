// ShureClient without the network: the cache it starts from, what it publishes, identify
// before polling, and purge. Nothing here starts polling or a discovery round.
#include "backends/shure_client.h"

#include <gtest/gtest.h>

#include "backends/record_json.h"
#include "common/settings_file.h"
#include "support/temp_dir.h"

namespace backends {
namespace {

ShureOptions options_in(const support::TempDir& dir) {
    ShureOptions o;
    o.cache_file = dir.path() / "devices_cache.json";
    return o;
}

TEST(ShureClientCache, StartsFromTheCacheOffline) {
    support::TempDir dir;
    support::write_text(dir.path() / "devices_cache.json",
                        R"({"10.0.0.5": {"model": "AD4D", "device_id": "Stage L"}, "10.0.0.6": {"model": "ADTQ"}})");
    ShureClient client(options_in(dir));
    DeviceMap status = client.get_status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(common::dump_json(device_json(*status.find("10.0.0.5"))),
              R"({"ip": "10.0.0.5", "model": "AD4D", "device_id": "Stage L", "online": false, "channels": {}, "cid": ""})");
    EXPECT_FALSE(client.identify("10.0.0.5", 1));   // no connection before start_polling

    // A snapshot stays as it was taken while the backend moves on.
    Snapshot before = client.snapshot();
    client.merge_found_devices({{"10.0.0.5", {{"ip", "10.0.0.5"}, {"model", "AD4D"}, {"device_id", "Stage R"}}}});
    EXPECT_EQ(before->find("10.0.0.5")->device_id, "Stage L");
    EXPECT_EQ(client.snapshot()->find("10.0.0.5")->device_id, "Stage R");
}

TEST(ShureClientCache, DamagedOrMissingCacheMeansNoDevices) {
    support::TempDir dir;
    EXPECT_TRUE(ShureClient(options_in(dir)).get_status().empty());
    support::write_text(dir.path() / "devices_cache.json", R"({"10.0.0.5": {"model": "AD)");
    EXPECT_TRUE(ShureClient(options_in(dir)).get_status().empty());
}

TEST(ShureClientPurge, RemovesOfflineDevicesAndRewritesTheCache) {
    support::TempDir dir;
    const auto cache = dir.path() / "devices_cache.json";
    support::write_text(cache, R"({"10.0.0.5": {"model": "AD4D"}, "10.0.0.6": {"model": "ULXD4Q"}})");
    ShureClient client(options_in(dir));
    // 10.0.0.7 offline but one channel live counts as online; 10.0.0.8 is online itself.
    client.merge_found_devices({{"10.0.0.7", {{"ip", "10.0.0.7"}, {"model", "SLXD4"}, {"online", false},
                                              {"channels", {{"1", {{"online", true}}}, {"2", {{"online", false}}}}}}},
                                {"10.0.0.8", {{"ip", "10.0.0.8"}, {"model", "P10T"}, {"online", true}, {"channels", Json::object()}}}});
    EXPECT_EQ(client.purge_offline(), 2);
    EXPECT_EQ(client.get_status().size(), 2u);
    Json saved = common::read_settings(cache);
    EXPECT_FALSE(saved.contains("10.0.0.5"));
    EXPECT_TRUE(saved.contains("10.0.0.7"));

    // Nothing offline left: nothing removed and the file is not rewritten.
    support::write_text(cache, "sentinel");
    EXPECT_EQ(client.purge_offline(), 0);
    EXPECT_EQ(common::read_file(cache), "sentinel");
}

TEST(ShureClientStatus, ChargerBeyondItsBaysIsPruned) {
    support::TempDir dir;
    ShureClient client(options_in(dir));
    client.merge_found_devices({{"10.0.0.9", {{"ip", "10.0.0.9"}, {"model", "SBC220"}, {"num_bays", 4}, {"online", true},
                                              {"channels", {{"4", {{"name", "Bay 4"}}}, {"5", {{"name", "Bay 5"}}}}}}}});
    auto chans = device_json(*client.get_status().find("10.0.0.9"))["channels"];
    EXPECT_TRUE(chans.contains("4"));
    EXPECT_FALSE(chans.contains("5"));
    EXPECT_TRUE(client.save_cache());
    EXPECT_EQ(common::read_settings(dir.path() / "devices_cache.json")["10.0.0.9"]["num_bays"], 4);
}

}  // namespace
}  // namespace backends
