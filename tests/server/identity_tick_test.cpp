// The live tick remembers live units, and never the demo's.
#include <gtest/gtest.h>

#include "common/settings_file.h"
#include "server/fixed_backend.h"
#include "support/temp_dir.h"

namespace {

// The device_id "Stage Left" and the ip are the two values that the expected identity file at the
// end is built from.
const char* const RIG = R"({
 "10.77.0.11": {"ip": "10.77.0.11", "model": "AD4D", "device_id": "Stage Left", "online": true, "channels": {
   "1": {"name": "Vox 1", "online": true}}}})";

TEST(IdentityTick, LiveUnitsAreRememberedAndDemoUnitsNever) {
    support::TempDir dir;
    auto state = testing_server::live_state(dir.path(), Json::parse(RIG));
    const auto file = dir.path() / "identity.json";
    state->live().demo = true;
    // Two ticks, so a write that waited for a second look at the demo would show up too.
    state->live().tick(1000);
    state->live().tick(1001);
    EXPECT_FALSE(std::filesystem::exists(file)) << "the demo's units share ids with real ones";
    state->live().demo = false;
    state->live().tick(1002);
    // The key is "did:" followed by the device_id, and the value is the unit's address.
    EXPECT_EQ(common::read_settings(file), Json({{"did:Stage Left", "10.77.0.11"}}));
}

}  // namespace
