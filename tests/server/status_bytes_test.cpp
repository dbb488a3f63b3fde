// The live status, the meter map and the device map as bytes: every case below is compared
// with the answer recorded in fixtures/status_bytes.json, so a change of writer or record
// shows up as a changed byte. The clock's own values (now, last_seen)
// and the analyzer's start-up text are masked.
// CUELARK_RECORD_FIXTURE=1 rewrites the file from the current code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "backends/fake_client.h"
#include "backends/record_json.h"
#include "common/clock.h"
#include "common/json.h"
#include "server/server_state.h"
#include "server/status.h"
#include "server/fixed_backend.h"
#include "support/temp_dir.h"

namespace {

// Built on the source directory given at compile time, so the path does not depend on where the
// test is started, and recording writes back into the source tree.
const std::string FIXTURE = std::string(CUELARK_SOURCE_DIR) + "/tests/server/fixtures/status_bytes.json";

// A live map with every family: microphone receivers of three kinds, an in-ear rack, a
// charger with a full and an empty bay, N/A and null values, missing keys, a frequency the
// unit sent as text, channels in arrival order and a unit with no channels.
const char* const LIVE_MAP = R"js({
 "10.77.0.11": {"ip": "10.77.0.11", "model": "AD4D", "device_id": "Stage Left", "online": true, "channels": {
   "2": {"name": "Vox 2", "frequency": "508.150 MHz", "battery": 4, "rf_level": 72, "audio_level": 44, "q_level": 5,
         "online": true, "rf_dbm": -77, "showlink": 4, "battery_runtime": 310, "interference": false},
   "1": {"name": "Vox 1", "frequency": "507.150 MHz", "battery": "N/A", "rf_level": 0, "audio_level": 0, "q_level": "N/A",
         "online": true, "rf_dbm": -100, "showlink": null, "battery_runtime": "N/A", "interference": true}},
   "cid": "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
 "10.77.0.12": {"ip": "10.77.0.12", "model": "ULXD4Q", "device_id": "Band Rack", "online": true, "channels": {
   "1": {"name": "Keys", "frequency": "509.150 MHz", "battery": 1, "rf_level": 80, "audio_level": 97, "q_level": "N/A",
         "online": true, "antenna": "AX", "rf_dbm": -75, "battery_runtime": 90},
   "2": {"name": "Guitar", "frequency": "510.150 MHz", "battery": 4, "rf_level": 0, "audio_level": 12, "q_level": "N/A",
         "online": true, "antenna": "XX", "rf_dbm": -80},
   "3": {"name": "Ch 3", "frequency": "---.--- MHz", "battery": "N/A", "rf_level": 0, "audio_level": 0, "q_level": "N/A",
         "online": false}}, "cid": ""},
 "10.77.0.13": {"ip": "10.77.0.13", "model": "SLXD4", "device_id": "Shure Receiver", "online": true, "channels": {
   "1": {"name": "Host", "frequency": "abc", "battery": 3, "rf_level": 20, "audio_level": 31, "q_level": "N/A",
         "online": true, "rf_dbm": -90}}, "cid": ""},
 "10.77.0.14": {"ip": "10.77.0.14", "model": "P10T", "device_id": "PSM1000 Rack", "online": true, "channels": {
   "1": {"name": "Drums", "frequency": "561.400 MHz", "battery": "N/A", "rf_level": 100, "audio_level": 0, "q_level": "N/A",
         "online": true, "iem": true, "on_air": true, "tx_power": "100 mW"},
   "2": {"name": "Sax", "frequency": "562.400 MHz", "battery": "N/A", "rf_level": 0, "audio_level": 0, "q_level": "N/A",
         "online": true, "iem": true, "on_air": false, "tx_power": "10 mW"}}, "cid": ""},
 "10.77.0.15": {"ip": "10.77.0.15", "model": "SBC220", "device_id": "Charger", "online": true, "channels": {
   "1": {"name": "Bay 1", "frequency": "---.--- MHz", "battery": 5, "rf_level": 0, "audio_level": 0, "q_level": "N/A",
         "online": true, "detected": "YES", "charge_percent": 100, "charge_status": "Charged", "time_to_full": 0},
   "2": {"name": "Bay 2 (Empty)", "frequency": "---.--- MHz", "battery": "N/A", "rf_level": 0, "audio_level": 0,
         "q_level": "N/A", "online": false, "detected": "NO", "charge_percent": 0, "charge_status": "Empty"},
   "3": {"name": "Bay 3", "frequency": "---.--- MHz", "battery": "N/A", "rf_level": null, "audio_level": null,
         "q_level": "N/A", "online": true, "charge_percent": null}}, "cid": ""},
 "10.77.0.16": {"ip": "10.77.0.16", "model": "Shure Receiver (Cached)", "device_id": "Shure Receiver", "online": false,
   "channels": {}, "cid": ""},
 "10.77.0.17": {"ip": "10.77.0.17", "model": "ULXD4", "device_id": "Spare", "online": false, "channels": {
   "1": {"name": "Ch 1", "online": false}}, "cid": ""}
})js";

std::string _masked(std::string text) {
    // Matches a number written after a colon and one space, so "last_seen": 1000.25 becomes
    // "last_seen": 0. The key is kept through $1, which means that a missing or renamed key still
    // shows up as a difference. A value such as null is not matched and stays as it is.
    static const std::regex CLOCK(R"re("(now|last_seen)": [-0-9.e+]+)re");
    static const std::regex MONITOR(R"re("rf_status": "[^"]*")re");
    return std::regex_replace(std::regex_replace(text, CLOCK, "\"$1\": 0"), MONITOR, "\"rf_status\": \"\"");
}

Json _read_fixture() {
    std::ifstream in(FIXTURE);
    std::stringstream ss;
    ss << in.rdbuf();
    Json j = common::parse_json(ss.str());
    // A parse result that is not an object counts as an empty record. The size check in the test
    // then fails with the hint on how to record, instead of the loop over the entries passing with
    // nothing to compare.
    return j.is_object() ? j : Json::object();
}

// Every answer of the current code for one device map, keyed by case name.
void _answers(const std::string& name, const Json& map, Json& out) {
    support::TempDir dir;
    auto owned = testing_server::live_state(dir.path(), map);
    server::ServerState& state = *owned;
    state.live().tick(common::now_epoch());   // when each card was last seen is the tick's
    std::string written;
    backends::append_device_map(written, *state.live().devices());
    EXPECT_EQ(written, common::dump_json(backends::device_map_json(*state.live().devices()))) << name;
    out[name + " device map"] = written;
    out[name + " meters"] = testing_server::meters_text(state);
    out[name + " status host"] = _masked(testing_server::status_text(state, true, std::nullopt));
    out[name + " status phone"] = _masked(testing_server::status_text(state, false, std::string("7")));
    std::string rev = std::to_string(state.stores.changes.static_rev());
    out[name + " status same rev"] = _masked(testing_server::status_text(state, false, rev));
}

// Builds five answers for each of five maps, 25 entries in all. The demo rig is taken at three
// fixed times rather than at the current one, so its values are the same on each run.
Json _current() {
    Json out = Json::object();
    for (const auto& [name, t] : {std::pair{"demo 1000.0", 1000.0}, {"demo 1008.5", 1008.5}, {"demo 1035.25", 1035.25}})
        _answers(name, backends::device_map_json(backends::demo_status_at(t)), out);
    _answers("live", Json::parse(LIVE_MAP), out);
    // With no devices at all, the record shows what each writer puts out for an empty map.
    _answers("empty", Json::object(), out);
    return out;
}

}  // namespace

TEST(StatusBytes, EveryAnswerIsByteForByteTheRecordedOne) {
    Json now = _current();
    const char* record = std::getenv("CUELARK_RECORD_FIXTURE");
    // Only the exact value 1 records; with the variable unset or set to anything else the test
    // compares.
    if (record && std::string(record) == "1") {
        // The answers are strings in one flat object, so indenting by one puts each on its own
        // line and a changed answer shows as one changed line.
        std::ofstream(FIXTURE) << now.dump(1) << "\n";
        // Skipping keeps a recording run from being counted as a comparison that passed.
        GTEST_SKIP() << "recorded " << FIXTURE;
    }
    Json fixture = _read_fixture();
    // Equal sizes, together with each recorded key being found below, mean that the two sets of
    // names are the same. A case added to the code but not yet recorded therefore fails here.
    ASSERT_EQ(fixture.size(), now.size()) << "run with CUELARK_RECORD_FIXTURE=1 to record " << FIXTURE;
    for (auto it = fixture.begin(); it != fixture.end(); ++it) {
        // This has to stop the test, because indexing now with an absent key would add a null
        // entry, and reading that as a string would throw.
        ASSERT_TRUE(now.contains(it.key())) << it.key();
        EXPECT_EQ(it.value().get<std::string>(), now[it.key()].get<std::string>()) << it.key();
    }
}
