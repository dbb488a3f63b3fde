/*
 * Scales raw meter values to the whole percents and bars of a channel record, and holds audio
 * peaks. The conversions keep no state; peak_hold takes the previous level from the record and its
 * time from the caller, so both must belong to the same channel.
 */
#include "backends/channel.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"

namespace backends {
namespace {

// NaN is caught first because clamp would pass it through, and the clamp precedes the cast because
// an out-of-range double has no int value.
int truncate_clamp(double pct) {
    if (std::isnan(pct)) return 0;
    pct = std::trunc(pct);
    return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

}  // namespace

Channel blank_channel(const std::string& name, bool online) {
    Channel ch;
    ch.set_text(Key::name, name);
    ch.set_text(Key::frequency, "---.--- MHz");
    ch.set_reading(Key::battery, Reading::na());
    ch.set_number(Key::rf_level, 0);
    ch.set_number(Key::audio_level, 0);
    ch.set_reading(Key::q_level, Reading::na());
    ch.set_flag(Key::online, online);
    return ch;
}

int dbm_to_percent(double dbm, double floor_dbm, double ceiling_dbm) {
    return truncate_clamp((dbm - floor_dbm) / (ceiling_dbm - floor_dbm) * 100.0);
}

int audio_db_to_percent(double db, double range_db) {
    return truncate_clamp((db + range_db) / range_db * 100.0);
}

int gauge_to_bars(double gauge_percent) {
    if (std::isnan(gauge_percent)) return 0;
    // Clamped before rounding: a gauge far outside 0..100 has no integer to round to.
    return static_cast<int>(common::round_half_even(std::clamp(gauge_percent / 20.0, 0.0, 5.0)));
}

std::optional<double> silent_for(const Channel& ch, double now_mono) {
    if (ch.sampled_at <= 0 || !is_online(ch)) return std::nullopt;
    return std::max(0.0, now_mono - ch.sampled_at);
}

// A level of 80 after 0.5 s decays to 80 - 32.5 = 47.5; with a new reading of 30, 47 is stored.
// The first call has no elapsed time, and a level that is not a number counts as 0.
void peak_hold(Channel& channel, std::optional<double>& last_update, double inst_percent, double now_mono) {
    double prev = 0;
    if (auto level = channel.reading(Key::audio_level); level && level->is_number()) prev = static_cast<double>(level->value());
    double elapsed = last_update ? std::max(0.0, now_mono - *last_update) : 0.0;
    double decayed = prev - PEAK_DECAY_PER_S * elapsed;
    channel.set_number(Key::audio_level, static_cast<int64_t>(std::trunc(std::max({inst_percent, decayed, 0.0}))));
    last_update = now_mono;
}

}  // namespace backends
