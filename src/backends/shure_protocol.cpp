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

std::string _upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool _is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool _all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<int64_t> _int(std::string_view s) {
    return common::parse_int(s);
}

// Words with the offset just past each, so "the text after word n" keeps its spaces.
struct Words {
    std::vector<std::string> words;
    std::vector<size_t> ends;
};

Words _words(std::string_view m) {
    Words w;
    size_t i = 0;
    while (i < m.size()) {
        while (i < m.size() && _is_space(m[i])) ++i;
        if (i >= m.size()) break;
        size_t start = i;
        while (i < m.size() && !_is_space(m[i])) ++i;
        w.words.emplace_back(m.substr(start, i - start));
        w.ends.push_back(i);
    }
    return w;
}

// The text inside the first pair of braces, trimmed; else the text after word n, trimmed.
std::string _braced_or_rest(std::string_view m, const Words& w, size_t n) {
    size_t open = m.find('{');
    if (open != std::string_view::npos) {
        size_t close = m.find('}', open + 1);
        if (close != std::string_view::npos) return common::trim(m.substr(open + 1, close - open - 1));
    }
    if (n < w.ends.size()) return common::trim(m.substr(w.ends[n]));
    return "";
}

Json& _channel(Json& device, const std::string& key) {
    if (!device.contains("channels") || !device["channels"].is_object()) device["channels"] = Json::object();
    Json& chans = device["channels"];
    if (!chans.contains(key) || !chans[key].is_object()) chans[key] = default_channel(key);
    return chans[key];
}

std::string _frequency_text(const std::string& value) {
    auto khz = common::parse_number(value);
    if (!khz || std::isnan(*khz) || std::isinf(*khz)) return value;   // kept as it came
    if (*khz <= 0) return "---.--- MHz";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f MHz", *khz / 1000.0);
    return buf;
}

void _apply_sample(Json& device, const std::vector<std::string>& w, double now_mono) {
    if (w.size() < 3 || _upper(w[2]) != "ALL") return;
    auto ch = _int(w[1]);
    if (!ch || *ch < 1) return;
    const std::string key = std::to_string(*ch);
    if (w.size() >= 12 && _all_digits(w[3])) {
        // Axient Digital: quality, audio peak, RSSI of antennas A and B.
        auto q = _int(w[3]), peak = _int(w[5]), a = _int(w[9]), b = _int(w[11]);
        if (!q || !peak || !a || !b) return;
        Json& c = _channel(device, key);
        int64_t rf_dbm = std::max(*a, *b) - 120;
        c["rf_dbm"] = rf_dbm;
        c["rf_level"] = dbm_to_percent(static_cast<double>(rf_dbm), ULXD_RF_MIN_DBM, ULXD_RF_MAX_DBM);
        peak_hold(c, audio_db_to_percent(static_cast<double>(*peak - 120), 50), now_mono);
        if (*q <= 5) c["q_level"] = *q;
        else c["q_level"] = NA;
        c["online"] = true;
    } else if (w.size() >= 6 && !_all_digits(w[3])) {
        // ULX-D: antenna indicator, RF, audio.
        auto rf = _int(w[4]), audio = _int(w[5]);
        if (!rf || !audio) return;
        Json& c = _channel(device, key);
        std::string antenna = _upper(w[3]);
        int64_t rf_dbm = *rf - 128;
        c["antenna"] = antenna;
        c["rf_dbm"] = rf_dbm;
        c["rf_level"] =
            antenna == "XX" ? 0 : dbm_to_percent(static_cast<double>(rf_dbm), ULXD_RF_MIN_DBM, ULXD_RF_MAX_DBM);
        peak_hold(c, audio_db_to_percent(static_cast<double>(*audio - 50), 50), now_mono);
        c["q_level"] = NA;
        c["online"] = true;
    } else if (w.size() >= 6) {
        // SLX-D: audio peak, RSSI.
        auto peak = _int(w[3]), rssi = _int(w[5]);
        if (!peak || !rssi) return;
        Json& c = _channel(device, key);
        peak_hold(c, audio_db_to_percent(static_cast<double>(*peak - 120), 50), now_mono);
        int64_t rf_dbm = *rssi - 120;
        c["rf_dbm"] = rf_dbm;
        c["rf_level"] = dbm_to_percent(static_cast<double>(rf_dbm), ULXD_RF_MIN_DBM, ULXD_RF_MAX_DBM);
        c["q_level"] = NA;
        c["online"] = true;
    }
}

void _apply_channel(Json& device, std::string_view message, const Words& ws) {
    const auto& w = ws.words;
    // Channels count from 1; index 0 means "all channels", and a unit echoing it (REP 0
    // FLASH ON after an identify) names no channel of its own.
    auto ch = _int(w[1]);
    if (!ch || *ch < 1) return;
    const std::string key = std::to_string(*ch);
    const std::string prop = _upper(w[2]);
    Json& c = _channel(device, key);
    if (prop == "CHAN_NAME") {
        c["name"] = _braced_or_rest(message, ws, 2);
        return;
    }
    if (w.size() < 4) return;   // every other property needs its value
    const std::string& value = w[3];
    if (prop == "FREQUENCY") {
        c["frequency"] = _frequency_text(value);
    } else if (prop == "BATT_BARS" || prop == "TX_BATT_BARS") {
        auto v = _int(value);
        if (!v) return;
        if (*v <= 5) c["battery"] = *v;
        else c["battery"] = NA;   // 255: unknown
    } else if (prop == "BATT_RUN_TIME" || prop == "TX_BATT_RUN_TIME" || prop == "TX_BATT_MINS") {
        auto v = _int(value);
        if (v && *v < 65533) c["battery_runtime"] = *v;
        else c["battery_runtime"] = NA;
    } else if (prop == "BATT_TIME_TO_FULL") {
        if (auto v = _int(value)) c["time_to_full"] = *v;
    } else if (prop == "QUAL" || prop == "CHAN_QUALITY") {
        auto v = _int(value);
        if (!v) return;
        if (*v <= 5) c["q_level"] = *v;
        else c["q_level"] = NA;
    } else if (prop == "SLOT_STATUS") {
        if (w.size() < 5) return;
        if (!c.contains(SLOT_STATE_KEY) || !c[SLOT_STATE_KEY].is_object()) c[SLOT_STATE_KEY] = Json::object();
        std::string state = _upper(w[4]);
        c[SLOT_STATE_KEY][value] = state;
        if (state == "LINKED.ACTIVE") c[ACTIVE_SLOT_KEY] = value;
        refresh_showlink(c);
    } else if (prop == "SLOT_SHOWLINK_STATUS") {
        if (w.size() < 5) return;
        auto v = _int(w[4]);
        if (!v) return;
        if (!c.contains(SLOT_STRENGTH_KEY) || !c[SLOT_STRENGTH_KEY].is_object())
            c[SLOT_STRENGTH_KEY] = Json::object();
        c[SLOT_STRENGTH_KEY][value] = *v;
        refresh_showlink(c);
    } else if (prop == "INT_DET") {
        c["interference"] = _upper(value) == "DETECTED";
    } else if (prop == "RF_MUTE") {
        bool on_air = _upper(value) != "ON";
        c["iem"] = true;
        c["on_air"] = on_air;
        c["rf_level"] = on_air ? 100 : 0;
    } else if (prop == "BATT_DETECTED") {
        std::string detected = _upper(value);
        c["detected"] = detected;
        if (detected == "NO") {
            c["name"] = "Bay " + key + " (Empty)";
            c["battery"] = NA;
            c["charge_percent"] = 0;
            c["charge_status"] = "Empty";
            c["online"] = false;
        } else {
            c["name"] = "Bay " + key;
            c["online"] = true;
        }
    } else if (prop == "BATT_CHARGE") {
        auto v = _int(value);
        if (!v) return;
        if (*v >= 0 && *v <= 100) c["charge_percent"] = *v;
        else c["charge_percent"] = nullptr;
    } else if (prop == "BATT_STATE") {
        c["charge_status"] = value;
    } else if (prop == "RF_TX_LVL") {
        c["iem"] = true;
        c["tx_power"] = value + " mW";
        c["battery"] = NA;
        c["q_level"] = NA;
        c["online"] = true;
    }
}

}  // namespace

ShureFamily family_of(std::string_view model) {
    std::string up = _upper(model);
    if (model.find("SBC") != std::string_view::npos || model.find("SBRC") != std::string_view::npos ||
        up.find("CHARGER") != std::string::npos)
        return ShureFamily::charger;
    for (const char* iem : {"P10", "PSM1000", "ADTQ", "ADTD"})
        if (model.find(iem) != std::string_view::npos) return ShureFamily::iem;
    return ShureFamily::receiver;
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

std::vector<std::string> cut_messages(std::string& buffer) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t open = buffer.find('<', pos);
        if (open == std::string::npos) break;
        size_t close = buffer.find('>', open + 1);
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
    return _words(message).words;
}

Json default_channel(const std::string& channel) {
    Json c = Json::object();
    c["name"] = "Ch " + channel;
    c["frequency"] = "---.--- MHz";
    c["battery"] = NA;
    c["rf_level"] = 0;
    c["audio_level"] = 0;
    c["q_level"] = NA;
    c["online"] = true;
    return c;
}

void refresh_showlink(Json& channel) {
    std::optional<Json> taken;
    const Json empty = Json::object();
    const Json& strengths =
        channel.contains(SLOT_STRENGTH_KEY) && channel[SLOT_STRENGTH_KEY].is_object() ? channel[SLOT_STRENGTH_KEY] : empty;
    if (channel.contains(ACTIVE_SLOT_KEY) && channel[ACTIVE_SLOT_KEY].is_string()) {
        std::string active = channel[ACTIVE_SLOT_KEY].get<std::string>();
        if (strengths.contains(active)) taken = strengths[active];
    }
    if (!taken) {
        // No active slot with a strength: fall back to the only slot that has a usable one.
        std::optional<Json> only;
        int usable = 0;
        for (const auto& v : strengths)
            if (v.is_number_integer() && v.get<int64_t>() >= 1 && v.get<int64_t>() <= 5) {
                ++usable;
                only = v;
            }
        if (usable == 1) taken = only;
    }
    if (taken && taken->is_number_integer() && taken->get<int64_t>() >= 1 && taken->get<int64_t>() <= 5)
        channel["showlink"] = *taken;
    else
        channel["showlink"] = nullptr;
}

MessageEffect apply_message(Json& device, const std::string& message, double now_mono) {
    MessageEffect effect;
    Words ws = _words(message);
    const auto& w = ws.words;
    if (w.empty()) return effect;
    const std::string kind = _upper(w[0]);
    if (kind == "ERR") return effect;
    if (kind == "SAMPLE") {
        _apply_sample(device, w, now_mono);
        return effect;
    }
    if (w.size() < 2) return effect;
    const std::string word1 = _upper(w[1]);
    if (word1 == "DEVICE_ID" || word1 == "DEVICE_NAME") {
        device["device_id"] = _braced_or_rest(message, ws, 1);
        recalculate_num_bays(device);
        effect.identity = true;
        return effect;
    }
    if (word1 == "MODEL") {
        std::string model = _braced_or_rest(message, ws, 1);
        if (!model.empty() && _upper(model) != "ERROR") {
            device["model"] = model;
            recalculate_num_bays(device);
            effect.identity = true;
        }
        return effect;
    }
    if (w.size() < 3) return effect;
    _apply_channel(device, message, ws);
    return effect;
}

std::string opening_write() {
    return encode_commands({"GET DEVICE_NAME", "GET DEVICE_ID", "GET MODEL", "GET 0 ALL", "SET 0 METER_RATE 100"});
}

std::string refresh_write() {
    return encode_commands({"GET 0 ALL", "SET 0 METER_RATE 100"});
}

std::vector<std::string> SessionTimer::due_writes(double now, const PollInputs& in) {
    std::vector<std::string> writes;
    if (now - last_refresh > REFRESH_EVERY_S) {
        writes.push_back(refresh_write());
        last_refresh = now;
    }
    double every = in.family == ShureFamily::charger ? CHARGER_POLL_EVERY_S
                   : in.family == ShureFamily::iem   ? IEM_POLL_EVERY_S
                                                     : RECEIVER_POLL_EVERY_S;
    if (last_poll && now - *last_poll <= every) return writes;
    last_poll = now;
    std::vector<std::string> cmds;
    if (in.family == ShureFamily::charger) {
        for (int b = 1; b <= in.num_bays; ++b) {
            std::string n = std::to_string(b);
            for (const char* p : {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS", "BATT_STATE", "BATT_TIME_TO_FULL"})
                cmds.push_back("GET " + n + " " + p);
        }
    } else if (in.family == ShureFamily::iem) {
        cmds = {"GET 1 RF_MUTE", "GET 2 RF_MUTE", "GET 1 RF_TX_LVL", "GET 2 RF_TX_LVL"};
    } else {
        for (const auto& c : in.channels) {
            cmds.push_back("GET " + c + " BATT_RUN_TIME");
            cmds.push_back("GET " + c + " TX_BATT_MINS");
        }
    }
    if (!cmds.empty()) writes.push_back(encode_commands(cmds));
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
