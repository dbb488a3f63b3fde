// The Shure backend against the rig simulator: fake units on addresses of lo inside the
// test's private network namespace, found by the configured sweep and by SLP, followed
// through an RF dropout, a unit going silent and a reboot.
#include <arpa/inet.h>
#include <ifaddrs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "backends/record_json.h"
#include "backends/shure_client.h"
#include "common/clock.h"
#include "common/settings_file.h"
#include "sim/rig.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/wait.h"


namespace {

using backends::device_map_json;

// Runs one long test that builds a simulated rig of five units, lets a ShureClient discover and
// poll it, and compares the client's status map, rendered as JSON, with values that follow from
// the rig's configuration. The steps share one rig and one client, so their order matters: the
// full picture first, then the cache file and the flash commands, then the three disturbances and
// the recovery, with the shutdown last. The waiting lambdas refresh the snapshot s on every try,
// and the checks after a wait read the snapshot that ended it.
const std::string HOST = "10.77.0.1";
const std::string AD4D = "10.77.0.11", ULXD = "10.77.0.12", SLXD = "10.77.0.13", P10T = "10.77.0.14", SBC = "10.77.0.15";
const std::string CID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

std::vector<std::string> _addresses(bool& only_loopback) {
    std::vector<std::string> out;
    only_loopback = true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (std::string(i->ifa_name) != "lo") only_loopback = false;
        // getifaddrs lists an interface once per address and may give an entry with no address at
        // all, hence the null test before the family is read.
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            char buf[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
            out.push_back(buf);
        }
    }
    ::freeifaddrs(list);
    return out;
}

// The predicate is tried again about every 100 ms, so it may have side effects: several callers
// refetch the status inside it.
template <typename Pred>
bool _wait_for(Pred pred, double limit_s) {
    return support::wait_seconds(pred, limit_s, std::chrono::milliseconds(100));
}

// Matches the whole command text, not a part of it. The list is copied first, so both iterators
// belong to one unchanging vector.
bool _seen(sim::ShureUnit* unit, const std::string& command) {
    auto seen = unit->commands_seen();
    return std::find(seen.begin(), seen.end(), command) != seen.end();
}

// The units differ on purpose-relevant points: the ULXD gives no device_id, so its device_name
// must serve as one; the P10T stays out of SLP and is reachable only by its configured address;
// the charger has eight bays, two more than the client will show.
sim::RigConfig _rig() {
    Json j = Json::parse(R"({
      "slp_interface": "10.77.0.1",
      "units": [
        {"ip": "10.77.0.11", "model": "AD4D", "device_name": "Stage Left", "device_id": "Stage Left",
         "cid": "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
         "channels": [{"name": "Vox 1", "frequency_khz": 507150, "rf_dbm": -80, "audio_dbfs": -18,
                       "battery_bars": 4, "runtime_min": 310, "quality": 5, "showlink": 4},
                      {"name": "Vox 2", "frequency_khz": 508150, "rf_dbm": -75, "audio_dbfs": -30,
                       "battery_bars": 255, "runtime_min": 65535, "quality": 3}]},
        {"ip": "10.77.0.12", "model": "ULXD4Q", "device_name": "Band Rack", "slp_model": "ULXD4Q_RX",
         "channels": [{"name": "Keys", "frequency_khz": 509150, "rf_dbm": -75, "audio_dbfs": -10, "antenna": "AX"},
                      {"name": "Guitar", "frequency_khz": 510150, "rf_dbm": -75, "audio_dbfs": -10, "antenna": "XB"},
                      {"name": "Bass", "frequency_khz": 511150, "rf_dbm": -90, "audio_dbfs": -40, "antenna": "AX"}]},
        {"ip": "10.77.0.13", "model": "SLXD4", "device_name": "Host Mic",
         "channels": [{"name": "Host", "frequency_khz": 513150, "rf_dbm": -85, "audio_dbfs": -30, "battery_bars": 3,
                       "runtime_min": 120}]},
        {"ip": "10.77.0.14", "model": "P10T", "device_id": "IEM Rack", "slp": false,
         "channels": [{"name": "Drums", "frequency_khz": 561400, "tx_power_mw": 50},
                      {"name": "Sax", "frequency_khz": 562400, "rf_mute": true, "tx_power_mw": 10}]},
        {"ip": "10.77.0.15", "model": "SBC220", "device_id": "Charger 3UP",
         "bays": [{"charge": 80}, {"detected": false}, {"charge": 100, "state": "CHARGED", "time_to_full": 0},
                  {}, {}, {}, {}, {}]}
      ]})");
    std::string error;
    return sim::rig_from_json(j, error);
}

TEST(ShureRig, FollowsTheRigThroughTrouble) {
    bool only_loopback = false;
    auto present = _addresses(only_loopback);
    if (!only_loopback) GTEST_SKIP() << "needs a private network namespace with only lo";
    // An address already on lo is accepted as it is; only a missing one is added.
    for (const auto& ip : {HOST, AD4D, ULXD, SLXD, P10T, SBC})
        if (std::find(present.begin(), present.end(), ip) == present.end() && !support::add_loopback_address(ip))
            GTEST_SKIP() << "cannot add " << ip << " to lo";

    sim::Rig rig(_rig());
    std::string error;
    ASSERT_TRUE(rig.start(error)) << error;

    // Locals are destroyed in reverse order, so the folder holding the cache file outlives the
    // client that writes to it.
    support::TempDir dir;
    backends::ShureOptions options;
    // The range covers .11, .12 and .13, which are the AD4D, the ULXD and the SLXD.
    options.ips_configured = {"10.77.0.11-13", "10.77.0.14"};   // the charger is found by SLP alone
    options.cache_file = dir.path() / "devices_cache.json";
    options.own_addresses = std::vector<std::string>{HOST};
    options.silence_limit_s = 4.5;   // above the charger's 4-s poll, the slowest cadence here
    backends::ShureClient client(options);
    client.start_polling();

    Json s;
    // Besides being online, the units must have delivered fields such as showlink, tx_power and
    // antenna, or the exact checks below could read a half-filled record. The charger needs only
    // six or more bays here; that it stops at six is checked separately.
    auto all_up = [&] {
        s = device_map_json(client.get_status());
        // contains must come first: indexing a missing address would insert null, and get<bool> on
        // null throws.
        for (const auto& ip : {AD4D, ULXD, SLXD, P10T, SBC})
            if (!s.contains(ip) || !s[ip]["online"].get<bool>() || s[ip]["channels"].empty()) return false;
        return s[AD4D]["channels"]["1"]["name"] == "Vox 1" && s[AD4D]["channels"]["1"].contains("showlink") &&
               s[P10T]["channels"]["2"].contains("tx_power") && s[SBC]["channels"].size() >= 6 &&
               s[ULXD]["channels"]["3"].contains("antenna") && s[SLXD]["channels"]["1"]["battery_runtime"] == 120;
    };
    ASSERT_TRUE(_wait_for(all_up, 30)) << common::dump_json(s);

    // A reference into s, so it may be read only until the next wait assigns s anew.
    const Json& vox1 = s[AD4D]["channels"]["1"];
    EXPECT_EQ(s[AD4D]["model"], "AD4D");
    EXPECT_EQ(s[AD4D]["device_id"], "Stage Left");
    // The rig was configured with this cid in lower case; the client reports it in upper case.
    EXPECT_EQ(s[AD4D]["cid"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(vox1["frequency"], "507.150 MHz");
    EXPECT_EQ(vox1["rf_dbm"], -80);
    EXPECT_EQ(vox1["rf_level"], 60);
    // Audio follows 2 * (dBFS + 50): -18 gives 64, -30 gives 40 and -10 gives 80.
    EXPECT_EQ(vox1["audio_level"], 64);
    EXPECT_EQ(vox1["q_level"], 5);
    EXPECT_EQ(vox1["battery"], 4);
    EXPECT_EQ(vox1["battery_runtime"], 310);
    EXPECT_EQ(vox1["showlink"], 4);
    EXPECT_EQ(vox1["interference"], false);
    // Channel 2 was set to 255 bars and 65535 minutes, which must come out as unknown and not as
    // numbers.
    EXPECT_EQ(s[AD4D]["channels"]["2"]["battery"], "N/A");
    EXPECT_EQ(s[AD4D]["channels"]["2"]["battery_runtime"], "N/A");
    // No showlink was configured for this channel. Indexing a non-const Json yields null for an
    // absent key, so this holds whether the field is null or left out.
    EXPECT_EQ(s[AD4D]["channels"]["2"]["showlink"], nullptr);

    EXPECT_EQ(s[ULXD]["device_id"], "Band Rack");
    EXPECT_EQ(s[ULXD]["channels"]["1"]["antenna"], "AX");
    EXPECT_EQ(s[ULXD]["channels"]["2"]["antenna"], "XB");
    EXPECT_EQ(s[ULXD]["channels"]["2"]["name"], "Guitar");
    EXPECT_EQ(s[ULXD]["channels"]["2"]["rf_level"], 80);
    EXPECT_EQ(s[ULXD]["channels"]["2"]["audio_level"], 80);
    EXPECT_EQ(s[ULXD]["channels"]["3"]["rf_level"], 20);
    EXPECT_EQ(s[ULXD]["channels"]["1"]["q_level"], "N/A");

    EXPECT_EQ(s[SLXD]["channels"]["1"]["rf_level"], 40);
    EXPECT_EQ(s[SLXD]["channels"]["1"]["audio_level"], 40);
    EXPECT_EQ(s[SLXD]["channels"]["1"]["frequency"], "513.150 MHz");
    EXPECT_EQ(s[SLXD]["channels"]["1"]["battery"], 3);

    // Configured as a single address: a placeholder until the unit named its model.
    EXPECT_EQ(s[P10T]["model"], "P10T");
    EXPECT_EQ(s[P10T]["device_id"], "IEM Rack");
    const Json& drums = s[P10T]["channels"]["1"];
    const Json& sax = s[P10T]["channels"]["2"];
    EXPECT_EQ(drums["iem"], true);
    EXPECT_EQ(drums["on_air"], true);
    // A transmitter has no received signal to measure: its level is 100 on air and 0 when muted,
    // as for Sax below.
    EXPECT_EQ(drums["rf_level"], 100);
    EXPECT_EQ(drums["tx_power"], "50 mW");
    EXPECT_EQ(drums["frequency"], "561.400 MHz");
    EXPECT_EQ(sax["on_air"], false);
    EXPECT_EQ(sax["rf_level"], 0);
    EXPECT_EQ(sax["tx_power"], "10 mW");

    // Found by SLP only, with its bay count locked at 6: bays 7 and 8 never show.
    EXPECT_EQ(s[SBC]["model"], "SBC220");
    EXPECT_EQ(s[SBC]["channels"].size(), 6u);
    EXPECT_EQ(s[SBC]["channels"]["1"]["name"], "Bay 1");
    EXPECT_EQ(s[SBC]["channels"]["1"]["charge_percent"], 80);
    EXPECT_EQ(s[SBC]["channels"]["2"]["name"], "Bay 2 (Empty)");
    // An empty bay keeps its place in the map and is only marked offline, so the bay numbers do
    // not shift.
    EXPECT_EQ(s[SBC]["channels"]["2"]["online"], false);
    EXPECT_EQ(s[SBC]["channels"]["3"]["charge_status"], "CHARGED");

    Json cache = common::read_settings(options.cache_file);
    ASSERT_TRUE(cache.is_object()) << "the first round writes the cache";
    EXPECT_EQ(cache[SBC]["num_bays"], 6);
    EXPECT_EQ(cache[SBC]["num_bays_locked"], true);
    EXPECT_TRUE(cache.contains(P10T));

    // Identify flashes the channel and the unit, then switches both off again.
    EXPECT_TRUE(client.identify(AD4D, 2, 1.0));
    EXPECT_FALSE(client.identify("10.77.0.99", 1));
    sim::ShureUnit* ad4d = rig.unit(AD4D);
    EXPECT_TRUE(_wait_for([&] { return _seen(ad4d, "SET 2 FLASH ON") && _seen(ad4d, "SET 0 FLASH ON"); }, 3));
    EXPECT_TRUE(_wait_for([&] { return _seen(ad4d, "SET 2 FLASH OFF") && _seen(ad4d, "SET 0 FLASH OFF"); }, 5));
    EXPECT_EQ(device_map_json(client.get_status())[AD4D]["channels"].size(), 2u) << "the unit's REP 0 FLASH echo is no channel";

    // Trouble on three units at once: a dropout, a unit gone silent, a reboot.
    rig.unit(ULXD)->rf_dropout(2, 4);
    rig.unit(SLXD)->go_silent(7);
    ad4d->reboot(3);
    // Each flag stays set once its state was seen, because the states are temporary and need not
    // show up in the same snapshot.
    bool dropout = false, silent_offline = false, reboot_offline = false;
    // The result of the wait is ignored; the three checks after it tell which of the states never
    // appeared.
    _wait_for([&] {
        s = device_map_json(client.get_status());
        const Json& guitar = s[ULXD]["channels"]["2"];
        // Channel 1 must still read 80, which shows that the dropout stayed on channel 2 and did
        // not take the whole unit down.
        if (guitar["antenna"] == "XX" && guitar["rf_level"] == 0 && s[ULXD]["channels"]["1"]["rf_level"] == 80) dropout = true;
        const Json& host = s[SLXD]["channels"]["1"];
        if (s[SLXD]["online"] == false && host["online"] == false && host["rf_level"] == 0 && host["audio_level"] == 0 &&
            host["q_level"] == "N/A")
            silent_offline = true;
        if (s[AD4D]["online"] == false && s[AD4D]["channels"]["1"]["rf_level"] == 0 && s[AD4D]["channels"]["1"]["q_level"] == "N/A")
            reboot_offline = true;
        return dropout && silent_offline && reboot_offline;
    }, 12);
    EXPECT_TRUE(dropout);
    EXPECT_TRUE(silent_offline);
    EXPECT_TRUE(reboot_offline);

    // Recovery means the original readings are back, not just the online flag: 80, 40 and 60 are
    // the levels checked before the trouble.
    auto recovered = [&] {
        s = device_map_json(client.get_status());
        return s[ULXD]["channels"]["2"]["antenna"] == "XB" && s[ULXD]["channels"]["2"]["rf_level"] == 80 &&
               s[SLXD]["online"] == true && s[SLXD]["channels"]["1"]["rf_level"] == 40 && s[AD4D]["online"] == true &&
               s[AD4D]["channels"]["1"]["rf_level"] == 60;
    };
    EXPECT_TRUE(_wait_for(recovered, 20)) << common::dump_json(s);
    EXPECT_EQ(s[AD4D]["channels"]["1"]["name"], "Vox 1");
    EXPECT_GE(ad4d->sessions(), 1);

    // The bound is shorter than the charger's 4-s poll, so a stop that waited out a full poll
    // interval could exceed it.
    const double before = common::now_monotonic();
    client.stop_polling();
    EXPECT_LT(common::now_monotonic() - before, 3.0);
    EXPECT_FALSE(client.identify(AD4D, 1));
    // The unit may notice the closed connection a little after stop_polling returns, so its
    // session count is polled and not read once.
    EXPECT_TRUE(_wait_for([&] { return ad4d->sessions() == 0; }, 3));
}

}  // namespace
