/*
 * Translates between the text protocol of Shure units and the ShureUnit state. On the receiving
 * side append_capped grows a buffer, cut_messages takes complete messages out of it, and
 * apply_message sorts them into meter samples, identity replies and channel properties. On the
 * sending side opening_write, refresh_write, flash_write and SessionTimer::due_writes build their
 * text through encode_commands. A channel's published record and its ShureChannelWork entry share
 * the channel number as key and are created together by channel_of. The caller passes in the time,
 * and no clock is read here.
 */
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
    // Both vectors have the same length. In "REP 1 CHAN_NAME Lead Vox", word 2 ends at offset 15,
    // so the text from there on is the full name.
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
    // An opening brace without a closing one falls through to the text after word n.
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
    // Creates the work entry on first use, so unit.work[key] exists for the callers that go on to
    // use peak_at or the slot maps.
    unit.work[key].sampled_at = now_mono;
    return unit.rec.channel_or_add(key, [key] { return default_channel(key); });
}

// The value arrives in kHz: 470125 becomes "470.125 MHz". Zero and negative values give the dashed
// placeholder.
std::string frequency_text(const std::string& value) {
    auto khz = common::parse_number(value);
    if (!khz || std::isnan(*khz) || std::isinf(*khz)) return value;   // kept as it came
    if (*khz <= 0) return "---.--- MHz";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f MHz", *khz / 1000.0);
    return buf;
}

// A Shure bar or quality value: 0..5 as it is, anything larger not available.
Reading bars_reading(int64_t v) { return v <= 5 ? Reading::of(v) : Reading::na(); }

// The ULX-D limits serve as the scale for all three sample layouts, so equal dBm values give equal
// percentages.
int64_t rf_percent(int64_t rf_dbm) {
    return dbm_to_percent(static_cast<double>(rf_dbm), ULXD_RF_MIN_DBM, ULXD_RF_MAX_DBM);
}

// The layout is told apart by word count and by whether word 3 is a number. In all three branches
// the needed numbers are parsed before channel_of is called, so a malformed sample neither creates
// a channel nor renews its sample time.
void apply_sample(ShureUnit& unit, const std::vector<std::string>& w, double now_mono) {
    if (w.size() < 3 || common::ascii_upper(w[2]) != "ALL") return;
    auto ch = int_of(w[1]);
    if (!ch || *ch < 1 || *ch > INT32_MAX) return;
    const int key = static_cast<int>(*ch);
    // This test has to come before the SLX-D one, which would also accept a long line with a
    // numeric word 3.
    if (w.size() >= 12 && all_digits(w[3])) {
        // Axient Digital: quality, audio peak, RSSI of antennas A and B.
        auto q = int_of(w[3]), peak = int_of(w[5]), a = int_of(w[9]), b = int_of(w[11]);
        if (!q || !peak || !a || !b) return;
        Channel& c = channel_of(unit, key, now_mono);
        // The stronger antenna counts: raw values 70 and 60 give 70 - 120 = -50 dBm.
        int64_t rf_dbm = std::max(*a, *b) - 120;
        c.set_number(Key::rf_dbm, rf_dbm);
        c.set_number(Key::rf_level, rf_percent(rf_dbm));
        peak_hold(c, unit.work[key].peak_at, audio_db_to_percent(static_cast<double>(*peak - 120), 50), now_mono);
        c.set_reading(Key::q_level, bars_reading(*q));
        c.set_flag(Key::online, true);
    } else if (w.size() >= 6 && !all_digits(w[3])) {
        // ULX-D: antenna indicator, RF, audio.
        auto rf = int_of(w[4]), audio = int_of(w[5]);
        if (!rf || !audio) return;
        Channel& c = channel_of(unit, key, now_mono);
        std::string antenna = common::ascii_upper(w[3]);
        // This layout has its own offsets: a raw RF of 78 gives -50 dBm, and a raw audio of 30
        // gives -20.
        int64_t rf_dbm = *rf - 128;
        c.set_text(Key::antenna, antenna);
        c.set_number(Key::rf_dbm, rf_dbm);
        // An "XX" indicator forces the level to 0, while rf_dbm keeps the number that was sent.
        c.set_number(Key::rf_level, antenna == "XX" ? 0 : rf_percent(rf_dbm));
        peak_hold(c, unit.work[key].peak_at, audio_db_to_percent(static_cast<double>(*audio - 50), 50), now_mono);
        c.set_reading(Key::q_level, Reading::na());
        c.set_flag(Key::online, true);
    } else if (w.size() >= 6) {
        // SLX-D: audio peak, RSSI.
        auto peak = int_of(w[3]), rssi = int_of(w[5]);
        if (!peak || !rssi) return;
        Channel& c = channel_of(unit, key, now_mono);
        peak_hold(c, unit.work[key].peak_at, audio_db_to_percent(static_cast<double>(*peak - 120), 50), now_mono);
        int64_t rf_dbm = *rssi - 120;
        c.set_number(Key::rf_dbm, rf_dbm);
        c.set_number(Key::rf_level, rf_percent(rf_dbm));
        c.set_reading(Key::q_level, Reading::na());
        c.set_flag(Key::online, true);
    }
}

void apply_channel(ShureUnit& unit, std::string_view message, const Words& ws, double now_mono) {
    const auto& w = ws.words;
    // Channels count from 1; index 0 means "all channels", and a unit echoing it (REP 0
    // FLASH ON after an identify) names no channel of its own.
    auto ch = int_of(w[1]);
    // The upper bound keeps the cast to int below from changing the value. The caller has checked
    // that words 1 and 2 exist.
    if (!ch || *ch < 1 || *ch > INT32_MAX) return;
    const int key = static_cast<int>(*ch);
    const std::string prop = common::ascii_upper(w[2]);
    // Runs before the property is known, so even an unrecognised one creates the channel and
    // renews its sample time.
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
        c.set_text(Key::frequency, frequency_text(value));
    } else if (prop == "BATT_BARS" || prop == "TX_BATT_BARS") {
        auto v = int_of(value);
        if (!v) return;
        c.set_reading(Key::battery, bars_reading(*v));   // 255: unknown
    } else if (prop == "BATT_RUN_TIME" || prop == "TX_BATT_RUN_TIME" || prop == "TX_BATT_MINS") {
        auto v = int_of(value);
        // Unreadable text and values from 65533 up become not available, so they are not shown as
        // minutes.
        c.set_reading(Key::battery_runtime, v && *v < 65533 ? Reading::of(*v) : Reading::na());
    } else if (prop == "BATT_TIME_TO_FULL") {
        if (auto v = int_of(value)) c.set_number(Key::time_to_full, *v);
    } else if (prop == "QUAL" || prop == "CHAN_QUALITY") {
        auto v = int_of(value);
        if (!v) return;
        c.set_reading(Key::q_level, bars_reading(*v));
    } else if (prop == "SLOT_STATUS") {
        if (w.size() < 5) return;
        std::string state = common::ascii_upper(w[4]);
        // Word 3 is the slot and word 4 its state. State and strength arrive in separate messages
        // in either order, so both branches call refresh_showlink.
        work.slot_state[value] = state;
        if (state == "LINKED.ACTIVE") work.active_slot = value;
        refresh_showlink(c, work);
    } else if (prop == "SLOT_SHOWLINK_STATUS") {
        if (w.size() < 5) return;
        auto v = int_of(w[4]);
        if (!v) return;
        work.slot_strength[value] = *v;
        refresh_showlink(c, work);
    } else if (prop == "INT_DET") {
        c.set_flag(Key::interference, common::ascii_upper(value) == "DETECTED");
    } else if (prop == "RF_MUTE") {
        // Any value other than ON counts as on air. The RF level becomes 100 or 0 to mirror that
        // state, as no measurement is involved.
        bool on_air = common::ascii_upper(value) != "ON";
        c.set_flag(Key::iem, true);
        c.set_flag(Key::on_air, on_air);
        c.set_number(Key::rf_level, on_air ? 100 : 0);
    } else if (prop == "BATT_DETECTED") {
        std::string detected = common::ascii_upper(value);
        c.set_text(Key::detected, detected);
        // An empty bay has its charge readings cleared here, so those of the removed battery do
        // not linger. Any answer other than NO marks the bay as occupied.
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
    } else if (prop == "BATT_CHARGE") {
        auto v = int_of(value);
        if (!v) return;
        // Values outside 0 to 100 clear the reading instead of being clamped to a false
        // percentage.
        c.set_reading(Key::charge_percent, *v >= 0 && *v <= 100 ? Reading::of(*v) : Reading::none());
    } else if (prop == "BATT_STATE") {
        c.set_text(Key::charge_status, value);
    } else if (prop == "RF_TX_LVL") {
        c.set_flag(Key::iem, true);
        c.set_text(Key::tx_power, value + " mW");
        c.set_reading(Key::battery, Reading::na());
        c.set_reading(Key::q_level, Reading::na());
        c.set_flag(Key::online, true);
    }
}

}  // namespace

// The charger test comes first, so a model matching both lists is a charger. "CHARGER" is found in
// any letter case, the other names just as written.
ShureFamily family_of(std::string_view model) {
    std::string up = common::ascii_upper(model);
    if (model.find("SBC") != std::string_view::npos || model.find("SBRC") != std::string_view::npos ||
        up.find("CHARGER") != std::string::npos)
        return ShureFamily::charger;
    for (const char* iem : {"P10", "PSM1000", "ADTQ", "ADTD"})
        if (model.find(iem) != std::string_view::npos) return ShureFamily::iem;
    return ShureFamily::receiver;
}

// Frames commands the way cut_messages expects incoming text: "GET MODEL" becomes "< GET MODEL >"
// followed by CR LF.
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
    // Drops the oldest text, possibly in the middle of a message; cut_messages then skips the
    // headless remainder up to the next '<'. BUFFER_KEEP_CHARS must not exceed BUFFER_MAX_CHARS,
    // or the subtraction could wrap.
    if (buffer.size() > BUFFER_MAX_CHARS) buffer.erase(0, buffer.size() - BUFFER_KEEP_CHARS);
}

// Removes what it returns from buffer. From "< REP 1 A >", CR LF and "< RE" it returns "REP 1 A"
// and leaves "< RE", which the next read can complete.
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
    return words_of(message).words;
}

// The pointer refers into the vector and may dangle once units are added or removed.
ShureUnit* find_unit(ShureUnits& units, std::string_view ip) {
    for (auto& u : units)
        if (u.rec.ip == ip) return &u;
    return nullptr;
}

Channel default_channel(int channel) { return blank_channel("Ch " + std::to_string(channel), true); }

// An active slot with a known strength decides alone: if that strength is 0 the result is none,
// even when another slot has 4. Without one, strengths {1: 4, 2: 0} give 4, but {1: 4, 2: 3} are
// ambiguous and give none.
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

// Expects the text between the angle brackets, as cut_messages returns it. effect.identity is set
// when an id, name or model was stored, and stays at its default otherwise.
MessageEffect apply_message(ShureUnit& unit, const std::string& message, double now_mono) {
    MessageEffect effect;
    Words ws = words_of(message);
    const auto& w = ws.words;
    if (w.empty()) return effect;
    const std::string kind = common::ascii_upper(w[0]);
    if (kind == "ERR") return effect;
    if (kind == "SAMPLE") {
        apply_sample(unit, w, now_mono);
        return effect;
    }
    if (w.size() < 2) return effect;
    const std::string word1 = common::ascii_upper(w[1]);
    if (word1 == "DEVICE_ID" || word1 == "DEVICE_NAME") {
        // Id and name share one field, so the reply that arrives last wins. The bay count is
        // derived from that field and has to be recalculated after the assignment.
        unit.rec.device_id = braced_or_rest(message, ws, 1);
        recalculate_num_bays(unit);
        effect.identity = true;
        return effect;
    }
    if (word1 == "MODEL") {
        std::string model = braced_or_rest(message, ws, 1);
        // An empty or ERROR answer keeps the model already known, for example from discovery.
        if (!model.empty() && common::ascii_upper(model) != "ERROR") {
            unit.rec.model = model;
            recalculate_num_bays(unit);
            effect.identity = true;
        }
        return effect;
    }
    if (w.size() < 3) return effect;
    apply_channel(unit, message, ws, now_mono);
    return effect;
}

std::string opening_write() {
    return encode_commands({"GET DEVICE_NAME", "GET DEVICE_ID", "GET MODEL", "GET 0 ALL", "SET 0 METER_RATE 100"});
}

// Repeats the state query and the meter rate from the opening write, without the identity queries.
std::string refresh_write() {
    return encode_commands({"GET 0 ALL", "SET 0 METER_RATE 100"});
}

// Refresh and poll run on separate clocks, and the refresh comes first when both are due. Both
// comparisons are strict, so a write is due once more than the full interval has passed.
std::vector<std::string> SessionTimer::due_writes(double now, const PollInputs& in) {
    std::vector<std::string> writes;
    if (now - last_refresh > REFRESH_EVERY_S) {
        writes.push_back(refresh_write());
        last_refresh = now;
    }
    double every = in.family == ShureFamily::charger ? CHARGER_POLL_EVERY_S
                   : in.family == ShureFamily::iem   ? IEM_POLL_EVERY_S
                                                     : RECEIVER_POLL_EVERY_S;
    // An unset last_poll makes the first call poll at once. The time is stored even if no command
    // results, so a receiver without channels is looked at again after a full interval.
    if (last_poll && now - *last_poll <= every) return writes;
    last_poll = now;
    std::vector<std::string> cmds;
    if (in.family == ShureFamily::charger) {
        // Five queries per bay, so a four-bay charger gets 20 commands in one write.
        for (int b = 1; b <= in.num_bays; ++b) {
            std::string n = std::to_string(b);
            for (const char* p : {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS", "BATT_STATE", "BATT_TIME_TO_FULL"})
                cmds.push_back("GET " + n + " " + p);
        }
    } else if (in.family == ShureFamily::iem) {
        cmds = {"GET 1 RF_MUTE", "GET 2 RF_MUTE", "GET 1 RF_TX_LVL", "GET 2 RF_TX_LVL"};
    } else {
        for (const auto& c : in.channels) {
            // apply_channel stores the answers to both queries in battery_runtime, and ERR replies
            // are ignored, so a unit may support just one of them.
            cmds.push_back("GET " + c + " BATT_RUN_TIME");
            cmds.push_back("GET " + c + " TX_BATT_MINS");
        }
    }
    if (!cmds.empty()) writes.push_back(encode_commands(cmds));
    return writes;
}

// Channel 3 gives SET 3 FLASH followed by SET 0 FLASH; no channel or channel 0 gives the second
// command alone.
std::string flash_write(std::optional<int> channel, bool on) {
    std::vector<int> targets;
    if (channel && *channel != 0) targets = {*channel, 0};
    else targets = {0};
    std::vector<std::string> cmds;
    for (int c : targets) cmds.push_back("SET " + std::to_string(c) + " FLASH " + (on ? "ON" : "OFF"));
    return encode_commands(cmds);
}

}  // namespace backends
