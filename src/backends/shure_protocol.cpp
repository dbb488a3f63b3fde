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

void apply_channel(Fold& f, const Words& ws, double now_mono) {
    ShureUnit& unit = f.unit;
    const std::string& message = f.message;
    const auto& w = ws.words;
    // Channels count from 1; index 0 means "all channels", and a unit echoing it (REP 0
    // FLASH ON after an identify) names no channel of its own.
    auto ch = int_of(w[1]);
    if (!ch || *ch < 1 || *ch > INT32_MAX) return;
    const int key = static_cast<int>(*ch);
    const std::string prop = common::ascii_upper(w[2]);
    Channel& c = channel_of(unit, key, now_mono);
    ShureChannelWork& work = unit.work[key];
    if (prop == "CHAN_NAME") {
        c.set_text(Key::name, braced_or_rest(message, ws, 2));
        return;
    }
    if (w.size() < 4) return;   // every other property needs its value
    const std::string& value = w[3];
    const std::string bay = std::to_string(key);
    if (prop == "FREQUENCY") {
        if (auto text = frequency_text(value)) c.set_text(Key::frequency, *text);
        else f.drop();
    } else if (prop == "BATT_BARS" || prop == "TX_BATT_BARS") {
        auto v = int_of(value);
        if (!v) return;
        if (auto r = ranged(*v, BARS)) c.set_reading(Key::battery, *r);
        else f.drop();
    } else if (prop == "BATT_RUN_TIME" || prop == "TX_BATT_RUN_TIME" || prop == "TX_BATT_MINS") {
        auto v = int_of(value);
        if (!v) return c.set_reading(Key::battery_runtime, Reading::na());
        if (auto r = ranged(*v, prop == "BATT_RUN_TIME" ? RUN_TIME : TX_MINUTES)) c.set_reading(Key::battery_runtime, *r);
        else f.drop();
    } else if (prop == "BATT_TIME_TO_FULL") {
        auto v = int_of(value);
        if (!v) return;
        if (auto r = ranged(*v, TIME_TO_FULL)) c.set_reading(Key::time_to_full, *r);
        else f.drop();
    } else if (prop == "QUAL" || prop == "CHAN_QUALITY") {
        auto v = int_of(value);
        if (!v) return;
        if (auto r = ranged(*v, BARS)) c.set_reading(Key::q_level, *r);
        else f.drop();
    } else if (prop == "SLOT_STATUS") {
        if (w.size() < 5) return;
        std::string state = common::ascii_upper(w[4]);
        work.slot_state[value] = state;
        if (state == "LINKED.ACTIVE") work.active_slot = value;
        refresh_showlink(c, work);
    } else if (prop == "SLOT_SHOWLINK_STATUS") {
        if (w.size() < 5) return;
        auto v = int_of(w[4]);
        if (!v) return;
        work.slot_strength[value] = *v;
        refresh_showlink(c, work);
    } else if (prop == "INT_DET" || prop == "RF_INT_DET" || prop == "INTERFERENCE_STATUS" ||
               prop == "INTERFERENCE_STATUS2") {
        (prop == "INTERFERENCE_STATUS2" ? work.interference_2 : work.interference_1) = interference_word(prop, value);
        c.set_flag(Key::interference, work.interference_1 || work.interference_2);
    } else if (prop == "RF_MUTE") {
        // ON or 1: the transmitter's RF is muted (off air); OFF or 0: on air.
        const std::string v = common::ascii_upper(value);
        auto n = int_of(v);
        const bool muted = v == "ON" || (n && *n == 1), unmuted = v == "OFF" || (n && *n == 0);
        if (!muted && !unmuted) return f.drop();
        c.set_flag(Key::iem, true);
        c.set_flag(Key::on_air, unmuted);
        c.set_number(Key::rf_level, unmuted ? 100 : 0);
    } else if (prop == "BATT_DETECTED") {
        std::string detected = common::ascii_upper(value);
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
        auto v = int_of(value);
        if (!v) return;
        const bool percent = *v >= 0 && *v <= 100;
        if (prop == "BATT_CHARGE" && family_of(unit.rec.model) == ShureFamily::charger)
            return c.set_reading(Key::charge_percent, percent ? Reading::of(*v) : Reading::none());
        if (percent) c.details.battery_percent = *v;
        else c.details.battery_percent.reset();   // 255: no pack, or not known
    } else if (prop == "BATT_TYPE" || prop == "TX_BATT_TYPE") {
        const std::string type = common::ascii_upper(value);
        if (type != "UNKNOWN" && type != "UNKN") c.set_text(Key::battery_type, type);
    } else if (prop == "TX_MODEL" || prop == "TX_TYPE") {
        const std::string model = braced_or_rest(message, ws, 2);
        const std::string up = common::ascii_upper(model);
        if (up == "UNKNOWN" || up == "UNKN" || up == "NONE" || model.empty()) c.details.tx_model.reset();
        else c.details.tx_model = model;
    } else if (prop == "TX_MUTE_STATUS" || prop == "AUDIO_MUTE") {
        auto on = on_off(value);
        if (!on) return;
        (prop == "AUDIO_MUTE" ? c.details.rx_muted : c.details.tx_muted) = *on;
    } else if (prop == "ENCRYPTION_STATUS" || prop == "ENCRYPTION_WARNING") {
        // ERROR, ON or a count of mismatches: the transmitter's key does not match.
        const std::string v = common::ascii_upper(value);
        auto n = int_of(v);
        c.details.encryption_mismatch = v == "ERROR" || v == "ON" || v == "MISMATCH" || (n && *n > 0);
    } else if (prop == "UNREGISTERED_TX_STATUS") {
        const std::string v = common::ascii_upper(value);
        auto n = int_of(v);
        c.details.unregistered = v == "ON" || v == "UNREGISTERED" || v == "TRUE" || v == "YES" || (n && *n > 0);
    } else if (prop == "TX_RF_PWR") {
        const std::string v = common::ascii_upper(value);
        if (v == "UNKNOWN" || v == "UNKN") c.details.tx_rf_power.reset();
        else c.details.tx_rf_power = v;
    } else if (prop == "RF_BAND") {
        c.details.rf_band = braced_or_rest(message, ws, 2);
    } else if (prop == "RSSI") {
        // RSSI antenna value: the antenna's level in dBm + 120.
        if (w.size() < 5) return;
        auto antenna = int_of(value), v = int_of(w[4]);
        if (!antenna || !v || *antenna < 1 || *antenna > 4) return;
        if (!rf_possible(*v - 120)) return f.drop();
        auto& levels = c.details.antenna_levels;
        if (levels.size() < static_cast<size_t>(*antenna)) levels.resize(static_cast<size_t>(*antenna), 0);
        levels[static_cast<size_t>(*antenna - 1)] = rf_percent(*v - 120);
    } else if (prop == "BATT_HEALTH") {
        auto v = int_of(value);
        if (!v) return;
        if (*v >= 0 && *v <= 100) c.details.battery_health = *v;
        else c.details.battery_health.reset();   // 254: not known
    } else if (prop == "BATT_CYCLE") {
        auto v = int_of(value);
        if (!v) return;
        if (*v >= 0 && *v < 65534) c.details.battery_cycles = *v;
        else c.details.battery_cycles.reset();   // 65534, 65535: not known
    } else if (prop == "BATT_ERROR") {
        auto v = int_of(value);
        if (v && *v == 0) c.details.battery_error.reset();
        else c.details.battery_error = value;
    } else if (prop == "BATT_STATE") {
        // An empty bay stays "Empty", whatever state the charger gives it.
        if (const std::string* d = c.text(Key::detected); d && *d == "NO") return;
        c.set_text(Key::charge_status, value);
    } else if (prop == "RF_TX_LVL") {
        std::string power = value;
        if (auto mw = int_of(value)) {
            if (*mw < 0 || *mw > TX_POWER_MAX_MW) return f.drop();
            power = std::to_string(*mw);
        }
        c.set_flag(Key::iem, true);
        c.set_text(Key::tx_power, power + " mW");
        c.set_reading(Key::battery, Reading::na());
        c.set_reading(Key::q_level, Reading::na());
        c.set_flag(Key::online, true);
    }
}

}  // namespace

ShureFamily family_of(std::string_view model) {
    std::string up = common::ascii_upper(model);
    if (model.find("SBC") != std::string_view::npos || model.find("SBRC") != std::string_view::npos ||
        up.find("CHARGER") != std::string::npos)
        return ShureFamily::charger;
    for (const char* iem : {"P10", "PSM1000", "ADTQ", "ADTD"})
        if (model.find(iem) != std::string_view::npos) return ShureFamily::iem;
    return ShureFamily::receiver;
}

ShureLine line_of(std::string_view model) {
    const std::string up = common::ascii_upper(model);
    if (up.starts_with("AD")) return ShureLine::axient;
    if (up.find("ULXD") != std::string::npos || up.find("QLXD") != std::string::npos) return ShureLine::ulxd;
    if (up.find("SLXD") != std::string::npos) return ShureLine::slxd;
    return ShureLine::other;
}

std::string encode_commands(const std::vector<std::string>& commands) {
    std::string out;
    for (const auto& c : commands) out += "< " + c + " >\r\n";
    return out;
}

std::string ascii_only(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    return out;
}

void append_capped(std::string& buffer, std::string_view text) {
    buffer.append(text);
    if (buffer.size() > BUFFER_MAX_CHARS) buffer.erase(0, buffer.size() - BUFFER_KEEP_CHARS);
}

namespace {

// The ">" that ends the message opened at open: the first one outside braces; npos while it
// has not arrived.
size_t message_end(const std::string& b, size_t open) {
    for (size_t i = open + 1; i < b.size(); ++i) {
        if (b[i] == '>') return i;
        if (b[i] != '{') continue;
        const size_t limit = std::min(b.size(), i + 1 + BRACE_MAX_CHARS);
        size_t close = i + 1;
        while (close < limit && b[close] != '}') ++close;
        if (close < limit) i = close;                        // skip the value
        else if (limit == b.size() && limit < i + 1 + BRACE_MAX_CHARS) return std::string::npos;   // its end is to come
        // else no value: the "{" is plain text
    }
    return std::string::npos;
}

}  // namespace

std::vector<std::string> cut_messages(std::string& buffer) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t open = buffer.find('<', pos);
        if (open == std::string::npos) break;
        size_t close = message_end(buffer, open);
        if (close == std::string::npos) {
            pos = open;   // the unfinished message waits for the next read
            break;
        }
        out.push_back(common::trim(std::string_view(buffer).substr(open + 1, close - open - 1)));
        pos = close + 1;
    }
    buffer.erase(0, pos);
    return out;
}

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

PollInputs poll_inputs(const ShureUnit& unit) {
    PollInputs in;
    const std::string& model = unit.rec.model;
    in.family = family_of(model);
    in.line = line_of(model);
    in.identified = unit.model_reported || !(generic_model(model) || model == CONFIGURED_MODEL);
    in.num_bays = unit.num_bays ? std::clamp(*unit.num_bays, 0, 8) : DEFAULT_NUM_BAYS;
    for (const auto& [n, ch] : unit.rec.channels) in.channels.push_back(std::to_string(n));
    return in;
}

namespace {

std::string meter_rate_command() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "SET 0 METER_RATE %05d", METER_RATE_MS);
    return buf;
}

// Per channel of a P10T: each of props, channel by channel.
std::vector<std::string> per_iem_channel(std::initializer_list<const char*> props) {
    std::vector<std::string> cmds;
    for (int c = 1; c <= IEM_CHANNELS; ++c)
        for (const char* p : props) cmds.push_back("GET " + std::to_string(c) + " " + p);
    return cmds;
}

std::vector<std::string> refresh_commands(const PollInputs& in) {
    switch (in.family) {
        case ShureFamily::receiver: return {"GET 0 ALL", meter_rate_command()};
        case ShureFamily::iem: return per_iem_channel({"CHAN_NAME", "FREQUENCY"});
        case ShureFamily::charger: break;
    }
    return {};
}

std::vector<std::string> poll_commands(const PollInputs& in) {
    std::vector<std::string> cmds;
    switch (in.family) {
        case ShureFamily::charger:
            for (int b = 1; b <= in.num_bays; ++b) {
                std::string n = std::to_string(b);
                for (const char* p : {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS", "BATT_STATE", "BATT_TIME_TO_FULL",
                                      "BATT_HEALTH", "BATT_CYCLE", "BATT_ERROR"})
                    cmds.push_back("GET " + n + " " + p);
            }
            break;
        case ShureFamily::iem:
            for (const char* p : {"RF_MUTE", "RF_TX_LVL"})
                for (int c = 1; c <= IEM_CHANNELS; ++c) cmds.push_back("GET " + std::to_string(c) + " " + p);
            break;
        case ShureFamily::receiver: {
            // The run time is not pushed: each line is asked its own key.
            const char* key = in.line == ShureLine::ulxd                                  ? "BATT_RUN_TIME"
                              : in.line == ShureLine::axient || in.line == ShureLine::slxd ? "TX_BATT_MINS"
                                                                                            : nullptr;
            if (key)
                for (const auto& c : in.channels) cmds.push_back("GET " + c + " " + key);
            break;
        }
    }
    return cmds;
}

}  // namespace

std::string refresh_write(const PollInputs& inputs) {
    return encode_commands(refresh_commands(inputs));
}

std::string SessionTimer::connect_write(const PollInputs& in) {
    std::vector<std::string> cmds;
    if (in.family != ShureFamily::iem) cmds = {"GET DEVICE_ID", "GET MODEL"};
    if (in.identified) {
        for (auto& c : refresh_commands(in)) cmds.push_back(std::move(c));
        opened = in.family;
        last_refresh = connected_at;
    }
    return encode_commands(cmds);
}

std::vector<std::string> SessionTimer::due_writes(double now, const PollInputs& in) {
    std::vector<std::string> writes;
    if (opened != in.family) {
        // Not opened yet, or the unit's model moved it to another family.
        if (!in.identified && now - connected_at < IDENTIFY_WAIT_S) return writes;
        opened = in.family;
        last_refresh = now;
        last_poll.reset();
        if (auto cmds = refresh_commands(in); !cmds.empty()) writes.push_back(encode_commands(cmds));
    } else if (now - last_refresh > REFRESH_EVERY_S) {
        if (auto cmds = refresh_commands(in); !cmds.empty()) writes.push_back(encode_commands(cmds));
        last_refresh = now;
    }
    double every = in.family == ShureFamily::charger ? CHARGER_POLL_EVERY_S
                   : in.family == ShureFamily::iem   ? IEM_POLL_EVERY_S
                                                     : RECEIVER_POLL_EVERY_S;
    if (last_poll && now - *last_poll <= every) return writes;
    last_poll = now;
    if (auto cmds = poll_commands(in); !cmds.empty()) writes.push_back(encode_commands(cmds));
    return writes;
}

std::string flash_write(std::optional<int> channel, bool on) {
    std::vector<int> targets;
    if (channel && *channel != 0) targets = {*channel, 0};
    else targets = {0};
    std::vector<std::string> cmds;
    for (int c : targets) cmds.push_back("SET " + std::to_string(c) + " FLASH " + (on ? "ON" : "OFF"));
    return encode_commands(cmds);
}

}  // namespace backends
