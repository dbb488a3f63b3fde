/*
 * Builds the JSON commands for receivers that speak Sennheiser's SSC and folds their answers into
 * channels. ssc1_known_addresses lists where a value may sit; ssc1_subscribe and ssc1_poll ask for
 * such addresses, and ssc1_error_paths and ssc1_forget strike the ones a receiver refuses.
 * Ssc1Framer cuts the byte stream into lines, and fold_ssc1_tree looks up the asked addresses in a
 * parsed tree and updates the device, with Ssc1ChannelFold holding what must wait until a
 * channel's values are in. The v2 functions update a card from separate JSON replies, and the mDNS
 * pair builds a query and recognises answers.
 */
#include "backends/sennheiser_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "backends/channel.h"
#include "common/text.h"

namespace backends {
namespace {

const char* const CRLF = "\r\n";

std::string rx_key(int n) { return "rx" + std::to_string(n); }
std::string tx_key(int n) { return "tx" + std::to_string(n); }

// The cast drops the fraction toward zero, 99.9 to 99, and clamping first keeps it in range.
int64_t clamp_trunc(double v, double lo, double hi) { return static_cast<int64_t>(std::clamp(v, lo, hi)); }

bool empty_json(const Json& v) {
    // Null, "", [] and {} are empty; 0 and false are values.
    return v.is_null() || ((v.is_array() || v.is_object() || v.is_string()) && v.empty()) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

std::string mhz_text(double khz) {
    char buf[48];
    // 542900 gives "542.900 MHz"; fractions of a kHz are rounded away.
    std::snprintf(buf, sizeof buf, "%.3f MHz", khz / 1000.0);
    return buf;
}

std::string ssc1_ping() { return std::string(R"({"osc":{"ping":null}})") + CRLF; }

namespace {

using V = Ssc1Value;

// The addresses of channel n, tree by tree; duplicates (rx1/name is EW-DX's and Digital
// 6000's) are dropped by the caller.
void add_channel(std::vector<Ssc1Address>& out, int n) {
    // The order counts: the fold applies values in the order of the asked list, so where two trees
    // answer for the same field, the later address wins.
    const std::string rx = rx_key(n), tx = tx_key(n);
    auto add = [&](std::vector<std::string> path, V value, bool meter = false) {
        // meter marks the addresses that ssc1_subscribe asks for; the others are left to the poll.
        out.push_back({std::move(path), n, value, meter});
    };
    if (n <= SSC1_CHANNELS) {
        // The older tree: everything of the receiver under m.
        add({"m", rx, "rf_quality"}, V::rf_quality, true);
        add({"m", rx, "rf_level"}, V::rf_dbm, true);
        add({"m", rx, "af_peak"}, V::af_peak_dbfs, true);
        add({"m", rx, "mute"}, V::rx_mute);
        add({"m", rx, "name"}, V::name);
        add({"m", rx, "freq"}, V::frequency_khz);
        add({"m", rx, "warnings"}, V::warnings);
        add({"mates", tx, "bat_gauge"}, V::bat_gauge);
        add({"mates", tx, "bat_state"}, V::bat_state);
        add({"mates", tx, "bat_type"}, V::bat_type);
        add({"mates", tx, "bat_lifetime"}, V::bat_lifetime);
    }
    // EW-DX (EM 2, EM 4), and the names EW-D1 and Digital 6000 share with it.
    add({rx, "name"}, V::name);
    add({rx, "frequency"}, V::frequency_khz);
    add({rx, "mute"}, V::rx_mute);
    add({rx, "warnings"}, V::warnings);
    add({"m", rx, "rssi"}, V::rf_dbm, true);
    add({"m", rx, "rsqi"}, V::rf_quality, true);
    add({"m", rx, "divi"}, V::antenna, true);
    add({"mates", tx, "battery", "gauge"}, V::bat_gauge);
    add({"mates", tx, "battery", "type"}, V::bat_type);
    add({"mates", tx, "battery", "lifetime"}, V::bat_lifetime);
    add({"mates", tx, "mute"}, V::tx_mute);
    add({"mates", tx, "warnings"}, V::warnings);
    if (n == 1) {
        // EW-D1: one channel, its quality at the receiver, the battery as the older tree has it.
        add({rx, "rf_quality"}, V::rf_quality, true);
        add({"mates", tx, "bat_gauge"}, V::bat_gauge);
        add({"mates", tx, "bat_type"}, V::bat_type);
        add({"mates", tx, "bat_lifetime"}, V::bat_lifetime);
        add({"mates", tx, "bat_state"}, V::bat_state);
        // The bars are second to the gauge: when both arrive in a tree, the fold ignores this one.
        add({"mates", tx, "bat_bars"}, V::bat_bars);
    }
    if (n <= 2) {
        // Digital 6000 (EM 6000).
        add({rx, "carrier"}, V::frequency_khz);
        add({rx, "audio_mute"}, V::rx_mute);
        add({rx, "active_warnings"}, V::warnings);
        add({rx, "skx", "battery", "percent"}, V::bat_gauge);
        add({rx, "skx", "battery", "time"}, V::bat_lifetime);
        // One array holds both antennas and the quality; fold_ssc1_antennas takes it apart.
        add({"mm", rx}, V::rf_antennas, true);
    }
}

// The value at path in tree, or nullptr when a step is missing.
const Json* at_path(const Json& tree, const std::vector<std::string>& path) {
    // The pointer answered leads into tree, so tree must outlive it. An empty path answers tree
    // itself.
    const Json* at = &tree;
    for (const auto& key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// Adds every address of asked (those for which keep holds) to out as a null leaf.
template <typename Keep>
void put_leaves(Json& out, const std::vector<Ssc1Address>& asked, Keep keep) {
    for (const auto& a : asked) {
        if (!keep(a)) continue;
        // m/rx1/rssi and m/rx1/rsqi become {"m":{"rx1":{"rssi":null,"rsqi":null}}}, sharing the
        // steps already made. A path needs at least one key, as its last one becomes the leaf.
        Json* at = &out;
        for (size_t i = 0; i + 1 < a.path.size(); ++i) {
            Json& next = (*at)[a.path[i]];
            // A missing step is created as null by operator[] and turned into an object here; so
            // is the null leaf of a shorter path.
            if (!next.is_object()) next = Json::object();
            at = &next;
        }
        (*at)[a.path.back()] = nullptr;
    }
}

void collect_errors(const Json& v, std::vector<std::string>& path, std::vector<std::vector<std::string>>& out) {
    if (v.is_array()) {
        // An array that starts with an integer is the error itself, and path is the address it is
        // about. With no address above it the error names nothing and is dropped.
        if (!v.empty() && v[0].is_number_integer()) {
            if (!path.empty()) out.push_back(path);
            return;
        }
        for (const auto& e : v) collect_errors(e, path, out);   // a list of error trees
    } else if (v.is_object()) {
        for (const auto& [key, child] : v.items()) {
            // An address may also come as one key, "/rx1/name".
            std::vector<std::string> segments = common::split_list(key, '/');
            if (segments.empty()) continue;
            // path is shared by the whole recursion: a key adds its segments before going down and
            // takes the same number off afterwards, so siblings start from the same prefix.
            // "/rx1/name" adds two and removes two.
            path.insert(path.end(), segments.begin(), segments.end());
            collect_errors(child, path, out);
            path.resize(path.size() - segments.size());
        }
    }
}

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    // The size test comes first because equal reads as many elements of path as prefix has. An
    // empty prefix matches every path.
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool mute_of(const Json& v, bool& muted) {
    // A number other than 0 means muted. Types other than boolean and number answer false and
    // leave muted untouched.
    if (v.is_boolean()) muted = v.get<bool>();
    else if (v.is_number()) muted = v.get<double>() != 0;
    else return false;
    return true;
}

// The latest number of a meter value: the number itself, or the last number of a list of samples.
std::optional<double> sample(const Json& v) {
    if (v.is_number()) return v.get<double>();
    // Searching from the back passes over trailing entries that are no numbers: [-70, -68, null]
    // gives -68.
    if (v.is_array())
        for (auto it = v.rbegin(); it != v.rend(); ++it)
            if (it->is_number()) return it->get<double>();
    return std::nullopt;
}

void set_rf_dbm(Channel& ch, double dbm) {
    // The clamp bounds the cast; the percentage is worked out from dbm as it came.
    ch.set_number(Key::rf_dbm, static_cast<int64_t>(std::clamp(dbm, -1000.0, 1000.0)));
    ch.set_number(Key::rf_level, dbm_to_percent(dbm, SENN_RF_MIN_DBM, SENN_RF_MAX_DBM));
}

}  // namespace

const std::vector<Ssc1Address>& ssc1_known_addresses() {
    static const std::vector<Ssc1Address> all = [] {
        // Of two equal paths the first is kept, and the order stays. The list is built once and
        // shared as const, so striking addresses with ssc1_forget needs a copy of it.
        std::vector<Ssc1Address> out, unique;
        for (int n = 1; n <= SSC1_CHANNELS_MAX; ++n) add_channel(out, n);
        for (auto& a : out)
            if (std::none_of(unique.begin(), unique.end(), [&](const auto& u) { return u.path == a.path; })) unique.push_back(a);
        return unique;
    }();
    return all;
}

std::string ssc1_subscribe(const std::vector<Ssc1Address>& asked) {
    Json element = Json::object();
    // The settings under "#" stand in the same element as the addresses, as in
    // {"#":{"max":1000,"min":100},"m":{"rx1":{"rssi":null}}}.
    element["#"] = Json{{"min", 100}, {"max", 1000}};
    put_leaves(element, asked, [](const Ssc1Address& a) { return a.meter; });
    Json sub = Json::object();
    sub["osc"]["state"]["subscribe"] = Json::array({element});
    return common::dump_json(sub) + CRLF;
}

std::string ssc1_poll(const std::vector<Ssc1Address>& asked) {
    Json poll = Json::object();
    // The meters are asked for here too, so one poll covers the whole list.
    put_leaves(poll, asked, [](const Ssc1Address&) { return true; });
    return common::dump_json(poll) + CRLF;
}

std::string ssc1_identify(int channel) {
    Json msg = Json::object();
    // true sets a value, unlike the null leaves of the poll, which ask for one.
    msg["m"][rx_key(channel)]["identify"] = true;
    return common::dump_json(msg) + CRLF;
}

std::vector<std::vector<std::string>> ssc1_error_paths(const Json& tree) {
    std::vector<std::vector<std::string>> out;
    const Json* error = at_path(tree, {"osc", "error"});
    if (!error) return out;
    std::vector<std::string> path;
    // {"osc":{"error":[{"rx1":{"name":[404]}}]}} yields one path, rx1 then name.
    collect_errors(*error, path, out);
    // An error in a subscription names the address inside its element.
    for (auto& p : out)
        if (starts_with(p, {"osc", "state", "subscribe"})) p.erase(p.begin(), p.begin() + 3);
    // An empty path would be a prefix of every address and make ssc1_forget drop the whole list.
    std::erase_if(out, [](const auto& p) { return p.empty(); });
    return out;
}

bool ssc1_forget(std::vector<Ssc1Address>& asked, const std::vector<std::vector<std::string>>& unknown) {
    // Matching by prefix means an error at mates/tx1 also strikes mates/tx1/battery/gauge and
    // whatever else lies below it. True tells the caller that the list got shorter.
    return std::erase_if(asked, [&](const Ssc1Address& a) {
               return std::any_of(unknown.begin(), unknown.end(), [&](const auto& p) { return starts_with(a.path, p); });
           }) > 0;
}

std::vector<std::string> ssc1_lines(std::string_view text) { return common::split_list(text, '\n'); }

std::vector<std::string> Ssc1Framer::feed(std::string_view bytes) {
    std::vector<std::string> out;
    pending_.append(bytes);
    // A line may be cut anywhere between two calls. What follows the last newline stays in
    // pending_ until a later call completes it, while the whole lines before it are handed out
    // now.
    size_t end = pending_.rfind('\n');
    if (end != std::string::npos) {
        out = ssc1_lines(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 1);
    }
    // Whole lines were taken out before this test, so the limit applies to the unfinished tail
    // alone. Dropping the tail bounds the memory, and overflowed_ records the loss.
    if (pending_.size() > max_bytes) {
        pending_.clear();
        overflowed_ = true;
    }
    return out;
}

Channel ssc1_blank_channel(int number) { return blank_channel("Ch " + std::to_string(number), false); }

namespace {

// One channel's values being folded in: what the tree gives it as a whole, and what the values
// leave for the end.
struct Ssc1ChannelFold {
    // The references and pointers in here borrow from the device, the caller's map and the tree,
    // so a fold must not outlive any of them.
    Channel& ch;
    std::map<int, std::optional<double>>& last_audio;   // by channel
    int n;
    double now_mono;
    bool level_given = false;   // an RF level arrived, so the quality is no level
    bool gauge_given = false;   // a gauge arrived, so the bars are not used
    bool touched = false;
    // Empty until a mute arrives, then true as soon as one of the tree's mutes is.
    std::optional<bool> muted = {};
    std::vector<const Json*> warnings = {};
    const Json* battery_type = nullptr;
};

using Ssc1Found = std::vector<std::pair<const Ssc1Address*, const Json*>>;

// What the tree says about channel n, address by address.
Ssc1Found ssc1_found(const Json& tree, const std::vector<Ssc1Address>& asked, int n) {
    // The entries point into asked and tree and keep the order of asked. A null value counts as
    // not given, so it cannot blank a field.
    Ssc1Found found;
    for (const auto& a : asked)
        if (a.channel == n)
            if (const Json* v = at_path(tree, a.path); v && !v->is_null()) found.emplace_back(&a, v);
    return found;
}

void fold_ssc1_antennas(Ssc1ChannelFold& f, const Json& v) {
    if (!v.is_array()) return;
    // [-70, -60, 85] reads as first antenna, second antenna and quality: -60, the stronger,
    // becomes the RF level and 85 the quality.
    std::optional<double> best;
    std::vector<int64_t> levels;
    for (size_t i = 0; i < std::min<size_t>(v.size(), 2); ++i) {
        auto dbm = sample(v[i]);
        if (dbm && (!best || *dbm > *best)) best = dbm;
        if (dbm) levels.push_back(dbm_to_percent(*dbm, SENN_RF_MIN_DBM, SENN_RF_MAX_DBM));
    }
    // The list tells the antennas apart by position, so it is set just when both have a number;
    // one alone still counts for best.
    if (levels.size() == 2) f.ch.details.antenna_levels = std::move(levels);
    if (best) set_rf_dbm(f.ch, *best);
    auto quality = v.size() > 2 ? sample(v[2]) : std::nullopt;
    if (quality) f.ch.set_number(Key::q_level, clamp_trunc(*quality, 0, 100));
    // fold_ssc1_radio answers false for this kind, so touched has to be set here.
    f.touched = f.touched || best || quality;
}

// The name, the frequency and the radio link; true when the value changed the channel.
bool fold_ssc1_radio(Ssc1ChannelFold& f, V kind, const Json& v) {
    Channel& ch = f.ch;
    switch (kind) {
    case V::name:
        // A refused value returns false and leaves the channel's earlier one in place, here and in
        // the cases below.
        if (!v.is_string() || v.get_ref<const std::string&>().empty()) return false;
        ch.set_text(Key::name, v.get<std::string>());
        return true;
    case V::frequency_khz:
        if (!v.is_number() || v.get<double>() <= 0) return false;
        ch.set_text(Key::frequency, mhz_text(v.get<double>()));
        return true;
    case V::rf_dbm:
        if (!v.is_number()) return false;
        set_rf_dbm(ch, v.get<double>());
        return true;
    case V::rf_quality: {
        if (!v.is_number()) return false;
        int64_t q = clamp_trunc(v.get<double>(), 0, 100);
        ch.set_number(Key::q_level, q);
        // Without a dBm reading in this tree the quality serves as the level. level_given is
        // settled before the values are folded, so it does not matter which of the two comes
        // first.
        if (!f.level_given) ch.set_number(Key::rf_level, q);
        return true;
    }
    case V::rf_antennas:
        fold_ssc1_antennas(f, v);
        return false;
    case V::antenna:
        if (!v.is_number() || (v.get<double>() != 1 && v.get<double>() != 2)) return false;
        ch.set_text(Key::antenna, v.get<double>() == 1 ? "AX" : "XB");
        ch.details.active_antenna = v.get<double>() == 1 ? 1 : 2;
        return true;
    default:
        return false;
    }
}

// Audio, mutes, the battery and the warnings; true when the value changed the channel.
bool fold_ssc1_audio_and_battery(Ssc1ChannelFold& f, V kind, const Json& v) {
    Channel& ch = f.ch;
    switch (kind) {
    case V::af_peak_dbfs: {
        if (!v.is_number()) return false;
        // -50 maps to 0, -25 to 50 and 0 to 100; values beyond either end are clamped.
        double inst = static_cast<double>(clamp_trunc((v.get<double>() + 50) / 50 * 100, 0, 100));
        // The map belongs to the caller and lasts from tree to tree, so the held audio value
        // survives this fold. The first access for a channel makes an empty entry.
        peak_hold(ch, f.last_audio[f.n], inst, f.now_mono);
        return true;
    }
    case V::rx_mute:
    case V::tx_mute: {
        bool m = false;
        // Both mutes may arrive in one tree. A false after a true does not put the channel back on
        // air, because the flag is set from the two combined.
        if (!mute_of(v, m)) return false;
        (kind == V::rx_mute ? ch.details.rx_muted : ch.details.tx_muted) = m;
        // Muted at the receiver or at the transmitter: off air either way.
        f.muted = f.muted.value_or(false) || m;
        ch.set_flag(Key::on_air, !*f.muted);
        return true;
    }
    case V::bat_gauge:
        if (!v.is_number()) return false;
        ch.set_number(Key::battery, gauge_to_bars(v.get<double>()));
        // A gauge outside 0..100 still sets the bars but leaves battery_percent as it was.
        if (v.get<double>() >= 0 && v.get<double>() <= 100) ch.details.battery_percent = static_cast<int64_t>(v.get<double>());
        return true;
    case V::bat_bars:
        // The gauge wins whichever of the two is folded first, because gauge_given is known
        // beforehand.
        if (!v.is_number() || f.gauge_given) return false;
        ch.set_number(Key::battery, clamp_trunc(v.get<double>(), 0, 5));
        return true;
    case V::bat_lifetime:
        // A negative lifetime, or one of 65535 and above, is not taken as a runtime, and the last
        // one is kept.
        if (!v.is_number() || v.get<double>() < 0 || v.get<double>() >= 65535) return false;
        ch.set_number(Key::battery_runtime, static_cast<int64_t>(v.get<double>()));
        return true;
    case V::bat_type:
        // The pointer waits for finish_ssc1_channel. Answering false means that a battery type
        // alone does not put the channel online; the same goes for warnings.
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) f.battery_type = &v;
        return false;
    case V::warnings:
        if (!empty_json(v)) f.warnings.push_back(&v);
        return false;
    default:
        return false;
    }
}

// What the values left for the end: the battery type, the warnings, and a touched channel
// online with its sample time.
void finish_ssc1_channel(Ssc1ChannelFold& f) {
    Channel& ch = f.ch;
    if (f.battery_type) ch.set_text(Key::battery_type, f.battery_type->get<std::string>());
    // One source is copied as it came; several (receiver and transmitter) make one list.
    if (f.warnings.size() == 1) {
        ch.set_json(Key::warnings, common::dump_json(*f.warnings[0]));
    } else if (f.warnings.size() > 1) {
        // ["A"] and "B" become ["A","B"]: lists are flattened by one level and a lone value is
        // appended.
        Json all = Json::array();
        for (const Json* w : f.warnings)
            if (w->is_array()) all.insert(all.end(), w->begin(), w->end());
            else all.push_back(*w);
        ch.set_json(Key::warnings, common::dump_json(all));
    }
    if (f.touched) {
        ch.set_flag(Key::online, true);
        ch.sampled_at = f.now_mono;
    }
}

}  // namespace

void fold_ssc1_tree(Device& device, const Json& tree, const std::vector<Ssc1Address>& asked,
                    std::map<int, std::optional<double>>& last_audio, double now_mono) {
    std::set<int> channels;
    // The asked list decides which channels exist: once the last address of a channel is
    // forgotten, the channel leaves the device here.
    for (const auto& a : asked) channels.insert(a.channel);
    std::erase_if(device.channels, [&](const auto& c) { return !channels.count(c.first); });

    for (int n : channels) {
        const Ssc1Found found = ssc1_found(tree, asked, n);
        // Channels up to SSC1_CHANNELS get an entry even without a value. Higher ones appear when
        // a tree first has something for them, so a smaller receiver shows no empty extras.
        if (found.empty() && n > SSC1_CHANNELS && !device.channel(n)) continue;
        // The channel's values are looked through before folding, so the choice between two
        // sources does not hang on their order. A value that is no number does not count as given.
        auto given = [&](V kind) {
            return std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first->value == kind && f.second->is_number(); });
        };
        Channel& ch = device.channel_or_add(n, [n] { return ssc1_blank_channel(n); });
        Ssc1ChannelFold fold{ch, last_audio, n, now_mono};
        fold.level_given = given(V::rf_dbm) || std::any_of(found.begin(), found.end(), [](const auto& f) {
                               return f.first->value == V::rf_antennas && f.second->is_array() && !f.second->empty() &&
                                      sample((*f.second)[0]);
                           });
        fold.gauge_given = given(V::bat_gauge);
        // The two folds handle different kinds and answer false for the rest, so at most one of
        // them acts on a value.
        for (const auto& [a, v] : found)
            if (fold_ssc1_radio(fold, a->value, *v) || fold_ssc1_audio_and_battery(fold, a->value, *v)) fold.touched = true;
        finish_ssc1_channel(fold);
    }
    // Untouched channels keep their online flag, so a tree that brings nothing for them does not
    // by itself take the device offline.
    device.online = std::any_of(device.channels.begin(), device.channels.end(),
                                [](const auto& c) { return is_online(c.second); });
}

std::string mdns_query(std::string_view service) {
    // A DNS header is 12 bytes. With the others left at zero, byte 5 is the low byte of the
    // question count.
    std::string q(12, '\0');
    q[5] = 1;   // one question
    std::string name = std::string(service) + ".local";
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A label is written as its length and then its bytes: "_ssc._udp" becomes 4 _ssc 4 _udp 5
        // local, and a zero byte ends the name. DNS allows 63 bytes in a label and zero is the end
        // mark, so service must have short, non-empty labels.
        q.push_back(static_cast<char>(label.size()));
        q.append(label);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    q.push_back('\0');
    // Type 12 is PTR. Class 0x8001 is IN with the top bit set, which in mDNS asks for a unicast
    // reply.
    q.append({'\x00', '\x0c', '\x80', '\x01'});
    return q;
}

bool is_ssc_mdns_answer(std::string_view d) {
    // The size test covers the read of d[2], whose top bit marks a response and so rules out
    // queries that carry the same name. The name is searched as plain text, without walking the
    // records.
    return d.size() > 12 && (static_cast<unsigned char>(d[2]) & 0x80) && d.find("_ssc") != std::string_view::npos;
}

std::optional<double> v2num(const Json& v) {
    if (v.is_number()) return v.get<double>();
    // The first key that holds a number wins: {"value":3,"level":-40} gives 3, while a "value"
    // that is text is passed over for "level".
    if (v.is_object())
        for (const char* k : {"value", "level", "gauge", "frequency"})
            if (auto i = v.find(k); i != v.end() && i->is_number()) return i->get<double>();
    return std::nullopt;
}

Channel ssc2_blank_card() { return blank_channel("EW-DX", true); }

std::optional<bool> v2_on_air(const Json& r) {
    if (!r.is_object()) return std::nullopt;
    // The first key that is present and not null decides, even when its value cannot be read; the
    // later keys are then not tried.
    for (const char* k : {"mute", "muted", "audioMute"}) {
        auto i = r.find(k);
        if (i == r.end() || i->is_null()) continue;
        if (i->is_boolean()) return !i->get<bool>();
        if (i->is_string()) {
            // Text is compared trimmed and in lower case, so " Muted " means off air. Text outside
            // the list, such as "off", means on air.
            std::string t = common::to_lower_ascii(common::trim(i->get<std::string>()));
            for (const char* m : {"true", "on", "muted", "mute", "1", "yes"})
                if (t == m) return false;
            return true;
        }
        // A number ends here with no answer: unlike mute_of, this does not take 1 as a mute,
        // though the text "1" is one.
        return std::nullopt;
    }
    return std::nullopt;
}

void apply_v2_channel(Channel& card, const Json& r) {
    if (!r.is_object()) return;
    if (auto i = r.find("name"); i != r.end() && i->is_string() && !i->get_ref<const std::string&>().empty())
        card.set_text(Key::name, i->get<std::string>());
    // An empty answer leaves the flag as it was.
    if (auto on_air = v2_on_air(r)) card.set_flag(Key::on_air, *on_air);
}

void apply_v2_meters(Channel& card, const Json& level, const Json& strength, const Json& quality) {
    if (auto s = v2num(strength)) {
        // A strength no receiver gives (past +-1000 dBm, not finite) has no dBm to show.
        if (std::abs(*s) <= 1000) card.set_number(Key::rf_dbm, static_cast<int64_t>(*s));
        // The level is set even when the strength was too far out to be shown in dBm.
        card.set_number(Key::rf_level, dbm_to_percent(*s, SENN_RF_MIN_DBM, SENN_RF_MAX_DBM));
    }
    if (auto q = v2num(quality)) card.set_number(Key::q_level, clamp_trunc(*q, 0, 100));
    // The scale starts at -60 here, not at -50 as in the af_peak fold: -60 gives 0, -30 gives 50
    // and 0 gives 100.
    if (auto l = v2num(level)) card.set_number(Key::audio_level, clamp_trunc((*l + 60) / 60 * 100, 0, 100));
}

void apply_v2_battery(Channel& card, const Json& r) {
    if (!r.is_object()) return;
    std::optional<double> gauge;
    // v2num would take "value" or "level" first, so a numeric "gauge" is looked up ahead of it.
    if (auto i = r.find("gauge"); i != r.end() && i->is_number()) gauge = i->get<double>();
    else gauge = v2num(r);
    if (gauge) card.set_number(Key::battery, gauge_to_bars(*gauge));
    if (auto i = r.find("lifetime"); i != r.end() && i->is_number()) {
        double life = i->get<double>();
        // The same limits as for bat_lifetime: outside them the card keeps its last runtime.
        if (life >= 0 && life < 65535) card.set_number(Key::battery_runtime, static_cast<int64_t>(life));
    }
}

void apply_v2_rf(Channel& card, const Json& r) {
    if (!r.is_object()) return;
    // The number is taken as kHz, since mhz_text divides it by 1000. Zero or less keeps the last
    // frequency.
    if (auto i = r.find("frequency"); i != r.end() && i->is_number() && i->get<double>() > 0)
        card.set_text(Key::frequency, mhz_text(i->get<double>()));
}

}  // namespace backends
