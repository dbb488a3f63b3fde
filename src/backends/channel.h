// The shape every backend reports in: device map (IPv4 text -> device record), device record
// and channel status record, all plain JSON records; plus the scalings several backends share.
#pragma once

#include <string>

#include "common/json.h"

namespace backends {

// Device map: an object from "10.10.21.10" to its device record {ip, model, device_id,
// online, channels, ...}; channels is an object from the channel number as text to the
// channel status record. Values not available are the text "N/A".
using DeviceMap = Json;

inline const char* const NA = "N/A";

constexpr double ULXD_RF_MIN_DBM = -95;
constexpr double ULXD_RF_MAX_DBM = -70;
constexpr double SENN_RF_MIN_DBM = -100;
constexpr double SENN_RF_MAX_DBM = -50;

// Percent-points per second a held audio peak falls.
constexpr double PEAK_DECAY_PER_S = 65.0;
// The private field of a channel record holding its last audio update (monotonic seconds).
inline const char* const PEAK_TS_KEY = "_af_ts";

// Linear between floor and ceiling: divide, then multiply by 100, truncate toward zero, then
// clamp to 0..100 (29/50 gives 57, not 58).
int dbm_to_percent(double dbm, double floor_dbm, double ceiling_dbm);

// Audio level in dBFS as percent of a window of range_db below full scale (50 for Shure and
// SSC v1, 60 for SSC v2), same order of operations as dbm_to_percent.
int audio_db_to_percent(double db, double range_db);

// Battery gauge percent to bars 0..5: /20, half to even, clamped (50 -> 2, 70 -> 4).
int gauge_to_bars(double gauge_percent);

// Peak hold on channel.audio_level: the new level is max(inst, previous - 65 * elapsed, 0),
// truncated; now_mono is monotonic seconds.
void peak_hold(Json& channel, double inst_percent, double now_mono);

// Card key "10.10.21.10:1".
std::string card_key(const std::string& ip, const std::string& channel);

// Online for purging: the device or any of its channels is online.
bool device_online(const Json& device);

// A channel value that is a number (not "N/A", not null).
inline bool is_number(const Json& v) { return v.is_number(); }

}  // namespace backends
