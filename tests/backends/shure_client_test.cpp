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
    client.merge_found_devices({{"10.0.0.5", "AD4D", "Stage R", std::nullopt, 8, std::nullopt}});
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
    // Which records count as online (a live channel on an offline unit does) is device_online's
    // rule; here every unit is offline, from the cache or a round.
    support::TempDir dir;
    const auto cache = dir.path() / "devices_cache.json";
    support::write_text(cache, R"({"10.0.0.5": {"model": "AD4D"}, "10.0.0.6": {"model": "ULXD4Q"}})");
    ShureClient client(options_in(dir));
    client.merge_found_devices({{"10.0.0.7", "SLXD4", "Host", std::nullopt, 8, std::nullopt}});
    EXPECT_EQ(client.purge_offline(), 3);
    EXPECT_TRUE(client.get_status().empty());
    EXPECT_EQ(common::read_settings(cache), Json::object());

    // Nothing offline left: nothing removed and the file is not rewritten.
    support::write_text(cache, "sentinel");
    EXPECT_EQ(client.purge_offline(), 0);
    EXPECT_EQ(common::read_file(cache), "sentinel");
}

TEST(ShureClientStatus, AFoundChargerKeepsItsBayCount) {
    support::TempDir dir;
    ShureClient client(options_in(dir));
    client.merge_found_devices({{"10.0.0.9", "SBC220", "Charger", std::string(), 4, true}});
    EXPECT_TRUE(client.save_cache());
    Json saved = common::read_settings(dir.path() / "devices_cache.json")["10.0.0.9"];
    EXPECT_EQ(saved["num_bays"], 4);
    EXPECT_EQ(saved["num_bays_locked"], true);
}

}  // namespace
}  // namespace backends
