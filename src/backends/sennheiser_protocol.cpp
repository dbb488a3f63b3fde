/*
 * Messages for two JSON dialects are composed and read here, together with the mDNS query used to
 * find devices. The ssc1 functions build request lines ended by CRLF, and fold_ssc1_tree folds a
 * parsed reply into a Device; the v2 functions each apply one kind of JSON value to a Channel. A
 * field that is absent or of the wrong type leaves the channel's earlier value alone, so partial
 * replies add up. Nothing is stored here between calls: the audio peak state belongs to the
 * caller.
 */
#include "backends/sennheiser_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "backends/channel.h"
#include "common/text.h"

namespace backends {
namespace {

const char* const CRLF = "\r\n";

std::string rx_key(int n) { return "rx" + std::to_string(n); }
std::string tx_key(int n) { return "tx" + std::to_string(n); }

// The value at tree / a / b / c, or nullptr when any step is missing.
const Json* at_path(const Json& tree, const std::string& a, const std::string& b, const char* c) {
    if (!tree.is_object()) return nullptr;
    auto i = tree.find(a);
    if (i == tree.end() || !i->is_object()) return nullptr;
    auto j = i->find(b);
    if (j == i->end() || !j->is_object()) return nullptr;
    auto k = j->find(c);
    // The pointer leads into tree and lasts only as long as it does. A JSON null at c still gives
    // a pointer, so callers must check the type.
    return k == j->end() ? nullptr : &*k;
}

bool is_number(const Json* v) { return v && v->is_number(); }

// Clamping comes before the cast because converting a double beyond int64_t's range is undefined.
// The fraction is dropped: 79.9 gives 79.
int64_t clamp_trunc(double v, double lo, double hi) { return static_cast<int64_t>(std::clamp(v, lo, hi)); }

bool empty_json(const Json& v) {
    // Json's own empty() answers false for any string, so the text is checked separately. Numbers
    // and booleans count as content, even 0 and false.
    return v.is_null() || ((v.is_array() || v.is_object() || v.is_string()) && v.empty()) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

std::string mhz_text(double khz) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f MHz", khz / 1000.0);
    return buf;
}

std::string ssc1_ping() { return std::string(R"({"osc":{"ping":null}})") + CRLF; }

std::string ssc1_subscribe() {
    Json sub = Json::object();
    // The subscribe value is a list holding one object, whose "#" entry carries the limits.
    sub["osc"]["state"]["subscribe"] = Json::array({Json{{"#", Json{{"min", 100}, {"max", 1000}}}}});
    return common::dump_json(sub) + CRLF;
}

// A null leaf asks for the value at its path. Replies are read by fold_ssc1_tree at the same
// paths, m/rxN and mates/txN, with N counted from 1.
std::string ssc1_poll(int channels) {
    Json m = Json::object(), mates = Json::object();
    for (int n = 1; n <= channels; ++n) {
        Json rx = Json::object();
        for (const char* k : {"rf_quality", "rf_level", "af_peak", "mute", "name", "freq", "warnings"}) rx[k] = nullptr;
        m[rx_key(n)] = rx;
        Json tx = Json::object();
        for (const char* k : {"bat_gauge", "bat_state", "bat_type", "bat_lifetime"}) tx[k] = nullptr;
        mates[tx_key(n)] = tx;
    }
    Json poll = Json::object();
    poll["m"] = m;
    poll["mates"] = mates;
    return common::dump_json(poll) + CRLF;
}

std::string ssc1_identify(int channel) {
    Json msg = Json::object();
    msg["m"][rx_key(channel)]["identify"] = true;
    return common::dump_json(msg) + CRLF;
}

std::vector<std::string> ssc1_lines(std::string_view text) { return common::split_list(text, '\n'); }

Channel ssc1_blank_channel(int number) { return blank_channel("Ch " + std::to_string(number), false); }

void fold_ssc1_tree(Device& device, const Json& tree, int channels, std::map<int, std::optional<double>>& last_audio,
                    double now_mono) {
    for (int n = 1; n <= channels; ++n) {
        Channel& ch = device.channel_or_add(n, [n] { return ssc1_blank_channel(n); });
        const std::string rx = rx_key(n), tx = tx_key(n);
        // Set by a usable reading and used below to switch the channel online; this function has
        // no step that switches one offline.
        bool touched = false;
        if (const Json* v = at_path(tree, "m", rx, "name"); v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
            ch.set_text(Key::name, v->get<std::string>());
            touched = true;
        }
        if (const Json* v = at_path(tree, "m", rx, "freq"); is_number(v) && v->get<double>() > 0) {
            ch.set_text(Key::frequency, mhz_text(v->get<double>()));
            touched = true;
        }
        // Kept outside the if because the rf_quality step also needs to know whether this tree
        // carried a level.
        const Json* level = at_path(tree, "m", rx, "rf_level");
        if (is_number(level)) {
            double dbm = level->get<double>();
            // The shown dBm loses its fraction, -67.8 becoming -67, while the percent below is
            // taken from the full value.
            ch.set_number(Key::rf_dbm, static_cast<int64_t>(dbm));
            ch.set_number(Key::rf_level, dbm_to_percent(dbm, SENN_RF_MIN_DBM, SENN_RF_MAX_DBM));
            touched = true;
        }
        if (const Json* v = at_path(tree, "m", rx, "rf_quality"); is_number(v)) {
            int64_t q = clamp_trunc(v->get<double>(), 0, 100);
            ch.set_number(Key::q_level, q);
            // Quality stands in for the level only when this tree has none: rf_quality 73.9 alone
            // sets both to 73.
            if (!level || level->is_null()) ch.set_number(Key::rf_level, q);
            touched = true;
        }
        if (const Json* v = at_path(tree, "m", rx, "af_peak"); is_number(v)) {
            // Maps -50..0 onto 0..100, so -25 gives 50; values outside end at 0 or 100.
            double inst = static_cast<double>(clamp_trunc((v->get<double>() + 50) / 50 * 100, 0, 100));
            // The first audio reading of a channel adds an empty entry to last_audio. The caller
            // must pass the same map each time for the hold to carry over.
            peak_hold(ch, last_audio[n], inst, now_mono);
            touched = true;
        }
        if (const Json* v = at_path(tree, "m", rx, "mute"); v && v->is_boolean()) {
            ch.set_flag(Key::on_air, !v->get<bool>());
            touched = true;
        }
        if (const Json* v = at_path(tree, "mates", tx, "bat_gauge"); is_number(v)) {
            ch.set_number(Key::battery, gauge_to_bars(v->get<double>()));
            touched = true;
        }
        if (const Json* v = at_path(tree, "mates", tx, "bat_lifetime"); is_number(v)) {
            double life = v->get<double>();
            // A value outside this range leaves the earlier runtime and does not count as a sign
            // of life.
            if (life >= 0 && life < 65535) {
                ch.set_number(Key::battery_runtime, static_cast<int64_t>(life));
                touched = true;
            }
        }
        // Neither the battery type nor the warnings set touched, so a tree with only these does
        // not bring a channel online.
        if (const Json* v = at_path(tree, "mates", tx, "bat_type"); v && v->is_string() && !v->get_ref<const std::string&>().empty())
            ch.set_text(Key::battery_type, v->get<std::string>());
        if (const Json* v = at_path(tree, "m", rx, "warnings"); v && !empty_json(*v)) ch.set_json(Key::warnings, common::dump_json(*v));
        if (touched) ch.set_flag(Key::online, true);
    }
    // Looks at all the device's channels, not just those in this tree, so one online channel is
    // enough. With no channels the device is offline.
    device.online = std::any_of(device.channels.begin(), device.channels.end(),
                                [](const auto& c) { return is_online(c.second); });
}

std::string mdns_query(std::string_view service) {
    // The DNS header is 12 bytes; all but the question count stay zero.
    std::string q(12, '\0');
    q[5] = 1;   // one question
    std::string name = std::string(service) + ".local";
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Each label is preceded by its length in one byte: "_ssc._tcp" becomes 4 "_ssc" 4 "_tcp"
        // 5 "local". DNS allows at most 63 bytes per label, so service must keep to that.
        q.push_back(static_cast<char>(label.size()));
        q.append(label);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // The zero-length label ends the name.
    q.push_back('\0');
    // Type 12 is PTR; class 1 is IN, with the top bit asking for a unicast reply. A character list
    // is used because a plain string literal would stop at its first zero byte.
    q.append({'\x00', '\x0c', '\x80', '\x01'});
    return q;
}

bool is_ssc_mdns_answer(std::string_view d) {
    // The top bit of the third byte marks a DNS response. Labels are stored as plain bytes, so the
    // service name is found without parsing the records.
    return d.size() > 12 && (static_cast<unsigned char>(d[2]) & 0x80) && d.find("_ssc") != std::string_view::npos;
}

std::optional<double> v2num(const Json& v) {
    if (v.is_number()) return v.get<double>();
    // The order of the keys decides, and one without a number is passed over: {"value": null,
    // "level": -40} gives -40.
    if (v.is_object())
        for (const char* k : {"value", "level", "gauge", "frequency"})
            if (auto i = v.find(k); i != v.end() && i->is_number()) return i->get<double>();
    return std::nullopt;
}

Channel ssc2_blank_card() { return blank_channel("EW-DX", true); }

std::optional<bool> v2_on_air(const Json& r) {
    if (!r.is_object()) return std::nullopt;
    for (const char* k : {"mute", "muted", "audioMute"}) {
        auto i = r.find(k);
        // A null counts as missing, so the next key gets its turn; the first one with a value
        // settles the answer.
        if (i == r.end() || i->is_null()) continue;
        if (i->is_boolean()) return !i->get<bool>();
        if (i->is_string()) {
            std::string t = common::to_lower_ascii(common::trim(i->get<std::string>()));
            for (const char* m : {"true", "on", "muted", "mute", "1", "yes"})
                if (t == m) return false;
            // Any other text, an empty one included, means not muted, while " Muted " matches the
            // list after trimming and lowering.
            return true;
        }
        // A number, list or object ends the search without an answer, and apply_v2_channel then
        // leaves on_air as it was.
        return std::nullopt;
    }
    return std::nullopt;
}

void apply_v2_channel(Channel& card, const Json& r) {
    if (!r.is_object()) return;
    if (auto i = r.find("name"); i != r.end() && i->is_string() && !i->get_ref<const std::string&>().empty())
        card.set_text(Key::name, i->get<std::string>());
    if (auto on_air = v2_on_air(r)) card.set_flag(Key::on_air, *on_air);
}

void apply_v2_meters(Channel& card, const Json& level, const Json& strength, const Json& quality) {
    if (auto s = v2num(strength)) {
        // A strength no receiver gives (past +-1000 dBm, not finite) has no dBm to show.
        if (std::abs(*s) <= 1000) card.set_number(Key::rf_dbm, static_cast<int64_t>(*s));
        card.set_number(Key::rf_level, dbm_to_percent(*s, SENN_RF_MIN_DBM, SENN_RF_MAX_DBM));
    }
    if (auto q = v2num(quality)) card.set_number(Key::q_level, clamp_trunc(*q, 0, 100));
    // Here the scale runs from -60 to 0, not from -50 as in fold_ssc1_tree: -30 gives 50.
    if (auto l = v2num(level)) card.set_number(Key::audio_level, clamp_trunc((*l + 60) / 60 * 100, 0, 100));
}

void apply_v2_battery(Channel& card, const Json& r) {
    if (!r.is_object()) return;
    std::optional<double> gauge;
    // Read directly first because v2num would prefer "value" or "level": {"gauge": 80, "value": 3}
    // must give 80.
    if (auto i = r.find("gauge"); i != r.end() && i->is_number()) gauge = i->get<double>();
    else gauge = v2num(r);
    if (gauge) card.set_number(Key::battery, gauge_to_bars(*gauge));
    if (auto i = r.find("lifetime"); i != r.end() && i->is_number()) {
        double life = i->get<double>();
        if (life >= 0 && life < 65535) card.set_number(Key::battery_runtime, static_cast<int64_t>(life));
    }
}

void apply_v2_rf(Channel& card, const Json& r) {
    if (!r.is_object()) return;
    // A frequency of 0 or less is ignored, so the last text stays. The number is in kHz, as
    // mhz_text expects.
    if (auto i = r.find("frequency"); i != r.end() && i->is_number() && i->get<double>() > 0)
        card.set_text(Key::frequency, mhz_text(i->get<double>()));
}

}  // namespace backends
