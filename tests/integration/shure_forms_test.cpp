// Every Shure family against the rig simulator in both of its forms: the documented command
// sets (the default) and the older forms some firmware sends. A card means the same in
// either, and no documented unit is asked a key outside its family's set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "backends/record_json.h"
#include "backends/shure_client.h"
#include "common/clock.h"
#include "sim/rig.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// Runs six simulated units twice on loopback addresses, once per form, and lets one ShureClient
// poll all twelve. The test waits until both sets have delivered their slower values, then holds
// one table of expected cards against both. After that it checks the extra details of the
// documented units, and last the commands those units were sent and refused. Loopback addresses
// have to exist before the rig starts, and the rig has to run before the client polls. The
// snapshot s is shared: the two waiting lambdas refresh it and the checks after them read it.
const std::string HOST = "10.77.60.1";
// These lack the last digit, so DOCUMENTED has the same text as HOST but another use: with unit 1
// appended it becomes 10.77.60.11.
const std::string DOCUMENTED = "10.77.60.1", LEGACY = "10.77.60.2";   // unit address prefixes
enum Unit { AD4Q = 1, ULXD, QLXD, SLXD, P10T, SBC };

std::string _ip(const std::string& prefix, Unit u) { return prefix + std::to_string(u); }

// The same six units in one form or the other: 10.77.60.11-16 documented, .21-26 legacy.
Json _units(const std::string& prefix, bool legacy) {
    // Both forms get the same channels, which is what lets one table judge both. Vox 2 carries 255
    // bars and 65535 minutes, which its card must show as N/A and not as readings.
    Json ch = Json::parse(R"({
      "ad": [{"name": "Vox 1", "frequency_khz": 507150, "rf_dbm": -80, "audio_dbfs": -18, "battery_bars": 4,
              "runtime_min": 310, "quality": 5, "showlink": 4},
             {"name": "Vox 2", "frequency_khz": 508150, "rf_dbm": -75, "audio_dbfs": -30, "battery_bars": 255,
              "runtime_min": 65535, "quality": 3, "interference": true, "tx_muted": true, "encryption_error": true,
              "unregistered": true}],
      "ulxd": [{"name": "Keys", "frequency_khz": 509150, "rf_dbm": -75, "audio_dbfs": -10, "antenna": "AX",
                "battery_bars": 1, "runtime_min": 45, "interference": true},
               {"name": "Guitar", "frequency_khz": 510150, "rf_dbm": -90, "audio_dbfs": -40, "antenna": "XB",
                "rx_muted": true, "encryption_error": true}],
      "qlxd": [{"name": "Lectern", "frequency_khz": 511150, "rf_dbm": -85, "audio_dbfs": -25, "antenna": "XB",
                "interference": true}],
      "slxd": [{"name": "Host", "frequency_khz": 513150, "rf_dbm": -85, "audio_dbfs": -30, "battery_bars": 3,
                "runtime_min": 120}],
      "p10t": [{"name": "Drums", "frequency_khz": 561400, "tx_power_mw": 50},
               {"name": "Sax", "frequency_khz": 562400, "rf_mute": true, "tx_power_mw": 10}]})");
    // The bays differ by form: a full bay is CHARGED with 0 minutes in the older one, FULL with
    // 65529 in the documented one. Error, health and cycles are set for the documented faulted bay
    // alone.
    Json bays = legacy ? Json::parse(R"([{"charge": 80, "time_to_full": 35}, {"detected": false},
                                        {"charge": 100, "bars": 5, "state": "CHARGED", "time_to_full": 0},
                                        {"charge": 12, "state": "ERROR", "time_to_full": 0}])")
                       : Json::parse(R"([{"charge": 80, "time_to_full": 35}, {"detected": false},
                                        {"charge": 100, "bars": 5, "state": "FULL", "time_to_full": 65529},
                                        {"charge": 12, "bars": 255, "state": "ERROR", "time_to_full": 65534,
                                         "error": 7, "health": 62, "cycles": 410}])");
    auto unit = [&](Unit u, const char* model, const char* id, Json extra) {
        Json j = {{"ip", _ip(prefix, u)}, {"model", model}, {"device_id", id}, {"slp", false}, {"legacy_forms", legacy}};
        // Adds the family's own keys to the common ones; on a clash the family's value wins.
        j.update(extra);
        return j;
    };
    return Json::array({unit(AD4Q, "AD4Q", "Stage Left", {{"quadversity", true}, {"channels", ch["ad"]}}),
                        unit(ULXD, "ULXD4Q", "Band Rack", {{"channels", ch["ulxd"]}}),
                        unit(QLXD, "QLXD4", "Lectern", {{"channels", ch["qlxd"]}}),
                        unit(SLXD, "SLXD4", "Host Mic", {{"channels", ch["slxd"]}}),
                        unit(P10T, "P10T", "IEM Rack", {{"channels", ch["p10t"]}}),
                        unit(SBC, "SBC220", "Charger", {{"bays", bays}})});
}

template <typename Pred>
bool _wait_for(Pred pred, double limit_s) {
    return support::wait_seconds(pred, limit_s, std::chrono::milliseconds(100));
}

// Compares the whole command, so "GET 2 RF_TX_LVL" is not satisfied by the same key on another
// channel.
bool _seen(sim::ShureUnit* unit, const std::string& command) {
    auto seen = unit->commands_seen();
    return std::find(seen.begin(), seen.end(), command) != seen.end();
}

TEST(ShureForms, EveryFamilyShowsWhatItMeansInEitherForm) {
    // The test adds addresses to the loopback interface, so it is skipped where it would do that
    // outside a namespace of its own.
    if (!support::in_private_namespace()) GTEST_SKIP() << "needs a private network namespace with only lo";
    Json units = _units(DOCUMENTED, false);
    for (auto& u : _units(LEGACY, true)) units.push_back(u);
    ASSERT_TRUE(support::add_loopback_address(HOST));
    for (const auto& u : units)
        ASSERT_TRUE(support::add_loopback_address(u["ip"].get<std::string>())) << u["ip"];

    std::string error;
    sim::Rig rig(sim::rig_from_json(Json{{"units", units}}, error));
    // A rejected description must end the test here, before the rig is started from it.
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(rig.start(error)) << error;

    support::TempDir dir;
    backends::ShureOptions options;
    options.ips_configured = {"10.77.60.11-16", "10.77.60.21-26"};
    // Kept in the temporary folder so that devices remembered by another run cannot appear in this
    // one.
    options.cache_file = dir.path() / "devices_cache.json";
    options.own_addresses = std::vector<std::string>{HOST};
    backends::ShureClient client(options);
    client.start_polling();

    Json s;
    // Takes a fresh snapshot on every try and succeeds once both forms show the listed values for
    // all six families. The tables below would otherwise be compared with half-filled cards.
    auto ready = [&] {
        s = backends::device_map_json(client.get_status());
        for (const auto& prefix : {DOCUMENTED, LEGACY}) {
            auto ch = [&](Unit u, const char* n) {
                // A unit or channel not there yet gives an empty object, so the checks below read
                // it as "not ready" and nothing is added to s.
                const Json* c = nullptr;
                if (auto d = s.find(_ip(prefix, u)); d != s.end())
                    if (auto cs = d->find("channels"); cs != d->end() && cs->contains(n)) c = &(*cs)[n];
                return c ? *c : Json::object();
            };
            // The level is compared with 60, not just looked for, so an earlier reading does not
            // count; -1 stands in while the key is absent.
            if (!ch(AD4Q, "2").contains("battery_runtime") || ch(AD4Q, "1").value("rf_level", -1) != 60 ||
                !ch(ULXD, "2").contains("battery") || !ch(QLXD, "1").contains("interference") ||
                !ch(SLXD, "1").contains("battery_runtime") || !ch(P10T, "2").contains("tx_power") ||
                !ch(P10T, "2").contains("on_air") || !ch(SBC, "4").contains("time_to_full") ||
                !ch(SBC, "4").contains("charge_status"))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(_wait_for(ready, 30)) << common::dump_json(s);

    // The keys are a subset of a card: others it carries are not looked at.
    struct Want {
        Unit unit;
        const char* channel;
        Json keys;
    };
    // The expected levels are linear in the rig's figures. For RF it is four points per dB above
    // -95: -80 dBm gives 60, -75 gives 80, -90 gives 20. For audio it is two per dB above -50: -18
    // dBFS gives 64, -30 gives 40. An IEM transmitter shows 100, or 0 when its RF is muted.
    const Want same[] = {
        // Quadversity: antenna D hears best; two-antenna legacy samples give the same strongest RF.
        {AD4Q, "1", {{"rf_dbm", -80}, {"rf_level", 60}, {"audio_level", 64}, {"q_level", 5}, {"battery", 4},
                     {"battery_runtime", 310}, {"showlink", 4}, {"interference", false}, {"frequency", "507.150 MHz"}}},
        {AD4Q, "2", {{"battery", "N/A"}, {"battery_runtime", "N/A"}, {"interference", true}, {"q_level", 3}}},
        {ULXD, "1", {{"antenna", "AX"}, {"rf_level", 80}, {"audio_level", 80}, {"battery", 1}, {"battery_runtime", 45},
                     {"interference", true}, {"name", "Keys"}}},
        {ULXD, "2", {{"antenna", "XB"}, {"rf_level", 20}, {"interference", false}}},
        {QLXD, "1", {{"interference", true}, {"rf_level", 40}, {"audio_level", 50}}},
        {SLXD, "1", {{"rf_level", 40}, {"audio_level", 40}, {"battery", 3}, {"battery_runtime", 120}}},
        {P10T, "1", {{"iem", true}, {"on_air", true}, {"rf_level", 100}, {"tx_power", "50 mW"}, {"frequency", "561.400 MHz"}}},
        {P10T, "2", {{"iem", true}, {"on_air", false}, {"rf_level", 0}, {"tx_power", "10 mW"}, {"name", "Sax"}}},
        {SBC, "1", {{"name", "Bay 1"}, {"charge_percent", 80}, {"time_to_full", 35}, {"online", true}}},
        {SBC, "2", {{"name", "Bay 2 (Empty)"}, {"charge_status", "Empty"}, {"online", false}}},
        {SBC, "3", {{"charge_percent", 100}, {"battery", 5}}},
        {SBC, "4", {{"charge_status", "ERROR"}, {"charge_percent", 12}}},
    };
    for (const auto& prefix : {DOCUMENTED, LEGACY})
        for (const auto& w : same) {
            const Json& ch = s[_ip(prefix, w.unit)]["channels"][w.channel];
            for (auto it = w.keys.begin(); it != w.keys.end(); ++it)
                EXPECT_EQ(ch[it.key()], it.value()) << _ip(prefix, w.unit) << ":" << w.channel << " " << it.key();
        }
    // A ULX-D's BATT_CHARGE is its transmitter's: the microphone's card does not become a bay.
    EXPECT_FALSE(s[_ip(DOCUMENTED, ULXD)]["channels"]["1"].contains("charge_percent"));
    // The documented full and faulted bays give no minutes.
    EXPECT_EQ(s[_ip(DOCUMENTED, SBC)]["channels"]["3"]["charge_status"], "FULL");
    EXPECT_EQ(s[_ip(DOCUMENTED, SBC)]["channels"]["3"]["time_to_full"], "N/A");
    EXPECT_EQ(s[_ip(DOCUMENTED, SBC)]["channels"]["4"]["time_to_full"], "N/A");
    // The state's wording is passed on as the unit sends it, which is why bay 3's status is
    // checked per form and left out of the shared table.
    EXPECT_EQ(s[_ip(LEGACY, SBC)]["channels"]["3"]["charge_status"], "CHARGED");

    // What the documented forms add: the transmitter, its mutes, encryption and registration,
    // each antenna, and a faulted bay's error, health and cycles.
    const Want details[] = {
        {AD4Q, "1", {{"tx_model", "ADX2"}, {"battery_percent", 80}, {"battery_type", "LION"}, {"tx_muted", false},
                     {"encryption_mismatch", false}, {"unregistered", false}, {"active_antenna", 2},
                     {"antenna_levels", {36, 28, 44, 60}}}},
        {AD4Q, "2", {{"tx_muted", true}, {"encryption_mismatch", true}, {"unregistered", true}}},
        {ULXD, "1", {{"tx_model", "ULXD2"}, {"rx_muted", false}, {"active_antenna", 1}, {"encryption_mismatch", false}}},
        {ULXD, "2", {{"rx_muted", true}, {"encryption_mismatch", true}, {"active_antenna", 2}}},
        {SBC, "4", {{"battery_error", "007"}, {"battery_health", 62}, {"battery_cycles", 410}}},
        {SBC, "1", {{"battery_health", 95}, {"battery_cycles", 120}}},
    };
    // Looking up an absent key in s yields null, which differs from every expected value here, so
    // a detail that has not arrived counts as not settled.
    auto settled = [&] {
        s = backends::device_map_json(client.get_status());
        for (const auto& w : details)
            for (auto it = w.keys.begin(); it != w.keys.end(); ++it)
                if (s[_ip(DOCUMENTED, w.unit)]["channels"][w.channel][it.key()] != it.value()) return false;
        return true;
    };
    // EXPECT, not ASSERT: on a timeout the loop below still runs and names each key that differs
    // in the last snapshot.
    EXPECT_TRUE(_wait_for(settled, 15)) << common::dump_json(s);
    for (const auto& w : details)
        for (auto it = w.keys.begin(); it != w.keys.end(); ++it)
            EXPECT_EQ(s[_ip(DOCUMENTED, w.unit)]["channels"][w.channel][it.key()], it.value())
                << _ip(DOCUMENTED, w.unit) << ":" << w.channel << " " << it.key();

    // Each documented unit has been polled with its own keys, and was never asked another.
    struct Poll {
        Unit unit;
        const char* command;
    };
    // The families name the same reading differently: AD4Q and SLXD are asked TX_BATT_MINS for the
    // runtime, ULXD and QLXD BATT_RUN_TIME. A mix-up would show as a missing command here or as a
    // refusal below.
    for (const Poll p : {Poll{AD4Q, "GET 2 TX_BATT_MINS"}, Poll{ULXD, "GET 2 BATT_RUN_TIME"}, Poll{QLXD, "GET 1 BATT_RUN_TIME"},
                         Poll{SLXD, "GET 1 TX_BATT_MINS"}, Poll{P10T, "GET 2 RF_TX_LVL"}, Poll{SBC, "GET 4 BATT_STATE"}}) {
        sim::ShureUnit* unit = rig.unit(_ip(DOCUMENTED, p.unit));
        EXPECT_TRUE(_wait_for([&] { return _seen(unit, p.command); }, 12)) << p.command;
        // Read after the wait, when polling has demonstrably reached the unit; an empty list
        // before that would prove nothing.
        auto refused = unit->commands_refused();
        // The streamed text is evaluated on failure only, so front() is not called on an empty
        // list.
        EXPECT_TRUE(refused.empty()) << _ip(DOCUMENTED, p.unit) << " refused " << refused.front()
                                     << " (" << refused.size() << " in all)";
    }
    // Ends polling while the rig still runs; the rig was declared first and is destroyed after the
    // client.
    client.stop_polling();
}

}  // namespace
