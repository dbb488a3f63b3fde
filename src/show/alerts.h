// When a channel needs attention: the alert flags of a channel record, the thresholds they
// use, the native-alert switch and the line check's public record.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

namespace show {

constexpr int TX_FLOOR_DBM = -90;   // at or below this, no transmitter is heard

struct Thresholds {
    int rf = 25;           // low-RF alert below this rf_level (percent)
    int clip = 95;         // clip alert at or above this audio_level (percent)
    int batt = 2;          // low-battery alert at or below this many bars
    int backup_dbm = -80;  // a backup frequency is hot above this analyser level
};

Json thresholds_json(const Thresholds& t);
// Known keys of thresholds.json over current; each key that cannot be read keeps its value.
Thresholds load_thresholds(const std::filesystem::path& data_dir, Thresholds current = {});

// A charging bay, not a microphone: a true "charger", or a charge_status or charge_percent key.
bool is_charger_ch(const Json& ch);

// The channel's flags in the order rf, clip, batt, rfint, tv.
std::vector<std::string> flags_for(const Json& ch, const Thresholds& t);

// The native-alert switch from notify.json (true when missing).
bool load_notify(const std::filesystem::path& data_dir);

// The line-check record as linecheck.json keeps it.
struct LineCheckRecord {
    bool active = false;
    Json started = nullptr;   // seconds since the epoch, or null
    Json ended = nullptr;     // {how, ts} or null
    int min_audio = 20;
    Json passed = Json::object();   // card key -> time passed
};

LineCheckRecord load_linecheck(const std::filesystem::path& data_dir);

// The public record for a device map: inactive {active, ended, passed}, or active with
// started, min_audio, passed and pending card keys (sorted). Reading it ends a check whose
// microphones have all passed (how "auto"), which is why it takes the record to change.
Json linecheck_status(LineCheckRecord& rec, const Json& devices, double now, bool* ended_now = nullptr);

}  // namespace show
