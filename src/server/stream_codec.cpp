/*
 * Turns successive status trees into deltas, and lists of meter values into binary frames and
 * back. advance_state starts a recursive walk that compares the new tree with the held one,
 * collects changed values and the paths of vanished keys, and rewrites the held tree in the same
 * pass. Each delta therefore builds on the one before it and has to be applied in order. base64
 * makes the frame bytes fit for a text stream.
 */
#include "server/stream_codec.h"

#include <algorithm>
#include <cmath>

namespace server {
namespace {

// Where in the status tree a walk is: what its keys are.
enum class Level { top, devices, device, channels, channel, other };

// Names count only at their depth: below a channel everything is other, so a key called rf_level
// nested deeper is compared like an ordinary value.
Level child_level(Level at, const std::string& key) {
    switch (at) {
    case Level::top: return key == "devices" ? Level::devices : Level::other;
    case Level::devices: return Level::device;
    case Level::device: return key == "channels" ? Level::channels : Level::other;
    case Level::channels: return Level::channel;
    default: return Level::other;
    }
}

bool is_meter_member(const std::string& key) {
    return std::any_of(std::begin(METER_MEMBERS), std::end(METER_MEMBERS), [&](const char* m) { return key == m; });
}

bool is_slow_member(const std::string& key) {
    return std::any_of(std::begin(SLOW_MEMBERS), std::end(SLOW_MEMBERS), [&](const char* m) { return key == m; });
}

// Members this delta does not carry at this level of the tree (now: the object they are read in).
bool left_out(Level at, const std::string& key, const Json& now, bool with_slow) {
    if (at == Level::top) return key == "now";
    if (at != Level::channel) return false;
    if (is_meter_member(key) || (!with_slow && is_slow_member(key))) return true;
    if (key != "last_seen") return false;
    auto online = now.find("online");
    return online != now.end() && online->is_boolean() && online->get<bool>();
}

// held's member key, looked up first where now has it (the two are nearly always in the same
// order, and an ordered object's look-up walks its members).
Json::object_t::iterator find_member(Json::object_t& held, size_t position, const std::string& key) {
    // An added or removed key shifts the later places, so the guess is checked by name before it
    // is used.
    if (position < held.size()) {
        auto at = held.begin() + static_cast<std::ptrdiff_t>(position);
        if (at->first == key) return at;
    }
    return held.find(key);
}

// Both sides must be objects. set mirrors the nesting, so each level fills its own sub-tree, while
// gone is one flat list for the whole tree and needs path to say where a key was.
void walk(Json& held, const Json& now, Level at, bool with_slow, std::vector<std::string>& path, Json& set, Json& gone) {
    Json::object_t& held_members = held.get_ref<Json::object_t&>();
    size_t position = 0, kept = 0;   // kept: members of held that now has too
    for (const auto& [key, value] : now.get_ref<const Json::object_t&>()) {
        const size_t here = position++;
        auto it = find_member(held_members, here, key);
        if (it != held_members.end()) ++kept;
        // Skipped only after it was counted as kept, so an omitted member does not pass for a
        // vanished one.
        if (left_out(at, key, now, with_slow)) continue;
        if (it == held_members.end()) {
            set[key] = value;
            held_members.emplace(key, Json(value));
            ++kept;
        } else if (it->second.is_object() && value.is_object()) {
            Json sub = Json::object();
            path.push_back(key);
            walk(it->second, value, child_level(at, key), with_slow, path, sub, gone);
            path.pop_back();
            if (!sub.empty()) set[key] = std::move(sub);
        } else if (it->second != value) {
            set[key] = value;
            it->second = value;
        }
    }
    // With held {a, b} and now {b, c}, b and the added c make kept 2 while held has 3 members, so
    // the scan below runs and finds a.
    if (kept == held_members.size()) return;   // no key went
    // Collected first, since erasing inside the loop would invalidate its iterators.
    std::vector<std::string> went;
    for (const auto& [key, value] : held_members)
        if (!now.contains(key) && !(at == Level::channel && (is_meter_member(key) || is_slow_member(key) || key == "last_seen")))
            went.push_back(key);
    for (const auto& key : went) {
        held_members.erase(key);
        Json p = Json::array();
        for (const auto& part : path) p.push_back(part);
        p.push_back(key);
        gone.push_back(std::move(p));
    }
}

// lround has no defined result for NaN or infinity, so those become 0 first; 104.6 rounds to 105
// and is cut to 100.
uint8_t percent_byte(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return 0;
    return static_cast<uint8_t>(std::clamp(std::lround(*v), 0L, 100L));
}

// Levels are cut at -254, so a negated one ends at 254 and 255 stays free.
constexpr uint8_t NO_DBM = 255;
constexpr size_t METER_HEAD_BYTES = 4;

}  // namespace

Json advance_state(Json& held, const Json& now, bool with_slow) {
    Json delta = Json::object();
    if (!now.is_object()) return delta;
    if (!held.is_object()) held = Json::object();
    Json set = Json::object(), gone = Json::array();
    std::vector<std::string> path;
    walk(held, now, Level::top, with_slow, path, set, gone);
    if (!set.empty()) delta["s"] = std::move(set);
    if (!gone.empty()) delta["d"] = std::move(gone);
    return delta;
}

MeterValues meter_values(std::optional<double> audio, std::optional<double> rf, std::optional<double> dbm) {
    MeterValues v;
    v.audio = percent_byte(audio);
    v.rf = percent_byte(rf);
    if (dbm && std::isfinite(*dbm)) v.dbm = static_cast<int>(std::clamp(std::lround(*dbm), -254L, 0L));
    return v;
}

std::string meter_frame(uint16_t oldest_ms, uint16_t made_ms, const std::vector<MeterEntry>& entries) {
    std::string out;
    out.reserve(METER_HEAD_BYTES + entries.size() * 5);
    for (uint16_t v : {oldest_ms, made_ms}) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xff);
    }
    for (const auto& e : entries) {
        out += static_cast<char>(e.index >> 8);
        out += static_cast<char>(e.index & 0xff);
        out += static_cast<char>(e.values.audio);
        out += static_cast<char>(e.values.rf);
        // -73 is stored as 73. The value must lie within -254 to 0, as meter_values leaves it, to
        // come back unchanged.
        out += static_cast<char>(e.values.dbm ? static_cast<uint8_t>(-*e.values.dbm) : NO_DBM);
    }
    return out;
}

std::optional<DecodedMeters> read_meter_frame(std::string_view bytes) {
    // 14 bytes are a head and two cards, 13 are refused, and a bare head of 4 is a frame without
    // cards.
    if (bytes.size() < METER_HEAD_BYTES || (bytes.size() - METER_HEAD_BYTES) % 5 != 0) return std::nullopt;
    // char may be signed; without the cast a byte of 200 would widen to a negative number and
    // spoil the shifts.
    auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    DecodedMeters d;
    d.oldest_ms = static_cast<uint16_t>(byte(0) << 8 | byte(1));
    d.made_ms = static_cast<uint16_t>(byte(2) << 8 | byte(3));
    for (size_t i = METER_HEAD_BYTES; i < bytes.size(); i += 5) {
        MeterEntry e;
        e.index = static_cast<uint16_t>(byte(i) << 8 | byte(i + 1));
        e.values.audio = byte(i + 2);
        e.values.rf = byte(i + 3);
        if (byte(i + 4) != NO_DBM) e.values.dbm = -static_cast<int>(byte(i + 4));
        d.entries.push_back(e);
    }
    return d;
}

std::string base64(std::string_view bytes) {
    static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes make 24 bits, read as four 6-bit places: "Man" becomes "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += ALPHABET[n >> 6 & 63];
        out += ALPHABET[n & 63];
    }
    // One byte left gives two characters and two pads ("M" is "TQ=="); two give three and one
    // ("Ma" is "TWE=").
    if (const size_t left = bytes.size() - i; left > 0) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (left == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += left == 2 ? ALPHABET[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace server
