// The scalings several backends share: dBm and audio dB to percent, battery gauge to bars,
// and the peak hold of the audio bars. The record they fill is in record.h.
#pragma once

#include <optional>
#include <string>

#include "backends/record.h"

namespace backends {

constexpr double ULXD_RF_MIN_DBM = -95;
constexpr double ULXD_RF_MAX_DBM = -70;
constexpr double SENN_RF_MIN_DBM = -100;
constexpr double SENN_RF_MAX_DBM = -50;

// Percent-points per second a held audio peak falls.
constexpr double PEAK_DECAY_PER_S = 65.0;

// A channel's card before its first report: the name, no frequency ("---.--- MHz"), battery and
// quality not available, both levels 0.
Channel blank_channel(const std::string& name, bool online);

// Linear between floor and ceiling: divide, then multiply by 100, truncate toward zero, then
// clamp to 0..100 (29/50 gives 57, not 58).
int dbm_to_percent(double dbm, double floor_dbm, double ceiling_dbm);

// Audio level in dBFS as percent of a window of range_db below full scale (50 for Shure and
// SSC v1, 60 for SSC v2), same order of operations as dbm_to_percent.
int audio_db_to_percent(double db, double range_db);

// Battery gauge percent to bars 0..5: /20, half to even, clamped (50 -> 2, 70 -> 4).
int gauge_to_bars(double gauge_percent);

// How long an online channel has gone without a meter sample or a reply from its unit, in
// seconds; nullopt when the channel is offline or its backend keeps no such time.
std::optional<double> silent_for(const Channel& ch, double now_mono);

// Peak hold on channel.audio_level: the new level is max(inst, previous - 65 * elapsed, 0),
// truncated; last_update is the channel's monotonic time of its last audio update, kept by
// the backend and moved to now_mono.
void peak_hold(Channel& channel, std::optional<double>& last_update, double inst_percent, double now_mono);

}  // namespace backends
