// Folding a Shure unit's replies and meter samples into its device record.
#include "backends/shure_protocol.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "backends/shure_discovery.h"
#include "common/numbers.h"
#include "common/text.h"

namespace backends {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<int64_t> int_of(std::string_view s) {
    return common::parse_int(s);
}

// Words with the offset just past each, so "the text after word n" keeps its spaces.
struct Words {
    std::vector<std::string> words;
    std::vector<size_t> ends;
};

Words words_of(std::string_view m) {
    Words w;
    size_t i = 0;
    while (i < m.size()) {
        while (i < m.size() && is_ascii_space(m[i])) ++i;
        if (i >= m.size()) break;
        size_t start = i;
        while (i < m.size() && !is_ascii_space(m[i])) ++i;
        w.words.emplace_back(m.substr(start, i - start));
        w.ends.push_back(i);
    }
    return w;
}

// The text inside the first pair of braces, trimmed; else the text after word n, trimmed.
std::string braced_or_rest(std::string_view m, const Words& w, size_t n) {
    size_t open = m.find('{');
    if (open != std::string_view::npos) {
        size_t close = m.find('}', open + 1);
        if (close != std::string_view::npos) return common::trim(m.substr(open + 1, close - open - 1));
    }
    if (n < w.ends.size()) return common::trim(m.substr(w.ends[n]));
    return "";
}

// The unit's record of channel key, created the first time a message names it; every
// message about the channel counts as a sample of it.
Channel& channel_of(ShureUnit& unit, int key, double now_mono) {
    unit.work[key].sampled_at = now_mono;
    return unit.rec.channel_or_add(key, [key] { return default_channel(key); });
}

// One message being folded: the unit, what it changed, and the drop of a value no unit can
// mean (logged by the caller for the unit's first one only).
struct Fold {
    ShureUnit& unit;
    MessageEffect& effect;
    const std::string& message;

    void drop() {
        if (unit.dropped_logged) return;
        unit.dropped_logged = true;
        effect.dropped = message;
    }
};

// How a numeric field reads: a value, a reserved value (not available), or one outside the
// field's range.
enum class Verdict { value, reserved, impossible };

// Values 0..top are readings; reserved_from..max are the unit's words for "unknown",
// "calculating", "no battery" and the like; everything else no unit sends.
struct Range {
    int64_t top;
    int64_t reserved_from;
    int64_t max;
};
constexpr Range BARS{5, 252, 255};                    // bars and link quality; 255 is unknown
constexpr Range RUN_TIME{65531, 65532, 65535};        // BATT_RUN_TIME minutes
constexpr Range TX_MINUTES{65532, 65533, 65535};      // TX_BATT_MINS, TX_BATT_RUN_TIME minutes
constexpr Range TIME_TO_FULL{65528, 65529, 65535};    // 65529 full, 65533.. calculating, error, none

Verdict verdict(int64_t v, Range r) {
    if (v >= 0 && v <= r.top) return Verdict::value;
    if (v >= r.reserved_from && v <= r.max) return Verdict::reserved;
    return Verdict::impossible;
}

// A reading from a field of range r; nullopt when the value is impossible.
std::optional<Reading> ranged(int64_t v, Range r) {
    switch (verdict(v, r)) {
        case Verdict::value: return Reading::of(v);
        case Verdict::reserved: return Reading::na();
        case Verdict::impossible: break;
    }
    return std::nullopt;
}

// "578.350 MHz" from kHz; nullopt for a frequency above every band.
std::optional<std::string> frequency_text(const std::string& value) {
    auto khz = common::parse_number(value);
    if (!khz || std::isnan(*khz) || std::isinf(*khz)) return value;   // kept as it came
    if (*khz <= 0) return "---.--- MHz";
    if (*khz > static_cast<double>(FREQUENCY_MAX_KHZ)) return std::nullopt;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f MHz", *khz / 1000.0);
    return buf;
}

bool rf_possible(int64_t dbm) { return dbm >= RF_DBM_MIN && dbm <= RF_DBM_MAX; }
bool audio_possible(int64_t db) { return db <= AUDIO_DB_MAX; }

int64_t rf_percent(int64_t rf_dbm) {
    return dbm_to_percent(static_cast<double>(rf_dbm), ULXD_RF_MIN_DBM, ULXD_RF_MAX_DBM);
}

bool all_x(std::string_view antennas) {
    return !antennas.empty() && std::all_of(antennas.begin(), antennas.end(), [](char c) { return c == 'X' || c == 'x'; });
}

bool all_letters(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// ON/1 and OFF/0; nullopt for anything else.
std::optional<bool> on_off(const std::string& value) {
    const std::string v = common::ascii_upper(value);
    auto n = int_of(v);
    if (v == "ON" || (n && *n == 1)) return true;
    if (v == "OFF" || (n && *n == 0)) return false;
    return std::nullopt;
}

// The active antenna of a sample's antenna word: the first letter that is not X (A = 1).
std::optional<int> active_antenna_of(std::string_view word) {
    for (char ch : word) {
        const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (up >= 'A' && up <= 'D') return up - 'A' + 1;
    }
    return std::nullopt;
}

// A sample with a value no unit can mean is dropped whole: its other fields are not to be
// trusted either.
void apply_sample(Fold& f, const std::vector<std::string>& w, double now_mono) {
    ShureUnit& unit = f.unit;
    if (w.size() < 3 || common::ascii_upper(w[2]) != "ALL") return;
    auto ch = int_of(w[1]);
    if (!ch || *ch < 1 || *ch > INT32_MAX) return;
    const int key = static_cast<int>(*ch);
    if (w.size() >= 12 && all_digits(w[3])) {
        // Axient Digital: quality, audio peak, the antennas' letters, then a bitmap and an
        // RSSI per antenna: A and B, and C and D on a quadversity unit.
        auto q = int_of(w[3]), peak = int_of(w[5]);
        const bool quad = w.size() >= 16 && w[7].size() == 4 && all_letters(w[7]);
        std::optional<int64_t> rssi;
        for (size_t i : {9u, 11u, 13u, 15u}) {
            if (i > 11 && !quad) break;
            auto r = int_of(w[i]);
            if (!r) return;
            rssi = rssi ? std::max(*rssi, *r) : *r;
        }
        if (!q || !peak || !rssi) return;
        const int64_t rf_dbm = *rssi - 120, audio_db = *peak - 120;
        auto quality = ranged(*q, BARS);
        if (!quality || !rf_possible(rf_dbm) || !audio_possible(audio_db)) return f.drop();
        Channel& c = channel_of(unit, key, now_mono);
        c.set_number(Key::rf_dbm, rf_dbm);
        c.set_number(Key::rf_level, all_x(w[7]) ? 0 : rf_percent(rf_dbm));   // XX: no transmitter
        c.details.antenna_levels.clear();
        for (size_t i = 9; i <= (quad ? 15u : 11u); i += 2) {
            const int64_t dbm = *int_of(w[i]) - 120;
            c.details.antenna_levels.push_back(all_x(w[7]) || !rf_possible(dbm) ? 0 : rf_percent(dbm));
        }
        if (auto a = active_antenna_of(w[7])) c.details.active_antenna = *a;
        else c.details.active_antenna.reset();
        peak_hold(c, unit.work[key].peak_at, audio_db_to_percent(static_cast<double>(audio_db), 50), now_mono);
        c.set_reading(Key::q_level, *quality);
        c.set_flag(Key::online, true);
    } else if (w.size() >= 6 && !all_digits(w[3])) {
        // ULX-D and QLX-D: antenna indicator, RF, audio.
        auto rf = int_of(w[4]), audio = int_of(w[5]);
        if (!rf || !audio) return;
        const int64_t rf_dbm = *rf - 128, audio_db = *audio - 50;
        if (!rf_possible(rf_dbm) || !audio_possible(audio_db)) return f.drop();
        Channel& c = channel_of(unit, key, now_mono);
        std::string antenna = common::ascii_upper(w[3]);
        c.set_text(Key::antenna, antenna);
        if (auto a = active_antenna_of(antenna)) c.details.active_antenna = *a;
        else c.details.active_antenna.reset();
        c.set_number(Key::rf_dbm, rf_dbm);
        c.set_number(Key::rf_level, antenna == "XX" ? 0 : rf_percent(rf_dbm));
        peak_hold(c, unit.work[key].peak_at, audio_db_to_percent(static_cast<double>(audio_db), 50), now_mono);
        c.set_reading(Key::q_level, Reading::na());
        c.set_flag(Key::online, true);
    } else if (w.size() >= 6) {
        // SLX-D: audio peak, audio rms, RSSI.
        auto peak = int_of(w[3]), rssi = int_of(w[5]);
        if (!peak || !rssi) return;
        const int64_t rf_dbm = *rssi - 120, audio_db = *peak - 120;
        if (!rf_possible(rf_dbm) || !audio_possible(audio_db)) return f.drop();
        Channel& c = channel_of(unit, key, now_mono);
        peak_hold(c, unit.work[key].peak_at, audio_db_to_percent(static_cast<double>(audio_db), 50), now_mono);
        c.set_number(Key::rf_dbm, rf_dbm);
        c.set_number(Key::rf_level, rf_percent(rf_dbm));
        c.set_reading(Key::q_level, Reading::na());
        c.set_flag(Key::online, true);
    }
}

// Interference from a detector word: the older form says DETECTED, the documented ones
// name a level or NONE.
bool interference_word(const std::string& prop, const std::string& value) {
    const std::string v = common::ascii_upper(value);
    return prop == "INT_DET" ? v == "DETECTED" : v != "NONE";
}

// One message about a channel: its property, its value (the fourth word) and the records it
// changes. Each group below handles its own properties and answers whether prop was one.
struct ChannelMessage {
    Fold& f;
    const Words& ws;
    const std::string& prop;
    Channel& c;
    ShureChannelWork& work;
    int key;

    const std::vector<std::string>& w() const { return ws.words; }
    const std::string& value() const { return ws.words[3]; }
};

// A reading of range r from the value, dropped when impossible; a value that is no number
// changes nothing.
void set_ranged(ChannelMessage& m, Key key, Range r) {
    auto v = int_of(m.value());
    if (!v) return;
    if (auto reading = ranged(*v, r)) m.c.set_reading(key, *reading);
    else m.f.drop();
}

// Frequency, bars, run times and quality.
bool apply_meters(ChannelMessage& m) {
    const std::string& prop = m.prop;
    if (prop == "FREQUENCY") {
        if (auto text = frequency_text(m.value())) m.c.set_text(Key::frequency, *text);
        else m.f.drop();
    } else if (prop == "BATT_BARS" || prop == "TX_BATT_BARS") {
        set_ranged(m, Key::battery, BARS);
    } else if (prop == "BATT_RUN_TIME" || prop == "TX_BATT_RUN_TIME" || prop == "TX_BATT_MINS") {
        if (!int_of(m.value())) m.c.set_reading(Key::battery_runtime, Reading::na());
        else set_ranged(m, Key::battery_runtime, prop == "BATT_RUN_TIME" ? RUN_TIME : TX_MINUTES);
    } else if (prop == "BATT_TIME_TO_FULL") {
        set_ranged(m, Key::time_to_full, TIME_TO_FULL);
    } else if (prop == "QUAL" || prop == "CHAN_QUALITY") {
        set_ranged(m, Key::q_level, BARS);
    } else if (prop == "RSSI") {
        // RSSI antenna value: the antenna's level in dBm + 120.
        if (m.w().size() < 5) return true;
        auto antenna = int_of(m.value()), v = int_of(m.w()[4]);
        if (!antenna || !v || *antenna < 1 || *antenna > 4) return true;
        if (!rf_possible(*v - 120)) {
            m.f.drop();
            return true;
        }
        auto& levels = m.c.details.antenna_levels;
        if (levels.size() < static_cast<size_t>(*antenna)) levels.resize(static_cast<size_t>(*antenna), 0);
        levels[static_cast<size_t>(*antenna - 1)] = rf_percent(*v - 120);
    } else {
        return false;
    }
    return true;
}

// The ShowLink slots and the interference detectors.
bool apply_link(ChannelMessage& m) {
    const std::string& prop = m.prop;
    if (prop == "SLOT_STATUS") {
        if (m.w().size() < 5) return true;
        std::string state = common::ascii_upper(m.w()[4]);
        m.work.slot_state[m.value()] = state;
        if (state == "LINKED.ACTIVE") m.work.active_slot = m.value();
        refresh_showlink(m.c, m.work);
    } else if (prop == "SLOT_SHOWLINK_STATUS") {
        if (m.w().size() < 5) return true;
        auto v = int_of(m.w()[4]);
        if (!v) return true;
        m.work.slot_strength[m.value()] = *v;
        refresh_showlink(m.c, m.work);
    } else if (prop == "INT_DET" || prop == "RF_INT_DET" || prop == "INTERFERENCE_STATUS" ||
               prop == "INTERFERENCE_STATUS2") {
        (prop == "INTERFERENCE_STATUS2" ? m.work.interference_2 : m.work.interference_1) =
            interference_word(prop, m.value());
        m.c.set_flag(Key::interference, m.work.interference_1 || m.work.interference_2);
    } else {
        return false;
    }
    return true;
}

// An in-ear transmitter's RF: muted or on air, and its power.
bool apply_iem(ChannelMessage& m) {
    Channel& c = m.c;
    if (m.prop == "RF_MUTE") {
        // ON or 1: the transmitter's RF is muted (off air); OFF or 0: on air.
        const std::string v = common::ascii_upper(m.value());
        auto n = int_of(v);
        const bool muted = v == "ON" || (n && *n == 1), unmuted = v == "OFF" || (n && *n == 0);
        if (!muted && !unmuted) {
            m.f.drop();
            return true;
        }
        c.set_flag(Key::iem, true);
        c.set_flag(Key::on_air, unmuted);
        c.set_number(Key::rf_level, unmuted ? 100 : 0);
    } else if (m.prop == "RF_TX_LVL") {
        std::string power = m.value();
        if (auto mw = int_of(m.value())) {
            if (*mw < 0 || *mw > TX_POWER_MAX_MW) {
                m.f.drop();
                return true;
            }
            power = std::to_string(*mw);
        }
        c.set_flag(Key::iem, true);
        c.set_text(Key::tx_power, power + " mW");
        c.set_reading(Key::battery, Reading::na());
        c.set_reading(Key::q_level, Reading::na());
        c.set_flag(Key::online, true);
    } else {
        return false;
    }
    return true;
}

// A charger's bay: a pack in it, its charge and its state.
bool apply_bay(ChannelMessage& m, const ShureUnit& unit) {
    const std::string& prop = m.prop;
    Channel& c = m.c;
    const std::string bay = std::to_string(m.key);
    if (prop == "BATT_DETECTED") {
        std::string detected = common::ascii_upper(m.value());
        c.set_text(Key::detected, detected);
        if (detected == "NO") {
            c.set_text(Key::name, "Bay " + bay + " (Empty)");
            c.set_reading(Key::battery, Reading::na());
            c.set_number(Key::charge_percent, 0);
            c.set_text(Key::charge_status, "Empty");
            c.set_flag(Key::online, false);
        } else {
            c.set_text(Key::name, "Bay " + bay);
            c.set_flag(Key::online, true);
        }
    } else if (prop == "BATT_CHARGE" || prop == "TX_BATT_CHARGE_PERCENT") {
        // A charger bay's charge. A receiver reports its transmitter's under the same key, and
        // a charge on a microphone's card would make it a bay that no alert watches: there it
        // is the transmitter's battery percent.
        auto v = int_of(m.value());
        if (!v) return true;
        const bool percent = *v >= 0 && *v <= 100;
        if (prop == "BATT_CHARGE" && family_of(unit.rec.model) == ShureFamily::charger)
            c.set_reading(Key::charge_percent, percent ? Reading::of(*v) : Reading::none());
        else if (percent) c.details.battery_percent = *v;
        else c.details.battery_percent.reset();   // 255: no pack, or not known
    } else if (prop == "BATT_STATE") {
        // An empty bay stays "Empty", whatever state the charger gives it.
        if (const std::string* d = c.text(Key::detected); d && *d == "NO") return true;
        c.set_text(Key::charge_status, m.value());
    } else {
        return false;
    }
    return true;
}

// The pack's own health: its health percent, cycles and error.
bool apply_pack(ChannelMessage& m) {
    auto& d = m.c.details;
    const std::string& value = m.value();
    auto v = int_of(value);
    if (m.prop == "BATT_HEALTH") {
        if (!v) return true;
        if (*v >= 0 && *v <= 100) d.battery_health = *v;
        else d.battery_health.reset();   // 254: not known
    } else if (m.prop == "BATT_CYCLE") {
        if (!v) return true;
        if (*v >= 0 && *v < 65534) d.battery_cycles = *v;
        else d.battery_cycles.reset();   // 65534, 65535: not known
    } else if (m.prop == "BATT_ERROR") {
        if (v && *v == 0) d.battery_error.reset();
        else d.battery_error = value;
    } else if (m.prop == "BATT_TYPE" || m.prop == "TX_BATT_TYPE") {
        const std::string type = common::ascii_upper(value);
        if (type != "UNKNOWN" && type != "UNKN") m.c.set_text(Key::battery_type, type);
    } else {
        return false;
    }
    return true;
}

// What the receiver knows of its transmitter: model, mutes, key, registration, power, band.
bool apply_transmitter(ChannelMessage& m) {
    const std::string& prop = m.prop;
    auto& d = m.c.details;
    const std::string v = common::ascii_upper(m.value());
    auto n = int_of(v);
    if (prop == "TX_MODEL" || prop == "TX_TYPE") {
        const std::string model = braced_or_rest(m.f.message, m.ws, 2);
        const std::string up = common::ascii_upper(model);
        if (up == "UNKNOWN" || up == "UNKN" || up == "NONE" || model.empty()) d.tx_model.reset();
        else d.tx_model = model;
    } else if (prop == "TX_MUTE_STATUS" || prop == "AUDIO_MUTE") {
        if (auto on = on_off(m.value())) (prop == "AUDIO_MUTE" ? d.rx_muted : d.tx_muted) = *on;
    } else if (prop == "ENCRYPTION_STATUS" || prop == "ENCRYPTION_WARNING") {
        // ERROR, ON or a count of mismatches: the transmitter's key does not match.
        d.encryption_mismatch = v == "ERROR" || v == "ON" || v == "MISMATCH" || (n && *n > 0);
    } else if (prop == "UNREGISTERED_TX_STATUS") {
        d.unregistered = v == "ON" || v == "UNREGISTERED" || v == "TRUE" || v == "YES" || (n && *n > 0);
    } else if (prop == "TX_RF_PWR") {
        if (v == "UNKNOWN" || v == "UNKN") d.tx_rf_power.reset();
        else d.tx_rf_power = v;
    } else if (prop == "RF_BAND") {
        d.rf_band = braced_or_rest(m.f.message, m.ws, 2);
    } else {
        return false;
    }
    return true;
}

void apply_channel(Fold& f, const Words& ws, double now_mono) {
    const auto& w = ws.words;
    // Channels count from 1; index 0 means "all channels", and a unit echoing it (REP 0
    // FLASH ON after an identify) names no channel of its own.
    auto ch = int_of(w[1]);
    if (!ch || *ch < 1 || *ch > INT32_MAX) return;
    const int key = static_cast<int>(*ch);
    const std::string prop = common::ascii_upper(w[2]);
    Channel& c = channel_of(f.unit, key, now_mono);
    if (prop == "CHAN_NAME") {
        c.set_text(Key::name, braced_or_rest(f.message, ws, 2));
        return;
    }
    if (w.size() < 4) return;   // every other property needs its value
    ChannelMessage m{f, ws, prop, c, f.unit.work[key], key};
    if (apply_meters(m) || apply_link(m) || apply_iem(m) || apply_bay(m, f.unit) || apply_pack(m)) return;
    apply_transmitter(m);
}

}  // namespace

std::vector<std::string> split_words(std::string_view message) {
    return words_of(message).words;
}

ShureUnit* find_unit(ShureUnits& units, std::string_view ip) {
    for (auto& u : units)
        if (u.rec.ip == ip) return &u;
    return nullptr;
}

Channel default_channel(int channel) { return blank_channel("Ch " + std::to_string(channel), true); }

void refresh_showlink(Channel& channel, const ShureChannelWork& work) {
    auto usable = [](int64_t v) { return v >= 1 && v <= 5; };
    std::optional<int64_t> taken;
    if (work.active_slot) {
        auto it = work.slot_strength.find(*work.active_slot);
        if (it != work.slot_strength.end()) taken = it->second;
    }
    if (!taken) {
        // No active slot with a strength: fall back to the only slot that has a usable one.
        std::optional<int64_t> only;
        int count = 0;
        for (const auto& [slot, v] : work.slot_strength)
            if (usable(v)) {
                ++count;
                only = v;
            }
        if (count == 1) taken = only;
    }
    channel.set_reading(Key::showlink, taken && usable(*taken) ? Reading::of(*taken) : Reading::none());
}

MessageEffect apply_message(ShureUnit& unit, const std::string& message, double now_mono) {
    MessageEffect effect;
    Fold fold{unit, effect, message};
    Words ws = words_of(message);
    const auto& w = ws.words;
    if (w.empty()) return effect;
    const std::string kind = common::ascii_upper(w[0]);
    if (kind == "ERR") return effect;
    if (kind == "SAMPLE") {
        apply_sample(fold, w, now_mono);
        return effect;
    }
    if (w.size() < 2) return effect;
    const std::string word1 = common::ascii_upper(w[1]);
    if (word1 == "DEVICE_ID" || word1 == "DEVICE_NAME") {
        unit.rec.device_id = braced_or_rest(message, ws, 1);
        recalculate_num_bays(unit);
        effect.identity = true;
        return effect;
    }
    if (word1 == "MODEL") {
        std::string model = braced_or_rest(message, ws, 1);
        if (!model.empty() && common::ascii_upper(model) != "ERROR") {
            unit.rec.model = model;
            unit.model_reported = true;
            recalculate_num_bays(unit);
            effect.identity = true;
        }
        return effect;
    }
    if (w.size() < 3) return effect;
    apply_channel(fold, ws, now_mono);
    return effect;
}

}  // namespace backends
