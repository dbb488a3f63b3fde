#include "backends/channel.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"

namespace backends {

static int _truncate_clamp(double pct) {
    if (std::isnan(pct)) return 0;
    pct = std::trunc(pct);
    return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

int dbm_to_percent(double dbm, double floor_dbm, double ceiling_dbm) {
    return _truncate_clamp((dbm - floor_dbm) / (ceiling_dbm - floor_dbm) * 100.0);
}

int audio_db_to_percent(double db, double range_db) {
    return _truncate_clamp((db + range_db) / range_db * 100.0);
}

int gauge_to_bars(double gauge_percent) {
    if (std::isnan(gauge_percent)) return 0;
    double bars = static_cast<double>(common::round_half_even(gauge_percent / 20.0));
    return static_cast<int>(std::clamp(bars, 0.0, 5.0));
}

void peak_hold(Json& channel, double inst_percent, double now_mono) {
    double prev = 0;
    auto level = channel.find("audio_level");
    if (level != channel.end() && level->is_number()) prev = level->get<double>();
    double elapsed = 0;
    auto ts = channel.find(PEAK_TS_KEY);
    if (ts != channel.end() && ts->is_number()) elapsed = std::max(0.0, now_mono - ts->get<double>());
    double decayed = prev - PEAK_DECAY_PER_S * elapsed;
    channel["audio_level"] = static_cast<int>(std::trunc(std::max({inst_percent, decayed, 0.0})));
    channel[PEAK_TS_KEY] = now_mono;
}

std::string card_key(const std::string& ip, const std::string& channel) {
    return ip + ":" + channel;
}

bool device_online(const Json& device) {
    if (device.value("online", false) == true) return true;
    auto chans = device.find("channels");
    if (chans == device.end() || !chans->is_object()) return false;
    for (const auto& ch : *chans)
        if (ch.is_object() && ch.value("online", false) == true) return true;
    return false;
}

}  // namespace backends
